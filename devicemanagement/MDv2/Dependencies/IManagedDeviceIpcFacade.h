#pragma once

// The one door of MDv2 to the IPC link: sending commands to the main daemon
// and receiving the commands it sends.
//
// Thread safety: may be called from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>

#include "devicemanagement/MDv2/Dependencies/IManagedDeviceIpcCommandHandler.h"
#include "ipc/qvbcommand/BCommand.h"

namespace MDv2::Dependencies
{

class IManagedDeviceIpcFacade
{
public:
    // The answer; an empty command (type 0) when the request was cancelled,
    // refused or timed out.
    using ReplyCallback = std::function<void(const qvbcommand::BCommand& answer)>;

    virtual ~IManagedDeviceIpcFacade() = default;
    // Sends to the processes of the mask; an empty onReply awaits nothing.
    virtual void SendCommand(qvbcommand::BCommand& command, std::uint32_t destinationMask,
                             const ReplyCallback& onReply) = 0;
    // Received commands of the class and types reach the handler while the
    // returned handle is held; empty when nothing could be registered.
    virtual std::shared_ptr<void> RegisterCommandHandler(
        std::uint8_t commandClass, const std::set<std::uint8_t>& commandTypes,
        const std::shared_ptr<IManagedDeviceIpcCommandHandler>& handler) = 0;
};

}  // namespace MDv2::Dependencies
