/*
 * Turns a restart command from IPC into a restart request on the controller. The command is
 * filtered by its function number, then the weakly held controller is locked and asked. True means
 * the request was handed over, not that the restart has happened.
 */
#include "monitoring/qvpelmoramonitoring/MonitoringIPCCommandHandler.h"

#include "foundation/qvapplog/Log.h"
#include "monitoring/qvpelmoramonitoring/ProviderRegistrationProtocol.h"

namespace qvpelmoramonitoring
{

MonitoringIPCCommandHandler::MonitoringIPCCommandHandler(const qvversion::BuildVersion& version,
                                                         std::weak_ptr<IMonitoringController> controller)
    : m_BuildVersion(version), m_Controller(std::move(controller))
{
}

bool MonitoringIPCCommandHandler::HandleIpcCommand(const qvbcommand::BCommandPtr& command)
{
    // The null test has to stay first, because the parameter read dereferences the command. Class
    // and type are not compared here.
    if (!command ||
        command->GetParamInt32(provider_registration::manager_command::kFunction).second != kRestartMonitoring)
    {
        return false;
    }
    QV_LOG(qvapplog::LogLevel::Info,
           L"virtual bool qvpelmoramonitoring::MonitoringIPCCommandHandler::HandleIpcCommand(const BCommandPtr&): "
           L"TriggerMonitoringRestart");
    // The locked pointer keeps the controller alive until the request returns.
    if (const auto controller = m_Controller.lock())
    {
        controller->RequestServiceRestart();
        return true;
    }
    QV_LOG(qvapplog::LogLevel::Error,
           L"virtual bool qvpelmoramonitoring::MonitoringIPCCommandHandler::HandleIpcCommand(const BCommandPtr&): "
           L"Controller object is destroyed");
    return false;
}

}  // namespace qvpelmoramonitoring
