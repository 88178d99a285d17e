/*
 * Forwards each clock query to qvtimeutils or Boost and keeps no state of its own.
 */
#include "foundation/qvapplog/TimeInfo.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "foundation/qvtimeutils/TickCount64.h"
#include "foundation/qvtimeutils/TimeText.h"

namespace qvapplog
{

std::wstring TimeInfo::GetLocalTimeText()
{
    return qvtimeutils::FormatLocalTimestamp(false);
}

std::uint64_t TimeInfo::GetTickCountMs()
{
    return qvtimeutils::GetTickCountMs();
}

boost::posix_time::ptime TimeInfo::GetLocalTime()
{
    // second_clock counts whole seconds, so the result carries no fractional part.
    return boost::posix_time::second_clock::local_time();
}

}  // namespace qvapplog
