/*
 * Pins down the binary form of a command and the behaviour of its setters, getters, parsers and
 * copies. Hand-written hex tables drive the parameterised suites: a command built through setters
 * must serialise to the hex, and the hex must parse back to the same values through both the
 * throwing parser and the one that returns the number of consumed bytes. Malformed input is parsed
 * into commands that already hold values, so leftovers show. Where log lines matter, a capturing
 * sink is created before the call under test and queried afterwards. The closing tests cover which
 * values share memory with byte arrays, and the counter that hands out command numbers.
 */
#include "ipc/qvbcommand/BCommand.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/qvapplog/LogFormat.h"
#include "foundation/qvstd/ByteArray.h"
#include "foundation/qvstd/CException.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/testing/HexBytes.h"
#include "ipc/qvbcommand/ByteArrayHelper.h"
#include "ipc/qvbcommand/CommandNumberGenerator.h"

namespace
{

using qvbcommand::BCommand;
using qvbcommand::BCommandPtr;
using qvstd::ByteArray;
using qvtesting::CapturingLogSink;
using qvtesting::HexBytes;
using qvtesting::ToHex;

// Callers pass temporaries such as Array(HexBytes(...)) and use the result after the vector is
// gone, so the array has to hold its own bytes. For an empty vector the size is 0 and the pointer
// may be null.
ByteArray Array(const std::vector<std::uint8_t>& bytes)
{
    return ByteArray(bytes.data(), bytes.size());
}

// Byte i is first + i * step, cut to 8 bits. UuidOf(0x00, 0x11) gives 00 11 22 up to FF (15 * 0x11
// = 0xFF), and UuidOf(0x00, 0x01) gives 00 to 0F, so a swapped or shifted byte is visible in the
// frame.
boost::uuids::uuid UuidOf(std::uint8_t first, std::uint8_t step)
{
    boost::uuids::uuid uuid{};
    for (std::size_t i = 0; i < uuid.size(); ++i)
    {
        uuid.data[i] = static_cast<std::uint8_t>(first + i * step);
    }
    return uuid;
}

// Text for failure messages: class and type come from the stream operator, the parameter count is
// added because the operator does not print it.
std::string Describe(const BCommand& command)
{
    std::ostringstream os;
    os << command << " with " << command.GetParamCount() << " parameters";
    return os.str();
}

// ---------------------------------------------------------------------------
// Golden frames, written byte by byte from the binary form: type, count, then
// per parameter id, 32-bit little-endian length and the bytes, ids ascending.

struct GoldenCase
{
    // Becomes the last part of the test name, so it must be unique in the table and consist of
    // letters and digits, as googletest demands.
    const char* name;
    // Makes the command through the setters; only the serialising test calls it.
    std::function<BCommand()> build;
    // The whole expected frame. Spaces and bars only group the bytes for the reader; HexBytes
    // drops them.
    const char* hex;
    // Runs on commands parsed from the hex, not on the built one, so it tests the getters against
    // hand-written bytes.
    std::function<void(const BCommand&)> check;
};

// Googletest finds this overload by argument-dependent lookup when it prints a parameter. Without
// it a failing case would be shown as a dump of the struct's raw bytes.
void PrintTo(const GoldenCase& c, std::ostream* os)
{
    *os << c.name;
}

// Covers the fixed-width types and raw values on both sides of the 8-byte mark: ids 2, 6 and 9
// hold 8 bytes and id 8 holds 9. The sharing test further down shows that a 9-byte value is shared
// and an 8-byte one copied, so both ways of storing pass through the serialiser here.
BCommand BuildInlineAndLarge()
{
    // Class 18 is stored as parameter 254, which makes eleven parameters with ids 1 to 9 and 255:
    // the count byte 0B in the frame.
    BCommand command(61, 18, nullptr);
    // Set out of order on purpose: the frame is in id order.
    command.SetParamUInt32(255, 0xDEADBEEF);
    // UTF-8 text is stored without a terminator, so eight letters give length 08.
    command.SetParamUtf8String(9, "abcdefgh");
    command.SetParamData(8, "123456789", 9);
    command.SetParamUuid(7, UuidOf(0x00, 0x11));
    // 1.5 is 0x3FF8000000000000 as an IEEE double, so the frame ends this value with F8 3F.
    command.SetParamDouble(6, 1.5);
    command.SetParamBool(5, true);
    // Stores a parameter without bytes. It still counts and takes five bytes in the frame: the id
    // and a zero length.
    command.SetParamEmpty(4);
    // Set as raw data but read back as UTF-8 text by the check: a record carries no type, only id,
    // length and bytes.
    command.SetParamData(3, "ABCDEFGHIJKL", 12);
    command.SetParamInt64(2, -2);
    command.SetParamUInt32(1, 0x01020304);
    return command;
}

// The getters return a pair of the size and the value. Comparing the whole pair also catches a
// getter that yields the right value with a wrong size, which callers use to tell a stored value
// from a missing one.
void CheckInlineAndLarge(const BCommand& c)
{
    EXPECT_EQ(c.GetCommandType(), 61);
    EXPECT_EQ(c.GetCommandClass(), 18);
    EXPECT_EQ(c.GetParamUInt32(1), (std::pair<std::size_t, std::uint32_t>(4, 0x01020304)));
    EXPECT_EQ(c.GetParamInt64(2), (std::pair<std::size_t, std::int64_t>(8, -2)));
    EXPECT_EQ(c.GetParamUtf8String(3), (std::pair<std::size_t, std::string>(12, "ABCDEFGHIJKL")));
    // An empty value and an absent one both report size 0, so presence needs its own check.
    EXPECT_TRUE(c.HasParam(4));
    EXPECT_EQ(c.GetParamData(4).second, 0u);
    EXPECT_EQ(c.GetParamBool(5), (std::pair<std::size_t, bool>(1, true)));
    EXPECT_EQ(c.GetParamDouble(6), (std::pair<std::size_t, double>(8, 1.5)));
    EXPECT_EQ(c.GetParamUuid(7), (std::pair<std::size_t, boost::uuids::uuid>(16, UuidOf(0x00, 0x11))));
    EXPECT_EQ(c.GetParamUtf8String(8), (std::pair<std::size_t, std::string>(9, "123456789")));
    EXPECT_EQ(c.GetParamUtf8String(9), (std::pair<std::size_t, std::string>(8, "abcdefgh")));
    EXPECT_EQ(c.GetParamUInt32(255), (std::pair<std::size_t, std::uint32_t>(4, 0xDEADBEEF)));
}

// Covers the list setters. Each item of a list is a 32-bit little-endian length followed by its
// bytes, and the items lie back to back inside one parameter value, with no item count.
BCommand BuildRecordLists()
{
    auto request = std::make_shared<BCommand>(5);
    // Parameter 255 is the number of the request; the constructor below copies its value into
    // parameter 250 of the answer, the FA record in the frame.
    request->SetParamUInt32(255, 0x11223344);
    BCommand command(37, 18, request);
    // The second item is empty and still takes its four length bytes: 4 + 1 + 4 + 0 = 9, the
    // record length 09.
    command.SetParamVectorOfByteArray(13, {Array({0xAA}), ByteArray()});
    command.SetParamVectorOfUuid(12, {UuidOf(0x00, 0x01)});
    // Two items of 4 + 4 bytes each make 16, the length 10 in hex.
    command.SetParamVectorOfInt32(11, {1, -1});
    // The lengths add up to (4 + 2) + (4 + 0) + (4 + 3) = 17, or 11 in hex. The empty string in
    // the middle must survive as an item of its own.
    command.SetParamVectorOfUtf8String(10, {"AB", "", "XYZ"});
    return command;
}

// Reads each list back. The first member of a returned pair is the number of bytes of the whole
// list value, length fields included, not the number of items.
void CheckRecordLists(const BCommand& c)
{
    EXPECT_EQ(c.GetCommandType(), 37);
    EXPECT_EQ(c.GetCommandClass(), 18);
    EXPECT_EQ(c.GetParamUInt32(250).second, 0x11223344u);
    const auto strings = c.GetParamVectorOfUtf8String(10);
    EXPECT_EQ(strings.first, 17u);
    EXPECT_EQ(strings.second, (std::vector<std::string>{"AB", "", "XYZ"}));
    // The integers are read through the generic list reader, with a converter that turns each
    // 4-byte item into a number.
    const auto ints =
        qvbcommand::ByteArrayHelper::ByteArrayTupleToVector(c.GetParamByteArray(11), &qvbcommand::DeserializeInteger);
    EXPECT_EQ(ints.first, 16u);
    EXPECT_EQ(ints.second, (std::vector<std::int32_t>{1, -1}));
    const auto uuids = c.GetParamVectorOfByteArray(12);
    // The size is asserted before the element is used, since indexing past the end would be
    // undefined. In a helper like this a failed ASSERT leaves only the helper, and the calling
    // test goes on.
    ASSERT_EQ(uuids.second.size(), 1u);
    EXPECT_EQ(qvtesting::Bytes(uuids.second[0]), HexBytes("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"));
    const auto arrays = c.GetParamVectorOfByteArray(13);
    EXPECT_EQ(arrays.first, 9u);
    ASSERT_EQ(arrays.second.size(), 2u);
    EXPECT_EQ(qvtesting::Bytes(arrays.second[0]), HexBytes("AA"));
    EXPECT_TRUE(arrays.second[1].IsEmpty());
}

// Wide strings go out as UTF-16 little-endian with a two-byte zero at the end, UTF-8 strings as
// bare bytes. "Monitoring" is therefore (10 + 1) * 2 = 22 bytes, 16 in hex.
BCommand BuildTexts()
{
    BCommand command(7);
    command.SetParamString(6, L"Monitoring");
    // Stores the empty text as an empty value. SetParamUtf8String would store nothing for "", and
    // the count would be 5 instead of 6.
    command.SetParamUtf8StringOrEmpty(5, "");
    command.SetParamUtf8String(4, "h\xC3\xA9");
    // An empty wide string is not an empty value: its terminator 00 00 is stored, length 2.
    command.SetParamString(3, L"");
    // The first character takes one UTF-16 unit (E9 00), the second a surrogate pair (D83D DE00).
    // With the terminator that is four units, 8 bytes.
    command.SetParamString(2, L"\u00E9\U0001F600");
    command.SetParamString(1, L"AB");
    return command;
}

// The flag of GetParamString picks what the size means: by default the characters without the
// terminator, with true the stored bytes including it. "AB" gives 2 and 6.
void CheckTexts(const BCommand& c)
{
    EXPECT_EQ(c.GetCommandClass(), 0);
    EXPECT_EQ(c.GetParamString(1), (std::pair<std::size_t, std::wstring>(2, L"AB")));
    EXPECT_EQ(c.GetParamString(1, true), (std::pair<std::size_t, std::wstring>(6, L"AB")));
    // The surrogate pair has become one wchar_t, so the size is 2 although three units precede the
    // terminator.
    EXPECT_EQ(c.GetParamString(2), (std::pair<std::size_t, std::wstring>(2, L"\u00E9\U0001F600")));
    EXPECT_EQ(c.GetParamString(2, true).first, 8u);
    EXPECT_EQ(c.GetParamString(3), (std::pair<std::size_t, std::wstring>(0, L"")));
    EXPECT_EQ(c.GetParamString(3, true).first, 2u);
    EXPECT_EQ(c.GetParamUtf8String(4), (std::pair<std::size_t, std::string>(3, "h\xC3\xA9")));
    EXPECT_TRUE(c.HasParam(5));
    EXPECT_EQ(c.GetParamUtf8String(5), (std::pair<std::size_t, std::string>(0, "")));
    EXPECT_EQ(c.GetParamString(6), (std::pair<std::size_t, std::wstring>(10, L"Monitoring")));
}

// Each row is used in both directions, so its hex must list the ids in ascending order: the
// parsers would take another order, but writing the command back would not reproduce it.
const GoldenCase kGoldenCases[] = {
    {"Empty", [] { return BCommand(); }, "00 00", [](const BCommand& c) { EXPECT_EQ(c.GetParamCount(), 0u); }},
    {"ClassOnly", [] { return BCommand(61, 18, nullptr); }, "3D 01 | FE 01 00 00 00 12",
     [](const BCommand& c) { EXPECT_EQ(c.GetCommandClass(), 18); }},
    {"InlineAndLarge", BuildInlineAndLarge,
     "3D 0B"
     "| 01 04 00 00 00 04 03 02 01"
     "| 02 08 00 00 00 FE FF FF FF FF FF FF FF"
     "| 03 0C 00 00 00 41 42 43 44 45 46 47 48 49 4A 4B 4C"
     "| 04 00 00 00 00"
     "| 05 01 00 00 00 01"
     "| 06 08 00 00 00 00 00 00 00 00 00 F8 3F"
     "| 07 10 00 00 00 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"
     "| 08 09 00 00 00 31 32 33 34 35 36 37 38 39"
     "| 09 08 00 00 00 61 62 63 64 65 66 67 68"
     "| FE 01 00 00 00 12"
     "| FF 04 00 00 00 EF BE AD DE",
     CheckInlineAndLarge},
    {"RecordLists", BuildRecordLists,
     "25 06"
     "| 0A 11 00 00 00  02 00 00 00 41 42  00 00 00 00  03 00 00 00 58 59 5A"
     "| 0B 10 00 00 00  04 00 00 00 01 00 00 00  04 00 00 00 FF FF FF FF"
     "| 0C 14 00 00 00  10 00 00 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"
     "| 0D 09 00 00 00  01 00 00 00 AA  00 00 00 00"
     "| FA 04 00 00 00 44 33 22 11"
     "| FE 01 00 00 00 12",
     CheckRecordLists},
    {"Utf16Texts", BuildTexts,
     "07 06"
     "| 01 06 00 00 00 41 00 42 00 00 00"
     "| 02 08 00 00 00 E9 00 3D D8 00 DE 00 00"
     "| 03 02 00 00 00 00 00"
     "| 04 03 00 00 00 68 C3 A9"
     "| 05 00 00 00 00"
     "| 06 16 00 00 00 4D 00 6F 00 6E 00 69 00 74 00 6F 00 72 00 69 00 6E 00 67 00 00 00",
     CheckTexts},
};

class BCommandGolden : public testing::TestWithParam<GoldenCase>
{
};

// Both sides are compared as hex text, so a mismatch prints readable bytes. GetSerializedSize must
// agree with what is really written, and the member function and both free Serialize overloads
// must give the same frame.
TEST_P(BCommandGolden, SerializesToTheFixtureByteForByte)
{
    const GoldenCase& c = GetParam();
    const BCommand command = c.build();
    const auto expected = HexBytes(c.hex);
    EXPECT_EQ(command.GetSerializedSize(), expected.size());
    EXPECT_EQ(ToHex(qvtesting::Bytes(command.Serialize())), ToHex(expected));
    EXPECT_EQ(ToHex(qvtesting::Bytes(qvbcommand::Serialize(command))), ToHex(expected));
    EXPECT_EQ(ToHex(qvtesting::Bytes(qvbcommand::Serialize(std::make_shared<BCommand>(command)))), ToHex(expected));
}

// Parses with the throwing overload, the counting overload and the whole-array overload, each into
// a fresh command, then serialises again. Writing the same bytes back proves that nothing was
// dropped or altered on the way in.
TEST_P(BCommandGolden, BothParsersReadTheFixtureAndWriteItBackUnchanged)
{
    const GoldenCase& c = GetParam();
    const auto frame = HexBytes(c.hex);
    {
        SCOPED_TRACE("strict");
        BCommand command;
        command.Deserialize(reinterpret_cast<const char*>(frame.data()), frame.size());
        c.check(command);
        EXPECT_EQ(ToHex(qvtesting::Bytes(command.Serialize())), ToHex(frame));
    }
    {
        SCOPED_TRACE("lenient");
        BCommand command;
        // The result is the number of bytes consumed; a frame without trailing bytes must be used
        // up completely.
        EXPECT_EQ(command.TryDeserialize(frame.data(), frame.size()), frame.size());
        c.check(command);
        EXPECT_EQ(ToHex(qvtesting::Bytes(command.Serialize())), ToHex(frame));
    }
    {
        SCOPED_TRACE("lenient, whole array; then a copy");
        BCommand command;
        EXPECT_TRUE(command.TryDeserialize(Array(frame)));
        // The checks run on the copy, so copying a parsed command is tested with each golden frame
        // as well.
        const BCommand copy(command);
        c.check(copy);
        EXPECT_EQ(ToHex(qvtesting::Bytes(copy.Serialize())), ToHex(frame));
    }
}

// The lambda replaces googletest's running index by the row's name, so a failing case can be
// picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Frames, BCommandGolden, testing::ValuesIn(kGoldenCases),
                         [](const testing::TestParamInfo<GoldenCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Parser errors

struct ParseCase
{
    const char* name;
    const char* hex;
    const char* strictError;  // nullptr: accepted
    // Bytes consumed, or 0 for refusal. The two meanings cannot clash, since the shortest valid
    // command, type and count, already takes 2 bytes.
    std::uint32_t lenientResult;
};

void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

// The error tells which part was missing: "paramtype" the id, "paramLen" part of the four length
// bytes, "paramptr" the announced value. A wrapping length must end in the last of these too: 5 +
// 0xFFFFFFFB is 2^32, and 13 + 0xFFFFFFF4 is 2^32 + 1, which in 32 bits would pass for offset 1.
// Of the accepted rows, TrailingBytesAfterParam consumes 2 + 5 + 2 = 9 of its 11 bytes, and
// IdsInAnyOrder consumes 2 + 6 + 6 = 14.
const ParseCase kParseCases[] = {
    {"Empty", "", "not enough data commandtype", 0},
    {"TypeOnly", "01", "not enough data paramcount", 0},
    {"NoParamId", "01 01", "not enough data paramtype", 0},
    {"CountLargerThanRecords", "01 FF 05 00 00 00 00", "not enough data paramtype", 0},
    {"SecondParamMissing", "01 02 05 00 00 00 00", "not enough data paramtype", 0},
    {"NoLength", "01 01 05", "not enough data paramLen", 0},
    {"PartialLength", "01 01 05 02 00 00", "not enough data paramLen", 0},
    {"ValueCutShort", "01 01 05 02 00 00 00 AA", "not enough data paramptr", 0},
    {"LengthAllOnes", "01 01 05 FF FF FF FF AA BB", "not enough data paramptr", 0},
    // 5 + length wraps a 32-bit sum to 0.
    {"LengthWrapsRecordEnd", "01 01 05 FB FF FF FF", "not enough data paramptr", 0},
    // Offset 13 + length wraps a 32-bit sum back inside the buffer.
    {"SecondLengthWrapsOffset", "01 02 05 01 00 00 00 AA 06 F4 FF FF FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
     "not enough data paramptr", 0},
    {"DuplicateId", "01 02 05 00 00 00 00 05 00 00 00 00", "more than one parameter of the same type", 0},
    {"DuplicateAfterValue", "01 03 05 01 00 00 00 AA 06 00 00 00 00 05 01 00 00 00 BB",
     "more than one parameter of the same type", 0},
    {"NoParams", "00 00", nullptr, 2},
    {"EmptyValue", "01 01 05 00 00 00 00", nullptr, 7},
    {"TrailingByte", "01 00 07", nullptr, 2},
    {"TrailingBytesAfterParam", "01 01 05 02 00 00 00 AA BB CC", nullptr, 9},
    {"IdsInAnyOrder", "09 02 FE 01 00 00 00 12 01 01 00 00 00 7F", nullptr, 14},
};

class BCommandParse : public testing::TestWithParam<ParseCase>
{
};

// A command that already holds something, so a failed parse shows whether
// anything is left over.
BCommand Prefilled()
{
    // The type 99 and ids 5 and 6 stand for the old content. Most rows of the table use id 5 too,
    // so a parser that merged new parameters into old ones would be noticed.
    BCommand command(99);
    command.SetParamUInt32(5, 77);
    command.SetParamUInt32(6, 78);
    return command;
}

// Runs one row through three entry points, each on its own prefilled command: the throwing parser,
// the counting parser and the whole-array parser. The first two must accept the same inputs, while
// the third also demands that no byte is left over.
TEST_P(BCommandParse, StrictAndLenientParsersAgree)
{
    const ParseCase& c = GetParam();
    const auto frame = HexBytes(c.hex);
    // Exact-size heap copy, so any read past the end trips the sanitizer.
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[std::max<std::size_t>(frame.size(), 1)]);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!frame.empty())
    {
        std::memcpy(exact.get(), frame.data(), frame.size());
    }

