#pragma once

// Makes TCP sockets; may be used from any thread.

#include <memory>

#include "foundation/qvasyncwrapper/ITcpSocket.h"

namespace qvasyncwrapper
{

class ITcpSocketFactory
{
public:
    virtual ~ITcpSocketFactory() = default;

    // A new, closed socket.
    virtual std::unique_ptr<ITcpSocket> CreateSocket() = 0;
};

}  // namespace qvasyncwrapper
