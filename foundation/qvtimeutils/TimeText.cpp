/*
 * Builds time texts in two layers: FormatLocalTimestamp and GetTimeZoneText read the system's
 * clock and zone, then hand the values to FormatTimestamp and FormatTimeZoneText, which depend on
 * their arguments alone. Fixed inputs to the second layer therefore give repeatable texts.
 */
#include "foundation/qvtimeutils/TimeText.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "foundation/qvstd/StringConversion.h"

namespace qvtimeutils
{

std::wstring FormatLocalTimestamp(bool withoutYear)
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    if (::localtime_r(&now.tv_sec, &local) == nullptr)
    {
        // Clears whatever a failed conversion left; the date then reads 1900/01/00 with a time of
        // 00:00:00.
        local = std::tm{};
    }
    return FormatTimestamp(local, now.tv_nsec, withoutYear);
}

std::wstring FormatTimestamp(const std::tm& localTime, std::int64_t nanoseconds, bool withoutYear)
{
    wchar_t buffer[64];
    // Truncates rather than rounds: 45999999 ns gives 045, and a value below one second never
    // reaches 1000.
    const int milliseconds = static_cast<int>(nanoseconds / 1000000);
    if (withoutYear)
    {
        std::swprintf(buffer, sizeof buffer / sizeof buffer[0], L"%02d/%02d %02d:%02d:%02d.%03d", localTime.tm_mon + 1,
                      localTime.tm_mday, localTime.tm_hour, localTime.tm_min, localTime.tm_sec, milliseconds);
    }
    else
    {
        std::swprintf(buffer, sizeof buffer / sizeof buffer[0], L"%d/%02d/%02d %02d:%02d:%02d.%03d",
                      localTime.tm_year + 1900, localTime.tm_mon + 1, localTime.tm_mday, localTime.tm_hour,
                      localTime.tm_min, localTime.tm_sec, milliseconds);
    }
    return buffer;
}

std::wstring GetTimeZoneText(bool withName)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) == nullptr)
    {
        return L"UNKNOWN";
    }
    std::optional<std::wstring> name;
    if (local.tm_zone != nullptr && local.tm_zone[0] != '\0')
    {
        name = qvstd::Utf8ToWide(local.tm_zone);
    }
    return FormatTimeZoneText(local.tm_gmtoff, name, withName);
}

std::wstring FormatTimeZoneText(long offsetSeconds, std::optional<std::wstring_view> zoneName, bool withName)
{
    // Sign and magnitude apart, so a zone west of UTC with minutes reads
    // "-3:30" (not "-3:-30") and one less than an hour west reads "-0:30".
    const wchar_t sign = offsetSeconds < 0 ? L'-' : L'+';
    // For -12600 the magnitude is 12600: 3 hours, and 210 minutes modulo 60 leaves 30, so the text
    // is " (UTC-3:30)".
    const long magnitude = std::labs(offsetSeconds);
    const long hours = magnitude / 3600;
    const long minutes = (magnitude / 60) % 60;

    wchar_t offset[32];
    // The leading blank is part of the offset text, so a zone name is joined to it without a
    // separator.
    std::swprintf(offset, sizeof offset / sizeof offset[0], L" (UTC%lc%ld:%02ld)", static_cast<wint_t>(sign), hours,
                  minutes);
    std::wstring text;
    if (withName && zoneName.has_value())
    {
        text = *zoneName;
    }
    return text + offset;
}

}  // namespace qvtimeutils
