/*
 * Tells the sender of a refused command about the refusal. It reads the refused command's number
 * from the incoming control command, takes the callback stored under that number and calls
 * OnAccessDenied on it.
 */
#include "ipc/qvinterprocessbase/AccessDeniedHandler.h"

#include "foundation/qvapplog/Log.h"

namespace qvinterprocessbase::PrivilegeHandling
{

// The main daemon sends these, so each line is one a peer can cause per
// command, held to its site's budget like every line.
bool AccessDeniedHandler::HandleIpcCommand(const std::shared_ptr<qvbcommand::BCommand>& command)
{
    if (!command)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"AccessDeniedHandler: HandleIpcCommand called without command");
        return false;
    }
    if (command->GetCommandClass() != kCommandClass || command->GetCommandType() != kCommandType)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"AccessDeniedHandler: HandleIpcCommand called with wrong command");
        return false;
    }
    const auto [size, number] = command->GetParamUInt32(kParamCommandNumber);
    // A size of 0 marks the parameter as absent, which the number alone could not show. The
    // command is still of this handler's kind, so it counts as handled.
    if (size == 0)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"AccessDeniedHandler: ProtocolViolation: Missing required parameter %1%",
               static_cast<int>(kParamCommandNumber));
        return true;
    }
    std::shared_ptr<qvclientbase::IBCommandCallback> callback;
    // Without a container the callback stays empty and the case ends in the warning below, like an
    // unknown number.
    if (m_callbacks != nullptr)
    {
        callback = m_callbacks->TakeCallback(qvclientbase::TimedBCommandCallbackContainer::KeySpace::IpcClient, number);
    }
    if (callback)
    {
        callback->OnAccessDenied();
    }
    else
    {
        QV_LOG(qvapplog::LogLevel::Warning,
               L"AccessDeniedHandler: Denied command does not have a callback stored (anymore). Command number: %1%",
               number);
    }
    return true;
}

}  // namespace qvinterprocessbase::PrivilegeHandling
