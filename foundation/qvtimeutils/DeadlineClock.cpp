/*
 * Keeps a reference time together with the tick at which it was stored and derives the present
 * from the ticks since. Now copies both under the mutex, so it never pairs a new time with an old
 * tick.
 */
#include "foundation/qvtimeutils/DeadlineClock.h"

#include <utility>

namespace qvtimeutils
{

DeadlineClock::DeadlineClock(std::shared_ptr<IDurationClock> clockSource) : clockSource_(std::move(clockSource)) {}

void DeadlineClock::Synchronise(boost::posix_time::ptime time)
{
    const std::uint64_t tick = clockSource_->GetCurrentTickMs();
    std::lock_guard lock(mutex_);
    storedTime_ = time;
    storedTick_ = tick;
}

boost::posix_time::ptime DeadlineClock::Now() const
{
    const std::uint64_t tick = clockSource_->GetCurrentTickMs();
    boost::posix_time::ptime time;
    std::uint64_t storedTick = 0;
    {
        std::lock_guard lock(mutex_);
        time = storedTime_;
        storedTick = storedTick_;
    }
    // The date test is needed beside the tick test: kNoTick is only about 49.7 days of
    // milliseconds, which a long uptime exceeds.
    if (time.is_not_a_date_time() || tick < storedTick)
    {
        return boost::posix_time::ptime(boost::posix_time::not_a_date_time);
    }
    // Stored 12:00:00 at tick 5000, read at tick 6500: 12:00:01.500.
    return time + boost::posix_time::milliseconds(static_cast<std::int64_t>(tick - storedTick));
}

void DeadlineClock::Shift(boost::posix_time::time_duration delta)
{
    std::lock_guard lock(mutex_);
    if (!storedTime_.is_special() && !delta.is_special())
    {
        storedTime_ += delta;
    }
}

void DeadlineClock::Reset()
{
    std::lock_guard lock(mutex_);
    storedTime_ = boost::posix_time::ptime(boost::posix_time::not_a_date_time);
    storedTick_ = kNoTick;
}

}  // namespace qvtimeutils
