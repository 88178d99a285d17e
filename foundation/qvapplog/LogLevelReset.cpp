/*
 * Puts a log level that was made more detailed than the default back to the default after a set
 * time. The start time is kept as text in the settings, where the default text means that no
 * period is running. The first check that sees a raised level stores the start, and later checks
 * parse it and compare it with the given local time. Nothing here schedules a check, so the caller
 * has to repeat it.
 */
#include "foundation/qvapplog/LogLevelReset.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/format.hpp>
#include <cwctype>
#include <stdexcept>
#include <utility>

#include "foundation/qvapplog/LogFormat.h"

namespace qvapplog
{

LogLevelReset::LogLevelReset(WriteFunction write) : write_(std::move(write)) {}

void LogLevelReset::Initialize(int currentLevel, const std::weak_ptr<ILogSettings>& weakSettings,
                               const boost::posix_time::ptime& localNow)
{
    // The lock keeps the settings alive for the whole check; once they are gone there is nothing
    // to do.
    const std::shared_ptr<ILogSettings> settings = weakSettings.lock();
    if (!settings)
    {
        return;
    }
    // A check that finds another one running returns at once instead of waiting, so two threads
    // cannot both store a start time or reset the level.
    if (running_.exchange(true))
    {
        return;
    }
    // Clears the flag on every way out, exceptions included; a flag left set would turn all later
    // checks into no-ops.
    struct Release
    {
        std::atomic<bool>& flag;
        ~Release() { flag.store(false); }
    } release{running_};

    const std::int32_t defaultLevel = settings->GetDefaultLogLevel();
    const std::wstring started = settings->GetLogLevelVerboseStarted();
    const std::wstring notStarted = settings->GetDefaultLogLevelVerboseStarted();

    // Smaller numbers log more: with a default of 100, a current level of 50 goes on to the time
    // check, while 100 or 200 ends here.
    if (currentLevel >= defaultLevel)
    {
        // The level was lowered back by hand: forget the start time.
        if (settings->GetLogLevel() >= defaultLevel && started != notStarted)
        {
            settings->SetLogLevelVerboseStarted(notStarted);
        }
        return;
    }

    if (started == notStarted)
    {
        settings->SetLogLevelVerboseStarted(FormatStartTime(localNow));
        return;
    }

    ParseError error = ParseError::None;
    const std::optional<boost::posix_time::ptime> startTime = ParseStartTime(started, error);
    // Without a readable start there is no period to measure, so the level is reset at once and
    // the line reports 0 hours.
    if (!startTime)
    {
        const wchar_t* context = error == ParseError::OutOfRange ? L"LogLevelReset::Initialize(2): Unknown OldDate "
                                                                 : L"LogLevelReset::Initialize(1): Unknown OldDate ";
        write_(LogLevel::Error, context + (L"\"" + started + L"\""));
        ResetLogLevel(*settings, defaultLevel, 0);
        return;
    }

    const std::int64_t elapsedSeconds = (localNow - *startTime).total_seconds();
    if (elapsedSeconds < kResetAfterSeconds)
    {
        return;
    }
    // Whole hours, rounded down: 90000 seconds are reported as 25.
    ResetLogLevel(*settings, defaultLevel, elapsedSeconds / 3600);
}

// The line is written first, while the settings still return the old level for its text.
void LogLevelReset::ResetLogLevel(ILogSettings& settings, std::int32_t defaultLevel, std::int64_t elapsedHours)
{
    write_(LogLevel::Info,
           (boost::wformat(L"LogLevelReset::ResetLogLevel(): Resetting log level from %1% to %2% after %3% hours") %
            settings.GetLogLevel() % defaultLevel % elapsedHours)
               .str());
    settings.SetLogLevelVerboseStarted(settings.GetDefaultLogLevelVerboseStarted());
    settings.SetLogLevel(defaultLevel);
}

// Drops fractions of a second and pads with zeros, giving text such as "2024/03/07 09:05:02.000"
// that ParseStartTime reads back.
std::wstring LogLevelReset::FormatStartTime(const boost::posix_time::ptime& localTime)
{
    const boost::gregorian::date date = localTime.date();
    const boost::posix_time::time_duration time = localTime.time_of_day();
    return (boost::wformat(L"%04d/%02d/%02d %02d:%02d:%02d.000") % static_cast<int>(date.year()) %
            static_cast<int>(date.month()) % static_cast<int>(date.day()) % time.hours() % time.minutes() %
            time.seconds())
        .str();
}

namespace
{

// Reads one run of decimal digits (at most `maxDigits`); false when there is
// none.
bool ReadNumber(const std::wstring& text, std::size_t& pos, std::size_t maxDigits, long& value)
{
    const std::size_t begin = pos;
    value = 0;
    // The digit limit also keeps the value within a long. Digits beyond it stay unread, so
    // "20245/" fails at the separator after 2024.
    while (pos < text.size() && pos - begin < maxDigits && text[pos] >= L'0' && text[pos] <= L'9')
    {
        value = value * 10 + (text[pos] - L'0');
        ++pos;
    }
    return pos > begin;
}

// Moves the position only on a match, which lets the caller probe for an optional character.
bool Expect(const std::wstring& text, std::size_t& pos, wchar_t c)
{
    if (pos < text.size() && text[pos] == c)
    {
        ++pos;
        return true;
    }
    return false;
}

}  // namespace

// The error is set ahead of each stage, so every early return already carries the right reason:
// Syntax until the whole text is read, then OutOfRange.
std::optional<boost::posix_time::ptime> LogLevelReset::ParseStartTime(const std::wstring& text, ParseError& error)
{
    error = ParseError::Syntax;
    std::size_t pos = 0;
    long year = 0, month = 0, day = 0, hours = 0, minutes = 0, seconds = 0;
    // The widths are upper limits, so "2024/3/7 9:5:2" is accepted too.
    if (!ReadNumber(text, pos, 4, year) || !Expect(text, pos, L'/') || !ReadNumber(text, pos, 2, month) ||
        !Expect(text, pos, L'/') || !ReadNumber(text, pos, 2, day) || !Expect(text, pos, L' ') ||
        !ReadNumber(text, pos, 2, hours) || !Expect(text, pos, L':') || !ReadNumber(text, pos, 2, minutes) ||
        !Expect(text, pos, L':') || !ReadNumber(text, pos, 2, seconds))
    {
        return std::nullopt;
    }
    long fraction = 0;
    // The fraction may be missing, but a point needs at least one digit after it. Its value does
    // not enter the result.
    if (Expect(text, pos, L'.') && !ReadNumber(text, pos, 9, fraction))
    {
        return std::nullopt;
    }
    if (pos != text.size())
    {
        return std::nullopt;
    }

    error = ParseError::OutOfRange;
    if (hours > 23 || minutes > 59 || seconds > 59)
    {
        return std::nullopt;
    }
    // The date constructor checks the calendar and throws a type derived from std::out_of_range,
    // for example for 2024/02/30.
    try
    {
        const boost::gregorian::date date(static_cast<unsigned short>(year), static_cast<unsigned short>(month),
                                          static_cast<unsigned short>(day));
        error = ParseError::None;
        return boost::posix_time::ptime(date, boost::posix_time::time_duration(hours, minutes, seconds));
    }
    catch (const std::out_of_range&)
    {
        return std::nullopt;
    }
}

}  // namespace qvapplog
