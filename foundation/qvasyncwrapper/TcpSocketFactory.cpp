/*
 * Gives the caller sole ownership of a new socket built on the io_context the factory refers to.
 */
#include "foundation/qvasyncwrapper/TcpSocketFactory.h"

#include "foundation/qvasyncwrapper/TcpSocket.h"

namespace qvasyncwrapper
{

std::unique_ptr<ITcpSocket> TcpSocketFactory::CreateSocket()
{
    return std::make_unique<TcpSocket>(m_ioContext);
}

}  // namespace qvasyncwrapper
