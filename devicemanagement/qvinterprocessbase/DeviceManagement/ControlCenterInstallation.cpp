/*
 * Fits the control-center link to the interface the IPC layer calls and ties it to connection
 * drops. Outgoing packets and received commands pass through an adapter whose only state is its
 * shared pointer to the link. Installation and, by default, the drop handler use the same
 * process-wide link.
 */
#include "devicemanagement/qvinterprocessbase/DeviceManagement/ControlCenterInstallation.h"

#include <mutex>

namespace qvinterprocessbase::DeviceManagement
{

namespace
{

class ControlCenterChannel final : public IControlCenter
{
public:
    explicit ControlCenterChannel(std::shared_ptr<ControlCenterIPCImplementation> link) : m_link(std::move(link)) {}

    void SendPacket(std::uint32_t destination, const qvbcommand::BCommand& command, PacketCallback callback) override
    {
        // This interface carries no account, so the link gets null; the callback becomes its send
        // callback.
        m_link->SendPacket(destination, command, callback, nullptr);
    }
    void HandleIpcCommand(const qvbcommand::BCommandPtr& command) override
    {
        if (command)
        {
            m_link->HandleIpcCommand(*command);
        }
    }
    void ClearCallbacks() override { m_link->ClearCallbacks(); }

private:
    const std::shared_ptr<ControlCenterIPCImplementation> m_link;
};

std::mutex g_linkMutex;

}  // namespace

std::shared_ptr<ControlCenterIPCImplementation> GetControlCenterImplementation()
{
    const std::lock_guard<std::mutex> lock(g_linkMutex);
    // Never destroyed: handles and callbacks may reach it until the end.
    static auto* link = new std::shared_ptr<ControlCenterIPCImplementation>(ControlCenterIPCImplementation::Create());
    return *link;
}

std::shared_ptr<IControlCenter> MakeControlCenterChannel(std::shared_ptr<ControlCenterIPCImplementation> link)
{
    return std::make_shared<ControlCenterChannel>(std::move(link));
}

void InstallControlCenter()
{
    SetControlCenterImplementation(MakeControlCenterChannel(GetControlCenterImplementation()));
}

void CompleteSendCallbacksOnLinkDrop(InterProcessBase& ipc, std::shared_ptr<ControlCenterIPCImplementation> link)
{
    // Held weakly, so the handler doesn't prolong a caller's link; once that link is gone, a drop
    // does nothing.
    const std::weak_ptr<ControlCenterIPCImplementation> weakLink = link ? link : GetControlCenterImplementation();
    ipc.ConnectToIpcDisconnected([weakLink] {
        if (const auto strong = weakLink.lock())
        {
            // Unlike ClearCallbacks, this leaves packet registrations in place, so they outlast
            // the drop.
            strong->ClearSendCallbacks();
            strong->EndWaitingRequests();
        }
    });
}

}  // namespace qvinterprocessbase::DeviceManagement
