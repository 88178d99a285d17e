#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>

#include "foundation/qvasyncwrapper/IDeadlineTimerFactory.h"

namespace qvasyncwrapper
{

// Makes AsioDeadlineTimer objects; users pass the process-wide pool's
// io_context (GetIOContext), which must outlive the factory and its timers.
class AsioDeadlineTimerFactory : public IDeadlineTimerFactory
{
public:
    explicit AsioDeadlineTimerFactory(boost::asio::io_context& ioContext) : m_ioContext(ioContext) {}

    std::unique_ptr<IDeadlineTimerFactory> Clone() const override;
    std::shared_ptr<IDeadlineTimer> CreateSharedTimer() override;
    std::unique_ptr<IDeadlineTimer> CreateTimer() override;

private:
    boost::asio::io_context& m_ioContext;
};

}  // namespace qvasyncwrapper
