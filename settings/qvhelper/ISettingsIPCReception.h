#pragma once

#include <memory>

#include "ipc/qvbcommand/BCommand.h"

namespace qvhelper
{

// Applies the settings and policy commands of the main daemon to a
// settings object.
class ISettingsIPCReception
{
public:
    virtual ~ISettingsIPCReception() = default;
    // True when the command was one of the reception's and the settings
    // object still exists.
    virtual bool HandleCommand(const std::shared_ptr<qvbcommand::BCommand>& command) = 0;
};

}  // namespace qvhelper
