#pragma once

// Fakes for the logger tests: a settable clock, fixed process facts, an
// in-memory log file with scripted failures, a timer factory whose timers
// the test fires, and a scripted start-up information provider.

#include <boost/asio/error.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/qvapplog/ILogfile.h"
#include "foundation/qvapplog/IProcessInformation.h"
#include "foundation/qvapplog/IProductInformation.h"
#include "foundation/qvapplog/ITimeInformation.h"
#include "foundation/qvasyncwrapper/IDeadlineTimerFactory.h"
#include "foundation/qvlogging/IStartupInfo.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvloggertest
{

// The three values are independent: moving the tick leaves the text and the local time as they
// were, so a test sets whichever one the code under test reads. Hold the mutex when changing them.
struct ClockState
{
    std::mutex mutex;
    std::wstring text = L"2024/03/07 09:05:02.045";
    std::uint64_t tick = 1000000;
    boost::posix_time::ptime local = boost::posix_time::time_from_string("2024-03-07 09:05:02");
};

class FakeTime : public qvapplog::ITimeInformation
{
public:
    explicit FakeTime(std::shared_ptr<ClockState> state) : state_(std::move(state)) {}
    std::wstring GetLocalTimeText() override
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->text;
    }
    std::uint64_t GetTickCountMs() override
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->tick;
    }
    boost::posix_time::ptime GetLocalTime() override
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->local;
    }

private:
    std::shared_ptr<ClockState> state_;
};

// Has no mutex, unlike the clock's state, so change these values only while no other thread is
// logging.
struct ProcessState
{
    std::uint32_t pid = 4242;
    std::uint64_t threadId = 123456;
};

// The thread id is the test's; errno is the calling thread's real one.
class FakeProcess : public qvapplog::IProcessInformation
{
public:
    explicit FakeProcess(std::shared_ptr<ProcessState> state) : state_(std::move(state)) {}
    bool IsRootUser() override { return false; }
    std::uint64_t GetCurrentThreadId() override { return state_->threadId; }
    std::uint32_t GetProcessId() override { return state_->pid; }
    std::int32_t GetSessionId() override { return -1; }
    int GetLastError() override { return errno; }

private:
    std::shared_ptr<ProcessState> state_;
};

class FakeProduct : public qvapplog::IProductInformation
{
public:
    std::wstring GetProductShortName() override { return L"Quorvantis"; }
};

// Records what the logger does with its file. Opens fail for the paths in
// `unopenable`; the next `failWrites` writes fail.
struct MemoryFileState
{
    std::mutex mutex;
    std::set<std::wstring> unopenable;
    // Counts down by one for each write refused on an open file; a write to a closed file fails
    // without using one up.
    int failWrites = 0;
    bool open = false;
    std::wstring openPath;
    // Lists the paths in the order tried, failed opens included, so a test can count retries.
    std::vector<std::wstring> openAttempts;
    std::map<std::wstring, std::wstring> contents;

    std::wstring Content(const std::wstring& path)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Indexing adds an empty entry for an unknown path, so a file never written reads as empty
        // text.
        return contents[path];
    }
};

class MemoryLogfile : public qvapplog::ILogfile
{
public:
    explicit MemoryLogfile(std::shared_ptr<MemoryFileState> state) : state_(std::move(state)) {}
    bool Open(const std::wstring& path, bool) override
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // Opening while open succeeds without recording an attempt and keeps the current path,
        // even if another one is asked for. A different file needs a Close first.
        if (state_->open)
        {
            return true;
        }
        state_->openAttempts.push_back(path);
        if (state_->unopenable.count(path) != 0)
        {
            return false;
        }
        state_->open = true;
        state_->openPath = path;
        return true;
    }
    void Close() override
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // The contents stay, so reopening the same path appends to what was written before.
        state_->open = false;
    }
    bool WriteLine(const std::wstring& text) override
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->open)
        {
            return false;
        }
        if (state_->failWrites > 0)
        {
            --state_->failWrites;
            return false;
        }
        // The text is stored as given, with no line feed added; the caller supplies it.
        state_->contents[state_->openPath] += text;
        return true;
    }
    std::int64_t GetSize() override
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // Counts wide characters, not UTF-8 bytes, so the figure differs from a real file's size
        // once the text is not plain ASCII.
        return state_->open ? static_cast<std::int64_t>(state_->contents[state_->openPath].size()) : 0;
    }
    std::wstring GetPath() override { return {}; }
    void OnOpened() override {}

