// The two records of the control-center link: the packet record read from
// its parameters (lengths that do not fit read as 0, a bad nested command
// leaves the whole record empty) and the account record in both directions,
// with keys made by an independent implementation (python3-cryptography,
// tests/data/managed_device_peer.py) or packed by hand.

#include <gtest/gtest.h>

#include <boost/uuid/uuid.hpp>
#include <functional>
#include <string>
#include <vector>

#include "devicemanagement/qvclientbase/DeviceManagement/ControlCenterImplementationInterface.h"
#include "devicemanagement/testing/ManagedDevicePeer.h"
#include "foundation/qvapplog/Log.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/testing/SeededUuid.h"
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

using qvtesting::SeededUuid;

// Builds a valid record of type 1, class 17 with parameters 1 to 11 all set, mostly to values that
// differ, so a reader that swaps two parameters fails the test below. The other CallbackData tests
// start from this record and damage one parameter or cut its bytes.
BCommand FullRecord()
{
    BCommand record(1, 17, nullptr);
    // 4294967296 is 2^32, one more than 32 bits can hold; a reader that narrowed the sender to 32
    // bits would return 0.
    record.SetParamByteArray(1, qvbcommand::MakeIntegerParam(4294967296LL));
    // The nested commands travel as serialized bytes. Types 103 here and 5 in parameter 4 tell the
    // two apart after reading.
    record.SetParamByteArray(2, BCommand(103, 18, nullptr).Serialize());
    record.SetParamInt32(3, -5);
    record.SetParamByteArray(4, BCommand(5, 18, nullptr).Serialize());
    record.SetParamUuid(5, SeededUuid(1));
    // Two bytes are non-zero on purpose: flag6 takes only the low byte, so 0x0201 has to come back
    // as 1.
    record.SetParamInt32(6, 0x0201);
    record.SetParamInt32(7, 42);
    record.SetParamInt32(8, 43);
    record.SetParamUInt32(9, 9);
    record.SetParamInt32(10, 10);
    // Above the signed 32-bit maximum, so reading it through a signed type would show as -2.
    record.SetParamUInt32(11, 0xFFFFFFFEu);
    return record;
}

TEST(CallbackDataRecord, ReadsEveryMember)
{
    const CallbackData data(FullRecord().Serialize());
    EXPECT_EQ(data.sender, 4294967296ULL);
    // ASSERT rather than EXPECT, because the next lines dereference the pointer and a null one
    // would crash the test program.
    ASSERT_TRUE(data.command);
    EXPECT_EQ(data.command->GetCommandType(), 103);
    EXPECT_EQ(data.command->GetCommandClass(), 18);
    ASSERT_TRUE(data.innerCommand);
    EXPECT_EQ(data.innerCommand->GetCommandType(), 5);
    EXPECT_EQ(data.senderBrumletId, -5);
    EXPECT_EQ(data.replyUuid, SeededUuid(1));
    EXPECT_EQ(data.flag6, 1);
    EXPECT_EQ(data.accountId, 42);
    EXPECT_EQ(data.accountValue, 43);
    EXPECT_EQ(data.value9, 9u);
    EXPECT_EQ(data.value10, 10);
    EXPECT_EQ(data.replyValue, 0xFFFFFFFEu);
    // Parameters 1 to 11 each feed another member, so ack must keep its false default after a full
    // read.
    EXPECT_FALSE(data.ack);
}