    BCommand strict = Prefilled();
    if (c.strictError != nullptr)
    {
        // A plain try block instead of EXPECT_THROW, because the message and the error code are
        // compared as well. ADD_FAILURE is reached only if nothing was thrown, and the test then
        // goes on.
        try
        {
            strict.Deserialize(reinterpret_cast<const char*>(exact.get()), frame.size());
            ADD_FAILURE() << "accepted";
        }
        catch (const qvstd::CException& e)
        {
            EXPECT_STREQ(e.what(), c.strictError);
            EXPECT_EQ(e.GetErrorCode(), 0);
        }
        // Never half-parsed: nothing of the input and nothing from before.
        EXPECT_EQ(strict.GetCommandType(), 0) << Describe(strict);
        // The old command had two parameters, so 0 shows that a failed parse clears the command
        // and does not restore what it held.
        EXPECT_EQ(strict.GetParamCount(), 0u) << Describe(strict);
    }
    else
    {
        EXPECT_NO_THROW(strict.Deserialize(reinterpret_cast<const char*>(exact.get()), frame.size()));
        // Trailing bytes are accepted but not kept: for "01 00 07" the command serialises to 2
        // bytes, not 3.
        EXPECT_EQ(strict.GetSerializedSize(), c.lenientResult);
    }

