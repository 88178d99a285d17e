#pragma once

// Follows a time received from elsewhere (the main daemon's clock): after
// Synchronise(T), Now() is T plus the ticks elapsed since. Not-a-date-time
// until synchronised, after Reset, and when the tick source went backwards.
//
// Thread-safe: the stored pair is guarded by a mutex; the tick source is
// read outside it.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/qvtimeutils/DurationClock.h"

namespace qvtimeutils
{

class DeadlineClock
{
public:
    explicit DeadlineClock(std::shared_ptr<IDurationClock> clockSource);

    void Synchronise(boost::posix_time::ptime time);
    boost::posix_time::ptime Now() const;
    void Reset();
    // Moves the stored time by `delta` (the reference's clock was set);
    // nothing while there is none.
    void Shift(boost::posix_time::time_duration delta);

private:
    static constexpr std::uint64_t kNoTick = 4294967295u;

    mutable std::mutex mutex_;
    const std::shared_ptr<IDurationClock> clockSource_;
    boost::posix_time::ptime storedTime_;  // not-a-date-time until synchronised
    std::uint64_t storedTick_ = kNoTick;
};

}  // namespace qvtimeutils