// A parameter of unusable length costs only its own member: the record still parses and no nested
// command is lost. Each case edits one parameter, serializes the record again and checks the
// member concerned.
TEST(CallbackDataRecord, ParametersOfTheWrongLengthReadAsZero)
{
    struct Case
    {
        const char* name;
        // Applied to a fresh record before it is serialized; holds then judges the object read
        // from those bytes.
        std::function<void(BCommand&)> change;
        std::function<bool(const CallbackData&)> holds;
    };
    const std::vector<Case> cases = {
        {"accountId of 2 bytes",
         [](BCommand& r) {
             // Two bytes are too few for a 32-bit integer. The result must be 0, not 513 pieced
             // together from 1 and 2, while the neighbouring accountValue still reads as 43.
             r.SetParamByteArray(7, Bytes({1, 2}));
         },
         [](const CallbackData& d) { return d.accountId == 0 && d.accountValue == 43; }},
        {"value10 of 8 bytes", [](BCommand& r) { r.SetParamUInt64(10, 10); },
         [](const CallbackData& d) { return d.value10 == 0; }},
        {"flag6 keeps the low byte",
         [](BCommand& r) {
             // The raw little-endian bytes of 0x0201, so the low byte comes first and flag6
             // becomes 1.
             r.SetParamByteArray(6, Bytes({1, 2, 0, 0}));
         },
         [](const CallbackData& d) { return d.flag6 == 1; }},
        {"sender of 8 bytes", [](BCommand& r) { r.SetParamUInt64(1, 7); },
         [](const CallbackData& d) { return d.sender == 7u; }},
        {"sender of 3 bytes",
         [](BCommand& r) {
             // The sender can be read from 8 bytes, as the case above shows, but three bytes must
             // give 0 and not the partial value 0x030201.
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
        // Rebuilt for every case so that one case's change can't leak into the next.
        BCommand record = FullRecord();
        c.change(record);
        const CallbackData data(record.Serialize());
        EXPECT_TRUE(c.holds(data)) << c.name;
    }
}

// Reading is all or nothing here: if the record or either nested command fails to parse, members
// that were readable on their own must stay at their defaults too, and the failure is logged once.
TEST(CallbackDataRecord, AMalformedRecordStaysEntirelyEmpty)
{
    struct Case
    {
        const char* name;
        qvstd::ByteArray bytes;
    };
    BCommand truncatedInner = FullRecord();
    const qvstd::ByteArray inner = BCommand(5, 18, nullptr).Serialize();
    // Drops the last byte of the nested command only. The outer record is serialized afterwards
    // and stays well-formed, so the failure has to come from parsing parameter 4.
    truncatedInner.SetParamData(4, inner.data(), inner.size() - 1);
    BCommand truncatedCommand = FullRecord();
    // Keeps just the first byte of a serialized command, which is too short to parse.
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
        // Must exist before the record is read, since reading happens in the constructor. A new
        // sink per case keeps the count of exactly one line meaningful.
        qvtesting::CapturingLogSink sink;
        const CallbackData data(c.bytes);
        EXPECT_FALSE(data.command) << c.name;
        EXPECT_FALSE(data.innerCommand) << c.name;
        // In the two nested-command cases parameter 1 is intact and holds 2^32, so a 0 here proves
        // that nothing was filled in before the failure.
        EXPECT_EQ(data.sender, 0u) << c.name;
        EXPECT_EQ(data.accountId, 0) << c.name;
        EXPECT_EQ(data.replyUuid, boost::uuids::uuid{}) << c.name;
        EXPECT_EQ(sink.Count(L"ControlCenterImplementationInterface::CallbackData::Deserialize: invalid "
                             L"BCommand exception: "),
                  1u)
            << c.name << sink.Dump();
    }
}

// A packed RSA private key (2048 bits) from the peer, made once.
const qvstd::ByteArray& PeerSignatureKey()
{
    // The peer runs on the first call, not at program start, and later calls share the result. An
    // empty result is kept as well, so tests check the key before relying on it.
    static const qvstd::ByteArray key =
        qvstd::ByteArray::FromString(qvtesting::RunManagedDevicePeer("account")["private"]);
    return key;
}

// A packed MAC key by hand: header length 8, data length 16, flags 2
// (private), type 7, then the key bytes.
const qvstd::ByteArray kMacKey = Bytes({8,    0,    16,   0,    2,    0,    7,    0,    0xA0, 0xA1, 0xA2, 0xA3,
                                        0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF});

// Sets every member that the round trip compares. It calls PeerSignatureKey, so the signature key
// is empty if the peer did not deliver one.
AccountInfo FullAccount()
{
    AccountInfo account;
    account.accountId = 0xFFFFFFFFu;
    account.accountValue = 7;
    account.accountUuid = SeededUuid(9);
    account.data4 = Bytes({4, 4});
    account.signatureKeyPacked = qvstd::SecretByteArray(PeerSignatureKey());
    account.macKeyPacked = kMacKey;
    // 2^32 needs the 8-byte form of parameter 6, which the round-trip test checks by size.
    account.value6 = 4294967296ULL;
    account.data8 = Bytes({8});
    account.data9 = Bytes({9, 9});
    return account;
}

TEST(AccountInfoRecord, WritesTheFixedFormAndReadsItBack)
{
    // Stops early when there is no key; the later comparisons would otherwise compare empty with
    // empty or fail for a misleading reason.
    ASSERT_FALSE(PeerSignatureKey().IsEmpty()) << "python3-cryptography peer failed";
    qvtesting::CapturingLogSink sink;
    qvstd::ByteArray bytes;
    AccountInfo::Serialize(FullAccount(), bytes);
    // Parsed as a plain BCommand first, so the parameter numbers and sizes are checked apart from
    // AccountInfo's own reader. A round trip alone would miss a mistake that writer and reader
    // share.
    BCommand written;
    written.Deserialize(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    EXPECT_EQ(written.GetCommandType(), 1);
    EXPECT_EQ(written.GetCommandClass(), 17);
    EXPECT_EQ(written.GetParamByteArray(6).size(), 8u);
    EXPECT_EQ(written.GetParamByteArray(5), PeerSignatureKey());
    EXPECT_EQ(written.GetParamByteArray(7), kMacKey);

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
    EXPECT_EQ(sink.Size(), 0u) << sink.Dump();
}

// The record as the main daemon sends it (function 10), with the given key
// parameters.
qvstd::ByteArray ReceivedAccount(const qvstd::ByteArray& signatureKey, const qvstd::ByteArray& macKey)
{
    BCommand record(1, 17, nullptr);
    record.SetParamUInt32(1, 31);
    record.SetParamUInt32(2, 32);
    record.SetParamUuid(3, SeededUuid(3));
    record.SetParamUInt32(6, 6);
    record.SetParamByteArray(5, signatureKey);
    record.SetParamByteArray(4, Bytes({4}));
    record.SetParamByteArray(7, macKey);
    record.SetParamByteArray(8, Bytes({8}));
    return record.Serialize();
}

// The two keys are judged separately: an unusable one is dropped and logged as an error, while the
// other key and the remaining members survive.
TEST(AccountInfoRecord, KeysThatCannotBeBuiltAreLoggedAndWrittenBackEmpty)
{
    const qvstd::ByteArray& rsa = PeerSignatureKey();
    // Also guarantees that the index used below, 8 + 8 + 100 = 116, lies inside the array.
    ASSERT_GT(rsa.size(), 300u) << "python3-cryptography peer failed";
    // The same key with one byte of its modulus changed: well-formed, but d
    // no longer undoes e.
    qvstd::ByteArray otherModulus = rsa;  // copies the bytes
    otherModulus.Data()[8 + 8 + 100] ^= 0x01;
    // Same layout as kMacKey with matching lengths, but the type field is 2 instead of 7, so the
    // kind of key is what makes it unfit.
    const qvstd::ByteArray aes =
        Bytes({8, 0, 16, 0, 2, 0, 2, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    // Ends before the exception's own text, so the test does not depend on that wording.
    const std::wstring signatureLine =
        L"ControlCenterImplementationInterface::AccountInfo::Deserialize : could not deserialize signatureKey "
        L"exception: ";
    const std::wstring macLine =
        L"ControlCenterImplementationInterface::AccountInfo::Deserialize : could not deserialize MAC key exception: ";
    struct Case
    {
        const char* name;
        qvstd::ByteArray signatureKey;
        qvstd::ByteArray macKey;
        bool signatureKept;
        bool macKept;
    };
    // In the case with the wrong length field, the header announces 3 key bytes but only 2 follow:
    // 10 bytes in all where 8 + 3 = 11 are needed. The three-byte MAC key doesn't even fill the
    // 8-byte header.
    const std::vector<Case> cases = {
        {"well-formed keys", rsa, kMacKey, true, true},
        {"signature key of four stray bytes", Bytes({0x30, 0x82, 5, 5}), kMacKey, false, true},
        {"signature key cut short by a byte", qvstd::ByteArray(rsa.Data(), rsa.size() - 1), kMacKey, false, true},
        {"signature key with another modulus", otherModulus, kMacKey, false, true},
        {"AES key as signature key", aes, kMacKey, false, true},
        {"MAC key of three bytes", rsa, Bytes({7, 7, 7}), true, false},
        {"MAC key whose length field is one too long", rsa, Bytes({8, 0, 3, 0, 2, 0, 7, 0, 1, 2}), true, false},
        {"RSA key as MAC key", rsa, rsa, true, false},
        {"both unusable", Bytes({1}), Bytes({1}), false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        qvtesting::CapturingLogSink sink;
        const AccountInfo account(ReceivedAccount(c.signatureKey, c.macKey));
        // These members come from parameters 1, 2, 4 and 8 and must be read whatever happens to
        // the keys in 5 and 7.
        EXPECT_EQ(account.accountId, 31u);
        EXPECT_EQ(account.accountValue, 32u);
        EXPECT_EQ(account.data4, Bytes({4}));
        EXPECT_EQ(account.data8, Bytes({8}));
        EXPECT_EQ(account.signatureKeyPacked.IsEmpty(), !c.signatureKept);
        EXPECT_EQ(account.macKeyPacked.IsEmpty(), !c.macKept);
        EXPECT_EQ(sink.Count(signatureLine), c.signatureKept ? 0u : 1u) << sink.Dump();
        EXPECT_EQ(sink.Count(macLine), c.macKept ? 0u : 1u) << sink.Dump();
        // The total rules out any further log line: 0 for good keys, 1 for one bad key, 2 when
        // both are unusable.
        EXPECT_EQ(sink.Size(), (c.signatureKept ? 0u : 1u) + (c.macKept ? 0u : 1u)) << sink.Dump();
        EXPECT_EQ(sink.Contains(qvapplog::LogLevel::Error, signatureLine), !c.signatureKept);
        EXPECT_EQ(sink.Contains(qvapplog::LogLevel::Error, macLine), !c.macKept);

        // Written back: the usable key as the peer packed it, the unusable
        // one not at all.
        qvstd::ByteArray bytes;
        AccountInfo::Serialize(account, bytes);
        BCommand written;
        written.Deserialize(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // HasParam tells a missing parameter from one written with no bytes; a dropped key must be
        // missing.
        EXPECT_EQ(written.HasParam(5), c.signatureKept);
        EXPECT_EQ(written.HasParam(7), c.macKept);
        if (c.signatureKept)
        {
            // Comparing with rsa works because every case that keeps the signature key passes rsa
            // unchanged; a new case with another valid key would need its own expected value.
            EXPECT_EQ(written.GetParamByteArray(5), rsa);
        }
        if (c.macKept)
        {
            EXPECT_EQ(written.GetParamByteArray(7), kMacKey);
        }
    }
}

TEST(AccountInfoRecord, IntegerWidthFollowsTheValue)
{
    // The cases sit on both sides of the boundary: 4294967295 is the largest value that fits 4
    // bytes, and one more needs 8. Zero is still written, with 4 bytes.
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
        // Both widths must read back to the same number.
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
    // Integers and the uuid are written even when zero, whereas the empty byte members, parameters
    // 4, 5, 7, 8 and 9, are left out. The comparison also depends on GetParams yielding the ids in
    // this order.
    EXPECT_EQ(ids, (std::vector<unsigned>{1, 2, 3, 6, 254}));
}

TEST(AccountInfoRecord, BadInputLeavesAnEmptyAccount)
{
    {
        qvtesting::CapturingLogSink sink;
        // Braces are needed: with parentheses this line would declare a function instead of an
        // object. Empty input gives an empty account without logging, unlike CallbackData, which
        // logs an empty record as invalid.
        const AccountInfo account{qvstd::ByteArray()};
        EXPECT_EQ(account.accountId, 0u);
        EXPECT_EQ(sink.Size(), 0u) << sink.Dump();
    }
    {
        qvtesting::CapturingLogSink sink;
        // Non-empty bytes that do not form a command also leave the account empty, but this time
        // an error is logged.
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
