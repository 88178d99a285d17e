/*
 * Creates a timer and optionally starts it before handing it out as a non-null pointer; the
 * factory holds no state, so cloning it simply means making a new one.
 */
#include "foundation/qvasyncwrapper/RecurringTimerFactory.h"

#include "foundation/qvasyncwrapper/RecurringTimer.h"

namespace qvasyncwrapper
{

std::unique_ptr<IRecurringTimerFactory> RecurringTimerFactory::Clone() const
{
    return std::make_unique<RecurringTimerFactory>();
}

qvstd::nn_shared_ptr<IRecurringTimer> RecurringTimerFactory::CreateRecurringTimer(
    const std::function<void()>& callback, const boost::posix_time::time_duration& interval, bool startNow, bool repeat,
    bool fixedRate)
{
    auto timer = RecurringTimer::Create(callback, interval, repeat, fixedRate);
    if (startNow)
    {
        // After StopAllTimers this stops the timer instead, so the caller receives one whose
        // callback is already dropped.
        timer->Start();
    }
    return qvstd::nn_shared_ptr<IRecurringTimer>(std::move(timer));
}

}  // namespace qvasyncwrapper
