#include "foundation/qvtimeutils/WallClock.h"

#include <time.h>

namespace qvtimeutils
{

std::int64_t WallClock::GetWallTimeMs()
{
    timespec now{};
    // CLOCK_REALTIME cannot fail; should it, the zeroed value reads as the
    // epoch rather than garbage.
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace qvtimeutils
