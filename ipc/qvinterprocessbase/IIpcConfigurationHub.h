#pragma once

// The configuration hub as the IPC client sees it. The hub belongs to the
// settings subsystem, which sits above IPC and installs a factory for it at
// start-up; the client makes the hub on first use.
//
// Thread safety: the factory may be installed and used from any thread.

#include <functional>
#include <memory>

#include "ipc/qvbcommand/BCommand.h"

namespace qvinterprocessbase
{

class IInterProcessBase;

class IIpcConfigurationHub
{
public:
    virtual ~IIpcConfigurationHub() = default;

    // A received class-1 command of type 110.
    virtual void HandleIPCResponse(const qvbcommand::BCommandPtr& command) = 0;
    // The link became ready (after the send queue was flushed): renew every
    // feature registration.
    virtual void HandleIPCConnect() = 0;
};

using ConfigurationHubFactory =
    std::function<std::shared_ptr<IIpcConfigurationHub>(const std::shared_ptr<IInterProcessBase>& ipc)>;

// Installs the factory (an empty one withdraws it).
void SetConfigurationHubFactory(ConfigurationHubFactory factory);
ConfigurationHubFactory GetConfigurationHubFactory();

}  // namespace qvinterprocessbase