    BCommand lenient = Prefilled();
    EXPECT_EQ(lenient.TryDeserialize(exact.get(), frame.size()), c.lenientResult);
    if (c.lenientResult == 0)
    {
        EXPECT_EQ(lenient.GetCommandType(), 0) << Describe(lenient);
        EXPECT_EQ(lenient.GetParamCount(), 0u) << Describe(lenient);
    }
    else
    {
        // The part of the input that was consumed. The command must serialise to just as many
        // bytes, whatever followed them.
        const auto expected = std::vector<std::uint8_t>(frame.begin(), frame.begin() + c.lenientResult);
        EXPECT_EQ(lenient.GetSerializedSize(), expected.size());
        // No accepted row gives id 5 a four-byte value, so a non-zero size here could come only
        // from the old 77. A new row that does so would break this check.
        EXPECT_EQ(lenient.GetParamUInt32(5).first, 0u) << "left over from before";
    }

    BCommand whole = Prefilled();
    // The test for non-zero is needed for the row with empty input: there the result 0 equals the
    // frame size 0, yet the input is refused.
    const bool exactFit = c.lenientResult != 0 && c.lenientResult == frame.size();
    EXPECT_EQ(whole.TryDeserialize(Array(frame)), exactFit);
    // With trailing bytes the array overload refuses what the counting parser accepted, and it too
    // must leave an empty command behind.
    if (!exactFit)
    {
        EXPECT_EQ(whole.GetCommandType(), 0);
        EXPECT_EQ(whole.GetParamCount(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BCommandParse, testing::ValuesIn(kParseCases),
                         [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// A null pointer with a non-zero length must be refused before any byte is read: by returning 0 in
// one parser, by an exception in the other. The command is cleared as with other bad input.
TEST(BCommandParse, NullInputIsRefused)
{
    BCommand command = Prefilled();
    EXPECT_EQ(command.TryDeserialize(nullptr, 10), 0u);
    EXPECT_EQ(command.GetParamCount(), 0u);
    EXPECT_THROW(command.Deserialize(nullptr, 10), qvstd::CException);
    // An empty array has not even a type byte, so it is refused as well.
    EXPECT_FALSE(command.TryDeserialize(ByteArray()));
}

// A caller can walk through a stream by advancing by the returned count. The first command takes 2
// + 5 + 1 = 8 bytes, and the five bytes after it must neither be consumed nor make the parse fail.
TEST(BCommandParse, LenientParserStopsAtTheEndOfTheFirstCommand)
{
    // One command, then the first bytes of the next one in the stream.
    const auto stream = HexBytes("3D 01 FE 01 00 00 00 12 | 3E 02 01 04 00");
    BCommand command;
    EXPECT_EQ(command.TryDeserialize(stream.data(), stream.size()), 8u);
    EXPECT_EQ(command.GetCommandClass(), 18);
    EXPECT_EQ(command.GetCommandType(), 0x3D);

    // The second command alone, truncated.
    EXPECT_EQ(command.TryDeserialize(stream.data() + 8, stream.size() - 8), 0u);
}

// Checks who owns a long value after parsing from a plain pointer: the command has its own copy,
// and byte arrays taken from it refer to that copy.
TEST(BCommandParse, ParsedLongValueOwnsItsBytesAndIsHandedOutWithoutCopy)
{
    // The header takes 7 bytes: type, count, id 5 and the length 0x00000400, which is 1024. The
    // value therefore starts at offset 7.
    std::vector<std::uint8_t> frame = HexBytes("01 01 05 00 04 00 00");
    for (int i = 0; i < 1024; ++i)
    {
        // The pattern i * 7 modulo 256 makes neighbouring bytes differ, so a copy from a shifted
        // position would not compare equal.
        frame.push_back(static_cast<std::uint8_t>(i * 7));
    }
    BCommand command;
    ASSERT_EQ(command.TryDeserialize(frame.data(), frame.size()), frame.size());
    // The pointer refers to memory held by the command and stays usable here because the parameter
    // is not changed or removed.
    const auto [data, length] = command.GetParamData(5);
    ASSERT_EQ(length, 1024u);
    // Not a view into the frame: the frame buffer may be reused at once.
    EXPECT_NE(data, frame.data() + 7);
    EXPECT_EQ(std::memcmp(data, frame.data() + 7, 1024), 0);
    // Reading it as a byte array takes another reference, no copy.
    const ByteArray shared = command.GetParamByteArray(5);
    EXPECT_EQ(shared.Data(), data);
    // Clears the source buffer. Byte 1 of the value was 1 * 7 = 7 and must still be 7 afterwards.
    frame.assign(frame.size(), 0);
    EXPECT_EQ(shared.Data()[1], 7);
}

// A payload whose records reach beyond 2^32 bytes cannot have its size
// reported in 32 bits: the socket parser must refuse it, not return a
// wrapped-around length. The value bytes are never touched, so a sparse
// mapping stands in for the 4 GiB payload.
TEST(BCommandParse, LenientParserRefusesCommandsLongerThan32Bits)
{
    // 2^32 + 12 bytes. The first record starts at offset 2 and ends at 2 + 5 + 0xFFFFFFF0 =
    // 0xFFFFFFF7; the second adds 5 + 16 and ends exactly at 0x10000000C. Cut to 32 bits that size
    // would be 12, which a caller would take for a short valid command.
    const std::size_t length = 0x10000000CULL;
    void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // mmap reports failure with MAP_FAILED, not with null. The test is then skipped, since the
    // lack of address space says nothing about the parser.
    if (mapping == MAP_FAILED)
    {
        GTEST_SKIP() << "no address space for a 4 GiB mapping";
    }
    auto* bytes = static_cast<std::uint8_t*>(mapping);
    // Type 1, two parameters, the first with id 1 and length 0xFFFFFFF0. Its value is the
    // untouched zero memory of the mapping.
    const auto head = HexBytes("01 02 | 01 F0 FF FF FF");
    std::memcpy(bytes, head.data(), head.size());
    const auto tail = HexBytes("02 10 00 00 00");
    // The second record header goes right behind the first value. Only the pages written here and
    // at the start need real memory.
    std::memcpy(bytes + 0xFFFFFFF7ULL, tail.data(), tail.size());

    BCommand command;
    // EXPECT rather than ASSERT, so a failure does not skip the munmap below and keep the mapping
    // for the rest of the run.
    EXPECT_EQ(command.TryDeserialize(bytes, length), 0u);
    EXPECT_EQ(command.GetParamCount(), 0u);
    munmap(mapping, length);
}

// ---------------------------------------------------------------------------
// Trailing bytes after the last parameter

struct TrailingCase
{
    const char* name;
    const char* hex;
    // True if the line about non-zero bytes is expected, which depends on the first 16 trailing
    // bytes alone.
    bool notAllZeroLine;
    // True if the line about too many bytes is expected, which starts at 16 trailing bytes
    // whatever their values.
    bool tooManyLine;
    // Start of that line with the number of trailing bytes in it; read only if tooManyLine is set,
    // so null elsewhere.
    const wchar_t* tooManyText;
};

void PrintTo(const TrailingCase& c, std::ostream* os)
{
    *os << c.name;
}

// The rows sit on the limits. Fifteen zeros count as padding and log nothing, sixteen are too
// many. In SeventeenWithNonZero the 41 is the 16th trailing byte and brings both lines; in
// NonZeroAfterSixteen it is the 17th and brings only the one about the number.
const TrailingCase kTrailingCases[] = {
    {"None", "01 00", false, false, nullptr},
    {"FifteenZeros", "01 00 | 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", false, false, nullptr},
    {"SixteenZeros", "01 00 | 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", false, true,
     L"BCommand::Deserialize: Too many bytes left 16 Dump: "},
    {"OneNonZero", "01 00 | 07", true, false, nullptr},
    {"SeventeenWithNonZero", "01 00 | 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 41 00", true, true,
     L"BCommand::Deserialize: Too many bytes left 17 Dump: "},
    // Only the first 16 trailing bytes count for the padding test.
    {"NonZeroAfterSixteen", "01 00 | 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 41", false, true,
     L"BCommand::Deserialize: Too many bytes left 17 Dump: "},
};

class BCommandTrailing : public testing::TestWithParam<TrailingCase>
{
};

// Trailing bytes never fail the parse, they only cause log lines. The number of lines is checked
// exactly, so an additional, unexpected line fails the test too.
TEST_P(BCommandTrailing, AcceptedAndLoggedAtCritical)
{
    const TrailingCase& c = GetParam();
    // Must exist before Deserialize runs, or the lines would not be captured.
    CapturingLogSink sink;
    const auto frame = HexBytes(c.hex);
    BCommand command;
    EXPECT_NO_THROW(command.Deserialize(reinterpret_cast<const char*>(frame.data()), frame.size()));
    EXPECT_EQ(command.GetCommandType(), 1);
    const std::size_t expectedLines = (c.notAllZeroLine ? 1 : 0) + (c.tooManyLine ? 1 : 0);
    EXPECT_EQ(sink.Size(), expectedLines) << sink.Dump();
    // Compares with the flag instead of expecting true, so the rows without a non-zero byte also
    // prove that the line is absent.
    EXPECT_EQ(
        sink.Contains(qvapplog::LogLevel::Critical, L"BCommand::Deserialize: Not all bytes left are NULL. Dump: "),
        c.notAllZeroLine)
        << sink.Dump();
    if (c.tooManyLine)
    {
        EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Critical, c.tooManyText)) << sink.Dump();
    }
    for (const auto& line : sink.Lines())
    {
        EXPECT_EQ(line.level, qvapplog::LogLevel::Critical);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BCommandTrailing, testing::ValuesIn(kTrailingCases),
                         [](const testing::TestParamInfo<TrailingCase>& info) { return info.param.name; });

// The frame has a non-zero trailing byte, which is enough for a Critical line in the table above.
// A sink that starts one level higher must stay empty, so no such line may be logged at a level
// above Critical.
TEST(BCommandTrailingLevel, NothingLoggedAboveCritical)
{
    CapturingLogSink sink(qvapplog::LogLevel::Critical + 1);
    const auto frame = HexBytes("01 00 07 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    BCommand command;
    command.Deserialize(reinterpret_cast<const char*>(frame.data()), frame.size());
    EXPECT_EQ(sink.Size(), 0u);
}

// The trailing bytes 41 and 42 appear as the letters A and B, not as hex digits.
TEST(BCommandTrailingLevel, DumpShowsEachByteAsOneCharacter)
{
    CapturingLogSink sink;
    const auto frame = HexBytes("01 00 41 42");
    BCommand command;
    command.Deserialize(reinterpret_cast<const char*>(frame.data()), frame.size());
    EXPECT_TRUE(sink.Contains(L"BCommand::Deserialize: Not all bytes left are NULL. Dump: AB")) << sink.Dump();
}

// The peer chooses the bytes: a line end, a terminal escape or a C1 control
// must not reach the log as such (they could end the line and forge the
// next), and a long tail must not make a line of its own size. Printable
// bytes stay as they are; the lines go through the rate limit.
TEST(BCommandTrailingLevel, TheDumpEscapesControlBytesAndIsCapped)
{
    CapturingLogSink sink;
    // After type and count come a plain A, then CR, LF, ESC, a backslash, a C1 control and DEL.
    // The backslash is escaped too, as \x5c; otherwise a peer could send the text of an escape and
    // it would look the same as a real one.
    std::vector<std::uint8_t> frame = HexBytes("01 00 41 0d 0a 1b 5c 85 7f");
    BCommand command;
    command.Deserialize(reinterpret_cast<const char*>(frame.data()), frame.size());
    const auto line = sink.Find(L"Not all bytes left are NULL");
    ASSERT_TRUE(line) << sink.Dump();
    EXPECT_EQ(line->text, L"BCommand::Deserialize: Not all bytes left are NULL. Dump: A\\x0d\\x0a\\x1b\\x5c\\x85\\x7f");
    EXPECT_TRUE(line->site);

    // Drops the lines of the first frame, so the loop below sees only those of the long one.
    sink.Clear();
    frame = HexBytes("01 00");
    // Grows the frame from 2 to 100002 bytes filled with Z, which leaves 100000 trailing bytes.
    // They are non-zero and more than 15, so both kinds of line are due.
    frame.resize(2 + 100000, 'Z');
    command.Deserialize(reinterpret_cast<const char*>(frame.data()), frame.size());
    for (const auto& logged : sink.Lines())
    {
        // The cap has to hold for both lines, each of which carries a dump of the same tail.
        EXPECT_LT(logged.text.size(), 400u);
        EXPECT_TRUE(logged.site);
    }
    // The dump is cut, but the true number of bytes stays readable in the line.
    EXPECT_TRUE(sink.Contains(L"... (100000 bytes in all)")) << sink.Dump();
    EXPECT_TRUE(sink.Contains(L"Too many bytes left 100000 Dump: ZZZ"));
}

// The id of a parameter is named by the character of its byte value, as
// printable ids are; an id that is a control byte is escaped.
TEST(BCommandString, AControlByteIdIsEscapedInTheLine)
{
    // Control bytes from both ranges, the backslash as the escape character itself, and one
    // printable id that must stay a plain A.
    const struct
    {
        std::uint8_t id;
        const wchar_t* named;
    } cases[] = {{0x0a, L"Param: \\x0a ("}, {0x07, L"Param: \\x07 ("}, {0x1b, L"Param: \\x1b ("},
                 {0x9b, L"Param: \\x9b ("}, {0x5c, L"Param: \\x5c ("}, {0x41, L"Param: A ("}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.id));
        CapturingLogSink sink;
        BCommand command(61, 18, nullptr);
        // Three bytes cannot end in a whole UTF-16 zero unit, so GetParamString refuses the value
        // and logs a line that names the id.
        command.SetParamByteArray(c.id, Array(HexBytes("41 00 42")));
        EXPECT_EQ(command.GetParamString(c.id, false).first, 0u);
        const auto line = sink.Find(L"string not null-terminated");
        ASSERT_TRUE(line) << sink.Dump();
        EXPECT_NE(line->text.find(c.named), std::wstring::npos) << sink.Dump();
        EXPECT_TRUE(line->site);
        // Looks at the whole line, not just the id: no character below 0x20 and none from 0x7F to
        // 0x9F may be in it, whatever part of the message it came from.
        for (const wchar_t ch : line->text)
        {
            EXPECT_FALSE(ch < 0x20 || (ch >= 0x7f && ch < 0xa0)) << sink.Dump();
        }
    }
}

// The process's resident high-water mark is reset (clear_refs 5) at the
// mark; Growth() is how far above the resident size at the mark it went
// since, so every copy made meanwhile shows, wherever it was made.
class ResidentPeak
{
public:
    // Opening the file for writing is enough to learn whether it may be used; the peak is reset
    // only when something is written to it.
    static bool Available() { return std::ofstream("/proc/self/clear_refs").good(); }

    // The temporary stream is flushed and closed at the end of its statement, so the reset has
    // happened before the resident size is read as the starting point.
    void Mark()
    {
        std::ofstream("/proc/self/clear_refs") << "5";
        m_start = Kib("VmRSS:");
    }
    // The kernel reports KiB, the result is in bytes. If the peak is not above the start the
    // answer is 0, since the unsigned subtraction would otherwise wrap to a huge number.
    std::size_t Growth() const
    {
        const std::size_t peak = Kib("VmHWM:");
        return peak > m_start ? (peak - m_start) * 1024 : 0;
    }

private:
    // Returns the number from a line of the form "VmRSS:   1234 kB", or 0 if there is no such
    // line. The field name is passed with its colon.
    static std::size_t Kib(const std::string& field)
    {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
        {
            // rfind with position 0 tests for a prefix: it can match at the start of the line and
            // nowhere else.
            if (line.rfind(field, 0) == 0)
            {
                // stoul skips the blanks before the number and stops at the unit behind it.
                return std::stoul(line.substr(field.size()));
            }
        }
        return 0;
    }

    // Resident size at the last Mark, in KiB.
    std::size_t m_start = 0;
};

// A peer's malformed value of many megabytes is logged by its size, and
// that line, formatted before the rate limit drops it, costs no copy of
// the value: a flood of such commands would otherwise copy each one again.
TEST(BCommandString, AMalformedLargeValueIsLoggedWithoutACopyOfIt)
{
    if (!ResidentPeak::Available())
    {
        GTEST_SKIP() << "no /proc/self/clear_refs to reset the resident high-water mark";
    }
    // 32 MiB, large enough for one copy of the value to stand out from whatever else the process
    // allocates meanwhile.
    constexpr std::size_t kValue = 32 * 1024 * 1024;
    const struct
    {
        // Label for the trace of a failing case.
        const char* getter;
        // True if the value is read as a list and so needs a broken first item length instead of a
        // missing terminator.
        bool list;
        std::function<void(const BCommand&)> read;
        // Part of the log line by which the case finds its message.
        const wchar_t* line;
    } cases[] = {
        {"GetParamString", false, [](const BCommand& c) { EXPECT_EQ(c.GetParamString(7, false).first, 0u); },
         L"string not null-terminated"},
        {"GetParamVectorOfUtf8String", true,
         [](const BCommand& c) { EXPECT_EQ(c.GetParamVectorOfUtf8String(7).first, 0u); }, L"Caught exception"},
        {"GetParamVectorOfByteArray", true,
         [](const BCommand& c) { EXPECT_EQ(c.GetParamVectorOfByteArray(7).first, 0u); }, L"Caught exception"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.getter);
        CapturingLogSink sink;
        BCommand command(61, 18, nullptr);
        {
            // Not terminated, and as a list its first item announces more
            // bytes than there are. Every page written, so it is resident.
            ByteArray value(kValue, ByteArray::Uninitialized);
            // The value then ends in 41 41, not in a zero unit, which makes it malformed as a wide
            // string.
            std::memset(value.Data(), 0x41, kValue);
            if (c.list)
            {
                // The first item length becomes 0xFFFFFFFF, far more than the bytes behind it, so
                // the list readers fail at the first item.
                std::memset(value.Data(), 0xff, 4);
            }
            // The array is moved in and its scope ends here, before the measurement starts, so
            // building the value does not count towards the growth.
            command.SetParamByteArray(7, std::move(value));
        }
        ResidentPeak peak;
        // Must come after the value is complete and before the read; earlier, the value's own 32
        // MiB would count as growth.
        peak.Mark();
        c.read(command);
        // The limit is 8 MiB. A single copy of the value would add 32 MiB and fail, while small
        // allocations for the log line have room.
        EXPECT_LT(peak.Growth(), kValue / 4);
        const auto line = sink.Find(c.line);
        ASSERT_TRUE(line) << sink.Dump();
        // The line shows the size in place of the bytes, here {33554432 bytes}.
        EXPECT_NE(line->text.find(L"{" + std::to_wstring(kValue) + L" bytes}"), std::wstring::npos) << sink.Dump();
    }
}

// ---------------------------------------------------------------------------
// Serialising limits

TEST(BCommandSerializeLimits, AtMost255ParametersFitTheCountByte)
{
    // Ids 0 to 254 give 255 one-byte parameters, the most that the single count byte can express.
    // This includes id 254, the command class.
    BCommand command(1);
    for (int id = 0; id < 255; ++id)
    {
        command.SetParamUInt8(static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id));
    }
    const ByteArray frame = command.Serialize();
    // Two leading bytes and 255 records of 5 + 1 bytes, 1532 in all.
    ASSERT_EQ(frame.size(), 2u + 255u * 6u);
    EXPECT_EQ(frame.Data()[1], 0xFF);
    BCommand parsed;
    EXPECT_EQ(parsed.TryDeserialize(frame.Data(), frame.size()), frame.size());
    EXPECT_EQ(parsed.GetParamCount(), 255u);

    // All 256 ids: the count byte would read 0 and the frame would be corrupt.
    command.SetParamUInt8(255, 1);
    EXPECT_THROW(command.Serialize(), qvstd::CException);
    EXPECT_THROW(qvbcommand::Serialize(command), qvstd::CException);
    // The size is still computed for 256 parameters, and the buffer is filled with a marker byte,
    // so even a single byte written before the exception would show.
    std::vector<std::uint8_t> out(command.GetSerializedSize(), 0xEE);
    EXPECT_THROW(command.SerializeTo(out.data(), 0, out.size()), qvstd::CException);
    EXPECT_EQ(out, std::vector<std::uint8_t>(out.size(), 0xEE)) << "nothing may be written";
}

TEST(BCommandSerializeLimits, ParametersOf2GiBOrMoreAreRefused)
{
    BCommand command(1);
    command.SetParamUInt8(5, 1);
    // Only four bytes are really there. A setter that copied before it checked the length would
    // read far past the end.
    const char small[4] = {};
    // The length is checked before a single byte is read.
    for (const std::size_t length : {std::size_t{0x80000000}, std::size_t{0xFFFFFFFF}, std::size_t{0x100000000}})
    {
        try
        {
            command.SetParamData(5, small, length);
            ADD_FAILURE() << "accepted length " << length;
        }
        catch (const qvstd::CException& e)
        {
            EXPECT_STREQ(e.what(), "parameter too long");
        }
    }
    EXPECT_EQ(command.GetParamUInt8(5).second, 1) << "an earlier value stays";
}

TEST(BCommandSerializeLimits, NullCommandPointerIsRefused)
{
    EXPECT_THROW(qvbcommand::Serialize(BCommandPtr()), qvstd::CException);
}

// SerializeTo skips the first bytes of the frame and writes at most the given capacity, so a frame
// can be sent in pieces. The return value is the number of bytes written.
TEST(BCommandSerializeTo, WritesTheRequestedWindowOfTheBinaryForm)
{
    const BCommand command = BuildInlineAndLarge();
    const auto full = qvtesting::Bytes(command.Serialize());
    struct Window
    {
        std::size_t skip;
        std::size_t capacity;
    };
    // The full frame is 128 bytes. The windows start and end inside different fields: {2, 5} is
    // exactly the first record's header, {7, 9} is the first value plus the header of the second
    // record, and {20, 1000} gets the remaining 108 bytes. The last three give 1, 0 and 0 bytes.
    const Window windows[] = {{0, full.size()},
                              {0, 1},
                              {1, 3},
                              {2, 5},
                              {3, 20},
                              {7, 9},
                              {20, 1000},
                              {0, 0},
                              {full.size() - 1, 10},
                              {full.size(), 10},
                              {full.size() + 5, 10}};
    for (const Window& w : windows)
    {
        SCOPED_TRACE("skip " + std::to_string(w.skip) + " capacity " + std::to_string(w.capacity));
        // Four bytes more than the capacity passed on, so a write beyond it hits marker bytes
        // instead of foreign memory.
        std::vector<std::uint8_t> out(w.capacity + 4, 0xEE);
        const std::size_t written = command.SerializeTo(out.data(), w.skip, w.capacity);
        // Limited to the frame size so that the subtraction in the next line cannot wrap when the
        // skip lies beyond the end, as in the last window.
        const std::size_t from = std::min(w.skip, full.size());
        const std::size_t expectedCount = std::min(w.capacity, full.size() - from);
        ASSERT_EQ(written, expectedCount);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + written, full.begin() + from));
        // Everything behind the reported count must still be the marker, inside the capacity as
        // well as after it.
        EXPECT_TRUE(std::all_of(out.begin() + written, out.end(), [](std::uint8_t b) { return b == 0xEE; }));
    }
}

