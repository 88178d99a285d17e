/*
 * Encrypts a notification for one manager and sends it through the secure network, first fetching
 * the manager's account id and public key if they are not yet known. The first call runs a chain
 * of two lookups, mappings and then key, whose callbacks store the results under the mutex and
 * finally call EncryptAndSendNotification; later calls go there directly. That method works on
 * copies of the stored values, so no lock is held while it encrypts and sends. A broken step ends
 * the attempt, and the notification is not queued for another try.
 */
#include "monitoring/qvpelmoramonitoring/SendNotificationToSessionMDv2.h"

#include "foundation/qvapplog/Log.h"
#include "foundation/qvencrypt/EncryptionError.h"
#include "foundation/qvencrypt/StoredDataKeyHandle.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvpelmoramonitoring
{

namespace
{
constexpr const wchar_t* kEncryptSignature =
    L"void qvpelmoramonitoring::SendNotificationToSessionMDv2::EncryptAndSendNotification(const "
    L"qvbcommand::BCommand&)";

// Parameters of command 190/18.
constexpr std::uint8_t kParamManagerId = 1;     // uuid
constexpr std::uint8_t kParamAccountId = 2;     // uint32
constexpr std::uint8_t kParamValue = 3;         // uint32
constexpr std::uint8_t kParamWrappedKey = 4;    // bytes
constexpr std::uint8_t kParamKeyMode = 5;       // int32
constexpr std::uint8_t kParamDataMode = 6;      // int32
constexpr std::uint8_t kParamNotification = 7;  // bytes
// Sent as both mode parameters, so it has to agree with the BlockCipherMode::GCM passed to Encrypt
// and ExportWrapped below; no compile-time check ties them together.
constexpr std::int32_t kModeGcm = 4;
}  // namespace

SendNotificationToSessionMDv2::SendNotificationToSessionMDv2(
    std::weak_ptr<MDv2::IManagedDeviceInterface> managedDevice,
    std::weak_ptr<qvsecurenetwork::ISecureNetwork> secureNetwork, const boost::uuids::uuid& managerId,
    std::int64_t destination, std::uint32_t value)
    : m_ManagedDevice(std::move(managedDevice)),
      m_SecureNetwork(std::move(secureNetwork)),
      m_ManagerId(managerId),
      m_Destination(destination),
      m_Value(value)
{
}

void SendNotificationToSessionMDv2::SendNotificationToSession(const qvbcommand::BCommand& command)
{
    bool known = false;
    {
        const std::lock_guard<std::mutex> lock(m_Mutex);
        // Tests whether the values are present, not what they are: an account id of 0 counts as
        // known. If only the account was stored, the result is false and both lookups run again.
        known = m_AccountId && m_ManagerKey;
    }
    // The mutex is released by now, as it must be: EncryptAndSendNotification locks it again, and
    // std::mutex is not recursive.
    if (known)
    {
        // Known from an earlier notification.
        EncryptAndSendNotification(command);
        return;
    }
    {
        const auto managedDevice = m_ManagedDevice.lock();
        if (!managedDevice)
        {
            return;
        }
        // The callbacks hold this shared pointer, so the sender outlives its caller's reference
        // until the lookups are done. shared_from_this requires that the object is owned by a
        // shared_ptr, as the factory's make_shared ensures.
        const auto self = shared_from_this();
        // The command is captured by value because the caller's reference need not be valid any
        // more when a callback runs.
        managedDevice->GetManagerMappings(
            {m_ManagerId}, [self, command](const std::vector<MDv2::ManagerMapping>& mappings) {
                if (mappings.empty())
                {
                    return;
                }
                {
                    const std::lock_guard<std::mutex> lock(self->m_Mutex);
                    // One manager id was asked for, so the first mapping is taken and further ones
                    // are ignored.
                    self->m_AccountId = mappings.front().accountId;
                }
                // Locked anew instead of capturing the pointer from above, so a pending lookup
                // does not keep the interface alive.
                const auto device = self->m_ManagedDevice.lock();
                if (!device)
                {
                    return;
                }
                device->GetManagerKey(self->m_ManagerId, [self, command](const qvstd::ByteArray& key) {
                    {
                        const std::lock_guard<std::mutex> lock(self->m_Mutex);
                        if (key.IsEmpty())
                        {
                            // An empty key is stored as no key: EncryptAndSendNotification then
                            // logs the missing data and stops, and the next notification starts
                            // the lookup again.
                            self->m_ManagerKey.reset();
                        }
                        else
                        {
                            self->m_ManagerKey = key;
                        }
                    }
                    self->EncryptAndSendNotification(command);
                });
            });
    }
}

void SendNotificationToSessionMDv2::EncryptAndSendNotification(const qvbcommand::BCommand& command)
{
    // Both values are copied under one lock, so a lookup finishing on another thread cannot change
    // them during the encryption.
    std::optional<std::uint32_t> accountId;
    std::optional<qvstd::ByteArray> managerKey;
    {
        const std::lock_guard<std::mutex> lock(m_Mutex);
        accountId = m_AccountId;
        managerKey = m_ManagerKey;
    }
    if (!accountId || !managerKey)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"%1%: Missing accountId and managerKey for MDv2 notification",
               kEncryptSignature);
        return;
    }

    qvbcommand::BCommand notification(kCommandType, kCommandClass, nullptr);
    notification.SetParamUuid(kParamManagerId, m_ManagerId);
    notification.SetParamUInt32(kParamAccountId, *accountId);
    notification.SetParamUInt32(kParamValue, m_Value);
    notification.SetParamInt32(kParamKeyMode, kModeGcm);
    notification.SetParamInt32(kParamDataMode, kModeGcm);
    try
    {
        // The data key is made anew for each notification and leaves this scope only in wrapped
        // form, so a stored manager key is reused but a data key is not.
        const qvencrypt::StoredDataKeyHandle dataKey = qvencrypt::StoredDataKeyHandle::GenerateKey();
        notification.SetParamByteArray(kParamNotification,
                                       dataKey.Encrypt(command.Serialize(), qvencrypt::BlockCipherMode::GCM));
        // The import can throw after the notification parameter is already set; the handler
        // returns before SendCommand, so a half-filled command is never sent.
        const qvencrypt::StoredDataKeyHandle wrappingKey = qvencrypt::StoredDataKeyHandle::ImportPublicKey(*managerKey);
        notification.SetParamByteArray(kParamWrappedKey,
                                       dataKey.ExportWrapped(wrappingKey, qvencrypt::BlockCipherMode::GCM));
    }
    catch (const qvencrypt::EncryptionError& e)
    {
        // Runs on an answer thread: a manager key that does not import ends
        // here, logged without key bytes.
        QV_LOG(qvapplog::LogLevel::Error, L"%1%: Could not encrypt MDv2 notification exception: %2%", kEncryptSignature,
               qvstd::Utf8ToWide(e.what()));
        return;
    }

    // Checked last, so a missing network is noticed only after the encryption; the notification is
    // then dropped without a log line.
    const auto secureNetwork = m_SecureNetwork.lock();
    if (!secureNetwork)
    {
        return;
    }
    secureNetwork->SendCommand(m_Destination, notification,
                               [](const boost::system::error_code& error, const qvbcommand::BCommand&) {
                                   if (!error)
                                   {
                                       QV_LOG_FN(qvapplog::LogLevel::Info, L"Success");
                                   }
                                   else
                                   {
                                       QV_LOG_FN(qvapplog::LogLevel::Error,
                                                 L"Error: "
                                                 L"%1%",
                                                 qvstd::Utf8ToWide(error.message()));
                                   }
                               });
}

}  // namespace qvpelmoramonitoring
