#pragma once

#include <boost/asio/io_context.hpp>

#include "foundation/qvasyncwrapper/ITcpSocketFactory.h"

namespace qvasyncwrapper
{

// Makes every socket on the io_context given here, which must outlive the
// factory and its sockets.
class TcpSocketFactory : public ITcpSocketFactory
{
public:
    explicit TcpSocketFactory(boost::asio::io_context& ioContext) : m_ioContext(ioContext) {}

    std::unique_ptr<ITcpSocket> CreateSocket() override;

private:
    boost::asio::io_context& m_ioContext;
};

}  // namespace qvasyncwrapper
