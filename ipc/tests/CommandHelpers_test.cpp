/*
 * Checks how a command's in-memory IPC fields and nested command are packed into one blob
 * parameter and unpacked again, how a parameter with a flag word becomes a typed variant, and how
 * integers are stored in 4 or 8 bytes. The blob tests run from tables: write cases fill fields and
 * compare the resulting hex, read cases plant hex bytes and compare the fields. A round trip then
 * joins both directions through the serialised command. The variant tests store a flag word and a
 * value under two fixed ids and let the flags decide how the value is read.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/qvstd/ByteArray.h"
#include "foundation/qvstd/CException.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/testing/HexBytes.h"
#include "ipc/qvbcommand/BCommand.h"
#include "ipc/qvbcommand/IPCParameterImpl.h"
#include "ipc/qvbcommand/IntegerParam.h"
#include "ipc/qvhelper/BCommandPropertyVariantHelper.h"
#include "ipc/qvhelper/BCommandToString.h"
#include "ipc/qvhelper/RoutingBlob.h"

namespace
{

using qvbcommand::BCommand;
using qvstd::ByteArray;
using qvtesting::HexBytes;
using qvtesting::ToHex;

constexpr std::uint8_t kBlob = qvbcommand::ParamId::RoutingBlob;

// A missing parameter turns into a text that is no hex output, so "no blob was written" can be
// compared like any other result.
std::string BlobHex(const BCommand& command)
{
    const auto [data, length] = command.GetParamData(kBlob);
    return data == nullptr ? std::string("<absent>") : ToHex(data, length);
}

// Plants the bytes directly instead of going through WriteRoutingBlob, so blobs that the writer
// would not produce can be read too.
BCommand WithBlob(const std::string& hex)
{
    BCommand command(61, 18, nullptr);
    const std::vector<std::uint8_t> bytes = HexBytes(hex);
    command.SetParamData(kBlob, bytes.data(), bytes.size());
    return command;
}

// The text puts the class first although the constructor takes the type first. The constructor
// with one argument leaves the class at 0.
TEST(BCommandToString, GivesClassAndType)
{
    EXPECT_EQ(qvhelper::BCommandToString(BCommand(61, 18, nullptr)), L"CC=18 CT=61");
    EXPECT_EQ(qvhelper::BCommandToString(BCommand(7)), L"CC=0 CT=7");
}

// ---- writing the routing blob --------------------------------------------------

struct WriteCase
{
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*fill)(BCommand&);
    const char* expectedHex;  // nullptr: no parameter 247
};

// A record is a tag byte followed by little-endian data: value 2 = 0x1234 gives 02 34 12. Plain
// fields are left out at 0, while the optional values 4 and 5 are written once set, even to 0. Tag
// 6 holds a 4-byte length, the serialised nested command and a 4-byte trailer of zeros: 06, 02 00
// 00 00, 01 00, 00 00 00 00.
const WriteCase kWriteCases[] = {
    {"nothing due", [](BCommand&) {}, nullptr},
    {"zero fields set explicitly", [](BCommand& c) { qvbcommand::SetIPCValue1(c, 0); }, nullptr},
    {"value 2 only", [](BCommand& c) { qvbcommand::SetIPCValue2(c, 0x1234); }, "02 34 12"},
    {"optional value 4 present and 0", [](BCommand& c) { qvbcommand::SetIPCValue4(c, 0); }, "04 00 00 00 00"},
    {"pair whose first part does not fit",
     [](BCommand& c) {
         // 1 << 32 needs 33 bits but the blob has 4 bytes for this part, so it is written as 0.
         // The second part, 5, is still written and comes ahead of the first.
         qvbcommand::SetIPCPairFirst(c, 1ULL << 32);
         qvbcommand::SetIPCPairSecond(c, 5);
     },
     "00 05 00 00 00 00 00 00 00"},
    {"pair first part only", [](BCommand& c) { qvbcommand::SetIPCPairFirst(c, 0x0A0B0C0D); },
     "00 00 00 00 00 0D 0C 0B 0A"},
    {"all fields in tag order",
     [](BCommand& c) {
         // The setters run out of order to show that the records follow the tag numbers and not
         // the order of setting.
         qvbcommand::SetIPCValue5(c, -1);
         qvbcommand::SetIPCValue3(c, 3);
         qvbcommand::SetIPCValue1(c, 1);
         qvbcommand::SetIPCValue2(c, 2);
         qvbcommand::SetIPCValue4(c, 4);
         // One part other than 0 is enough for the whole pair record; the first part, left unset,
         // is written as four zero bytes.
         qvbcommand::SetIPCPairSecond(c, -2);
     },
     "00 FE FF FF FF 00 00 00 00 | 01 01 00 00 00 | 02 02 00 | 03 03 00 00 00 | 04 04 00 00 00 | 05 FF FF FF FF"},
    {"nested command only", [](BCommand& c) { c.SetNestedCommand(std::make_shared<BCommand>(1)); },
     "06 02 00 00 00 01 00 00 00 00 00"},
};

// Adds nothing to the base class; it gives the parameterised tests their suite name and case type.
class RoutingBlobWrite : public testing::TestWithParam<WriteCase>
{
};

TEST_P(RoutingBlobWrite, WritesTheRecordsThatAreDue)
{
    const WriteCase& c = GetParam();
    BCommand command(61, 18, nullptr);
    c.fill(command);
    qvhelper::WriteRoutingBlob(command);
    // The table text goes through HexBytes and ToHex as well, so its spaces and bars merely group
    // the records and do not affect the comparison.
    EXPECT_EQ(BlobHex(command), c.expectedHex == nullptr ? "<absent>" : ToHex(HexBytes(c.expectedHex))) << c.name;
}

// Test names may not contain spaces, so the index is used as the name and the readable case name
// is printed on failure.
INSTANTIATE_TEST_SUITE_P(Table, RoutingBlobWrite, testing::ValuesIn(kWriteCases),
                         [](const testing::TestParamInfo<WriteCase>& info) { return std::to_string(info.index); });

// The writer starts from the in-memory fields and does not merge with what is there: the old
// record for value 1 = 7 is gone and value 2 = 1 is all that remains.
TEST(RoutingBlobWrite, ReplacesAnEarlierBlob)
{
    BCommand command = WithBlob("01 07 00 00 00");
    qvbcommand::SetIPCValue2(command, 1);
    qvhelper::WriteRoutingBlob(command);
    EXPECT_EQ(BlobHex(command), "02 01 00");
}

// ---- reading the routing blob --------------------------------------------------

struct ReadCase
{
    const char* name;
    const char* blobHex;
    // 64 bits wide in memory, though the blob carries just the low 4 bytes.
    std::uint64_t pairFirst;
    std::int32_t pairSecond;
    std::int32_t value1;
    std::uint16_t value2;
    std::int32_t value3;
    // Optional, so that a record holding 0 differs from no record at all; the plain fields above
    // read as 0 in both cases.
    std::optional<std::int32_t> value4;
    std::optional<std::int32_t> value5;
    // Whether a nested command must come out. Where it does, the bytes are 01 00, which gives type
    // 1 without parameters.
    bool nested;
};

// A field with too few bytes left is skipped, and an unknown tag ends the walk: in 02 01 00 07 01
// 00 00 00 value 2 becomes 1 and nothing after 07 is read. A nested length beyond the end also
// stops it. A nested command that does not parse, or does not fill its length exactly, is dropped,
// but its length and trailer are still stepped over: after 06, 03 00 00 00, 01 01 05 and four
// zeros, the walk goes on at 02 09 00 and sets value 2 to 9.
const ReadCase kReadCases[] = {
    {"incomplete tag 3 is skipped", "01 07 00 00 00 03", 0, 0, 7, 0, 0, {}, {}, false},
    {"unknown tag stops the walk", "09 01 00 00 00", 0, 0, 0, 0, 0, {}, {}, false},
    {"records after an unknown tag are not read", "02 01 00 07 01 00 00 00", 0, 0, 0, 1, 0, {}, {}, false},
    {"a field given twice takes the later value", "01 01 00 00 00 01 02 00 00 00", 0, 0, 2, 0, 0, {}, {}, false},
    {"pair", "00 05 00 00 00 04 03 02 01", 0x01020304, 5, 0, 0, 0, {}, {}, false},
    {"short pair is skipped", "00 05 00 00", 0, 0, 0, 0, 0, {}, {}, false},
    {"optional values become present at 0", "04 00 00 00 00 05 00 00 00 00", 0, 0, 0, 0, 0, 0, 0, false},
    {"nested command and its trailer", "06 02 00 00 00 01 00 00 00 00 00 02 05 00", 0, 0, 0, 5, 0, {}, {}, true},
    {"nested command without trailer at the end", "06 02 00 00 00 01 00", 0, 0, 0, 0, 0, {}, {}, true},
    {"nested length beyond the blob stops", "06 FF FF FF FF 01 00 02 05 00", 0, 0, 0, 0, 0, {}, {}, false},
    {"nested length field cut short stops", "06 02 00", 0, 0, 0, 0, 0, {}, {}, false},
    {"malformed nested command is dropped and skipped by its length",
     "06 03 00 00 00 01 01 05 00 00 00 00 02 09 00",
     0,
     0,
     0,
     9,
     0,
     {},
     {},
     false},
    {"nested command with bytes behind it inside L is dropped",
     "06 03 00 00 00 01 00 07 00 00 00 00",
     0,
     0,
     0,
     0,
     0,
     {},
     {},
     false},
    {"zero-length nested command is dropped",
     "06 00 00 00 00 00 00 00 00 01 03 00 00 00",
     0,
     0,
     3,
     0,
     0,
     {},
     {},
     false},
};

class RoutingBlobRead : public testing::TestWithParam<ReadCase>
{
};

// The blob is removed whether the walk reaches its end or stops early, and malformed content must
// not throw. Fields read before a stop keep their values.
TEST_P(RoutingBlobRead, SetsTheFieldsAndRemovesTheBlob)
{
    const ReadCase& c = GetParam();
    qvtesting::CapturingLogSink sink;
    BCommand command = WithBlob(c.blobHex);
    EXPECT_NO_THROW(qvhelper::ReadRoutingBlob(command)) << c.name;
    EXPECT_FALSE(command.HasParam(kBlob)) << c.name;
    EXPECT_EQ(qvbcommand::GetIPCPairFirst(command), c.pairFirst) << c.name;
    EXPECT_EQ(qvbcommand::GetIPCPairSecond(command), c.pairSecond) << c.name;
    EXPECT_EQ(qvbcommand::GetIPCValue1(command), c.value1) << c.name;
    EXPECT_EQ(qvbcommand::GetIPCValue2(command), c.value2) << c.name;
    EXPECT_EQ(qvbcommand::GetIPCValue3(command), c.value3) << c.name;
    EXPECT_EQ(qvbcommand::GetIPCValue4(command), c.value4) << c.name;
    EXPECT_EQ(qvbcommand::GetIPCValue5(command), c.value5) << c.name;
    // Must be an ASSERT: if a nested command is missing against expectation, the test ends here
    // instead of following a null pointer below.
    ASSERT_EQ(command.GetNestedCommand() != nullptr, c.nested) << c.name;
    if (c.nested)
    {
        EXPECT_EQ(command.GetNestedCommand()->GetCommandType(), 1) << c.name;
        EXPECT_EQ(command.GetNestedCommand()->GetParamCount(), 0u) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RoutingBlobRead, testing::ValuesIn(kReadCases),
                         [](const testing::TestParamInfo<ReadCase>& info) { return std::to_string(info.index); });

// A bad nested command costs just itself and a log entry. The 3 in the message is the length from
// the blob, 03 00 00 00.
TEST(RoutingBlobRead, MalformedNestedCommandIsLoggedNotThrown)
{
    qvtesting::CapturingLogSink sink;
    BCommand command = WithBlob("06 03 00 00 00 01 01 05 00 00 00 00");
    qvhelper::ReadRoutingBlob(command);
    EXPECT_TRUE(sink.Contains(300, L"qvhelper::ReadRoutingBlob(): dropped a nested command of 3 bytes")) << sink.Dump();
    EXPECT_EQ(command.GetNestedCommand(), nullptr);
}

// With nothing to read, no in-memory IPC parameter is created either.
TEST(RoutingBlobRead, AbsentOrEmptyBlobChangesNothing)
{
    BCommand absent(61, 18, nullptr);
    qvhelper::ReadRoutingBlob(absent);
    EXPECT_EQ(absent.GetIPCParameter(), nullptr);

    BCommand empty(61, 18, nullptr);
    empty.SetParamEmpty(kBlob);
    qvhelper::ReadRoutingBlob(empty);
    // An empty blob parameter stays on the command, whereas one with content is removed after
    // reading.
    EXPECT_TRUE(empty.HasParam(kBlob));
    EXPECT_EQ(empty.GetIPCParameter(), nullptr);
}

// Uses values at the edges: 0xFFFFFFFF is the largest first part that fits the blob, value 4 is
// present at 0, and the nested string of 300 characters is longer than one byte can count.
TEST(RoutingBlob, WrittenBlobReadsBackEveryFieldAndAnEqualNestedCommand)
{
    BCommand command(61, 18, nullptr);
    qvbcommand::SetIPCPairFirst(command, 0xFFFFFFFFu);
    qvbcommand::SetIPCPairSecond(command, -7);
    qvbcommand::SetIPCValue1(command, std::numeric_limits<std::int32_t>::min());
    qvbcommand::SetIPCValue2(command, 0xFFFF);
    qvbcommand::SetIPCValue3(command, 42);
    qvbcommand::SetIPCValue4(command, 0);
    qvbcommand::SetIPCValue5(command, -1);
    auto nested = std::make_shared<BCommand>(37, 18, nullptr);
    nested->SetParamUtf8String(2, std::string(300, 'x'));
    nested->SetParamUInt32(9, 0xDEADBEEF);
    command.SetNestedCommand(nested);
    // Has to come after the last setter and before Serialize, because the blob is built from the
    // fields as they are at this moment.
    qvhelper::WriteRoutingBlob(command);

    // What the receiver gets: the serialised command without the in-memory fields.
    BCommand received;
    ASSERT_TRUE(received.TryDeserialize(command.Serialize()));
    // Shows that the fields do not travel by themselves, so whatever is found after the read below
    // came out of the blob.
    ASSERT_EQ(received.GetIPCParameter(), nullptr);
    qvhelper::ReadRoutingBlob(received);

    EXPECT_FALSE(received.HasParam(kBlob));
    EXPECT_EQ(qvbcommand::GetIPCPairFirst(received), 0xFFFFFFFFu);
    EXPECT_EQ(qvbcommand::GetIPCPairSecond(received), -7);
    EXPECT_EQ(qvbcommand::GetIPCValue1(received), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(qvbcommand::GetIPCValue2(received), 0xFFFF);
    EXPECT_EQ(qvbcommand::GetIPCValue3(received), 42);
    EXPECT_EQ(qvbcommand::GetIPCValue4(received), std::optional<std::int32_t>(0));
    EXPECT_EQ(qvbcommand::GetIPCValue5(received), std::optional<std::int32_t>(-1));
    ASSERT_NE(received.GetNestedCommand(), nullptr);
    // The received nested command is a new object, so the contents are compared through their
    // serialised bytes and not through the pointers.
    EXPECT_EQ(received.GetNestedCommand()->Serialize(), nested->Serialize());
}

// Reading a field of a command without an IPC parameter gives 0 or no value and does not create
// the parameter; setting a field does.
TEST(IPCParameterFields, ReadAsZeroWithoutParameterAndTravelWithCopies)
{
    BCommand command(1);
    EXPECT_EQ(qvbcommand::GetIPCValue3(command), 0);
    EXPECT_FALSE(qvbcommand::GetIPCValue5(command).has_value());
    EXPECT_EQ(command.GetIPCParameter(), nullptr);

    qvbcommand::SetIPCValue5(command, 9);
    const BCommand copy(command);
    // Changes the original after copying. The copy keeps 9, so the two commands do not share their
    // fields.
    qvbcommand::SetIPCValue5(command, 10);
    EXPECT_EQ(qvbcommand::GetIPCValue5(copy), std::optional<std::int32_t>(9));
    EXPECT_EQ(qvbcommand::GetIPCValue1(copy), 0);
}

// ---- property values -------------------------------------------------------------

constexpr std::uint8_t kValueId = 2;
// Holds the 64-bit flag word that says how the value under kValueId is to be read.
constexpr std::uint8_t kTypeId = 3;

// Sets the flag word alone; a test that wants a value adds it afterwards.
BCommand WithFlags(std::uint64_t flags)
{
    BCommand command(3, 1, nullptr);
    command.SetParamUInt64(kTypeId, flags);
    return command;
}

// The value 5 is present, but without a flag word its type is unknown, so the result is the
// undefined alternative with size 0. The variant's index doubles as the kind number.
TEST(GetParamVariant, NoFlagWordGivesAnEmptyValue)
{
    BCommand command(3, 1, nullptr);
    command.SetParamInt32(kValueId, 5);
    const auto [size, value] = qvhelper::BCommandPropertyVariantHelper::GetParamVariant(command, kValueId, kTypeId);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(value.index(), static_cast<std::size_t>(qvsettings::KindUndefined));
}

// One bit picks the type: 32 double, 33 int32, 34 int64, 35 string, 36 bool, 37 byte array. The
// size is the width in bytes for numbers and bool, and the length for strings and byte arrays.
TEST(GetParamVariant, SingleValuesByTheirTypeBit)
{
    using qvhelper::BCommandPropertyVariantHelper;
    {
        BCommand c = WithFlags(1ULL << 33);
        c.SetParamInt32(kValueId, -12);
        const auto [size, value] = BCommandPropertyVariantHelper::GetParamVariant(c, kValueId, kTypeId);
        EXPECT_EQ(size, 4u);
        EXPECT_EQ(std::get<std::int32_t>(value), -12);
    }
    {
        // Bit 1 is set as well and does not change the choice made by bit 35. The size 2 counts
        // the characters of "AB".
        BCommand c = WithFlags(1ULL << 35 | 1ULL << 1);
        c.SetParamString(kValueId, L"AB");
        const auto [size, value] = BCommandPropertyVariantHelper::GetParamVariant(c, kValueId, kTypeId);
        EXPECT_EQ(size, 2u);
        EXPECT_EQ(std::get<std::wstring>(value), L"AB");
    }
    {
        BCommand c = WithFlags(1ULL << 36);
        c.SetParamBool(kValueId, true);
        const auto [size, value] = BCommandPropertyVariantHelper::GetParamVariant(c, kValueId, kTypeId);
        EXPECT_EQ(size, 1u);
        EXPECT_TRUE(std::get<bool>(value));
    }
    {
        BCommand c = WithFlags(1ULL << 34);
        // Lies outside the int32 range, so a value cut to 32 bits would be noticed.
        c.SetParamInt64(kValueId, -5000000000LL);
        const auto [size, value] = BCommandPropertyVariantHelper::GetParamVariant(c, kValueId, kTypeId);
        EXPECT_EQ(size, 8u);
        EXPECT_EQ(std::get<std::int64_t>(value), -5000000000LL);
    }
    {
        BCommand c = WithFlags(1ULL << 37);
        const std::vector<std::uint8_t> bytes = HexBytes("01 02 03");
        c.SetParamData(kValueId, bytes.data(), bytes.size());
        const auto [size, value] = BCommandPropertyVariantHelper::GetParamVariant(c, kValueId, kTypeId);
        EXPECT_EQ(size, 3u);
        EXPECT_EQ(std::get<ByteArray>(value), ByteArray(bytes.data(), bytes.size()));
    }
    {
        BCommand c = WithFlags(1ULL << 32);
        c.SetParamDouble(kValueId, 2.5);
        const auto [size, value] = BCommandPropertyVariantHelper::GetParamVariant(c, kValueId, kTypeId);
        EXPECT_EQ(size, 8u);
        EXPECT_EQ(std::get<double>(value), 2.5);
    }
}

// A single value that is absent or has the wrong width does not throw. The variant still holds the
// type named by the flags, set to 0, and the size 0 tells this apart from a real 0.
TEST(GetParamVariant, WrongWidthOrAbsentValueGivesZeroOfTheType)
{
    BCommand c = WithFlags(0x400000000ULL);  // int64
    // Twelve bytes are more than an int64 needs; the value is not taken from the first eight.
    const std::vector<std::uint8_t> twelve(12, 0x11);
    c.SetParamData(kValueId, twelve.data(), twelve.size());
    const auto [size, value] = qvhelper::BCommandPropertyVariantHelper::GetParamVariant(c, kValueId, kTypeId);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(std::get<std::int64_t>(value), 0);

    const auto [absentSize, absent] =
        qvhelper::BCommandPropertyVariantHelper::GetParamVariant(WithFlags(1ULL << 33), kValueId, kTypeId);
    EXPECT_EQ(absentSize, 0u);
    EXPECT_EQ(std::get<std::int32_t>(absent), 0);
}

// Bit 38 marks a list and a second bit gives the item type. Items carry a 4-byte little-endian
// length in bytes, so "AB" is 04 00 00 00 41 00 42 00. The int64 list has no lengths: 17 bytes
// give two items of 8, and the last byte is ignored. If both the int32 and the bool bit are set,
// int32 is used.
TEST(GetParamVariant, VectorsInTheirListForms)
{
    using qvhelper::BCommandPropertyVariantHelper;
    const std::uint64_t vec = 1ULL << 38;
    struct Case
    {
        const char* name;
        std::uint64_t flags;
        const char* valueHex;
        // For lists this is the number of items and not of bytes.
        std::size_t size;
        qvsettings::PropertyVariant expected;
    };
    const Case cases[] = {
        {"int32", vec | 1ULL << 33, "04 00 00 00 FF FF FF FF | 04 00 00 00 02 00 00 00", 2,
         std::vector<std::int32_t>{-1, 2}},
        {"bool", vec | 1ULL << 36, "01 00 00 00 01 | 01 00 00 00 00", 2, std::vector<bool>{true, false}},
        {"string", vec | 1ULL << 35, "04 00 00 00 41 00 42 00 | 00 00 00 00", 2, std::vector<std::wstring>{L"AB", L""}},
        {"byte array", vec | 1ULL << 37, "02 00 00 00 AA BB", 1,
         std::vector<ByteArray>{ByteArray(HexBytes("AA BB").data(), 2)}},
        {"int64 is raw, the short rest ignored", vec | 1ULL << 34, "01 00 00 00 00 00 00 00 FF FF FF FF FF FF FF FF 07",
         2, std::vector<std::int64_t>{1, -1}},
        {"int32 wins over bool", vec | 1ULL << 33 | 1ULL << 36, "04 00 00 00 05 00 00 00", 1,
         std::vector<std::int32_t>{5}},
    };
    for (const Case& c : cases)
    {
        BCommand command = WithFlags(c.flags);
        const std::vector<std::uint8_t> bytes = HexBytes(c.valueHex);
        command.SetParamData(kValueId, bytes.data(), bytes.size());
        const auto [size, value] = BCommandPropertyVariantHelper::GetParamVariant(command, kValueId, kTypeId);
        EXPECT_EQ(size, c.size) << c.name;
        EXPECT_TRUE(value == c.expected) << c.name;
    }
}

// Lists are stricter than single values: a broken item raises an exception instead of giving a
// zero.
TEST(GetParamVariant, MalformedListsAndUnknownVectorTypesThrow)
{
    using qvhelper::BCommandPropertyVariantHelper;
    try
    {
        // 0x4000000000 is bit 38 alone, a list without an item type.
        BCommandPropertyVariantHelper::GetParamVariant(WithFlags(0x4000000000ULL), kValueId, kTypeId);
        FAIL() << "no exception";
    }
    catch (const qvstd::CException& e)
    {
        EXPECT_STREQ(e.what(), "AddParamAny F_Vector unknown type");
    }
    struct Case
    {
        const char* name;
        std::uint64_t flags;
        const char* valueHex;
    };
    // In order: a length of 8 with 4 bytes left, an int32 item of 2 bytes, a length field of 3
    // bytes instead of 4, and a string item of 3 bytes, which is no whole number of UTF-16 units.
    const Case cases[] = {
        {"length past the end", 1ULL << 38 | 1ULL << 33, "08 00 00 00 01 00 00 00"},
        {"item of the wrong width", 1ULL << 38 | 1ULL << 33, "02 00 00 00 01 00"},
        {"truncated length field", 1ULL << 38 | 1ULL << 36, "01 00 00"},
        {"odd UTF-16 item", 1ULL << 38 | 1ULL << 35, "03 00 00 00 41 00 42"},
    };
    for (const Case& c : cases)
    {
        BCommand command = WithFlags(c.flags);
        const std::vector<std::uint8_t> bytes = HexBytes(c.valueHex);
        command.SetParamData(kValueId, bytes.data(), bytes.size());
        EXPECT_THROW(BCommandPropertyVariantHelper::GetParamVariant(command, kValueId, kTypeId), qvstd::CException)
            << c.name;
    }
}

// ---- integer parameters ------------------------------------------------------------

TEST(IntegerParam, EncodesInTheNarrowestWidth)
{
    EXPECT_EQ(ToHex(qvbcommand::MakeIntegerParam(4294967295LL).ToVector()), "FF FF FF FF");
    EXPECT_EQ(ToHex(qvbcommand::MakeIntegerParam(4294967296LL).ToVector()), "00 00 00 00 01 00 00 00");
    EXPECT_EQ(ToHex(qvbcommand::MakeIntegerParam(0).ToVector()), "00 00 00 00");
}

// Four bytes are read as unsigned, so FF FF FF FF is 4294967295 and not -1. Eight bytes are read
// as signed and refused if negative: in 00 00 00 00 00 00 00 80 the last byte is the highest and
// sets the sign bit. Other lengths, including none, give no value.
TEST(IntegerParam, ReadsOnlyFourOrEightNonNegativeBytes)
{
    const auto read = [](const char* hex) {
        const std::vector<std::uint8_t> bytes = HexBytes(hex);
        return qvbcommand::GetParamOptionalInteger(ByteArray(bytes.data(), bytes.size()));
    };
    EXPECT_EQ(read("FF FF FF FF"), std::optional<std::int64_t>(4294967295LL));
    EXPECT_EQ(read("FF FF FF FF FF FF FF FF"), std::nullopt);
    EXPECT_EQ(read("00 00 00 00 00 00 00 80"), std::nullopt);
    EXPECT_EQ(read("01 00 00"), std::nullopt);
    EXPECT_EQ(read(""), std::nullopt);
    EXPECT_EQ(read("01 00 00 00 00"), std::nullopt);
}

// Covers both sides of the change in width, 0xFFFFFFFF and 0x100000000, and also 0x80000000, which
// would come back negative if the 4 bytes were read as signed.
TEST(IntegerParam, RoundTripsAcrossTheWidthBoundary)
{
    const std::int64_t values[] = {0,
                                   1,
                                   0x7FFFFFFF,
                                   0x80000000LL,
                                   0xFFFFFFFFLL,
                                   0x100000000LL,
                                   1LL << 40,
                                   std::numeric_limits<std::int64_t>::max()};
    for (const std::int64_t value : values)
    {
        EXPECT_EQ(qvbcommand::GetParamOptionalInteger(qvbcommand::MakeIntegerParam(value)),
                  std::optional<std::int64_t>(value))
            << value;
    }
}

}  // namespace
