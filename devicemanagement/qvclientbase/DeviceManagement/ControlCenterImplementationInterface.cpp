/*
 * Converts the two control-center records between their serialised command form and plain structs.
 * Deserialize parses the outer command first and then fills the members from its numbered
 * parameters, with helpers for integers, nested commands and keys. Parse errors are caught and
 * logged here instead of reaching the caller. AccountInfo can also be written back, using the same
 * parameter ids as for reading.
 */
#include "devicemanagement/qvclientbase/DeviceManagement/ControlCenterImplementationInterface.h"

#include "devicemanagement/qvinterprocessbase/DeviceManagement/ControlCenterProtocol.h"
#include "foundation/qvapplog/Log.h"
#include "foundation/qvencrypt/CryptoException.h"
#include "foundation/qvencrypt/CryptoKeyMAC.h"
#include "foundation/qvencrypt/CryptoKeyRSA.h"
#include "foundation/qvencrypt/RandomSource.h"
#include "foundation/qvstd/CException.h"
#include "ipc/qvbcommand/IntegerParam.h"
#include "ipc/qvrcmd/RCmdAck.h"

namespace qvclientbase::DeviceManagement
{

namespace
{

// The command a record carries shares the record's block: a packet costs
// its frame once, not once more for each level it is unpacked.
void ParseCommand(qvbcommand::BCommand& command, const qvstd::ByteArray& bytes)
{
    command.Deserialize(bytes);
}

std::uint64_t ReadInteger(const qvbcommand::BCommand& record, std::uint8_t id)
{
    // No value and a stored 0 both give 0. Negative values keep their bit pattern, so -1 becomes
    // 18446744073709551615.
    const std::optional<std::int64_t> value = qvbcommand::GetParamOptionalInteger(record.GetParamByteArray(id));
    return value ? static_cast<std::uint64_t>(*value) : 0;
}

qvbcommand::BCommandPtr ParseNested(const qvbcommand::BCommand& record, std::uint8_t id)
{
    const qvstd::ByteArray bytes = record.GetParamByteArray(id);
    if (bytes.IsEmpty())
    {
        // Null stands for a command that was not sent, which callers can tell apart from one that
        // is present.
        return nullptr;
    }
    auto command = std::make_shared<qvbcommand::BCommand>();
    // An exception from a malformed nested command is left to the catch block in
    // CallbackData::Deserialize.
    ParseCommand(*command, bytes);
    return command;
}

// The keys of an account are kept as the packed form of a key that could be
// built from the received bytes, so what is written back to the main daemon
// is always a usable key (and its own fresh block, apart from the received
// frame), never bytes that merely passed through. Unusable ones are logged
// and left empty.
qvstd::SecretByteArray ReadSignatureKey(const qvstd::ByteArray& packed)
{
    if (packed.IsEmpty())
    {
        return {};
    }
    try
    {
        qvencrypt::RandomSource random;
        const qvencrypt::CryptoKeyRSA key(packed, random);
        return qvstd::SecretByteArray(key.PackKey());
    }
    catch (const qvencrypt::CryptoException& e)
    {
        // Catching the failure here rather than in AccountInfo::Deserialize limits the damage to
        // this one key: the other members of the account are still read.
        QV_LOG_EXCEPTION(
            L"ControlCenterImplementationInterface::AccountInfo::Deserialize : could not deserialize signatureKey", e);
        return {};
    }
}

// Follows the rules of ReadSignatureKey: empty input gives an empty result without a log entry,
// and an unusable key is logged and dropped.
qvstd::ByteArray ReadMacKey(const qvstd::ByteArray& packed)
{
    if (packed.IsEmpty())
    {
        return {};
    }
    try
    {
        const qvencrypt::CryptoKeyMAC key(packed);
        return key.PackKey();
    }
    catch (const qvencrypt::CryptoException& e)
    {
        QV_LOG_EXCEPTION(
            L"ControlCenterImplementationInterface::AccountInfo::Deserialize : could not deserialize MAC key", e);
        return {};
    }
}

}  // namespace

ControlCenterImplementationInterface::CallbackData::CallbackData(const qvstd::ByteArray& serialized)
{
    // A malformed record is logged but not reported, so the constructor still yields an object.
    // Its command may be null, and users must check that before following the pointer.
    Deserialize(serialized);
}

// The member ack is not part of the record and is not touched here; whoever wants an
// acknowledgement sets it separately.
void ControlCenterImplementationInterface::CallbackData::Deserialize(const qvstd::ByteArray& serialized)
{
    namespace cd = qvinterprocessbase::DeviceManagement::callback_data_record;
    try
    {
        qvbcommand::BCommand record;
        ParseCommand(record, serialized);
        // Both commands are parsed before anything is stored, so a bad one
        // leaves the whole record untouched.
        qvbcommand::BCommandPtr parsedCommand = ParseNested(record, cd::kCommand);
        qvbcommand::BCommandPtr parsedInner = ParseNested(record, cd::kInnerCommand);
        // Moving the pointers cannot throw, so the two commands change together. A bad inner
        // command thus also discards a good outer one.
        command = std::move(parsedCommand);
        innerCommand = std::move(parsedInner);
        sender = ReadInteger(record, cd::kSender);
        senderBrumletId = record.GetParamInt32(cd::kSenderBrumletId).second;
        replyUuid = record.GetParamUuid(cd::kReplyUuid).second;
        // Only the low byte is kept: 256 becomes 0 and -1 becomes 255.
        flag6 = static_cast<std::uint8_t>(record.GetParamInt32(cd::kUnknown6).second & 0xff);
        accountId = record.GetParamInt32(cd::kAccountId).second;
        accountValue = record.GetParamInt32(cd::kAccountValue).second;
        value9 = ReadInteger(record, cd::kUnknown9);
        value10 = record.GetParamInt32(cd::kUnknown10).second;
        replyValue = record.GetParamUInt32(cd::kReplyValue).second;
    }
    catch (const qvstd::CException& e)
    {
        QV_LOG_EXCEPTION(L"ControlCenterImplementationInterface::CallbackData::Deserialize: invalid BCommand", e);
    }
}

ControlCenterImplementationInterface::AccountInfo::AccountInfo(const qvstd::ByteArray& serialized)
{
    Deserialize(serialized);
}

void ControlCenterImplementationInterface::AccountInfo::Deserialize(const qvstd::ByteArray& serialized)
{
    namespace ai = qvinterprocessbase::DeviceManagement::account_info_record;
    // An empty array is not treated as a malformed record, so it leaves no log entry.
    if (serialized.IsEmpty())
    {
        return;
    }
    try
    {
        qvbcommand::BCommand record;
        // A failure to parse leaves the account as it was, because the first assignment comes
        // after this call.
        ParseCommand(record, serialized);
        accountId = record.GetParamUInt32(ai::kAccountId).second;
        accountValue = record.GetParamUInt32(ai::kAccountValue).second;
        accountUuid = record.GetParamUuid(ai::kAccountUuid).second;
        data4 = record.GetParamByteArray(ai::kUnknown4);
        value6 = ReadInteger(record, ai::kUnknown6);
        // The result replaces any key held before, even when it is empty. Reading a second record
        // into the same account therefore does not keep the old key if the new one is missing or
        // unusable.
        signatureKeyPacked = ReadSignatureKey(record.GetParamByteArray(ai::kSignatureKey));
        macKeyPacked = ReadMacKey(record.GetParamByteArray(ai::kMacKey));
        data8 = record.GetParamByteArray(ai::kUnknown8);
        data9 = record.GetParamByteArray(ai::kUnknown9);
    }
    catch (const qvstd::CException& e)
    {
        QV_LOG_EXCEPTION(L"ControlCenterImplementationInterface::AccountInfo::Deserialize: invalid BCommand", e);
    }
}

void ControlCenterImplementationInterface::AccountInfo::Serialize(const AccountInfo& account,
                                                                  qvstd::ByteArray& serialized)
{
    namespace ai = qvinterprocessbase::DeviceManagement::account_info_record;
    // The type and class identify the record. The two numbers, the UUID and value6 are written
    // even when they are 0 or nil, while the byte arrays below are written only when they hold
    // something.
    qvbcommand::BCommand record(ai::kRecordType, ai::kRecordClass, nullptr);
    record.SetParamUInt32(ai::kAccountId, account.accountId);
    record.SetParamUInt32(ai::kAccountValue, account.accountValue);
    record.SetParamUuid(ai::kAccountUuid, account.accountUuid);
    // The cast to signed reverses the one in ReadInteger, so values above 9223372036854775807 keep
    // their bits on the way out and back.
    record.SetParamByteArray(ai::kUnknown6, qvbcommand::MakeIntegerParam(static_cast<std::int64_t>(account.value6)));
    if (!account.signatureKeyPacked.IsEmpty())
    {
        // From here on the record, and later `serialized`, carries the private key. The output
        // must be kept out of the log just like the key itself.
        record.SetParamByteArray(ai::kSignatureKey, account.signatureKeyPacked.Get());
    }
    if (!account.data4.IsEmpty())
    {
        record.SetParamByteArray(ai::kUnknown4, account.data4);
    }
    if (!account.macKeyPacked.IsEmpty())
    {
        record.SetParamByteArray(ai::kMacKey, account.macKeyPacked);
    }
    if (!account.data8.IsEmpty())
    {
        record.SetParamByteArray(ai::kUnknown8, account.data8);
    }
    if (!account.data9.IsEmpty())
    {
        record.SetParamByteArray(ai::kUnknown9, account.data9);
    }
    // The output is assigned only once the record is complete, and it replaces the previous
    // content instead of appending to it.
    serialized = record.Serialize();
}

}  // namespace qvclientbase::DeviceManagement
