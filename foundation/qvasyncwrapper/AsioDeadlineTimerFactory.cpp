/*
 * Each create call makes a separate AsioDeadlineTimer on the one io_context the factory refers to.
 */
#include "foundation/qvasyncwrapper/AsioDeadlineTimerFactory.h"

#include "foundation/qvasyncwrapper/AsioDeadlineTimer.h"

namespace qvasyncwrapper
{

std::unique_ptr<IDeadlineTimerFactory> AsioDeadlineTimerFactory::Clone() const
{
    // The clone refers to the same io_context, which therefore has to outlive the clone too.
    return std::make_unique<AsioDeadlineTimerFactory>(m_ioContext);
}

std::shared_ptr<IDeadlineTimer> AsioDeadlineTimerFactory::CreateSharedTimer()
{
    return std::make_shared<AsioDeadlineTimer>(m_ioContext);
}

std::unique_ptr<IDeadlineTimer> AsioDeadlineTimerFactory::CreateTimer()
{
    return std::make_unique<AsioDeadlineTimer>(m_ioContext);
}

}  // namespace qvasyncwrapper