// ---------------------------------------------------------------------------
// Setters and getters

TEST(BCommandSetters, ParametersGoOutInIdOrderAndTheLastValueWins)
{
    BCommand command(2);
    command.SetParamUInt8(200, 1);
    command.SetParamUInt8(3, 2);
    command.SetParamUInt8(100, 3);
    command.SetParamUInt8(3, 4);
    EXPECT_EQ(ToHex(qvtesting::Bytes(command.Serialize())),
              ToHex(HexBytes("02 03 | 03 01 00 00 00 04 | 64 01 00 00 00 03 | C8 01 00 00 00 01")));
}

// These setters treat empty input as nothing to store: they neither create the parameter nor
// remove or overwrite an earlier one. A caller that wants an empty value has to use one of the
// setters in the next test.
TEST(BCommandSetters, EmptyInputsStoreNothingAndKeepTheEarlierValue)
{
    const std::vector<std::pair<const char*, std::function<void(BCommand&)>>> noOps = {
        {"SetParamData null", [](BCommand& c) { c.SetParamData(9, nullptr, 4); }},
        {"SetParamData length 0", [](BCommand& c) { c.SetParamData(9, "x", 0); }},
        {"SetParamUtf8String empty", [](BCommand& c) { c.SetParamUtf8String(9, ""); }},
        {"SetParamVectorOfUtf8String empty", [](BCommand& c) { c.SetParamVectorOfUtf8String(9, {}); }},
        {"SetParamVectorOfInt32 empty", [](BCommand& c) { c.SetParamVectorOfInt32(9, {}); }},
        {"SetParamVectorOfByteArray empty", [](BCommand& c) { c.SetParamVectorOfByteArray(9, {}); }},
        {"SetParamVectorOfUuid empty", [](BCommand& c) { c.SetParamVectorOfUuid(9, {}); }},
    };
    for (const auto& [name, apply] : noOps)
    {
        SCOPED_TRACE(name);
        BCommand fresh(1);
        apply(fresh);
        EXPECT_FALSE(fresh.HasParam(9));
        // The second half starts from a stored 42, which would be lost if the setter erased the
        // parameter before looking at its input.
        BCommand filled(1);
        filled.SetParamUInt32(9, 42);
        apply(filled);
        EXPECT_EQ(filled.GetParamUInt32(9).second, 42u);
    }
}

