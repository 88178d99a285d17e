#pragma once

// Puts a raised (more verbose) log level back to the default seven days
// after it was first seen. The time it was first seen lives in the setting
// "LogLevelVerboseStarted" as "%Y/%m/%d %H:%M:%S.000".
//
// Thread safety: a check that starts while another one runs (on any thread,
// also one reached from inside the first) does nothing.

#include <atomic>
#include <boost/date_time/posix_time/ptime.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/qvapplog/ILogSettings.h"

namespace qvapplog
{

class LogLevelReset
{
public:
    // Where the check's own lines go (the logger's level test applies).
    using WriteFunction = std::function<void(int level, const std::wstring& text)>;

    static constexpr std::int64_t kResetAfterSeconds = 604800;

    explicit LogLevelReset(WriteFunction write);

    // One check with the logger's current level and the local time now.
    void Initialize(int currentLevel, const std::weak_ptr<ILogSettings>& settings,
                    const boost::posix_time::ptime& localNow);

    // Logs the reset, clears the start time and sets the default level.
    void ResetLogLevel(ILogSettings& settings, std::int32_t defaultLevel, std::int64_t elapsedHours);

    // "2024/03/07 09:05:02.000"
    static std::wstring FormatStartTime(const boost::posix_time::ptime& localTime);

    enum class ParseError
    {
        None,
        Syntax,      // the text is no date and time
        OutOfRange,  // a field holds an impossible value
    };
    // Reads "year/month/day hours:minutes:seconds[.fraction]".
    static std::optional<boost::posix_time::ptime> ParseStartTime(const std::wstring& text, ParseError& error);

private:
    const WriteFunction write_;
    std::atomic<bool> running_{false};
};

}  // namespace qvapplog
