#pragma once

// The service's IPC object: registers with the main daemon as process type
// 0x8000, dispatches received commands of class 3 to their handlers, and
// ties the monitoring command handler to the life of the link (a fresh one
// when a connection is prepared, registered when the link is ready,
// unregistered when it closes or shuts down). The handler listens on the
// second managed-device interface, which it builds with each connection,
// and on the channels that the start callback's factory makes (the
// control-center link); it notifies managers through a session-notification
// factory over that interface and the secure network.
//
// Thread safety: hooks run on the I/O pool (the first OnIpcPrepare on the
// caller of StartConnection); m_CommandHandler and the links whose routines
// have run are guarded by a mutex.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devicemanagement/MDv2/IManagedDeviceInterface.h"
#include "monitoring/qvpelmoramonitoring/MonitoringCommandHandlerPelmora.h"
#include "monitoring/qvpelmoraservicebase/InterProcessWrapper.h"

namespace qvpelmoramonitoring
{

class MonitoringController;

class InterProcessMonitoring : public qvpelmoraservicebase::InterProcessWrapper
{
public:
    static constexpr std::uint32_t kProcessType = 0x8000;
    using ChannelFactory = std::function<std::vector<std::shared_ptr<IManagerCommandChannel>>()>;

    // `channels` makes the channels of each new command handler besides the
    // second managed-device interface (null: none). Options without limits
    // of received kinds get the service's (ReceivedCommandLimits).
    InterProcessMonitoring(std::weak_ptr<MonitoringController> controller, const qvversion::BuildVersion& version,
                           std::shared_ptr<qvsettings::SettingsAccessAdapter> settings, ChannelFactory channels,
                           std::unique_ptr<qvpelmoraservicebase::IProcessSignatureValidator> validator,
                           qvinterprocessbase::InterProcessOptions options = {},
                           std::string globalConfigurationPath = "/opt/quorvantis/config/global.conf",
                           std::shared_ptr<const qvossession::OwnSessionCache> sessions = nullptr);
    ~InterProcessMonitoring() override;

    // Registers the handler's manager-command callbacks again, unless they
    // were registered for the link that is ready now (or no link is ready):
    // a link registers them once, since the main daemon relays a command to
    // the callback it heard of first, and a renewal would release that one.
    void RenewCommandRegistrations() override;
    std::shared_ptr<MonitoringCommandHandlerPelmora> GetCommandHandler() const;
    // The second managed-device interface of the current connection.
    std::shared_ptr<MDv2::IManagedDeviceInterface> GetManagedDevice() const;
    // The generation of the link that is ready, once its ready routine has
    // run; none while no link is ready. Generations only grow.
    std::optional<std::uint64_t> ReadyLink() const;

protected:
    void ProcessClass3Command(const qvbcommand::BCommandPtr& command) override;
    void OnIpcPrepare() override;
    void OnIpcReady() override;
    void OnIpcClosed() override;
    void OnIpcShutdown() override;

private:
    const std::weak_ptr<MonitoringController> m_Controller;
    const ChannelFactory m_ChannelFactory;
    const qvversion::BuildVersion m_BuildVersion;
    mutable std::mutex m_HandlerMutex;
    std::shared_ptr<MonitoringCommandHandlerPelmora> m_CommandHandler;
    std::shared_ptr<MDv2::IManagedDeviceInterface> m_ManagedDevice;
    // The generation of the newest link whose ready routine has run; it is
    // the ready link while it is the current ready one.
    std::uint64_t m_ReadyLink = 0;
    // The link for which the handler's callbacks were registered last; 0:
    // none.
    std::uint64_t m_RegisteredLink = 0;
};

}  // namespace qvpelmoramonitoring
