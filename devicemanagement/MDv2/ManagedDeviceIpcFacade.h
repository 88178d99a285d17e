#pragma once

// The MDv2 facade over the service's IPC object, which it holds only
// weakly: once the IPC object is gone every send is dropped and every
// registration yields an empty handle.
//
// Requests that await an answer wait at most kRequestTimeout; a lost answer
// then completes the reply callback with an empty command, so no caller
// waits for ever.
//
// Thread safety: no state besides the weak reference; any thread.

#include <chrono>
#include <memory>

#include "devicemanagement/MDv2/Dependencies/IManagedDeviceIpcFacade.h"
#include "ipc/qvinterprocessbase/IInterProcessBase.h"

namespace MDv2
{

class ManagedDeviceIpcFacade final : public Dependencies::IManagedDeviceIpcFacade
{
public:
    static constexpr std::chrono::seconds kRequestTimeout{180};
    // Received commands are offered to this handler at this priority.
    static constexpr std::int32_t kHandlerPriority = 4;

    explicit ManagedDeviceIpcFacade(std::weak_ptr<qvinterprocessbase::IInterProcessBase> ipc);

    void SendCommand(qvbcommand::BCommand& command, std::uint32_t destinationMask,
                     const ReplyCallback& onReply) override;
    std::shared_ptr<void> RegisterCommandHandler(
        std::uint8_t commandClass, const std::set<std::uint8_t>& commandTypes,
        const std::shared_ptr<Dependencies::IManagedDeviceIpcCommandHandler>& handler) override;

private:
    const std::weak_ptr<qvinterprocessbase::IInterProcessBase> m_ipc;
};

}  // namespace MDv2
