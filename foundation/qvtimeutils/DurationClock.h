#pragma once

// A source of millisecond ticks, injected where code measures elapsed time
// so tests can drive it.

#include <cstdint>

namespace qvtimeutils
{

class IDurationClock
{
public:
    virtual ~IDurationClock() = default;
    virtual std::uint64_t GetCurrentTickMs() = 0;
};

// Milliseconds since boot. Thread-safe; no state.
class DurationClock final : public IDurationClock
{
public:
    std::uint64_t GetCurrentTickMs() override;
};

}  // namespace qvtimeutils
