#include "foundation/qvtimeutils/TickCount64.h"

#include <time.h>

namespace qvtimeutils
{

std::uint64_t GetTickCountMs()
{
    timespec now{};
    // CLOCK_BOOTTIME cannot fail on the kernels we run on; should it, the
    // zeroed value keeps the count at 0 rather than garbage.
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

std::uint64_t TickCount64::GetTickCountSec() const
{
    return GetTickCountMs() / 1000u;
}

std::uint64_t TickCount64::GetTickCountMs() const
{
    return qvtimeutils::GetTickCountMs();
}

std::unique_ptr<ITickCount64> CreateTickCount64()
{
    return std::make_unique<TickCount64>();
}

}  // namespace qvtimeutils
