#pragma once

// The control-center channel as the IPC layer sees it. The implementation
// belongs to managed-device management, which sits above IPC and installs
// it at start-up; until it has, a stand-in answers every packet at once with
// "ManagedDevice" 16 ("IPC not available").
//
// A ControlCenterIPC handle is cheap: it takes the process-wide
// implementation under a mutex and keeps a weak reference to it; when that
// implementation has been replaced, the handle turns to the current one.
//
// Thread safety: every operation may be called from any thread.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "ipc/qvbcommand/BCommand.h"

namespace qvinterprocessbase::DeviceManagement
{

using PacketCallback = std::function<void(const boost::system::error_code&, const qvbcommand::BCommand&)>;

class IControlCenter
{
public:
    virtual ~IControlCenter() = default;

    // Wraps the command into a control-center packet for the destination and
    // completes the callback exactly once with the outcome and the answer.
    virtual void SendPacket(std::uint32_t destination, const qvbcommand::BCommand& command,
                            PacketCallback callback) = 0;
    // A received control-center packet (class 1, type 71).
    virtual void HandleIpcCommand(const qvbcommand::BCommandPtr& command) = 0;
    // Drops pending send callbacks and packet-callback tables.
    virtual void ClearCallbacks() = 0;
};

// Installs the process-wide implementation (null puts the stand-in back).
void SetControlCenterImplementation(std::shared_ptr<IControlCenter> implementation);

// "ManagedDevice" 16 ("IPC not available"); "SecureNetwork" 5 ("Connection
// error") while the managed-device category is not registered.
boost::system::error_code IpcNotAvailableError();

class ControlCenterIPC
{
public:
    ControlCenterIPC();

    void SendPacket(std::uint32_t destination, const qvbcommand::BCommand& command, PacketCallback callback) const;
    void HandleIpcCommand(const qvbcommand::BCommandPtr& command) const;
    void ClearCallbacks() const;

private:
    std::shared_ptr<IControlCenter> Resolve() const;

    mutable std::mutex m_mutex;
    mutable std::weak_ptr<IControlCenter> m_implementation;
};

}  // namespace qvinterprocessbase::DeviceManagement