// The counterpart of the test above: these setters replace an earlier value by an empty one, and
// the parameter survives a round trip through the frame.
TEST(BCommandSetters, EmptyValuesArePresentAndSerialiseAsIdAndZeroLength)
{
    const std::vector<std::pair<const char*, std::function<void(BCommand&)>>> empties = {
        {"SetParamEmpty", [](BCommand& c) { c.SetParamEmpty(9); }},
        {"SetParamUtf8StringOrEmpty", [](BCommand& c) { c.SetParamUtf8StringOrEmpty(9, ""); }},
        {"SetParamByteArray", [](BCommand& c) { c.SetParamByteArray(9, ByteArray()); }},
        {"SetParamByteArrayCopy", [](BCommand& c) { c.SetParamByteArrayCopy(9, ByteArray()); }},
    };
    for (const auto& [name, apply] : empties)
    {
        SCOPED_TRACE(name);
        BCommand command(1);
        // A four-byte value to be replaced; if it stayed, the frame would show length 4.
        command.SetParamUInt32(9, 42);
        apply(command);
        EXPECT_EQ(ToHex(qvtesting::Bytes(command.Serialize())), "01 01 09 00 00 00 00");
        BCommand parsed;
        const auto frame = command.Serialize();
        ASSERT_TRUE(parsed.TryDeserialize(frame));
        EXPECT_TRUE(parsed.HasParam(9));
        EXPECT_EQ(parsed.GetParamData(9).second, 0u);
        // The size 0 is the same as for an absent parameter, so a reader has to ask HasParam to
        // tell the two apart.
        EXPECT_EQ(parsed.GetParamUtf8String(9).first, 0u);
    }
}

// Looks at the stored bytes directly, not through the matching getter, since a setter and getter
// with the same wrong byte order would cancel each other out. INT64_MIN is 0x8000000000000000 and
// -2.0 is 0xC000000000000000, so their only non-zero byte comes last.
TEST(BCommandSetters, NumbersAreLittleEndianInTheirWidth)
{
    struct Case
    {
        const char* name;
        std::function<void(BCommand&)> set;
        const char* hex;
    };
    const Case cases[] = {
        {"UInt8", [](BCommand& c) { c.SetParamUInt8(1, 0xAB); }, "AB"},
        {"BoolTrue", [](BCommand& c) { c.SetParamBool(1, true); }, "01"},
        {"BoolFalse", [](BCommand& c) { c.SetParamBool(1, false); }, "00"},
        {"Int32", [](BCommand& c) { c.SetParamInt32(1, -2); }, "FE FF FF FF"},
        {"UInt32", [](BCommand& c) { c.SetParamUInt32(1, 0x12345678); }, "78 56 34 12"},
        {"Int64", [](BCommand& c) { c.SetParamInt64(1, INT64_MIN); }, "00 00 00 00 00 00 00 80"},
        {"UInt64", [](BCommand& c) { c.SetParamUInt64(1, 0x0102030405060708ULL); }, "08 07 06 05 04 03 02 01"},
        {"Double", [](BCommand& c) { c.SetParamDouble(1, -2.0); }, "00 00 00 00 00 00 00 C0"},
    };
    for (const Case& c : cases)
    {
        BCommand command(1);
        c.set(command);
        const auto [data, length] = command.GetParamData(1);
        EXPECT_EQ(ToHex(data, length), ToHex(HexBytes(c.hex))) << c.name;
    }
}

