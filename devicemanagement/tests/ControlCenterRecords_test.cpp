// The two records of the control-center link: the packet record read from
// its parameters (lengths that do not fit read as 0, a bad nested command
// leaves the whole record empty) and the account record in both directions.

#include <gtest/gtest.h>

#include <boost/uuid/uuid.hpp>
#include <functional>
#include <string>
#include <vector>

#include "devicemanagement/qvclientbase/DeviceManagement/ControlCenterImplementationInterface.h"
#include "foundation/qvapplog/Log.h"
#include "foundation/testing/CapturingLogSink.h"
#include "ipc/qvbcommand/BCommand.h"
#include "ipc/qvbcommand/IntegerParam.h"

namespace
{

using qvbcommand::BCommand;
using CallbackData = qvclientbase::DeviceManagement::ControlCenterImplementationInterface::CallbackData;
using AccountInfo = qvclientbase::DeviceManagement::ControlCenterImplementationInterface::AccountInfo;

qvstd::ByteArray Bytes(std::initializer_list<unsigned char> bytes)
{
    const std::vector<unsigned char> v(bytes);
    return qvstd::ByteArray(v);
}

boost::uuids::uuid Uuid(unsigned char seed)
{
    boost::uuids::uuid id{};
    for (std::size_t i = 0; i < id.size(); ++i)
    {
        id.data[i] = static_cast<unsigned char>(seed + i);
    }
    return id;
}

BCommand FullRecord()
{
    BCommand record(1, 17, nullptr);
    record.SetParamByteArray(1, qvbcommand::MakeIntegerParam(4294967296LL));
    record.SetParamByteArray(2, BCommand(103, 18, nullptr).Serialize());
    record.SetParamInt32(3, -5);
    record.SetParamByteArray(4, BCommand(5, 18, nullptr).Serialize());
    record.SetParamUuid(5, Uuid(1));
    record.SetParamInt32(6, 0x0201);
    record.SetParamInt32(7, 42);
    record.SetParamInt32(8, 43);
    record.SetParamUInt32(9, 9);
    record.SetParamInt32(10, 10);
    record.SetParamUInt32(11, 0xFFFFFFFEu);
    return record;
}

TEST(CallbackDataRecord, ReadsEveryMember)
{
    const CallbackData data(FullRecord().Serialize());
    EXPECT_EQ(data.sender, 4294967296ULL);
    ASSERT_TRUE(data.command);
    EXPECT_EQ(data.command->GetCommandType(), 103);
    EXPECT_EQ(data.command->GetCommandClass(), 18);
    ASSERT_TRUE(data.innerCommand);
    EXPECT_EQ(data.innerCommand->GetCommandType(), 5);
    EXPECT_EQ(data.senderBrumletId, -5);
    EXPECT_EQ(data.replyUuid, Uuid(1));
    EXPECT_EQ(data.flag6, 1);
    EXPECT_EQ(data.accountId, 42);
    EXPECT_EQ(data.accountValue, 43);
    EXPECT_EQ(data.value9, 9u);
    EXPECT_EQ(data.value10, 10);
    EXPECT_EQ(data.replyValue, 0xFFFFFFFEu);
    EXPECT_FALSE(data.ack);
}

TEST(CallbackDataRecord, ParametersOfTheWrongLengthReadAsZero)
{
    struct Case
    {
        const char* name;
        std::function<void(BCommand&)> change;
        std::function<bool(const CallbackData&)> holds;
    };
    const std::vector<Case> cases = {
        {"accountId of 2 bytes",
         [](BCommand& r) {
             r.SetParamByteArray(7, Bytes({1, 2}));
         },
         [](const CallbackData& d) { return d.accountId == 0 && d.accountValue == 43; }},
        {"value10 of 8 bytes", [](BCommand& r) { r.SetParamUInt64(10, 10); },
         [](const CallbackData& d) { return d.value10 == 0; }},
        {"flag6 keeps the low byte",
         [](BCommand& r) {
             r.SetParamByteArray(6, Bytes({1, 2, 0, 0}));
         },
         [](const CallbackData& d) { return d.flag6 == 1; }},
        {"sender of 8 bytes", [](BCommand& r) { r.SetParamUInt64(1, 7); },
         [](const CallbackData& d) { return d.sender == 7u; }},
        {"sender of 3 bytes",
         [](BCommand& r) {
             r.SetParamByteArray(1, Bytes({1, 2, 3}));
         },
         [](const CallbackData& d) { return d.sender == 0u; }},
        {"negative 8-byte sender", [](BCommand& r) { r.SetParamInt64(1, -1); },
         [](const CallbackData& d) { return d.sender == 0u; }},
        {"replyUuid of 15 bytes",
         [](BCommand& r) { r.SetParamByteArray(5, qvstd::ByteArray(15, qvstd::ByteArray::ZeroFilledTag{})); },
         [](const CallbackData& d) { return d.replyUuid == boost::uuids::uuid{}; }},
        {"replyValue absent", [](BCommand& r) { r.RemoveParam(11); },
         [](const CallbackData& d) { return d.replyValue == 0u; }},
        {"no inner command", [](BCommand& r) { r.RemoveParam(4); },
         [](const CallbackData& d) { return !d.innerCommand && d.command; }},
    };
    for (const Case& c : cases)
    {
        BCommand record = FullRecord();
        c.change(record);
        const CallbackData data(record.Serialize());
        EXPECT_TRUE(c.holds(data)) << c.name;
    }
}

TEST(CallbackDataRecord, AMalformedRecordStaysEntirelyEmpty)
{
    struct Case
    {
        const char* name;
        qvstd::ByteArray bytes;
    };
    BCommand truncatedInner = FullRecord();
    const qvstd::ByteArray inner = BCommand(5, 18, nullptr).Serialize();
    truncatedInner.SetParamData(4, inner.data(), inner.size() - 1);
    BCommand truncatedCommand = FullRecord();
    truncatedCommand.SetParamData(2, inner.data(), 1);
    const qvstd::ByteArray whole = FullRecord().Serialize();
    const std::vector<Case> cases = {
        {"truncated inner command", truncatedInner.Serialize()},
        {"truncated command", truncatedCommand.Serialize()},
        {"truncated record", qvstd::ByteArray(whole.data(), whole.size() - 3)},
        {"empty record", qvstd::ByteArray()},
    };
    for (const Case& c : cases)
    {
        qvtesting::CapturingLogSink sink;
        const CallbackData data(c.bytes);
        EXPECT_FALSE(data.command) << c.name;
        EXPECT_FALSE(data.innerCommand) << c.name;
        EXPECT_EQ(data.sender, 0u) << c.name;
        EXPECT_EQ(data.accountId, 0) << c.name;
        EXPECT_EQ(data.replyUuid, boost::uuids::uuid{}) << c.name;
        EXPECT_EQ(sink.Count(L"ControlCenterImplementationInterface::CallbackData::Deserialize: invalid "
                             L"BCommand exception: "),
                  1u)
            << c.name << sink.Dump();
    }
}

AccountInfo FullAccount()
{
    AccountInfo account;
    account.accountId = 0xFFFFFFFFu;
    account.accountValue = 7;
    account.accountUuid = Uuid(9);
    account.data4 = Bytes({4, 4});
    account.signatureKeyPacked = qvstd::SecretByteArray(Bytes({0x30, 0x82, 5, 5}));
    account.macKeyPacked = Bytes({7, 7, 7});
    account.value6 = 4294967296ULL;
    account.data8 = Bytes({8});
    account.data9 = Bytes({9, 9});
    return account;
}

TEST(AccountInfoRecord, WritesTheFixedFormAndReadsItBack)
{
    qvstd::ByteArray bytes;
    AccountInfo::Serialize(FullAccount(), bytes);
    BCommand written;
    written.Deserialize(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    EXPECT_EQ(written.GetCommandType(), 1);
    EXPECT_EQ(written.GetCommandClass(), 17);
    EXPECT_EQ(written.GetParamByteArray(6).size(), 8u);
    EXPECT_EQ(written.GetParamByteArray(5), Bytes({0x30, 0x82, 5, 5}));

    const AccountInfo read(bytes);
    const AccountInfo expected = FullAccount();
    EXPECT_EQ(read.accountId, expected.accountId);
    EXPECT_EQ(read.accountValue, expected.accountValue);
    EXPECT_EQ(read.accountUuid, expected.accountUuid);
    EXPECT_EQ(read.data4, expected.data4);
    EXPECT_EQ(read.signatureKeyPacked, expected.signatureKeyPacked);
    EXPECT_EQ(read.macKeyPacked, expected.macKeyPacked);
    EXPECT_EQ(read.value6, expected.value6);
    EXPECT_EQ(read.data8, expected.data8);
    EXPECT_EQ(read.data9, expected.data9);
    // Key material gets its own block.
    EXPECT_FALSE(read.signatureKeyPacked.Get().SharesBlockWith(bytes));
}

TEST(AccountInfoRecord, IntegerWidthFollowsTheValue)
{
    const struct
    {
        std::uint64_t value6;
        std::size_t width;
    } cases[] = {{0, 4}, {4294967295ULL, 4}, {4294967296ULL, 8}};
    for (const auto& c : cases)
    {
        AccountInfo account;
        account.value6 = c.value6;
        qvstd::ByteArray bytes;
        AccountInfo::Serialize(account, bytes);
        BCommand written;
        written.Deserialize(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        EXPECT_EQ(written.GetParamByteArray(6).size(), c.width) << c.value6;
        EXPECT_EQ(AccountInfo(bytes).value6, c.value6);
    }
}

TEST(AccountInfoRecord, AnEmptyAccountWritesOnlyTheFixedParameters)
{
    qvstd::ByteArray bytes;
    AccountInfo::Serialize(AccountInfo(), bytes);
    BCommand written;
    written.Deserialize(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::vector<unsigned> ids;
    for (const auto& [id, value] : written.GetParams())
    {
        ids.push_back(id);
    }
    EXPECT_EQ(ids, (std::vector<unsigned>{1, 2, 3, 6, 254}));
}

TEST(AccountInfoRecord, BadInputLeavesAnEmptyAccount)
{
    {
        qvtesting::CapturingLogSink sink;
        const AccountInfo account{qvstd::ByteArray()};
        EXPECT_EQ(account.accountId, 0u);
        EXPECT_EQ(sink.Size(), 0u) << sink.Dump();
    }
    {
        qvtesting::CapturingLogSink sink;
        const AccountInfo account(Bytes({1, 5, 1}));
        EXPECT_EQ(account.accountId, 0u);
        EXPECT_TRUE(account.signatureKeyPacked.IsEmpty());
        EXPECT_TRUE(sink.Contains(
            qvapplog::LogLevel::Error,
            L"ControlCenterImplementationInterface::AccountInfo::Deserialize: invalid BCommand exception: "))
            << sink.Dump();
    }
}

}  // namespace
