/*
 * Ends a secure-network registration on both sides: the local slot is disconnected, then the main
 * daemon gets a command that carries the registration id. Destruction takes the same path as an
 * explicit Release.
 */
#include "ipc/qvinterprocessbase/NetworkCallbackHandle.h"

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"
#include "ipc/qvinterprocessbase/IInterProcessBase.h"
#include "ipc/qvinterprocessbase/SecureNetworkProtocol.h"

namespace qvinterprocessbase
{

NetworkCallbackHandle::NetworkCallbackHandle(qvstd::SignalConnection connection,
                                             const boost::uuids::uuid& registrationId, IpcAccessor ipc)
    : NetworkCallbackHandleBase(std::move(connection)), m_registrationId(registrationId), m_ipc(std::move(ipc))
{
    QV_LOG(qvapplog::LogLevel::Info, L"InterProcessBase::SecureNetworkCallbackHandle created (RegistrationID: %1%)",
           qvstd::UuidToWString(m_registrationId, qvstd::UuidStyleDashes));
}

NetworkCallbackHandle::~NetworkCallbackHandle()
{
    // Has to run here: in the base destructor this override is out of reach, and the id and the
    // accessor are gone.
    Release();
    QV_LOG(qvapplog::LogLevel::Info, L"InterProcessBase::SecureNetworkCallbackHandle destroyed (RegistrationID: %1%)",
           qvstd::UuidToWString(m_registrationId, qvstd::UuidStyleDashes));
}

void NetworkCallbackHandle::Release()
{
    // Comes first so that the slot is disconnected even when there is no IPC object to send
    // through.
    NetworkCallbackHandleBase::Release();
    // An empty accessor counts as no IPC object; the shared pointer keeps the object alive during
    // the send.
    const std::shared_ptr<IInterProcessBase> ipc = m_ipc ? m_ipc() : nullptr;
    if (!ipc)
    {
        return;
    }
    qvbcommand::BCommand release(ipc_control::ToByte(ipc_control::ControlType::kSecureNetworkRelease),
                                 ipc_control::kCommandClass, nullptr);
    release.SetParamUuid(secure_network::release_callback::kRegistrationId, m_registrationId);
    ipc->SendCommand(release, ProcessTypes::Service, {}, 0, false, IInterProcessBase::AdminVerification_None);
}

}  // namespace qvinterprocessbase
