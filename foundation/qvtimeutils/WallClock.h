#pragma once

// The wall clock (CLOCK_REALTIME) as a count from the epoch, injected where
// code must notice that the wall clock was stepped, so tests can step it.
// A count never leaves a range, as a calendar date can.

#include <cstdint>

namespace qvtimeutils
{

class IWallClock
{
public:
    virtual ~IWallClock() = default;
    // Milliseconds since 1970-01-01T00:00:00Z; jumps when the clock is set.
    virtual std::int64_t GetWallTimeMs() = 0;
};

// The system's wall clock. Thread-safe; no state.
class WallClock final : public IWallClock
{
public:
    std::int64_t GetWallTimeMs() override;
};

}  // namespace qvtimeutils
