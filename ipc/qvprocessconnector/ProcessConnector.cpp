/*
 * Holds the event function and the authentication gate for a connector. Events go out through a
 * copy of the function taken under a mutex, until it is taken out for good. Before a command is
 * sent, one of the two checks compares its class and type, or the current authentication status,
 * with what that send path allows.
 */
#include "ipc/qvprocessconnector/ProcessConnector.h"

#include "foundation/qvapplog/Log.h"

namespace qvprocessconnector
{

namespace
{

// A command counts as part of the handshake only when both numbers match: class 1 with type 45
// passes, class 1 with any other type does not.
constexpr std::uint8_t kAuthCommandClass = 1;
constexpr std::uint8_t kAuthCommandType = 45;

bool IsAuthCommand(const qvbcommand::BCommand& command)
{
    return command.GetCommandClass() == kAuthCommandClass && command.GetCommandType() == kAuthCommandType;
}

}  // namespace

void ProcessConnector::CallEventFunction(EventFuncError event)
{
    EventFunction function;
    {
        // The lock covers only the copy. The callback runs after it is released, so it may itself
        // end up in TakeEventFunction or HasEventFunction, which lock the same mutex.
        std::lock_guard<std::mutex> lock(m_eventMutex);
        function = m_EventFunction;
    }
    if (function)
    {
        function(weak_from_this(), event);
    }
}

bool ProcessConnector::HasEventFunction() const
{
    std::lock_guard<std::mutex> lock(m_eventMutex);
    return static_cast<bool>(m_EventFunction);
}

IProcessConnector::EventFunction ProcessConnector::TakeEventFunction()
{
    std::lock_guard<std::mutex> lock(m_eventMutex);
    EventFunction function = std::move(m_EventFunction);
    // A moved-from std::function is left in an unspecified state; the explicit null is what makes
    // HasEventFunction answer false from here on.
    m_EventFunction = nullptr;
    return function;
}

bool ProcessConnector::CheckIPCStatusForNonAuthCommand(const qvbcommand::BCommand& command) const
{
    const std::int32_t status = GetIPCAuthStatus();
    if (status == Authorized)
    {
        return true;
    }
    // Until the peer has proven itself nothing but the handshake leaves.
    QV_LOG_FN_BARE(qvapplog::LogLevel::Error,
                   L"Sending non auth command when ipc is not "
                   L"authorized! m_IPCAuthStatus: %1% ; bcommand dump: %2% ; ",
                   status, command.ToString());
    return false;
}

bool ProcessConnector::CheckIPCStatusForAuthCommand(const qvbcommand::BCommand& command) const
{
    if (!IsAuthCommand(command))
    {
        QV_LOG_FN_BARE(qvapplog::LogLevel::Error,
                       L"Refusing a command that is not an auth command "
                       L"; bcommand dump: %1% ; ",
                       command.ToString());
        return false;
    }
    const std::int32_t status = GetIPCAuthStatus();
    if (status == Authorized)
    {
        QV_LOG_FN_BARE(qvapplog::LogLevel::Error,
                       L"Invalid state for IPC Auth command! "
                       L"m_IPCAuthStatus: %1% ; bcommand dump: %2% ; ",
                       status, command.ToString());
    }
    return true;
}

}  // namespace qvprocessconnector
