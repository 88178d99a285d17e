#pragma once

// Counts the settings of the wall clock (CLOCK_REALTIME) as the kernel
// reports them: a CLOCK_REALTIME timer file descriptor armed with
// TFD_TIMER_CANCEL_ON_SET, whose read fails with ECANCELED after each
// setting (settimeofday, clock_settime, time sync stepping the clock).
// Every setting counts, whatever it moved the clock by: a step and a step
// back between two readings of the clock net to nothing there, yet both
// are counted here. Settings between two calls may count as one; a call
// counts every setting made before it.
//
// One place for the whole daemon to learn of settings: whoever needs to
// know takes an IWallClockSetNotifier (tests pass their own and set the
// count themselves).
//
// Thread safety: SetsSoFar may be called from any thread.

#include <cstdint>
#include <mutex>

namespace qvtimeutils
{

class IWallClockSetNotifier
{
public:
    virtual ~IWallClockSetNotifier() = default;
    // Settings of the wall clock since the object was made; only grows.
    virtual std::uint64_t SetsSoFar() = 0;
};

class WallClockSetNotifier final : public IWallClockSetNotifier
{
public:
    // Without a timer descriptor (none left, a kernel without
    // TFD_TIMER_CANCEL_ON_SET) it logs so once and counts nothing; readers
    // of the clock still see the steps a reading can see.
    WallClockSetNotifier();
    ~WallClockSetNotifier() override;
    WallClockSetNotifier(const WallClockSetNotifier&) = delete;
    WallClockSetNotifier& operator=(const WallClockSetNotifier&) = delete;

    std::uint64_t SetsSoFar() override;

private:
    // Non-blocking; -1 when it could not be made or armed.
    int m_fd = -1;
    // One reader of the descriptor at a time: a setting it reports is
    // counted before another caller reads the count.
    std::mutex m_mutex;
    std::uint64_t m_sets = 0;
};

}  // namespace qvtimeutils
