#pragma once

// Makes deadline timers on one io_context. May be used from any thread.

#include <memory>

#include "foundation/qvasyncwrapper/IDeadlineTimer.h"

namespace qvasyncwrapper
{

class IDeadlineTimerFactory
{
public:
    virtual ~IDeadlineTimerFactory() = default;

    // A new factory on the same io_context.
    virtual std::unique_ptr<IDeadlineTimerFactory> Clone() const = 0;
    virtual std::shared_ptr<IDeadlineTimer> CreateSharedTimer() = 0;
    virtual std::unique_ptr<IDeadlineTimer> CreateTimer() = 0;
};

}  // namespace qvasyncwrapper
