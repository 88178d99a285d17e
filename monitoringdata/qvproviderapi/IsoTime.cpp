/*
 * Writes times as ISO basic text through Boost and reads them back by hand. Reading tries the
 * special texts first, then checks the fixed positions, the time of day and the optional fraction,
 * and leaves the calendar check to Boost's date class.
 */
#include "monitoringdata/qvproviderapi/IsoTime.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/date_time/posix_time/time_formatters.hpp>
#include <exception>

#include "foundation/qvtimeutils/NonFiniteTimeText.h"

namespace qvproviderapi::MonitoringData
{
namespace
{

// The caller must make sure that pos + count lies within the text, since the index is not checked
// here. After a false return, value may hold a partial number.
bool ReadDigits(std::string_view text, std::size_t pos, std::size_t count, int& value)
{
    value = 0;
    for (std::size_t i = pos; i < pos + count; ++i)
    {
        const char c = text[i];
        if (c < '0' || c > '9')
        {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    return true;
}

}  // namespace

std::string ToIsoBasicString(const boost::posix_time::ptime& time)
{
    return boost::posix_time::to_iso_string(time);
}

std::optional<boost::posix_time::ptime> ParseIsoBasicTime(std::string_view text)
{
    using boost::posix_time::ptime;
    if (const std::optional<ptime> special = qvtimeutils::ParseSpecialTimeText(text))
    {
        return special;
    }

    // YYYYMMDDTHHMMSS[.f{1,9}]
    if (text.size() < 15 || text[8] != 'T')
    {
        return std::nullopt;
    }
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!ReadDigits(text, 0, 4, year) || !ReadDigits(text, 4, 2, month) || !ReadDigits(text, 6, 2, day) ||
        !ReadDigits(text, 9, 2, hour) || !ReadDigits(text, 11, 2, minute) || !ReadDigits(text, 13, 2, second))
    {
        return std::nullopt;
    }
    // Boost would carry hour 24 into the next day instead of refusing it, so the ranges are
    // checked before the duration is built.
    if (hour > 23 || minute > 59 || second > 59)
    {
        return std::nullopt;
    }
    std::int64_t microseconds = 0;
    if (text.size() > 15)
    {
        // Position 15 holds the point, so a text of 18 characters has 2 fraction digits. A bare
        // point gives 0 and is refused.
        const std::size_t digits = text.size() - 16;
        if (text[15] != '.' || digits < 1 || digits > 9)
        {
            return std::nullopt;
        }
        int digit = 0;
        // ".25" gives 2 * 100000 + 5 * 10000 = 250000. After six digits scale is 0, so digits
        // seven to nine add nothing but must still be digits.
        std::int64_t scale = 100000;
        for (std::size_t i = 16; i < text.size(); ++i)
        {
            if (!ReadDigits(text, i, 1, digit))
            {
                return std::nullopt;
            }
            microseconds += digit * scale;
            scale /= 10;
        }
    }
    try
    {
        const boost::gregorian::date date(static_cast<unsigned short>(year), static_cast<unsigned short>(month),
                                          static_cast<unsigned short>(day));
        return ptime(date, boost::posix_time::hours(hour) + boost::posix_time::minutes(minute) +
                               boost::posix_time::seconds(second) + boost::posix_time::microseconds(microseconds));
    }
    catch (const std::exception&)
    {
        // Out of the calendar's range or no such day.
        return std::nullopt;
    }
}

}  // namespace qvproviderapi::MonitoringData
