#pragma once

// A handler of received commands.

#include <memory>

#include "ipc/qvbcommand/BCommand.h"

namespace qvinterprocessbase
{

class IIpcCommandHandler
{
public:
    virtual ~IIpcCommandHandler() = default;
    // True when the handler took the command.
    virtual bool HandleIpcCommand(const std::shared_ptr<qvbcommand::BCommand>& command) = 0;
};

}  // namespace qvinterprocessbase
