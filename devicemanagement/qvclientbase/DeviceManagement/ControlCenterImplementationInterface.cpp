#include "devicemanagement/qvclientbase/DeviceManagement/ControlCenterImplementationInterface.h"

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/CException.h"
#include "ipc/qvbcommand/IntegerParam.h"
#include "ipc/qvrcmd/RCmdAck.h"

namespace qvclientbase::DeviceManagement
{

namespace
{

void ParseCommand(qvbcommand::BCommand& command, const qvstd::ByteArray& bytes)
{
    command.Deserialize(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::uint64_t ReadInteger(const qvbcommand::BCommand& record, std::uint8_t id)
{
    const std::optional<std::int64_t> value =
        qvbcommand::GetParamOptionalInteger(record.GetParamByteArray(id));
    return value ? static_cast<std::uint64_t>(*value) : 0;
}

qvbcommand::BCommandPtr ParseNested(const qvbcommand::BCommand& record, std::uint8_t id)
{
    const qvstd::ByteArray bytes = record.GetParamByteArray(id);
    if (bytes.IsEmpty())
    {
        return nullptr;
    }
    auto command = std::make_shared<qvbcommand::BCommand>();
    ParseCommand(*command, bytes);
    return command;
}

}  // namespace

ControlCenterImplementationInterface::CallbackData::CallbackData(const qvstd::ByteArray& serialized)
{
    Deserialize(serialized);
}

void ControlCenterImplementationInterface::CallbackData::Deserialize(const qvstd::ByteArray& serialized)
{
    try
    {
        qvbcommand::BCommand record;
        ParseCommand(record, serialized);
        // Both commands are parsed before anything is stored, so a bad one
        // leaves the whole record untouched.
        qvbcommand::BCommandPtr parsedCommand = ParseNested(record, 2);
        qvbcommand::BCommandPtr parsedInner = ParseNested(record, 4);
        command = std::move(parsedCommand);
        innerCommand = std::move(parsedInner);
        sender = ReadInteger(record, 1);
        senderBrumletId = record.GetParamInt32(3).second;
        replyUuid = record.GetParamUuid(5).second;
        flag6 = static_cast<std::uint8_t>(record.GetParamInt32(6).second & 0xff);
        accountId = record.GetParamInt32(7).second;
        accountValue = record.GetParamInt32(8).second;
        value9 = ReadInteger(record, 9);
        value10 = record.GetParamInt32(10).second;
        replyValue = record.GetParamUInt32(11).second;
    }
    catch (const qvstd::CException& e)
    {
        qvapplog::LogException(
            L"ControlCenterImplementationInterface::CallbackData::Deserialize: invalid BCommand", e);
    }
}

ControlCenterImplementationInterface::AccountInfo::AccountInfo(const qvstd::ByteArray& serialized)
{
    Deserialize(serialized);
}

void ControlCenterImplementationInterface::AccountInfo::Deserialize(const qvstd::ByteArray& serialized)
{
    if (serialized.IsEmpty())
    {
        return;
    }
    try
    {
        qvbcommand::BCommand record;
        ParseCommand(record, serialized);
        accountId = record.GetParamUInt32(1).second;
        accountValue = record.GetParamUInt32(2).second;
        accountUuid = record.GetParamUuid(3).second;
        data4 = record.GetParamByteArray(4);
        value6 = ReadInteger(record, 6);
        // Private copies: key material must not share a block with the
        // received frame.
        signatureKeyPacked = record.GetParamByteArrayCopy(5);
        macKeyPacked = record.GetParamByteArrayCopy(7);
        data8 = record.GetParamByteArray(8);
        data9 = record.GetParamByteArray(9);
    }
    catch (const qvstd::CException& e)
    {
        qvapplog::LogException(
            L"ControlCenterImplementationInterface::AccountInfo::Deserialize: invalid BCommand", e);
    }
}

void ControlCenterImplementationInterface::AccountInfo::Serialize(const AccountInfo& account,
                                                                  qvstd::ByteArray& serialized)
{
    qvbcommand::BCommand record(1, 17, nullptr);
    record.SetParamUInt32(1, account.accountId);
    record.SetParamUInt32(2, account.accountValue);
    record.SetParamUuid(3, account.accountUuid);
    record.SetParamByteArray(6, qvbcommand::MakeIntegerParam(static_cast<std::int64_t>(account.value6)));
    if (!account.signatureKeyPacked.IsEmpty())
    {
        record.SetParamByteArray(5, account.signatureKeyPacked);
    }
    if (!account.data4.IsEmpty())
    {
        record.SetParamByteArray(4, account.data4);
    }
    if (!account.macKeyPacked.IsEmpty())
    {
        record.SetParamByteArray(7, account.macKeyPacked);
    }
    if (!account.data8.IsEmpty())
    {
        record.SetParamByteArray(8, account.data8);
    }
    if (!account.data9.IsEmpty())
    {
        record.SetParamByteArray(9, account.data9);
    }
    serialized = record.Serialize();
}

}  // namespace qvclientbase::DeviceManagement
