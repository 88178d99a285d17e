#pragma once

// Whether a time read from a clock or a file can stand for "now" or for
// when something happened. Times near the ends of the range the calendar
// can represent (years 1400 to 9999) do not: adding the elapsed time or a
// microsecond to them leaves the range, and writing such a time throws.
// A century of margin at each end is far beyond any real clock's error.
// Stateless, never throws.

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/ptime.hpp>

namespace qvtimeutils
{

inline bool IsUsableTime(const boost::posix_time::ptime& time)
{
    if (time.is_special())
    {
        return false;
    }
    static const boost::posix_time::ptime earliest(boost::gregorian::date(1500, 1, 1));
    static const boost::posix_time::ptime latest(boost::gregorian::date(9900, 1, 1));
    return time >= earliest && time < latest;
}

}  // namespace qvtimeutils
