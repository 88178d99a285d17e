#pragma once

// The service's IPC object: registers with the main daemon as process type
// 0x8000, dispatches received commands of class 3 to their handlers, and
// ties the monitoring command handler to the life of the link (a fresh one
// when a connection is prepared, registered when the link is ready,
// unregistered when it closes or shuts down). The handler listens on the
// second managed-device interface, which it builds with each connection,
// and on the channels of a factory (the control-center link).
//
// Thread safety: hooks run on the I/O pool (the first OnIpcPrepare on the
// caller of StartConnection); m_CommandHandler is guarded by a mutex.

#include <functional>
#include <memory>
#include <mutex>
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

    InterProcessMonitoring(std::weak_ptr<MonitoringController> controller, const qvversion::BuildVersion& version,
                           std::unique_ptr<qvpelmoraservicebase::IProcessSignatureValidator> validator,
                           qvinterprocessbase::InterProcessOptions options = {});
    ~InterProcessMonitoring() override;

    // The channels of each new command handler (none by default).
    static void SetChannelFactory(ChannelFactory factory);

    void RenewCommandRegistrations() override;
    std::shared_ptr<MonitoringCommandHandlerPelmora> GetCommandHandler() const;
    // The second managed-device interface of the current connection.
    std::shared_ptr<MDv2::IManagedDeviceInterface> GetManagedDevice() const;

protected:
    void ProcessClass3Command(const qvbcommand::BCommandPtr& command) override;
    void OnIpcPrepare() override;
    void OnIpcReady() override;
    void OnIpcClosed() override;
    void OnIpcShutdown() override;

private:
    const std::weak_ptr<MonitoringController> m_Controller;
    const qvversion::BuildVersion m_BuildVersion;
    mutable std::mutex m_HandlerMutex;
    std::shared_ptr<MonitoringCommandHandlerPelmora> m_CommandHandler;
    std::shared_ptr<MDv2::IManagedDeviceInterface> m_ManagedDevice;
};

}  // namespace qvpelmoramonitoring