// Stores values of 0 to 17 bytes under an id equal to their length and reads each with every
// fixed-width getter. Only the exact width gives a non-zero size; an 8-byte value, for instance,
// is not cut down to a UInt32.
TEST(BCommandGetters, TypedGettersReadOnlyValuesOfExactlyTheirWidth)
{
    BCommand command(1);
    for (std::size_t length = 0; length <= 17; ++length)
    {
        // Non-zero filler, so a getter that read part of a value of the wrong width could not
        // return 0 by accident.
        std::vector<std::uint8_t> bytes(length, 0x5A);
        command.SetParamByteArray(static_cast<std::uint8_t>(length), Array(bytes));
    }
    command.SetParamEmpty(0);
    for (std::size_t length = 0; length <= 17; ++length)
    {
        SCOPED_TRACE("stored length " + std::to_string(length));
        const auto id = static_cast<std::uint8_t>(length);
        EXPECT_EQ(command.GetParamUInt8(id).first, length == 1 ? 1u : 0u);
        EXPECT_EQ(command.GetParamBool(id).first, length == 1 ? 1u : 0u);
        EXPECT_EQ(command.GetParamInt32(id).first, length == 4 ? 4u : 0u);
        EXPECT_EQ(command.GetParamUInt32(id).first, length == 4 ? 4u : 0u);
        EXPECT_EQ(command.GetParamInt64(id).first, length == 8 ? 8u : 0u);
        EXPECT_EQ(command.GetParamUInt64(id).first, length == 8 ? 8u : 0u);
        EXPECT_EQ(command.GetParamDouble(id).first, length == 8 ? 8u : 0u);
        EXPECT_EQ(command.GetParamUuid(id).first, length == 16 ? 16u : 0u);
        if (length != 4)
        {
            EXPECT_EQ(command.GetParamUInt32(id).second, 0u) << "the value of a wrong size is zero";
        }
        if (length != 16)
        {
            EXPECT_TRUE(command.GetParamUuid(id).second.is_nil());
        }
    }
    // Absent.
    EXPECT_EQ(command.GetParamUInt32(200), (std::pair<std::size_t, std::uint32_t>(0, 0)));
    EXPECT_EQ(command.GetParamData(200), (std::pair<const std::uint8_t*, std::size_t>(nullptr, 0)));
    EXPECT_TRUE(command.GetParamByteArray(200).IsEmpty());
    EXPECT_EQ(command.GetParamUtf8String(200), (std::pair<std::size_t, std::string>(0, "")));
}

// The class is an ordinary parameter with id 254. Stored in four bytes, 18 is ignored and the
// class reads as 0; the one-byte setter then replaces that value and the class becomes 18.
TEST(BCommandGetters, CommandClassIsReadOnlyFromAOneByteValue)
{
    BCommand command(1);
    EXPECT_EQ(command.GetCommandClass(), 0);
    command.SetParamUInt32(254, 18);
    EXPECT_EQ(command.GetCommandClass(), 0);
    command.SetParamUInt8(254, 18);
    EXPECT_EQ(command.GetCommandClass(), 18);
    EXPECT_EQ(command.ToString(), L"CC=18 CT=1");
}

TEST(BCommandGetters, RemoveParamReportsWhetherSomethingWasErased)
{
    BCommand command(1);
    command.SetParamEmpty(3);
    EXPECT_TRUE(command.RemoveParam(3));
    EXPECT_FALSE(command.RemoveParam(3));
    EXPECT_FALSE(command.HasParam(3));
}

struct StringCase
{
    const char* name;
    const char* hex;  // stored bytes; nullptr: absent
    // Expected size without the flag: characters before the terminator.
    std::size_t sizeInChars;
    // Expected size with the flag: stored bytes including the terminator, or 0 if the value is
    // refused.
    std::size_t sizeInBytes;
    const wchar_t* text;
    // True if each read must log a line about the missing terminator.
    bool logged;
};

void PrintTo(const StringCase& c, std::ostream* os)
{
    *os << c.name;
}

// A value is terminated if its last whole 16-bit unit is zero. 01 00 at the end of
// OnlyLastByteZero is the unit 0x0001, so the zero last byte is not enough. A present but empty
// value is logged as malformed, while an absent parameter is normal and logs nothing.
const StringCase kStringCases[] = {
    {"Terminated", "41 00 42 00 00 00", 2, 6, L"AB", false},
    {"NotTerminated", "41 00 42 00", 0, 0, L"", true},
    {"OnlyLastByteZero", "41 00 42 00 01 00", 0, 0, L"", true},
    {"OneByte", "00", 0, 0, L"", true},
    {"EmptyValue", "", 0, 0, L"", true},
    {"OnlyTerminator", "00 00", 0, 2, L"", false},
    {"SurrogatePair", "3D D8 00 DE 00 00", 1, 6, L"\U0001F600", false},
    {"Absent", nullptr, 0, 0, L"", false},
};

class BCommandString : public testing::TestWithParam<StringCase>
{
};

TEST_P(BCommandString, ReadsUtf16WithTerminator)
{
    const StringCase& c = GetParam();
    CapturingLogSink sink;
    BCommand command(61, 18, nullptr);
    if (c.hex != nullptr)
    {
        const auto bytes = HexBytes(c.hex);
        // The id 0x41 is printed as the character A, which the expected log text relies on.
        command.SetParamByteArray(0x41, Array(bytes));
    }
    EXPECT_EQ(command.GetParamString(0x41, false), (std::pair<std::size_t, std::wstring>(c.sizeInChars, c.text)));
    EXPECT_EQ(command.GetParamString(0x41, true), (std::pair<std::size_t, std::wstring>(c.sizeInBytes, c.text)));
    if (c.logged)
    {
        // Two lines, one for each of the two reads above.
        EXPECT_EQ(sink.Count(L"BCommand::GetParamString(): string not null-terminated, BCmd: CC=18 CT=61, Param: A ("),
                  2u)
            << sink.Dump();
        EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Critical, L"GetParamString"));
    }
    else
    {
        EXPECT_EQ(sink.Size(), 0u) << sink.Dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BCommandString, testing::ValuesIn(kStringCases),
                         [](const testing::TestParamInfo<StringCase>& info) { return info.param.name; });

TEST(BCommandStringLog, ShowsTheBytesInTheByteArrayPrintForm)
{
    CapturingLogSink sink;
    BCommand command(1);
    // The length is passed explicitly because the bytes contain zeros, at which a C string would
    // end. The last unit is 0x0042, so the value lacks a terminator and is logged.
    command.SetParamData(7, "\x41\x00\x42\x00", 4);
    command.GetParamString(7);
    EXPECT_TRUE(
        sink.Contains(L"("
                      L"{0x41004200})"))
        << sink.Dump();
}

TEST(BCommandStringLog, OddAddressIsHandled)
{
    // A string value inside a parsed frame starts at an odd offset.
    const auto frame = HexBytes("01 02 01 01 00 00 00 00 02 06 00 00 00 41 00 42 00 00 00");
    BCommand command;
    // The text begins at offset 13 of the frame: 2 bytes in front, 6 for the first record and 5
    // for the header of the second. Such an address is not fit for direct access to 16-bit units,
    // so the reader must not depend on alignment.
    ASSERT_EQ(command.TryDeserialize(frame.data(), frame.size()), frame.size());
    EXPECT_EQ(command.GetParamString(2).second, L"AB");
}

// ---------------------------------------------------------------------------
// Record lists

struct RecordListCase
{
    const char* name;
    const char* hex;
    // Exact exception text of the list reader, also expected inside the log lines of the command's
    // getters.
    const char* error;  // nullptr: accepted
    std::vector<std::string> items;
};

void PrintTo(const RecordListCase& c, std::ostream* os)
{
    *os << c.name;
}

// The messages carry the numbers of the failing item. In LengthCutShortAfterItem the first item
// uses 4 + 1 of 6 bytes, so one byte is left where four are needed. HugeLength must be compared
// with the bytes left and not added to a position first, where it could wrap.
const RecordListCase kRecordListCases[] = {
    {"TwoStrings", "02 00 00 00 41 42 02 00 00 00 43 44", nullptr, {"AB", "CD"}},
    {"Empty", "", nullptr, {}},
    {"ZeroLengthItem", "00 00 00 00", nullptr, {""}},
    {"ItemTooLong",
     "02 00 00 00 41",
     "ByteArrayHelper::ByteArrayTupleToVector(): length (2) is larger than bytes left in buffer (1)",
     {}},
    {"LengthCutShort",
     "01 00 00",
     "ByteArrayHelper::ByteArrayTupleToVector(): length could not be read, bytesLeft=3",
     {}},
    {"LengthCutShortAfterItem",
     "01 00 00 00 41 09",
     "ByteArrayHelper::ByteArrayTupleToVector(): length could not be read, bytesLeft=1",
     {}},
    {"HugeLength",
     "FF FF FF FF 41",
     "ByteArrayHelper::ByteArrayTupleToVector(): length (4294967295) is larger than bytes left in buffer (1)",
     {}},
};

class BCommandRecordList : public testing::TestWithParam<RecordListCase>
{
};

