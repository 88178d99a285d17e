#pragma once

// Source of the kernel's CPU time counters. Implementations are stateless
// and may be called from any thread.

#include <cstdint>
#include <optional>

namespace qvpelmoramonitoring
{

// Clock ticks since boot.
struct CPUSnapshot
{
    std::uint64_t TotalTime = 0;
    std::uint64_t IdleTime = 0;
};

class ICPUDataProvider
{
public:
    virtual ~ICPUDataProvider() = default;
    virtual std::optional<CPUSnapshot> CreateSystemSnapshot() = 0;
};

}  // namespace qvpelmoramonitoring
