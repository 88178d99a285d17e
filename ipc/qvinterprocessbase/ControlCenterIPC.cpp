#include "ipc/qvinterprocessbase/ControlCenterIPC.h"

#include <mutex>

#include "ipc/qvclientbase/CategoryParseError.h"
#include "ipc/qvsecurenetwork/SecureNetworkErrorCode.h"

namespace qvinterprocessbase::DeviceManagement
{

namespace
{

constexpr int kIpcNotAvailable = 16;

// Until managed-device management is there: nothing can be sent.
class UnavailableControlCenter final : public IControlCenter
{
public:
    void SendPacket(std::uint32_t, const qvbcommand::BCommand&, PacketCallback callback) override
    {
        if (callback)
        {
            // Answers inside the call, so a caller must not hold a lock that its own callback
            // takes.
            callback(IpcNotAvailableError(), qvbcommand::BCommand());
        }
    }
    void HandleIpcCommand(const qvbcommand::BCommandPtr&) override {}
    void ClearCallbacks() override {}
};

std::mutex g_implementationMutex;

std::shared_ptr<IControlCenter>& Implementation()
{
    static std::shared_ptr<IControlCenter> implementation = std::make_shared<UnavailableControlCenter>();
    return implementation;
}

}  // namespace

void SetControlCenterImplementation(std::shared_ptr<IControlCenter> implementation)
{
    const std::lock_guard<std::mutex> lock(g_implementationMutex);
    // The slot is never left null, so handles always find something to resolve to.
    Implementation() = implementation ? std::move(implementation) : std::make_shared<UnavailableControlCenter>();
}

boost::system::error_code IpcNotAvailableError()
{
    // The category pointer is null until it is registered, hence the check on each call instead of
    // a cached error code.
    if (const boost::system::error_category* managedDevice = qvclientbase::GetManagedDeviceErrorCategory())
    {
        return boost::system::error_code(kIpcNotAvailable, *managedDevice);
    }
    return qvsecurenetwork::SecureNetworkErrorCode::MakeErrorCode(
        qvsecurenetwork::SecureNetworkErrorCode::ConnectionError);
}

static std::shared_ptr<IControlCenter> CurrentImplementation()
{
    const std::lock_guard<std::mutex> lock(g_implementationMutex);
    return Implementation();
}

ControlCenterIPC::ControlCenterIPC() : m_implementation(CurrentImplementation()) {}

std::shared_ptr<IControlCenter> ControlCenterIPC::Resolve() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // Fails only once the last strong reference is gone; a replaced implementation that is still
    // held elsewhere keeps being used by this handle.
    if (std::shared_ptr<IControlCenter> implementation = m_implementation.lock())
    {
        return implementation;
    }
    // Replaced since this handle was made (installed after the IPC client).
    std::shared_ptr<IControlCenter> current = CurrentImplementation();
    // Stored weakly, so a handle does not prolong the implementation's life; the returned strong
    // pointer keeps it alive for the current call.
    m_implementation = current;
    return current;
}

void ControlCenterIPC::SendPacket(std::uint32_t destination, const qvbcommand::BCommand& command,
                                  PacketCallback callback) const
{
    if (const std::shared_ptr<IControlCenter> implementation = Resolve())
    {
        implementation->SendPacket(destination, command, std::move(callback));
        return;
    }
    if (callback)
    {
        callback(IpcNotAvailableError(), qvbcommand::BCommand());
    }
}

void ControlCenterIPC::HandleIpcCommand(const qvbcommand::BCommandPtr& command) const
{
    if (const std::shared_ptr<IControlCenter> implementation = Resolve())
    {
        implementation->HandleIpcCommand(command);
    }
}

void ControlCenterIPC::ClearCallbacks() const
{
    if (const std::shared_ptr<IControlCenter> implementation = Resolve())
    {
        implementation->ClearCallbacks();
    }
}

}  // namespace qvinterprocessbase::DeviceManagement
