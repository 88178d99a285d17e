#pragma once

// Takes the restart command of the main daemon (class 1, type 99,
// parameter 1 = 9) and asks the monitoring controller for a restart.
//
// Thread safety: runs on the IPC client's dispatch thread; holds only
// immutable state.

#include <memory>

#include "foundation/qvversion/BuildVersion.h"
#include "ipc/qvinterprocessbase/IIpcCommandHandler.h"
#include "monitoring/qvpelmoramonitoring/IMonitoringController.h"
#include "monitoring/qvpelmoramonitoring/ProviderRegistrationProtocol.h"

namespace qvpelmoramonitoring
{

class MonitoringIPCCommandHandler : public qvinterprocessbase::IIpcCommandHandler,
                                    public std::enable_shared_from_this<MonitoringIPCCommandHandler>
{
public:
    static constexpr std::uint8_t kCommandClass = provider_registration::kCommandClass;
    static constexpr std::uint8_t kCommandType = provider_registration::manager_command::kCommandType;
    static constexpr std::int32_t kRestartMonitoring = provider_registration::manager_command::kRestartMonitoring;
    static constexpr std::int32_t kPriority = 4;

    MonitoringIPCCommandHandler(const qvversion::BuildVersion& version,
                                std::weak_ptr<IMonitoringController> controller);

    bool HandleIpcCommand(const qvbcommand::BCommandPtr& command) override;

private:
    const qvversion::BuildVersion m_BuildVersion;
    const std::weak_ptr<IMonitoringController> m_Controller;
};

}  // namespace qvpelmoramonitoring