private:
    std::shared_ptr<MemoryFileState> state_;
};

// Timers that expire only when the test fires them.
class ManualTimer : public qvasyncwrapper::IDeadlineTimer
{
public:
    // Gives back the duration last set, not the time remaining, as no time passes here.
    boost::posix_time::time_duration ExpiresFromNow() const override { return duration; }
    std::uint64_t ExpiresFromNow(const boost::posix_time::time_duration& d) override
    {
        // Set before the old wait is aborted, so a handler that looks at the timer already sees
        // the new duration.
        duration = d;
        return CancelWaits();
    }
    boost::posix_time::ptime ExpiresAt() const override { return {}; }
    std::uint64_t ExpiresAt(const boost::posix_time::ptime&) override { return CancelWaits(); }
    // Holds a single wait: a new handler takes the place of the earlier one, which is not called.
    void AsyncWait(WaitHandler h) override { handler = std::move(h); }
    std::uint64_t Cancel(boost::system::error_code& ec) override
    {
        ec.clear();
        return CancelWaits();
    }
    std::uint64_t Cancel() override { return CancelWaits(); }

    // Runs the pending wait as an expiry.
    bool Fire()
    {
        // The handler is taken out before it is called, so it may start a new wait on this timer
        // without that wait being cleared afterwards. A second Fire with no new wait returns
        // false.
        WaitHandler h = std::move(handler);
        handler = nullptr;
        if (!h)
        {
            return false;
        }
        h(boost::system::error_code());
        return true;
    }

    boost::posix_time::time_duration duration;
    WaitHandler handler;
    // Set only when a cancel or a new expiry aborted a pending wait, and not reset by a later
    // wait.
    bool cancelled = false;

private:
    std::uint64_t CancelWaits()
    {
        if (!handler)
        {
            return 0;
        }
        cancelled = true;
        WaitHandler h = std::move(handler);
        handler = nullptr;
        // The handler runs inside the cancelling call, before it returns, so a caller must not
        // hold a lock the handler takes.
        h(boost::asio::error::operation_aborted);
        return 1;
    }
};

class ManualTimerFactory : public qvasyncwrapper::IDeadlineTimerFactory
{
public:
    std::unique_ptr<qvasyncwrapper::IDeadlineTimerFactory> Clone() const override
    {
        // The clone starts with its own empty list; timers it makes do not show up in this
        // factory's.
        return std::make_unique<ManualTimerFactory>();
    }
    std::shared_ptr<qvasyncwrapper::IDeadlineTimer> CreateSharedTimer() override
    {
        auto timer = std::make_shared<ManualTimer>();
        timers.push_back(timer);
        return timer;
    }
    // Not added to the list, so Last() and a count of the timers cover shared timers alone.
    std::unique_ptr<qvasyncwrapper::IDeadlineTimer> CreateTimer() override { return std::make_unique<ManualTimer>(); }

    // The most recent timer; null when none was made.
    std::shared_ptr<ManualTimer> Last() const { return timers.empty() ? nullptr : timers.back(); }

    std::vector<std::shared_ptr<ManualTimer>> timers;
};

class ScriptedStartupInfo : public qvlogging::IStartupInfo
{
public:
    void GetStartupInfo(Entries& out) override
    {
        ++calls;
        if (onCall)
        {
            // Runs before the entries are copied, so the callback can still change what this call
            // delivers.
            onCall();
        }
        out.insert(out.end(), entries.begin(), entries.end());
    }

    Entries entries{{L"Start:", L"2024/03/07 09:05:02.045 (UTC+1:00)"}, {L"Version:", L"1.0.9001"}};
    std::function<void()> onCall;
    int calls = 0;
};

// Splits a file's text into lines (without their line feeds).
inline std::vector<std::wstring> SplitLines(const std::wstring& text)
{
    std::vector<std::wstring> lines;
    std::wstring::size_type start = 0;
    // A closing line feed adds no empty last line, but empty lines in between are kept: "a\n"
    // gives one line, "a\n\nb" gives "a", "" and "b". Empty text gives no lines.
    while (start < text.size())
    {
        const auto end = text.find(L'\n', start);
        if (end == std::wstring::npos)
        {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace qvloggertest
