/*
 * Turns finished format objects and exceptions into text for the logging front end, and maps
 * levels to names and line markers. The site variants pass the call site and its count of left-out
 * lines through unchanged; the others write without a site. Formatting comes before the write
 * call, so a format that throws writes nothing.
 */
#include "foundation/qvapplog/LogFormat.h"

#include <cstdint>

#include "foundation/qvapplog/LogText.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvapplog
{

// Each helper keeps errno across building its text: taking the text out of a
// format object may touch it (locale and stream machinery), and the logger
// reports the caller's value.
void LogFormat(const boost::wformat& format, int level)
{
    const qvlogging::ErrnoGuard guard;
    std::wstring text = format.str();
    guard.Restore();
    qvlogging::WriteLogLine(text, level);
}

void LogNarrowFormat(const boost::format& format, int level)
{
    const qvlogging::ErrnoGuard guard;
    std::wstring text = qvstd::Utf8ToWideChecked(format.str(), false);
    guard.Restore();
    qvlogging::WriteLogLine(text, level);
}

void LogSiteFormat(int level, const qvlogging::LogSite& site, std::uint64_t leftOut, const boost::wformat& format)
{
    const qvlogging::ErrnoGuard guard;
    std::wstring text = format.str();
    guard.Restore();
    qvlogging::WriteSiteLogLine(level, site, leftOut, text);
}

// Only the exception's message is escaped and capped here; the context goes into the text as
// given.
void LogSiteException(const qvlogging::LogSite& site, std::uint64_t leftOut, const std::wstring& context,
                      const std::exception& exception)
{
    const qvlogging::ErrnoGuard guard;
    std::wstring text =
        context + L" exception: " + SafeLogText(qvstd::Utf8ToWide(exception.what()), kMaxLogArgumentCharacters);
    guard.Restore();
    qvlogging::WriteSiteLogLine(LogLevel::Error, site, leftOut, text);
}

// Tests run from the highest bound down, so a level between two names takes the lower one: 350
// gives "Error" and 60 gives "Debug".
std::wstring LogLevelToString(int level)
{
    if (level >= 400)
        return L"Critical";
    if (level >= 300)
        return L"Error";
    if (level >= 200)
        return L"Warning";
    if (level >= 100)
        return L"Info";
    if (level >= 70)
        return L"Verbose";
    if (level >= 50)
        return L"Debug";
    if (level >= 0)
        return L"LogAll";
    return L"Logging deactivated";
}

// Info, LogAll and in-between values such as 350 get three spaces, which keeps the marker column
// the same width.
std::wstring LogLevelMarker(int level)
{
    switch (level)
    {
        case LogLevel::Critical:
            return L"!!!";
        case LogLevel::Error:
            return L"!! ";
        case LogLevel::Warning:
            return L"!  ";
        case LogLevel::Verbose:
            return L"+  ";
        case LogLevel::Debug:
            return L"++ ";
        default:
            return L"   ";
    }
}

// The cast prints the number as unsigned, so -1 would appear as 4294967295.
std::wstring ErrorCodeSuffix(int level, int errorNumber)
{
    if (errorNumber == 0 || level < LogLevel::Error)
    {
        return {};
    }
    return L", Errorcode=" + std::to_wstring(static_cast<std::uint32_t>(errorNumber));
}

}  // namespace qvapplog
