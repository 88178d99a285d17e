/*
 * Implements the timer factory interface with no fields of its own, so a clone and its source are
 * interchangeable.
 */
#pragma once

#include "foundation/qvasyncwrapper/IRecurringTimerFactory.h"

namespace qvasyncwrapper
{

// Makes RecurringTimer objects on the process-wide pool and registry.
class RecurringTimerFactory : public IRecurringTimerFactory
{
public:
    using IRecurringTimerFactory::CreateRecurringTimer;

    std::unique_ptr<IRecurringTimerFactory> Clone() const override;
    // After DestroyIOService this throws std::logic_error, because the timer takes its io_context
    // from GetIOContext.
    qvstd::nn_shared_ptr<IRecurringTimer> CreateRecurringTimer(const std::function<void()>& callback,
                                                               const boost::posix_time::time_duration& interval,
                                                               bool startNow, bool repeat, bool fixedRate) override;
};

}  // namespace qvasyncwrapper
