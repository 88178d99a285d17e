#pragma once

// The time text of monitoring data: ISO 8601 basic form, e.g.
// "20240131T235959" or "20240131T235959.250000" (six digits, only when the
// second has a fraction); special times as "not-a-date-time", "+infinity"
// and "-infinity". Stateless, thread-safe, never throws.

#include <boost/date_time/posix_time/ptime.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qvproviderapi::MonitoringData
{

std::string ToIsoBasicString(const boost::posix_time::ptime& time);

// The reverse of ToIsoBasicString, special texts included. A fraction of one
// to nine digits is accepted and cut to microseconds. Anything else, an
// impossible date or time of day included, gives nullopt.
std::optional<boost::posix_time::ptime> ParseIsoBasicTime(std::string_view text);

}  // namespace qvproviderapi::MonitoringData
