/*
 * Answers whether the main daemon can be reached and sends it registration commands, fetching the
 * IPC object anew through the getter on each call.
 */
#include "monitoring/qvpelmoramonitoring/InterProcessKeepaliveLink.h"

#include "ipc/qvinterprocessbase/IpcProperties.h"

namespace qvpelmoramonitoring
{

InterProcessKeepaliveLink::InterProcessKeepaliveLink(IpcGetter ipc,
                                                     std::shared_ptr<qvinterprocessbase::IIpcSettingsReader> settings)
    : m_ipc(std::move(ipc)), m_settings(std::move(settings))
{
}

bool InterProcessKeepaliveLink::HasKeepaliveConnection()
{
    // The local shared pointer keeps this IPC object alive for the whole call, even if it is
    // replaced meanwhile. An empty getter counts as no connection.
    const auto ipc = m_ipc ? m_ipc() : nullptr;
    return ipc && m_settings && ipc->IsProcessConnected(qvinterprocessbase::ProcessTypes::Service) &&
           m_settings->GetBool(qvinterprocessbase::IpcSettingKeys::kIsLoggedIn);
}

void InterProcessKeepaliveLink::SendRegistrationCommand(qvbcommand::BCommand& command,
                                                        qvclientbase::BCommandCallback::Function callback)
{
    const auto ipc = m_ipc ? m_ipc() : nullptr;
    if (!ipc)
    {
        // No link object: the request ends as cancelled, so nothing stays in
        // flight.
        if (callback)
        {
            // Runs before this method returns, so the caller must not hold a non-recursive lock
            // that its callback also takes.
            callback(qvbcommand::BCommand(), qvclientbase::BCommandCallback::Canceled);
        }
        return;
    }
    ipc->SendCommand(command, qvinterprocessbase::ProcessTypes::Service, std::move(callback), kAnswerTimeoutSeconds,
                     true, qvinterprocessbase::IInterProcessBase::AdminVerification_None);
}

}  // namespace qvpelmoramonitoring
