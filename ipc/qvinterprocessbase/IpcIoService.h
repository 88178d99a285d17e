#pragma once

// The process's I/O service, which the IPC link's strands run on.

#include <stdexcept>

#include "foundation/qvasyncwrapper/IOService.h"

namespace qvinterprocessbase
{

// Throws std::logic_error when the service is already gone.
inline qvasyncwrapper::IIOServiceImpl& IoService()
{
    qvasyncwrapper::IIOServiceImpl* service = qvasyncwrapper::GetIOService();
    if (service == nullptr)
    {
        throw std::logic_error("InterProcessBase: the I/O service is gone");
    }
    return *service;
}

}  // namespace qvinterprocessbase
