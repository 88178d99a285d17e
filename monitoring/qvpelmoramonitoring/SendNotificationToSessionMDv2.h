#pragma once

// A notification to a manager of the second managed-device protocol: the
// notification command encrypted under a fresh AES key (GCM), the key
// wrapped with the manager's public RSA key, sent as command 190 of class
// 18 through the secure network. The manager's account and key are looked
// up once through the MDv2 interface and kept for later notifications.
//
// Thread safety: any thread; the looked-up account and key are guarded by
// a mutex.

#include <memory>
#include <mutex>
#include <optional>

#include "devicemanagement/MDv2/IManagedDeviceInterface.h"
#include "foundation/qvstd/ByteArray.h"
#include "ipc/qvsecurenetwork/ISecureNetwork.h"
#include "monitoring/qvpelmoramonitoring/ISendNotificationToSession.h"

namespace qvpelmoramonitoring
{

class SendNotificationToSessionMDv2 final : public ISendNotificationToSession,
                                            public std::enable_shared_from_this<SendNotificationToSessionMDv2>
{
public:
    static constexpr std::uint8_t kCommandType = 190;
    static constexpr std::uint8_t kCommandClass = 18;

    SendNotificationToSessionMDv2(std::weak_ptr<MDv2::IManagedDeviceInterface> managedDevice,
                                  std::weak_ptr<qvsecurenetwork::ISecureNetwork> secureNetwork,
                                  const boost::uuids::uuid& managerId, std::int64_t destination, std::uint32_t value);

    void SendNotificationToSession(const qvbcommand::BCommand& command) override;

private:
    void EncryptAndSendNotification(const qvbcommand::BCommand& command);

    const std::weak_ptr<MDv2::IManagedDeviceInterface> m_ManagedDevice;
    const std::weak_ptr<qvsecurenetwork::ISecureNetwork> m_SecureNetwork;
    const boost::uuids::uuid m_ManagerId;
    const std::int64_t m_Destination;
    const std::uint32_t m_Value;
    std::mutex m_Mutex;
    std::optional<qvstd::ByteArray> m_ManagerKey;
    std::optional<std::uint32_t> m_AccountId;
};

}  // namespace qvpelmoramonitoring
