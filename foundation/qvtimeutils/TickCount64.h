#pragma once

// Millisecond tick counts since system boot. They come from CLOCK_BOOTTIME,
// so they keep counting through suspend and do not move when the wall clock
// is stepped. Thread-safe; no state.

#include <cstdint>
#include <memory>

namespace qvtimeutils
{

// Milliseconds since boot.
std::uint64_t GetTickCountMs();

class ITickCount64
{
public:
    virtual ~ITickCount64() = default;
    virtual std::uint64_t GetTickCountSec() const = 0;
    virtual std::uint64_t GetTickCountMs() const = 0;
};

class TickCount64 final : public ITickCount64
{
public:
    // Milliseconds since boot divided by 1000.
    std::uint64_t GetTickCountSec() const override;
    std::uint64_t GetTickCountMs() const override;
};

std::unique_ptr<ITickCount64> CreateTickCount64();

}  // namespace qvtimeutils
