#pragma once

#include <functional>
#include <memory>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "foundation/qvasyncwrapper/IRecurringTimer.h"
#include "foundation/qvasyncwrapper/RecurringTimerOptions.h"
#include "foundation/qvstd/Nn.h"

namespace qvasyncwrapper
{

class IRecurringTimerFactory
{
public:
    virtual ~IRecurringTimerFactory() = default;

    virtual std::unique_ptr<IRecurringTimerFactory> Clone() const = 0;
    // startNow calls Start before returning; the first call still comes one
    // interval later. Without repeat the callback is called once per Start.
    // With fixedRate each expiry is the previous one plus the interval, or
    // now plus the interval once that has passed (missed calls are not made
    // up); without it the next interval counts from the end of the callback.
    // Intervals run on the monotonic clock.
    virtual qvstd::nn_shared_ptr<IRecurringTimer> CreateRecurringTimer(const std::function<void()>& callback,
                                                                       const boost::posix_time::time_duration& interval,
                                                                       bool startNow, bool repeat, bool fixedRate) = 0;

    // The same with named flags.
    qvstd::nn_shared_ptr<IRecurringTimer> CreateRecurringTimer(const std::function<void()>& callback,
                                                               const boost::posix_time::time_duration& interval,
                                                               const RecurringTimerOptions& options)
    {
        return CreateRecurringTimer(callback, interval, options.start == TimerStart::kNow,
                                    options.repeat == TimerRepeat::kRepeat, options.pace == TimerPace::kFixedRate);
    }
};

}  // namespace qvasyncwrapper
