/*
 * Serves IDurationClock from the boot-time tick count, creating a counter per call.
 */
#include "foundation/qvtimeutils/DurationClock.h"

#include "foundation/qvtimeutils/TickCount64.h"

namespace qvtimeutils
{

std::uint64_t DurationClock::GetCurrentTickMs()
{
    return CreateTickCount64()->GetTickCountMs();
}

}  // namespace qvtimeutils
