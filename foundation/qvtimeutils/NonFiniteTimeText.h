#pragma once

// The texts Boost writes for the special times ("not-a-date-time",
// "+infinity", "-infinity"), shared by the time parsers of the IPC and
// monitoring data. Stateless, never throws.

#include <optional>
#include <string_view>

#include <boost/date_time/posix_time/ptime.hpp>

namespace qvtimeutils
{

// The special time a text names, nullopt for any other text.
inline std::optional<boost::posix_time::ptime> ParseSpecialTimeText(std::string_view text)
{
    using boost::posix_time::ptime;
    if (text == "not-a-date-time")
    {
        return ptime(boost::date_time::not_a_date_time);
    }
    if (text == "+infinity")
    {
        return ptime(boost::date_time::pos_infin);
    }
    if (text == "-infinity")
    {
        return ptime(boost::date_time::neg_infin);
    }
    return std::nullopt;
}

}  // namespace qvtimeutils
