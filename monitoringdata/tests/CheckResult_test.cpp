/*
 * Pins the exact byte form and the log text of check results. Fixed ids and times are built into
 * CheckResult objects, serialised, and compared as hex with commands written out by hand, so a
 * change in parameter ids, order, lengths or omission rules fails here. The later tests cover
 * freshly created results, the report command that nests one or two whole results, the text
 * output, and what a copy shares with its source. The constants and TypicalResult are shared by
 * the tests and never modified.
 */
#include "monitoringdata/qvproviderapi/CheckResult.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/uuid/string_generator.hpp>
#include <set>
#include <sstream>
#include <string>

#include "foundation/testing/HexBytes.h"
#include "ipc/qvbcommand/BCommand.h"
#include "monitoringdata/qvproviderapi/CheckResultData.h"

namespace
{

using namespace qvproviderapi::MonitoringData;
using qvstd::ByteArray;
using qvtesting::HexArray;
using qvtesting::HexBytes;
using qvtesting::ToHex;

// The generator throws on malformed text. For the constants below that happens during static
// initialisation, before any test runs.
boost::uuids::uuid UuidOf(const char* text)
{
    return boost::uuids::string_generator()(text);
}

// The bytes of each id differ from one another, so a swapped group shows up: the text
// 00112233-4455-... must appear in a command as 00 11 22 33 44 55, in reading order.
const boost::uuids::uuid kResultID = UuidOf("00112233-4455-6677-8899-aabbccddeeff");
const boost::uuids::uuid kPreviousID = UuidOf("f0f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeff");
const boost::uuids::uuid kPolicyCheckID = UuidOf("01020304-0506-0708-090a-0b0c0d0e0f10");
const boost::uuids::uuid kPolicyVersionID = UuidOf("a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
// Stands for an unset time; a field holding it is left out of both the command and the text.
const boost::posix_time::ptime kNotATime(boost::date_time::not_a_date_time);

// The parts are added as durations to 31 January 2024, so Time(23, 59, 59, 250000) is
// 20240131T235959.250000, and an hour of 24 would roll over into the next day.
boost::posix_time::ptime Time(int hour, int minute, int second, std::int64_t microseconds = 0)
{
    return boost::posix_time::ptime(boost::gregorian::date(2024, 1, 31),
                                    boost::posix_time::hours(hour) + boost::posix_time::minutes(minute) +
                                        boost::posix_time::seconds(second) +
                                        boost::posix_time::microseconds(microseconds));
}

// Memory {8000, 1200}: 34 bytes.
const char* const kMemoryBytes = "6F 03 01 08000000 401F000000000000 02 08000000 B004000000000000 FE 01000000 12";

// An unacknowledged result without predecessor: the nil id, kNotATime and the 0 mark those three
// fields as unset.
CheckResult TypicalResult()
{
    return CheckResult(kResultID, boost::uuids::uuid{}, 1, Time(23, 59, 59, 250000), kPolicyCheckID, kPolicyVersionID,
                       kNotATime, 0, HexArray(kMemoryBytes));
}

TEST(CheckResultCommand, TypicalResultMatchesTheHandWrittenBytes)
{
    // After the command byte 3C comes the parameter count, which includes the closing FE
    // parameter: 01, 02, 03, 04, 07, 08 and FE make 7. Each parameter is an id, a four-byte
    // little-endian length and its data. The time takes 0x16 = 22 characters because of its
    // fraction, and the additional data 0x22 = 34 bytes.
    const char* const expected =
        "3C 07"
        " | 01 10000000 00112233445566778899AABBCCDDEEFF"
        " | 02 04000000 01000000"
        " | 03 16000000 \"20240131T235959.250000\""
        " | 04 10000000 0102030405060708090A0B0C0D0E0F10"
        " | 07 22000000 6F 03 01 08000000 401F000000000000 02 08000000 B004000000000000 FE 01000000 12"
        " | 08 10000000 A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"
        " | FE 01000000 12";
    EXPECT_EQ(ToHex(ToByteArray(TypicalResult())), ToHex(HexBytes(expected)));
}

TEST(CheckResultCommand, EveryFieldSetMatchesTheHandWrittenBytes)
{
    // Every field but the additional data is set here, so parameter 7 is the one missing. Whole
    // seconds drop the fraction, which shortens both times to 0x0F = 15 characters.
    const CheckResult result(kResultID, kPreviousID, 2, Time(23, 59, 59), kPolicyCheckID, kPolicyVersionID,
                             Time(10, 15, 0), 7, ByteArray());
    const char* const expected =
        "3C 09"
        " | 01 10000000 00112233445566778899AABBCCDDEEFF"
        " | 02 04000000 02000000"
        " | 03 0F000000 \"20240131T235959\""
        " | 04 10000000 0102030405060708090A0B0C0D0E0F10"
        " | 05 0F000000 \"20240131T101500\""
        " | 06 04000000 07000000"
        " | 08 10000000 A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"
        " | 09 10000000 F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF"
        " | FE 01000000 12";
    EXPECT_EQ(ToHex(ToByteArray(result)), ToHex(HexBytes(expected)));
}

TEST(CheckResultCommand, UnsetFieldsAreNotWritten)
{
    // State 0 counts as unset too, so parameter 2 disappears and only the id and the FE parameter
    // remain, giving a count of 2.
    const CheckResult bare(kResultID, boost::uuids::uuid{}, 0, kNotATime, boost::uuids::uuid{}, boost::uuids::uuid{},
                           kNotATime, 0, ByteArray());
    EXPECT_EQ(ToHex(ToByteArray(bare)),
              ToHex(HexBytes("3C 02 | 01 10000000 00112233445566778899AABBCCDDEEFF | FE 01000000 12")));
}

TEST(CheckResultCommand, CreatedResultHasNoPredecessorNorAcknowledgement)
{
    struct Case
    {
        const char* name;
        ByteArray additionalData;
        bool hasParam7;
    };
    const Case cases[] = {{"without data", ByteArray(), false}, {"with data", HexArray(kMemoryBytes), true}};
    for (const Case& c : cases)
    {
        // CreateCheckResult takes no result id, predecessor or acknowledgement: it generates the
        // first and leaves the others unset, hence no parameters 9, 5 and 6.
        const CheckResult result =
            CreateCheckResult(1, Time(12, 0, 0), kPolicyCheckID, kPolicyVersionID, c.additionalData);
        const qvbcommand::BCommand command = ToBCommand(result);
        EXPECT_FALSE(command.HasParam(9)) << c.name;
        EXPECT_FALSE(command.HasParam(5)) << c.name;
        EXPECT_FALSE(command.HasParam(6)) << c.name;
        // Parameter 7 depends on the data alone: an empty array is omitted, not written with
        // length 0.
        EXPECT_EQ(command.HasParam(7), c.hasParam7) << c.name;
        EXPECT_EQ(command.GetParamUuid(1).second, result.GetCheckResultID()) << c.name;
        EXPECT_FALSE(result.GetCheckResultID().is_nil()) << c.name;
        EXPECT_TRUE(result.GetPreviousResultID().is_nil()) << c.name;
        EXPECT_TRUE(result.GetAcknowledgedAt().is_not_a_date_time()) << c.name;
        EXPECT_EQ(result.GetAcknowledgedBy(), 0u) << c.name;
    }
}

TEST(CheckResultCommand, CreatedResultsHaveFreshIds)
{
    // A set drops duplicates, so a size of 50 proves that no id was repeated.
    std::set<boost::uuids::uuid> ids;
    for (int i = 0; i < 50; ++i)
    {
        ids.insert(
            CreateCheckResult(1, Time(12, 0, 0), kPolicyCheckID, kPolicyVersionID, ByteArray()).GetCheckResultID());
    }
    EXPECT_EQ(ids.size(), 50u);
}

TEST(CheckResultReportCommand, MatchesTheHandWrittenBytes)
{
    // Only the id and a nonzero state are set, which keeps the nested command short: 0x26 = 38
    // bytes, the length expected in the report.
    const CheckResult result(kResultID, boost::uuids::uuid{}, 4, kNotATime, boost::uuids::uuid{}, boost::uuids::uuid{},
                             kNotATime, 0, ByteArray());
    const CheckResult previous(kPreviousID, boost::uuids::uuid{}, 1, kNotATime, boost::uuids::uuid{},
                               boost::uuids::uuid{}, kNotATime, 0, ByteArray());
    // Each result command: 2 + 21 + 9 + 6 = 38 bytes.
    const char* const resultBytes =
        "3C 03 01 10000000 00112233445566778899AABBCCDDEEFF 02 04000000 04000000 FE 01000000 12";
    const char* const previousBytes =
        "3C 03 01 10000000 F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF 02 04000000 01000000 FE 01000000 12";

    // Without a previous result parameter 2 is left out, but the number 0 is still written as
    // parameter 3, unlike the zero fields of a result. The count is therefore 3: parameters 01, 03
    // and FE.
    EXPECT_EQ(ToHex(ToReportBCommand(result, std::nullopt, 0).Serialize()),
              ToHex(HexBytes(std::string("3D 03 | 01 26000000 ") + resultBytes +
                             " | 03 04000000 00000000 | FE 01000000 12")));
    // Each result is embedded as a complete command, with its own 3C header and FE parameter, and
    // the previous one follows the current one.
    EXPECT_EQ(ToHex(ToReportBCommand(result, previous, 3).Serialize()),
              ToHex(HexBytes(std::string("3D 04 | 01 26000000 ") + resultBytes + " | 02 26000000 " + previousBytes +
                             " | 03 04000000 03000000 | FE 01000000 12")));
}

TEST(CheckResultText, ListsOnlySetFields)
{
    struct Case
    {
        const char* name;
        CheckResult result;
        std::string expected;
    };
    // The text puts the predecessor right after the id, whereas the command writes it as its last
    // field, parameter 9. Additional data appears only as its size, and state 0 is left out as in
    // the command.
    const Case cases[] = {
        {"typical", TypicalResult(),
         "CheckResultID: 00112233-4455-6677-8899-aabbccddeeff, State: 1, Created: 20240131T235959.250000, "
         "PolicyCheckID: 01020304-0506-0708-090a-0b0c0d0e0f10, PolicyVersionID: "
         "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf, AdditionalData: 34 bytes"},
        {"state 0 and nothing else",
         CheckResult(kResultID, boost::uuids::uuid{}, 0, kNotATime, boost::uuids::uuid{}, boost::uuids::uuid{},
                     kNotATime, 0, ByteArray()),
         "CheckResultID: 00112233-4455-6677-8899-aabbccddeeff"},
        {"every field",
         CheckResult(kResultID, kPreviousID, 2, Time(23, 59, 59), kPolicyCheckID, kPolicyVersionID, Time(10, 15, 0), 7,
                     ByteArray(24, ByteArray::ZeroFilled)),
         "CheckResultID: 00112233-4455-6677-8899-aabbccddeeff, PreviousResultID: "
         "f0f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeff, State: 2, Created: 20240131T235959, PolicyCheckID: "
         "01020304-0506-0708-090a-0b0c0d0e0f10, PolicyVersionID: a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf, "
         "AcknowledgedAt: 20240131T101500, AcknowledgedBy: 7, AdditionalData: 24 bytes"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(ToString(c.result), c.expected) << c.name;
        std::wostringstream os;
        os << c.result;
        // Widening character by character is enough because the expected texts are plain ASCII.
        EXPECT_EQ(os.str(), std::wstring(c.expected.begin(), c.expected.end())) << c.name;
    }
}

TEST(CheckResultValue, CopiesShareTheAdditionalDataAndKeepThePredecessorApart)
{
    const CheckResult original = TypicalResult();
    CheckResult copy = original;
    // Copying a result does not duplicate its data: both objects refer to the same block.
    EXPECT_TRUE(copy.GetAdditionalData().SharesBlockWith(original.GetAdditionalData()));
    EXPECT_EQ(copy, original);
    // The setter must touch the copy alone. The last check also shows that equality takes the
    // predecessor into account, since nothing else differs.
    copy.SetPreviousResultID(kPreviousID);
    EXPECT_EQ(copy.GetPreviousResultID(), kPreviousID);
    EXPECT_TRUE(original.GetPreviousResultID().is_nil());
    EXPECT_FALSE(copy == original);
}

}  // namespace
