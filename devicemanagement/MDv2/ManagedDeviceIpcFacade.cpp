/*
 * Links the MDv2 interfaces to the IPC object of the process. Outgoing commands go to that object
 * with an optional reply callback; incoming ones arrive through a small adapter handed over at
 * registration. Both the IPC object and the handler are held weakly and locked for each call, so
 * this code keeps neither alive beyond a call.
 */
#include "devicemanagement/MDv2/ManagedDeviceIpcFacade.h"

#include "ipc/qvinterprocessbase/IIpcCommandHandler.h"

namespace MDv2
{

namespace
{

// Hands received commands to an MDv2 handler while it lives.
class IpcCommandHandlerInternal final : public qvinterprocessbase::IIpcCommandHandler
{
public:
    explicit IpcCommandHandlerInternal(std::weak_ptr<Dependencies::IManagedDeviceIpcCommandHandler> target)
        : m_target(std::move(target))
    {
    }

    bool HandleIpcCommand(const std::shared_ptr<qvbcommand::BCommand>& command) override
    {
        // The lock keeps the target alive until its handler returns; a target already gone yields
        // false.
        const auto target = m_target.lock();
        return target ? target->HandleIpcCommand(command) : false;
    }

private:
    const std::weak_ptr<Dependencies::IManagedDeviceIpcCommandHandler> m_target;
};

}  // namespace

ManagedDeviceIpcFacade::ManagedDeviceIpcFacade(std::weak_ptr<qvinterprocessbase::IInterProcessBase> ipc)
    : m_ipc(std::move(ipc))
{
}

void ManagedDeviceIpcFacade::SendCommand(qvbcommand::BCommand& command, std::uint32_t destinationMask,
                                         const ReplyCallback& onReply)
{
    const auto ipc = m_ipc.lock();
    if (!ipc)
    {
        return;
    }
    qvinterprocessbase::IInterProcessBase::AnswerCallback answer;
    std::uint32_t timeout = 0;
    if (onReply)
    {
        // onReply is copied into the lambda because the answer may come after SendCommand has
        // returned. The call result is dropped, so onReply learns of a failure only from the reply
        // command.
        answer = [onReply](const qvbcommand::BCommand& reply, qvclientbase::BCommandCallback::CallbackResult) {
            onReply(reply);
        };
        timeout = static_cast<std::uint32_t>(kRequestTimeout.count());
    }
    ipc->SendCommand(command, destinationMask, std::move(answer), timeout, false,
                     qvinterprocessbase::IInterProcessBase::AdminVerification_None);
}

std::shared_ptr<void> ManagedDeviceIpcFacade::RegisterCommandHandler(
    std::uint8_t commandClass, const std::set<std::uint8_t>& commandTypes,
    const std::shared_ptr<Dependencies::IManagedDeviceIpcCommandHandler>& handler)
{
    const auto ipc = m_ipc.lock();
    if (!ipc)
    {
        return nullptr;
    }
    auto internal = std::make_shared<IpcCommandHandlerInternal>(handler);
    ipc->RegisterHandlerForCommand(commandClass, commandTypes, {internal, kHandlerPriority});
    // The handle is the adapter, which does not own the handler: the caller must keep the handler
    // alive as well.
    return internal;
}

}  // namespace MDv2
