#pragma once

// The control-center link of the first managed-device generation: the
// operations its users see and the two records that travel inside its
// commands.
//
// Thread safety: the records are plain values (copies share their commands
// and their acknowledgement); the operations of an implementation may be
// called from any thread.

#include <boost/system/error_code.hpp>
#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "devicemanagement/qvserverapi/ManagedDeviceCommands.h"
#include "foundation/qvstd/ByteArray.h"
#include "ipc/qvbcommand/BCommand.h"
#include "ipc/qvinterprocessbase/NetworkCallbackHandle.h"

namespace qvencrypt
{
class ICryptoKey;
}

namespace qvrcmd
{
class RCmdAck;
}

namespace qvclientbase::DeviceManagement
{

class ControlCenterImplementationInterface
{
public:
    // The record of one packet the main daemon relays to this process.
    struct CallbackData
    {
        // Every member 0 or empty, then Deserialize.
        explicit CallbackData(const qvstd::ByteArray& serialized);

        // Never throws: a malformed record is logged and leaves every member
        // as it was.
        void Deserialize(const qvstd::ByteArray& serialized);

        std::uint64_t sender = 0;
        qvbcommand::BCommandPtr command;
        std::int32_t senderBrumletId = 0;
        std::uint32_t replyValue = 0;
        // When present it decides whom the packet reaches.
        qvbcommand::BCommandPtr innerCommand;
        boost::uuids::uuid replyUuid{};
        std::uint8_t flag6 = 0;
        std::int32_t accountId = 0;
        std::int32_t accountValue = 0;
        // Set when the sender wants an acknowledgement; it completes when a
        // handler acknowledges, or when the last copy of it goes.
        std::shared_ptr<qvrcmd::RCmdAck> ack;
        std::uint64_t value9 = 0;
        std::int32_t value10 = 0;
    };

    // A manager's account. The keys are kept in their packed form, as packed
    // again from a key built from the received bytes (a key that cannot be
    // built is logged and left empty); they are secrets and never written to
    // the log.
    struct AccountInfo
    {
        AccountInfo() = default;
        explicit AccountInfo(const qvstd::ByteArray& serialized);

        // Never throws; an empty array changes nothing.
        void Deserialize(const qvstd::ByteArray& serialized);
        static void Serialize(const AccountInfo& account, qvstd::ByteArray& serialized);

        std::uint32_t accountId = 0;
        std::uint32_t accountValue = 0;
        boost::uuids::uuid accountUuid{};
        qvstd::ByteArray data4;
        // Packed RSA key with its private part; empty when there is none.
        // Wiped when the account lets go of it.
        qvstd::SecretByteArray signatureKeyPacked;
        // Packed MAC key; empty when there is none.
        qvstd::ByteArray macKeyPacked;
        std::uint64_t value6 = 0;
        qvstd::ByteArray data8;
        qvstd::ByteArray data9;
    };

    using ErrorCode = qvserverapi::ManagedDeviceCommands::ErrorCode;
    // The outcome of one sent packet and the answer command (empty on failure).
    using SendCallback = std::function<void(const boost::system::error_code&, const qvbcommand::BCommand&)>;
    using PacketCallback = std::function<void(const CallbackData&)>;
    using ReplyCallback = std::function<void(const std::shared_ptr<AccountInfo>&, bool)>;
    using KeyCallback = std::function<void(const std::shared_ptr<qvencrypt::ICryptoKey>&)>;
    using ResultCallback = std::function<void(bool, ErrorCode)>;
    using ValueCallback = std::function<void(std::uint32_t)>;
    using FlagCallback = std::function<void(bool)>;
    using HandlePtr = std::shared_ptr<qvinterprocessbase::NetworkCallbackHandleBase>;

    virtual ~ControlCenterImplementationInterface() = default;

    // Belongs to the other end of the link; does nothing here.
    virtual HandlePtr OtherSideOperation() = 0;
    virtual void SendPacket(std::uint32_t destination, const qvbcommand::BCommand& command, const SendCallback& onSent,
                            const std::shared_ptr<AccountInfo>& account) = 0;
    virtual void SendPacketToAccount(std::int64_t destination, const qvbcommand::BCommand& command,
                                     const SendCallback& onSent, std::int32_t value,
                                     const std::shared_ptr<AccountInfo>& account) = 0;
    virtual void SendPacketWithReply(std::int64_t destination, const qvbcommand::BCommand& command,
                                     const std::shared_ptr<AccountInfo>& account, const ReplyCallback& onReply,
                                     const SendCallback& onSent) = 0;
    virtual void SendEncryptedPacket(const std::int64_t& destination, std::int32_t value1, std::int32_t value2,
                                     const boost::uuids::uuid& targetId, const qvbcommand::BCommand& command,
                                     const SendCallback& onSent) = 0;
    virtual void AddOwner(std::uint32_t first, std::int32_t second, std::int32_t third,
                          const std::shared_ptr<qvencrypt::ICryptoKey>& key, const ResultCallback& callback) = 0;
    virtual void SendFunction7(std::uint32_t first, std::uint32_t second) = 0;
    virtual void DeleteAllManagers(const ResultCallback& callback) = 0;
    // Does nothing at all.
    virtual void IgnoredOperation() = 0;
    virtual void RequestFunction17(bool flag, const ResultCallback& callback) = 0;
    virtual void RequestFunction13(const boost::uuids::uuid& id, const ValueCallback& callback) = 0;
    virtual void GetKey(const boost::uuids::uuid& id, const KeyCallback& callback) = 0;
    virtual void RequestFunction16(const FlagCallback& callback) = 0;
    virtual void SendFunction15(std::uint32_t first, std::uint32_t second) = 0;
};

}  // namespace qvclientbase::DeviceManagement
