#pragma once

// Time texts: the local time stamp that starts every log line and the
// time-zone text of the start-up information. Thread-safe; no state.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace qvtimeutils
{

// The local time now as "2024/03/07 09:05:02.045", or "03/07 09:05:02.045"
// without the year.
std::wstring FormatLocalTimestamp(bool withoutYear);

// The text of FormatLocalTimestamp for a broken-down local time and the
// nanoseconds of its second.
std::wstring FormatTimestamp(const std::tm& localTime, std::int64_t nanoseconds, bool withoutYear);

// The current zone as "CEST (UTC+2:00)", or " (UTC+2:00)" without the name
// (or when the zone has none); "UNKNOWN" when the local time is unavailable.
std::wstring GetTimeZoneText(bool withName);

// The text of GetTimeZoneText for a zone offset east of UTC in seconds and
// its name, if any. Zones west of UTC with a half hour read "(UTC-3:30)".
std::wstring FormatTimeZoneText(long offsetSeconds, std::optional<std::wstring_view> zoneName, bool withName);

}  // namespace qvtimeutils
