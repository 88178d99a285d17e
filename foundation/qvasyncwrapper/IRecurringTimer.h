#pragma once

// Calls a callback after an interval, once or again and again.
//
// The callback runs on a worker of the process-wide pool, on no strand and
// with no lock held. A started timer keeps itself alive until it is stopped
// (Stop, or RecurringTimer::StopAllTimers at service end); dropping the last
// reference does not stop it.
//
// Thread safety: any thread may call any operation; the callback may call
// Stop, Pause, Start or SetInterval of its own timer. A stop handler must not
// call Start of any recurring timer (see RecurringTimer::StopAllTimers).

#include <functional>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace qvasyncwrapper
{

class IRecurringTimer
{
public:
    virtual ~IRecurringTimer() = default;

    // Arms the timer: the callback comes one interval later. Re-arms when a
    // wait is pending. After StopAllTimers it stops the timer instead.
    virtual void Start() = 0;
    // Drops the callback and the stop handler, cancels, then runs the stop
    // handler on the calling thread. A running callback completes.
    virtual void Stop() = 0;
    // Cancels but keeps the callback and the stop handler; Start resumes.
    virtual void Pause() = 0;
    // Takes effect from the next arming; a pending wait keeps its expiry.
    virtual void SetInterval(const boost::posix_time::time_duration& interval) = 0;
    virtual boost::posix_time::time_duration GetInterval() const = 0;
    virtual void SetStopHandler(std::function<void()> handler) = 0;
};

}  // namespace qvasyncwrapper
