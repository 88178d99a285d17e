#pragma once

// The process's logger as the set-up and the logging front end see it. See
// LoggingImpl.h for the behaviour and the thread-safety contract.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/qvapplog/ILogSettings.h"
#include "foundation/qvapplog/LogSettingsBlock.h"
#include "foundation/qvlogging/IStartupInfo.h"
#include "foundation/qvlogging/Logging.h"
#include "foundation/qvlogging/LoggingData.h"

namespace qvapplog
{

// Shared ownership (also through a converted unique pointer) lets timers
// of the logger hold weak references to it.
class ILoggingImpl : public std::enable_shared_from_this<ILoggingImpl>
{
public:
    // Returns true to swallow a line.
    using LineFilter = std::function<bool(const std::wstring& text)>;
    using Listener = std::function<void(const qvlogging::LoggingData&)>;

    virtual ~ILoggingImpl() = default;

    // A snapshot of the settings record.
    virtual LogSettingsBlock GetSettings() = 0;
    virtual void Shutdown() = 0;
    virtual void SetLogSettings(std::shared_ptr<ILogSettings> settings) = 0;
    virtual void SetStartupInfo(std::shared_ptr<qvlogging::IStartupInfo> startupInfo) = 0;
    virtual void SetLoggingEnabled(bool enabled) = 0;
    virtual bool IsLoggingEnabled() = 0;
    // While held, SetLoggingEnabled only remembers its value and every line
    // is kept, so nothing is written before the set-up has named the files;
    // ending the hold applies the last remembered value.
    virtual void SetDecisionHeld(bool held) = 0;
    // The process writes a few lines and ends (it did not start): when no
    // log file opens, standard error is not promised later attempts, and
    // it never rotates the log, which may be a running instance's.
    virtual void SetEndingSoon() {}
    virtual void SetLogDirectory(const std::wstring& directory) = 0;
    virtual void SetLogFileNames(const std::wstring& current, const std::wstring& second, const std::wstring& old) = 0;
    virtual void SetLineFilter(LineFilter filter) = 0;
    virtual void SetLogLevel(int level) = 0;
    virtual int GetLogLevel() = 0;
    virtual bool IsPaused() = 0;
    virtual void SetPaused(bool paused) = 0;
    virtual void SetProcessTag(wchar_t tag) = 0;
    virtual void SetPrefix(const std::wstring& prefix) = 0;
    // Empty time text: now; thread id 0: the calling thread. The text is
    // escaped and capped (SafeLogText, kMaxLogLineCharacters).
    virtual void Write(int level, const std::wstring& text, const std::wstring& timeText, bool skipFlush,
                       std::uint64_t threadId) = 0;
    // A line of a call site of Log.h's macros, as Write, followed by the
    // count of the site's lines left out before it when there were any.
    virtual void WriteFromSite(int level, const qvlogging::LogSite& site, std::uint64_t leftOut,
                               const std::wstring& text) = 0;
    // Whether the site's next line fits its budget, by the logger's clock.
    virtual bool TakeBudget(qvlogging::LogSite& site, std::uint64_t& leftOut) = 0;
    virtual void WriteStartupInfo() = 0;
    virtual std::wstring GetCurrentLogFilePath() = 0;
    virtual void EnableSizeRotation() = 0;
    virtual void StopRotation() = 0;
    virtual void SetAppendFlag(bool flag) = 0;
    virtual void ConnectListener(Listener listener) = 0;
};

}  // namespace qvapplog
