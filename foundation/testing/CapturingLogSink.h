#pragma once

// A stand-in for the logger that records the lines written through the
// logging front end, for tests that assert what was logged.
//
// Constructing one installs its hooks process-wide; destroying it puts the
// previous hooks back, so sinks must be destroyed in reverse order of
// construction (normal scoping does that). Like the logger, it keeps only
// lines whose level is at least its level (0 unless set), and it answers
// the front end's level query with that level. The level set through
// qvlogging::SetLogLevel by code under test changes it too.
//
// Thread-safe: lines may arrive from any thread while the test reads.

#include <csignal>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/qvlogging/Logging.h"

namespace qvtesting
{

struct CapturedLogLine
{
    int level = 0;
    std::wstring text;
    // errno as the logger would read it when the line arrives.
    int errorNumber = 0;
    // The call site of a line under a budget (every form of Log.h's macros
    // but the unlimited ones) or of an outcome line; null otherwise. The sink
    // spends no budget: it records every line.
    const qvlogging::LogSite* site = nullptr;
    // The name of the thread that wrote the line, and the signals it
    // blocked then.
    std::string thread;
    sigset_t blocked{};
};

class CapturingLogSink
{
public:
    explicit CapturingLogSink(int level = 0);
    ~CapturingLogSink();
    CapturingLogSink(const CapturingLogSink&) = delete;
    CapturingLogSink& operator=(const CapturingLogSink&) = delete;

    void SetLevel(int level);
    int Level() const;

    std::vector<CapturedLogLine> Lines() const;
    std::vector<std::wstring> Texts() const;
    std::size_t Size() const;
    void Clear();

    // Whether some recorded line's text contains the fragment (at the level,
    // when given).
    bool Contains(std::wstring_view fragment) const;
    bool Contains(int level, std::wstring_view fragment) const;
    // How many recorded lines contain the fragment.
    std::size_t Count(std::wstring_view fragment) const;
    // The first recorded line containing the fragment.
    std::optional<CapturedLogLine> Find(std::wstring_view fragment) const;

    // What the code under test set through the front end.
    std::optional<bool> LoggingEnabled() const;
    std::optional<bool> LoggingPaused() const;
    std::optional<wchar_t> ProcessTag() const;
    std::wstring Directory() const;

    // All recorded lines, one per row as "<level> <text>", UTF-8; for
    // failure messages.
    std::string Dump() const;

private:
    friend struct CapturingLogSinkHooks;

    int level_;
    std::vector<CapturedLogLine> lines_;
    std::optional<bool> enabled_;
    std::optional<bool> paused_;
    std::optional<wchar_t> processTag_;
    std::wstring directory_;

    qvlogging::LoggingHookTable previousHooks_;
    CapturingLogSink* previousSink_;
};

}  // namespace qvtesting