// Reads each row twice: through the list reader, which throws, and through the command's getters,
// which turn the exception into a log line and an empty result.
TEST_P(BCommandRecordList, ReaderAndStringListGetter)
{
    const RecordListCase& c = GetParam();
    const auto bytes = HexBytes(c.hex);
    const auto toString = [](const ByteArray& item) { return item.ToString(); };
    if (c.error == nullptr)
    {
        const auto [read, items] = qvbcommand::ByteArrayHelper::ByteArrayTupleToVector(Array(bytes), toString);
        // The size returned by the reader is the number of input bytes, length fields included;
        // "02 00 00 00 41 42" would count 6, not 2.
        EXPECT_EQ(read, bytes.size());
        EXPECT_EQ(items, c.items);
    }
    else
    {
        try
        {
            qvbcommand::ByteArrayHelper::ByteArrayTupleToVector(Array(bytes), toString);
            ADD_FAILURE() << "accepted";
        }
        catch (const qvstd::CException& e)
        {
            EXPECT_STREQ(e.what(), c.error);
        }
    }

    // Through the command: malformed lists are logged and read as empty.
    CapturingLogSink sink;
    BCommand command(3, 4, nullptr);
    // The id 0x42 is the B in the expected log text.
    command.SetParamByteArray(0x42, Array(bytes));
    const auto strings = command.GetParamVectorOfUtf8String(0x42);
    const auto arrays = command.GetParamVectorOfByteArray(0x42);
    if (c.error == nullptr)
    {
        EXPECT_EQ(strings.first, bytes.size());
        EXPECT_EQ(strings.second, c.items);
        EXPECT_EQ(arrays.second.size(), c.items.size());
        EXPECT_EQ(sink.Size(), 0u) << sink.Dump();
    }
    else
    {
        // A list that breaks off in the middle yields nothing at all, not the items read before
        // the error. LengthCutShortAfterItem has one good item and still reads as empty.
        EXPECT_EQ(strings, (std::pair<std::size_t, std::vector<std::string>>(0, {})));
        EXPECT_EQ(arrays.first, 0u);
        EXPECT_TRUE(arrays.second.empty());
        // Widens the message character by character, which is correct because the expected texts
        // are plain ASCII.
        const std::wstring error(c.error, c.error + std::strlen(c.error));
        EXPECT_TRUE(sink.Contains(
            qvapplog::LogLevel::Critical,
            L"BCommand::GetParamVectorOfUtf8String(): Caught exception: " + error + L" for Bcmd: CC=4 CT=3 Param: B ("))
            << sink.Dump();
        EXPECT_TRUE(sink.Contains(
            qvapplog::LogLevel::Critical,
            L"BCommand::GetParamVectorOfByteArray): Caught exception: " + error + L" for Bcmd: CC=4 CT=3 Param: B ("))
            << sink.Dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BCommandRecordList, testing::ValuesIn(kRecordListCases),
                         [](const testing::TestParamInfo<RecordListCase>& info) { return info.param.name; });

// The first item has four bytes and converts, the second has two and makes the converter throw.
// The reader must pass that message on without adding a text of its own.
TEST(BCommandRecordListConverter, ConverterErrorsPassThroughUnchanged)
{
    const auto bytes = HexBytes("04 00 00 00 01 00 00 00 02 00 00 00 01 00");
    try
    {
        qvbcommand::ByteArrayHelper::ByteArrayTupleToVector(Array(bytes), &qvbcommand::DeserializeInteger);
        ADD_FAILURE() << "accepted";
    }
    catch (const qvstd::CException& e)
    {
        EXPECT_STREQ(e.what(), "DeserializeInteger(): buffer size does not fit");
    }
    // Two one-byte items, 02 and 00. Any non-zero byte is true, not just 01.
    const auto bools = qvbcommand::ByteArrayHelper::ByteArrayTupleToVector(
        Array(HexBytes("01 00 00 00 02 01 00 00 00 00")), &BCommand::DeserializeBool);
    EXPECT_EQ(bools.second, (std::vector<bool>{true, false}));
}

// No list and a broken list both read as empty with size 0; only the broken one is worth a log
// line.
TEST(BCommandRecordListAbsent, AbsentListReadsAsEmptyWithoutLog)
{
    CapturingLogSink sink;
    BCommand command(1);
    EXPECT_EQ(command.GetParamVectorOfUtf8String(9).first, 0u);
    EXPECT_EQ(command.GetParamVectorOfByteArray(9).first, 0u);
    EXPECT_EQ(sink.Size(), 0u);
}

// ---------------------------------------------------------------------------
// Element converters

TEST(BCommandConverters, AcceptOnlyTheirSize)
{
    struct Case
    {
        const char* name;
        std::function<void(const ByteArray&)> convert;
        std::size_t size;
        const char* error;
    };
    const Case cases[] = {
        {"DeserializeInteger64", [](const ByteArray& b) { BCommand::DeserializeInteger64(b); }, 8,
         "BCommand::DeserializeInteger64(): buffer size does not fit"},
        {"DeserializeBool", [](const ByteArray& b) { BCommand::DeserializeBool(b); }, 1,
         "BCommand::DeserializeBool(): buffer size does not fit"},
        {"DeserializeInteger", [](const ByteArray& b) { qvbcommand::DeserializeInteger(b); }, 4,
         "DeserializeInteger(): buffer size does not fit"},
        {"DeserializeUnsignedInteger", [](const ByteArray& b) { qvbcommand::DeserializeUnsignedInteger(b); }, 4,
         "DeserializeUnsignedInteger(): buffer size does not fit"},
    };
    for (const Case& c : cases)
    {
        for (std::size_t size = 0; size <= 9; ++size)
        {
            SCOPED_TRACE(std::string(c.name) + " size " + std::to_string(size));
            const ByteArray bytes(size, ByteArray::ZeroFilled);
            if (size == c.size)
            {
                EXPECT_NO_THROW(c.convert(bytes));
                continue;
            }
            try
            {
                c.convert(bytes);
                ADD_FAILURE() << "accepted";
            }
            catch (const qvstd::CException& e)
            {
                EXPECT_STREQ(e.what(), c.error);
            }
        }
    }
}

// Compares the bytes with fixed hex as well as going there and back. 80 must read as true, so the
// converter cannot be testing only for the value 1 or the lowest bit.
TEST(BCommandConverters, RoundTripValues)
{
    EXPECT_EQ(qvtesting::Bytes(BCommand::SerializeInteger(-2)), HexBytes("FE FF FF FF"));
    EXPECT_EQ(qvtesting::Bytes(BCommand::SerializeInteger64(0x0102030405060708LL)),
              HexBytes("08 07 06 05 04 03 02 01"));
    EXPECT_EQ(qvbcommand::DeserializeInteger(BCommand::SerializeInteger(INT32_MIN)), INT32_MIN);
    EXPECT_EQ(qvbcommand::DeserializeUnsignedInteger(Array(HexBytes("FF FF FF FF"))), 0xFFFFFFFFu);
    EXPECT_EQ(BCommand::DeserializeInteger64(BCommand::SerializeInteger64(-5)), -5);
    EXPECT_TRUE(BCommand::DeserializeBool(Array(HexBytes("80"))));
    EXPECT_FALSE(BCommand::DeserializeBool(Array(HexBytes("00"))));
}

// ---------------------------------------------------------------------------
// Construction, copy, move, sharing

class TestIpcParameter : public qvbcommand::IPCParameter
{
public:
    explicit TestIpcParameter(int value) : value(value) {}
    // Copies the object with its real type. A copied command depends on this, since it knows its
    // parameter object only through the base class.
    std::unique_ptr<qvbcommand::IPCParameter> Clone() const override
    {
        return std::make_unique<TestIpcParameter>(*this);
    }
    int value;
};

// The constructor links an answer to its request: the value of the request's parameter 255 becomes
// the answer's parameter 250.
TEST(BCommandConstruction, AnswerCarriesTheRequestNumber)
{
    auto request = std::make_shared<BCommand>(10);
    request->SetParamUInt32(255, 4242);
    const BCommand answer(11, 18, request);
    EXPECT_EQ(answer.GetParamUInt32(250), (std::pair<std::size_t, std::uint32_t>(4, 4242)));
    EXPECT_EQ(answer.GetCommandClass(), 18);

    // A request without a number (or with a malformed one) gives 0, present.
    auto unnumbered = std::make_shared<BCommand>(10);
    // One byte is not the width of a request number, so it reads as 0, and that 0 is stored in the
    // answer.
    unnumbered->SetParamUInt8(255, 7);
    const BCommand answerToUnnumbered(11, 0, unnumbered);
    EXPECT_EQ(answerToUnnumbered.GetParamUInt32(250), (std::pair<std::size_t, std::uint32_t>(4, 0)));
    EXPECT_FALSE(answerToUnnumbered.HasParam(254)) << "class 0 is not written";

    // Without a request there is no parameter 250, and class 0 adds no parameter 254, so the
    // command stays empty.
    const BCommand noRequest(11, 0, nullptr);
    EXPECT_EQ(noRequest.GetParamCount(), 0u);
}

// A copy gets its own parameter table, its own clone of the attached object and its own nested
// command. Only the memory of long values is shared: the ten bytes of id 1 have the same address
// in both, the four bytes of id 2 do not.
TEST(BCommandConstruction, CopyIsDeepButSharesLongValues)
{
    BCommand original(5, 6, nullptr);
    original.SetParamData(1, "0123456789", 10);
    original.SetParamUInt32(2, 9);
    original.SetIPCParameter(std::make_unique<TestIpcParameter>(17));
    auto nested = std::make_shared<BCommand>(8);
    nested->SetParamUInt8(1, 1);
    original.SetNestedCommand(nested);

    BCommand copy(original);
    EXPECT_EQ(qvtesting::Bytes(copy.Serialize()), qvtesting::Bytes(original.Serialize()));
    EXPECT_EQ(copy.GetParamData(1).first, original.GetParamData(1).first) << "long value shares its block";
    EXPECT_NE(copy.GetParamData(2).first, original.GetParamData(2).first) << "short value is inline";
    // Checked before the cast below, which would otherwise read through a null pointer. The cast
    // to the test's type is valid because Clone returns that type.
    ASSERT_NE(copy.GetIPCParameter(), nullptr);
    EXPECT_NE(copy.GetIPCParameter(), original.GetIPCParameter());
    EXPECT_EQ(static_cast<const TestIpcParameter*>(copy.GetIPCParameter())->value, 17);
    ASSERT_NE(copy.GetNestedCommand(), nullptr);
    EXPECT_NE(copy.GetNestedCommand(), nested) << "nested command is copied, not shared";
    EXPECT_EQ(copy.GetNestedCommand()->GetParamUInt8(1).second, 1);

    // Changing the copy leaves the original alone.
    copy.SetParamUInt32(2, 10);
    // Erases the entry in the copy only. The shared block of the long value must live on for the
    // original.
    copy.RemoveParam(1);
    EXPECT_EQ(original.GetParamUInt32(2).second, 9u);
    EXPECT_TRUE(original.HasParam(1));

    BCommand assigned(1);
    assigned = original;
    EXPECT_EQ(qvtesting::Bytes(assigned.Serialize()), qvtesting::Bytes(original.Serialize()));
    EXPECT_NE(assigned.GetNestedCommand(), original.GetNestedCommand());
    const BCommand& itself = assigned;
    // Assigning a command to itself must not clear it first. The three parameters are 1, 2 and the
    // class under 254.
    assigned = itself;
    EXPECT_EQ(assigned.GetParamCount(), 3u);
}

// A moved-from command is not just valid but empty: type 0, no parameters, no attached object and
// no nested command, so it can be used again like a new one. Move assignment replaces the target's
// old content.
TEST(BCommandConstruction, MoveLeavesAnEmptyCommand)
{
    BCommand source(5, 6, nullptr);
    source.SetParamUInt32(2, 9);
    source.SetIPCParameter(std::make_unique<TestIpcParameter>(1));
    source.SetNestedCommand(std::make_shared<BCommand>(3));

    BCommand target(std::move(source));
    EXPECT_EQ(target.GetCommandType(), 5);
    EXPECT_EQ(target.GetParamCount(), 2u);
    EXPECT_NE(target.GetIPCParameter(), nullptr);
    EXPECT_NE(target.GetNestedCommand(), nullptr);
    EXPECT_EQ(source.GetCommandType(),
              0);  // NOLINT(bugprone-use-after-move): the moved-from state is defined
    EXPECT_EQ(source.GetParamCount(), 0u);
    EXPECT_EQ(source.GetIPCParameter(), nullptr);
    EXPECT_EQ(source.GetNestedCommand(), nullptr);

    BCommand assigned(9);
    assigned = std::move(target);
    EXPECT_EQ(assigned.GetCommandType(), 5);
    EXPECT_EQ(target.GetCommandType(), 0);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(target.GetParamCount(), 0u);
    BCommand& self = assigned;
    // Moving a command onto itself must keep its two parameters, 2 and 254, instead of leaving it
    // empty.
    assigned = std::move(self);
    EXPECT_EQ(assigned.GetParamCount(), 2u);
}

// Parsing replaces the type and the parameters only. The attached object and the nested command
// are not part of the binary form, so the parser leaves them as they were.
TEST(BCommandConstruction, ParsingKeepsTheIpcParameterAndNestedCommand)
{
    BCommand command(1);
    command.SetIPCParameter(std::make_unique<TestIpcParameter>(3));
    command.SetNestedCommand(std::make_shared<BCommand>(2));
    const auto frame = HexBytes("05 00");
    command.Deserialize(reinterpret_cast<const char*>(frame.data()), frame.size());
    EXPECT_NE(command.GetIPCParameter(), nullptr);
    EXPECT_NE(command.GetNestedCommand(), nullptr);
}

// Nine bytes are shared with the array that was passed in, eight are copied. The functions ending
// in Copy give a separate block even for long values, for callers that go on changing their array.
TEST(BCommandSharing, ByteArraysShareLongValuesAndCopyShortOnes)
{
    const ByteArray longValue = Array(HexBytes("00 01 02 03 04 05 06 07 08"));
    const ByteArray shortValue = Array(HexBytes("00 01 02 03 04 05 06 07"));
    BCommand command(1);
    command.SetParamByteArray(1, longValue);
    command.SetParamByteArray(2, shortValue);
    command.SetParamByteArrayCopy(3, longValue);

    EXPECT_EQ(command.GetParamData(1).first, longValue.Data()) << "setter shares a long array";
    EXPECT_TRUE(command.GetParamByteArray(1).SharesBlockWith(longValue));
    EXPECT_FALSE(command.GetParamByteArrayCopy(1).SharesBlockWith(longValue));
    EXPECT_NE(command.GetParamData(2).first, shortValue.Data());
    EXPECT_NE(command.GetParamData(3).first, longValue.Data()) << "copy setter copies";
    EXPECT_EQ(qvtesting::Bytes(command.GetParamByteArray(3)), qvtesting::Bytes(longValue));
    EXPECT_EQ(qvtesting::Bytes(command.GetParamByteArray(2)), qvtesting::Bytes(shortValue));
    EXPECT_EQ(qvtesting::Bytes(command.GetParamByteArrayCopy(2)), qvtesting::Bytes(shortValue));
}

// A command taken out of an array (a packet's record, the command a record
// carries) keeps a value of at least half the array in the array's block
// instead of a second copy; smaller values are copied, so none of them keeps
// the whole block alive. The pointer forms always copy.
TEST(BCommandSharing, ParsingFromAnArraySharesOnlyItsLargeValues)
{
    // The frame is 2 + (5 + 1000) + (5 + 16) + (5 + 1) = 1034 bytes, so half of it is 517. The
    // 1000-byte value lies above that and is shared, the 16-byte one below it and is copied.
    BCommand inner(5, 18, nullptr);
    std::vector<std::uint8_t> large(1000);
    for (std::size_t i = 0; i < large.size(); ++i)
    {
        large[i] = static_cast<std::uint8_t>(i * 7);
    }
    inner.SetParamData(1, large.data(), large.size());
    inner.SetParamData(2, large.data(), 16);
    // True if the pointer lies inside the array's bytes, which shows that a value was taken over
    // without a copy.
    const auto within = [](const std::uint8_t* pointer, const ByteArray& array) {
        return pointer >= array.Data() && pointer < array.Data() + array.size();
    };

    for (const bool lenient : {false, true})
    {
        SCOPED_TRACE(lenient ? "TryDeserialize" : "Deserialize");
        ByteArray bytes = inner.Serialize();
        BCommand parsed;
        if (lenient)
        {
            ASSERT_TRUE(parsed.TryDeserialize(bytes));
        }
        else
        {
            parsed.Deserialize(bytes);
        }
        EXPECT_TRUE(within(parsed.GetParamData(1).first, bytes));
        EXPECT_FALSE(within(parsed.GetParamData(2).first, bytes));
        EXPECT_EQ(parsed.GetCommandClass(), 18);

        BCommand copied;
        // The same bytes given as pointer and length: the parser knows of no block it could keep
        // alive, so it has to copy the large value as well.
        copied.Deserialize(reinterpret_cast<const char*>(bytes.Data()), bytes.size());
        EXPECT_FALSE(within(copied.GetParamData(1).first, bytes));

        // The shared value outlives the array it was parsed from.
        bytes = ByteArray();
        const auto [data, length] = parsed.GetParamData(1);
        ASSERT_EQ(length, large.size());
        EXPECT_TRUE(std::equal(large.begin(), large.end(), data));
        EXPECT_EQ(qvtesting::Bytes(parsed.GetParamByteArray(1)), large);
        EXPECT_EQ(parsed.Serialize(), inner.Serialize());
    }
}

// ToString returns a wide string and the stream operator writes narrow text, both with the class
// before the type. A missing class is shown as 0.
TEST(BCommandText, ToStringAndStreamOutput)
{
    EXPECT_EQ(BCommand().ToString(), L"CC=0 CT=0");
    const BCommand command(61, 18, nullptr);
    EXPECT_EQ(command.ToString(), L"CC=18 CT=61");
    std::ostringstream os;
    os << command;
    EXPECT_EQ(os.str(), "CC=18 CT=61");
}

// ---------------------------------------------------------------------------
// Command numbers

TEST(CommandNumbers, SeedIsProcessIdTimes100000Modulo2To32)
{
    using qvbcommand::CommandNumberGenerator;
    // Below 2^32 the product is used as it is: 42949 * 100000 = 4294900000 still fits.
    EXPECT_EQ(CommandNumberGenerator::SeedForProcess(4242), 424200000u);
    EXPECT_EQ(CommandNumberGenerator::SeedForProcess(42949), 4294900000u);
    // 42950 * 100000 = 4295000000 = 2^32 + 32704.
    EXPECT_EQ(CommandNumberGenerator::SeedForProcess(42950), 32704u);
    // The expected value is computed in 64 bits and then cut, which gives 672 * 2^22 = 2818572288.
    // The generator must arrive at the same remainder.
    EXPECT_EQ(CommandNumberGenerator::SeedForProcess(4194304), static_cast<std::uint32_t>(4194304ULL * 100000ULL));

    // The seed itself is not handed out; the first number is the seed plus one.
    CommandNumberGenerator generator(CommandNumberGenerator::SeedForProcess(4242));
    EXPECT_EQ(generator.Next(), 424200001u);
    EXPECT_EQ(generator.Next(), 424200002u);
}

// Zero is left out so that it is never a valid number; an answer to a request without a number
// carries 0. After 0xFFFFFFFF comes 1, also when the generator is seeded with the last value.
TEST(CommandNumbers, ZeroIsSkippedAtTheWrap)
{
    qvbcommand::CommandNumberGenerator generator(0xFFFFFFFE);
    EXPECT_EQ(generator.Next(), 0xFFFFFFFFu);
    EXPECT_EQ(generator.Next(), 1u);
    EXPECT_EQ(generator.Next(), 2u);

    qvbcommand::CommandNumberGenerator seededAtTop(0xFFFFFFFF);
    EXPECT_EQ(seededAtTop.Next(), 1u);
}

TEST(CommandNumbers, ConcurrentCallersNeverShareANumberAcrossTheWrap)
{
    // 40000 numbers are drawn in all. The first 20000 reach 0xFFFFFFFF, the rest run from 1 to
    // 20000, so the wrap happens while the threads compete.
    qvbcommand::CommandNumberGenerator generator(0xFFFFFFFFu - 20000u);
    constexpr int kThreads = 8;
    constexpr int kPerThread = 5000;
    // Sized before the threads start, and each thread appends only to its own vector, so the test
    // needs no lock that could hide a race in the generator.
    std::vector<std::vector<std::uint32_t>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        // The index is captured by value because the loop changes it while the threads are already
        // running.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
            {
                drawn[t].push_back(generator.Next());
            }
        });
    }
    for (auto& thread : threads)
    {
        // All threads must be finished before their vectors are read.
        thread.join();
    }
    std::set<std::uint32_t> all;
    for (const auto& numbers : drawn)
    {
        all.insert(numbers.begin(), numbers.end());
    }
    // The set drops duplicates, so any number given out twice makes it smaller than 40000.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
    EXPECT_EQ(all.count(0), 0u);
}

// Tests the counter shared by the whole process. The two draws must follow each other directly, so
// no other thread may draw a number in between.
TEST(CommandNumbers, ProcessCounterStartsFromThisProcessSeed)
{
    const std::uint32_t seed = qvbcommand::CommandNumberGenerator::SeedForProcess(static_cast<std::uint32_t>(getpid()));
    const std::uint32_t first = qvbcommand::GenerateCommandNumber();
    const std::uint32_t second = qvbcommand::GenerateCommandNumber();
    EXPECT_NE(first, 0u);
    // If the first number is 0xFFFFFFFF, adding one gives 0 and the expected successor is 1.
    EXPECT_EQ(second, first + 1 == 0 ? 1u : first + 1);
    // Other tests in this process may have drawn numbers before.
    EXPECT_LT(static_cast<std::uint32_t>(first - seed), 1000000u);
}

}  // namespace
