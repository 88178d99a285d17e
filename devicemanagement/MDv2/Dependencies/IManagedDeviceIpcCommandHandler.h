#pragma once

#include <memory>

#include "ipc/qvbcommand/BCommand.h"

namespace MDv2::Dependencies
{

// Receives the MDv2 commands the main daemon sends unasked.
class IManagedDeviceIpcCommandHandler
{
public:
    virtual ~IManagedDeviceIpcCommandHandler() = default;
    // True when the command was taken.
    virtual bool HandleIpcCommand(const std::shared_ptr<qvbcommand::BCommand>& command) = 0;
};

}  // namespace MDv2::Dependencies
