/*
 * Sends a command through one of two channels after checking the login setting, which is read anew
 * for each command. The caller's callback is first wrapped so that a channel's answer is logged on
 * error and then unwrapped; the same wrapper serves both channels. A command refused for lack of a
 * login reaches neither channel nor unwrapper.
 */
#include "ipc/qvpelmoracommon/IPCCommandSender.h"

#include "foundation/qvapplog/Log.h"
#include "foundation/qvasyncwrapper/IOService.h"
#include "foundation/qvstd/StringConversion.h"
#include "ipc/qvinterprocessbase/SecureNetwork.h"
#include "ipc/qvpelmoracommon/ErrorCodeText.h"
#include "ipc/qvsecurenetwork/SecureNetworkErrorCode.h"

namespace qvpelmoracommon::InterProcess
{

IPCCommandSender::IPCCommandSender(std::shared_ptr<qvinterprocessbase::IIpcSettingsReader> settings,
                                   IPCCommandSenderChannels channels)
    : m_settings(std::move(settings)), m_channels(std::move(channels))
{
}

void IPCCommandSender::SendBCommandToProvider(const qvbrumletid::MagicBrumletID& destination,
                                              const qvbcommand::BCommand& command, const AnswerCallback& callback)
{
    // A missing settings reader counts as not logged in, so the unchecked m_settings access
    // further down is reached only with a reader.
    const bool loggedIn = m_settings && m_settings->GetBool(kIsLoggedInKey);
    if (!loggedIn)
    {
        if (!callback)
        {
            return;
        }
        const std::shared_ptr<qvasyncwrapper::IDispatcher> dispatcher =
            m_channels.dispatcher ? m_channels.dispatcher : qvasyncwrapper::MakeDispatcher();
        // The command is copied because the caller's reference may be gone when the task runs; the
        // callback gets that copy back with the error.
        dispatcher->Post([callback, unsent = command] {
            callback(qvsecurenetwork::SecureNetworkErrorCode::MakeErrorCode(
                         qvsecurenetwork::SecureNetworkErrorCode::ConnectionError),
                     unsent);
        });
        return;
    }

    // Stays empty when the caller wants no answer, so the channels receive an empty callback too.
    AnswerCallback wrapper;
    if (callback)
    {
        // Fetched at send time: replacing the unwrapper later does not affect commands already
        // under way.
        const AckUnwrapper unwrap = GetAckUnwrapper();
        wrapper = [callback, unwrap](const boost::system::error_code& error, const qvbcommand::BCommand& answer) {
            if (error.failed())
            {
                QV_LOG_FN(qvapplog::LogLevel::Error, L"Sending BCommand failed with error %1%", ErrorCodeText(error));
            }
            unwrap(callback, error, answer);
        };
    }

    if (m_settings->GetInt(kInstallationTypeKey) == kSecureNetworkInstallationType)
    {
        const std::shared_ptr<qvsecurenetwork::ISecureNetwork> relay =
            m_channels.secureNetwork ? m_channels.secureNetwork()
                                     : qvinterprocessbase::SecureNetwork::GetInstance().as_nullable();
        if (!relay)
        {
            // Without a relay the wrapper runs inside this call, with an empty command as the
            // answer.
            if (wrapper)
            {
                wrapper(qvsecurenetwork::SecureNetworkErrorCode::MakeErrorCode(
                            qvsecurenetwork::SecureNetworkErrorCode::ConnectionError),
                        qvbcommand::BCommand());
            }
            return;
        }
        // Widening from unsigned keeps large ids positive: 0xFFFFFFFF becomes 4294967295, not -1.
        const std::int64_t deviceId = static_cast<std::int64_t>(qvbrumletid::ToUInt32(destination));
        relay->SendCommand(deviceId, command, wrapper);
        return;
    }
    if (m_channels.controlCenter)
    {
        m_channels.controlCenter(qvbrumletid::ToUInt32(destination), command, wrapper);
        return;
    }
    const qvinterprocessbase::DeviceManagement::ControlCenterIPC controlCenter;
    controlCenter.SendPacket(qvbrumletid::ToUInt32(destination), command, wrapper);
}

}  // namespace qvpelmoracommon::InterProcess
