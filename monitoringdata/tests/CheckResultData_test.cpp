/*
 * Pins the wire format and the reading rules of the check records. A table compares each writer's
 * output with hand-written bytes, the reader tests feed correct and damaged commands to the
 * readers, and the list tests cover splitting, order and errors. In the hex texts a command is its
 * type byte, a parameter count, and then parameters made of an id byte, a 32-bit little-endian
 * length and the data. The helpers at the top supply the sample records and elements that the
 * tests share.
 */
#include "monitoringdata/qvproviderapi/CheckResultData.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <functional>
#include <string>
#include <vector>

#include "foundation/qvstd/CException.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/testing/HexBytes.h"
#include "ipc/qvbcommand/BCommand.h"

namespace
{

using namespace qvproviderapi::MonitoringData;
using qvbcommand::BCommand;
using qvstd::ByteArray;
using qvtesting::Bytes;
using qvtesting::HexArray;
using qvtesting::HexBytes;
using qvtesting::ToHex;

// 31 January 2024, 23:59:59 plus the given microseconds.
boost::posix_time::ptime GoldenTime(std::int64_t microseconds = 0)
{
    // Without an argument the time has no fraction and is written as 20240131T235959;
    // GoldenTime(250000) corresponds to 20240131T235959.250000.
    return boost::posix_time::ptime(boost::gregorian::date(2024, 1, 31),
                                    boost::posix_time::hours(23) + boost::posix_time::minutes(59) +
                                        boost::posix_time::seconds(59) + boost::posix_time::microseconds(microseconds));
}

BCommand ParseCommand(const ByteArray& bytes)
{
    BCommand command;
    // A failed parse is reported with the bytes but does not stop the test, which goes on with
    // whatever the command then holds.
    EXPECT_TRUE(command.TryDeserialize(bytes)) << ToHex(bytes);
    return command;
}

// ---- golden bytes, one row per record ---------------------------------------------------

struct GoldenCase
{
    // Printed when a comparison fails; it is not used as the test's name.
    const char* name;
    // Called inside the test, so the record is built and serialised there and not while the table
    // is being set up.
    std::function<ByteArray()> build;
    const char* bytes;
};

// 33 bytes in all: 2 for type and count, 13 for the name, and 6 for each of the three one-byte
// parameters. The count of 4 includes the closing FE parameter, whose value 12 hex is the 18 that
// tests below pass when they construct a command.
const ByteArray kAntivirusElement =
    HexArray("6E 04 | 01 08000000 \"Defender\" | 02 01000000 01 | 03 01000000 00 | FE 01000000 12");
// Parameter 3 is absent because the sample has no worst value, so the ids jump from 2 to 4 and the
// count is 7. The volumes in parameter 6 take 14 bytes: two 4-byte lengths plus 1 and 5
// characters.
const ByteArray kDiskhealthElement = HexArray(
    "86 07 | 01 04000000 05000000 | 02 04000000 64000000 | 04 04000000 0A000000 | 05 03000000 \"sda\" |"
    " 06 0E000000 01000000 \"/\" 05000000 \"/home\" | 07 01000000 01 | FE 01000000 12");

// Must stay in step with kDiskhealthElement. WorstValue is left unset so that the element also
// shows an omitted optional value.
DiskhealthCheckResultData SampleDiskhealth()
{
    DiskhealthCheckResultData data;
    data.Attribute = 5;
    data.CurrentValue = 100;
    data.ThresholdValue = 10;
    data.Instance = "sda";
    data.InstanceVolumes = {"/", "/home"};
    data.CriticalValue = true;
    return data;
}

EventLogCheckResultData SampleEvent()
{
    EventLogCheckResultData data;
    // 4625 is 1211 hex, which gives the bytes 11 12 00 00 in the golden row.
    data.EventID = 4625;
    data.EventType = 2;
    // A negative value checks the signed encoding: -1 goes out as FFFFFFFF.
    data.EventCategory = -1;
    data.TimeGenerated = GoldenTime();
    data.SourceName = L"sshd";
    data.Description = L"fail";
    return data;
}

// The numbers are little-endian, so 8000, which is 1F40 hex, reads 401F followed by zeros. The two
// disk-space rows cover two constructors: one argument sets the sub type and leaves the sizes 0,
// while two sizes give sub type 1.
const GoldenCase kGoldenCases[] = {
    {"memory 8000/1200",
     [] {
         return ToByteArray(MemoryCheckResultData{8000, 1200});
     },
     "6F 03 | 01 08000000 401F000000000000 | 02 08000000 B004000000000000 | FE 01000000 12"},
    {"disk space from sub type 2", [] { return ToByteArray(DiskspaceCheckResultData(2u)); },
     "70 04 | 01 04000000 02000000 | 02 08000000 0000000000000000 | 03 08000000 0000000000000000 |"
     " FE 01000000 12"},
    {"disk space measured", [] { return ToByteArray(DiskspaceCheckResultData(500000, 120000)); },
     "70 04 | 01 04000000 01000000 | 02 08000000 20A1070000000000 | 03 08000000 C0D4010000000000 |"
     " FE 01000000 12"},
    {"OS update",
     [] {
         return ToByteArray(OSUpdateCheckResultData{1, 2});
     },
     "71 03 | 01 04000000 01000000 | 02 04000000 02000000 | FE 01000000 12"},
    {"CPU 12.5/87.25",
     [] {
         // Both values are exact in binary, so the eight bytes of each double can be compared
         // without rounding.
         return ToByteArray(CPUCheckResultData{12.5, 87.25});
     },
     "74 03 | 01 08000000 0000000000002940 | 02 08000000 0000000000D05540 | FE 01000000 12"},
    {"antivirus element",
     [] {
         return ToByteArray(AntivirusCheckResultData{L"Defender", true, false});
     },
     "6E 04 | 01 08000000 \"Defender\" | 02 01000000 01 | 03 01000000 00 | FE 01000000 12"},
    {"antivirus list of one",
     [] {
         // The element takes 33 bytes (21 hex), and its 4-byte length prefix makes the list
         // parameter 37 bytes (25 hex).
         return ToByteArray(std::vector<AntivirusCheckResultData>{{L"Defender", true, false}});
     },
     "6D 02 | 01 25000000 21000000"
     " 6E 04 01 08000000 \"Defender\" 02 01000000 01 03 01000000 00 FE 01000000 12 |"
     " FE 01000000 12"},
    {"antivirus empty list", [] { return ToByteArray(std::vector<AntivirusCheckResultData>{}); },
     "6D 01 | FE 01000000 12"},
    {"firewall element without name",
     [] {
         // An empty name is left out instead of being written with length 0, so parameter 1 is
         // missing and the count is 2.
         return ToByteArray(FirewallCheckResultData{L"", true});
     },
     "73 02 | 02 01000000 01 | FE 01000000 12"},
    {"firewall list",
     [] {
         return ToByteArray(std::vector<FirewallCheckResultData>{{L"ufw", true}});
     },
     "72 02 | 01 1A000000 16000000 73 03 01 03000000 \"ufw\" 02 01000000 01 FE 01000000 12 | FE 01000000 12"},
    {"disk health element", [] { return ToByteArray(SampleDiskhealth()); },
     "86 07 | 01 04000000 05000000 | 02 04000000 64000000 | 04 04000000 0A000000 | 05 03000000 \"sda\" |"
     " 06 0E000000 01000000 \"/\" 05000000 \"/home\" | 07 01000000 01 | FE 01000000 12"},
    {"disk health without optional values",
     [] {
         DiskhealthCheckResultData data;
         // Only the attribute is set. The threshold is still written as 0, while the current and
         // worst values, the instance and the volumes are left out.
         data.Attribute = 194;
         return ToByteArray(data);
     },
     "86 04 | 01 04000000 C2000000 | 04 04000000 00000000 | 07 01000000 00 | FE 01000000 12"},
    {"event log element", [] { return ToByteArray(SampleEvent()); },
     "82 07 | 01 04000000 11120000 | 02 04000000 02000000 | 03 04000000 FFFFFFFF |"
     " 04 0F000000 \"20240131T235959\" | 05 04000000 \"sshd\" | 06 04000000 \"fail\" | FE 01000000 12"},
    {"event log element without time", [] { return ToByteArray(EventLogCheckResultData{}); },
     "82 05 | 01 04000000 00000000 | 02 04000000 00000000 | 03 04000000 00000000 |"
     " 04 0F000000 \"not-a-date-time\" | FE 01000000 12"},
    {"network traffic element",
     [] {
         return ToByteArray(NetworkTrafficCheckResultData{"eth0", 1000, 10, 5000});
     },
     "8B 05 | 01 04000000 \"eth0\" | 02 08000000 E803000000000000 | 03 08000000 0A00000000000000 |"
     " 04 08000000 8813000000000000 | FE 01000000 12"},
    {"node state element",
     [] {
         return ToByteArray(NetworkNodeStateCheckResultData{boost::asio::ip::make_address("192.168.1.20"), true});
     },
     "98 03 | 01 0C000000 \"192.168.1.20\" | 02 01000000 01 | FE 01000000 12"},
    {"node state default element keeps the address text", [] { return ToByteArray(NetworkNodeStateCheckResultData{}); },
     "98 03 | 01 07000000 \"0.0.0.0\" | 02 01000000 00 | FE 01000000 12"},
};

class AdditionalDataGolden : public ::testing::TestWithParam<GoldenCase>
{
};

TEST_P(AdditionalDataGolden, SerialisesToTheHandWrittenBytes)
{
    // Both sides are turned into hex text, so a failure shows readable bytes next to the name of
    // the row.
    const GoldenCase& golden = GetParam();
    EXPECT_EQ(ToHex(golden.build()), ToHex(HexBytes(golden.bytes))) << golden.name;
}

INSTANTIATE_TEST_SUITE_P(Records, AdditionalDataGolden, ::testing::ValuesIn(kGoldenCases),
                         [](const ::testing::TestParamInfo<GoldenCase>& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, and the row names contain spaces and slashes, so the index
                             // is used. Inserting a row renumbers the ones after it.
                             return "case" + std::to_string(info.index);
                         });

// ---- readers -----------------------------------------------------------------------------------

TEST(AdditionalDataReaders, ReadTheHandWrittenBytesBack)
{
    // Reads literal bytes and not the writers' output, so that matching mistakes in a writer and
    // its reader cannot cancel out.
    EXPECT_EQ(FromByteArray<MemoryCheckResultData>(
                  HexArray("6F 03 | 01 08000000 401F000000000000 | 02 08000000 B004000000000000 | FE 01000000 12")),
              (MemoryCheckResultData{8000, 1200}));
    EXPECT_EQ(FromByteArray<DiskhealthCheckResultData>(kDiskhealthElement), SampleDiskhealth());
    EXPECT_EQ(FromByteArray<AntivirusCheckResultData>(kAntivirusElement),
              (AntivirusCheckResultData{L"Defender", true, false}));
    EXPECT_EQ(FromByteArray<EventLogCheckResultData>(
                  HexArray("82 07 | 01 04000000 11120000 | 02 04000000 02000000 | 03 04000000 FFFFFFFF |"
                           " 04 0F000000 \"20240131T235959\" | 05 04000000 \"sshd\" | 06 04000000 \"fail\" |"
                           " FE 01000000 12")),
              SampleEvent());
}

TEST(AdditionalDataReaders, ReadingAnotherCommandTypeGivesTheDefaultRecord)
{
    // A disk-space command read as memory.
    const BCommand diskspace = ParseCommand(ToByteArray(DiskspaceCheckResultData(1000, 10)));
    EXPECT_EQ(FromBCommand<MemoryCheckResultData>(diskspace), MemoryCheckResultData{});
    // A wrong command type gives the plain default record, not the DefaultEventLogElement() that
    // an unusable time text leads to.
    EXPECT_EQ(FromBCommand<EventLogCheckResultData>(diskspace), EventLogCheckResultData{});
    EXPECT_TRUE(FromBCommand<std::vector<AntivirusCheckResultData>>(diskspace).empty());
    // The element command is not its list command.
    const BCommand element = ParseCommand(kAntivirusElement);
    // The types differ by only one, 6E hex for the element and 6D for its list, and reading one as
    // the other gives no entries.
    EXPECT_TRUE(FromBCommand<std::vector<AntivirusCheckResultData>>(element).empty());
}

TEST(AdditionalDataReaders, TheCommandClassIsNotChecked)
{
    // 111 is the memory type, 6F hex, but the class is 1 where the other tests use 18. Parameter 2
    // is never set and reads as 0.
    const BCommand memory(111, 1, nullptr);
    BCommand withValues = memory;
    withValues.SetParamUInt64(1, 7);
    EXPECT_EQ(FromBCommand<MemoryCheckResultData>(withValues), (MemoryCheckResultData{7, 0}));
}

TEST(AdditionalDataReaders, EventLogElementWithOnlyItsIdHasTheDefaultTypeAndCategory)
{
    // 130 is the event element type, 82 hex. With type and category absent the reader supplies 6
    // and 3, whereas a default-constructed record writes both as 0.
    BCommand command(130, 18, nullptr);
    command.SetParamUInt32(1, 77);
    const auto data = FromBCommand<EventLogCheckResultData>(command);
    EXPECT_EQ(data.EventID, 77u);
    EXPECT_EQ(data.EventType, 6);
    EXPECT_EQ(data.EventCategory, 3);
    EXPECT_TRUE(data.TimeGenerated.is_not_a_date_time());
    EXPECT_TRUE(data.SourceName.empty());
    EXPECT_TRUE(data.Description.empty());
}

TEST(AdditionalDataReaders, EventLogTimeTexts)
{
    struct Case
    {
        std::string text;
        // False means that the reader must refuse the text; `expected` is then not looked at.
        bool usable;
        boost::posix_time::ptime expected;
    };
    // The special values are accepted in their Boost text form. The refused texts include a 30
    // February, a month 13, an hour 24, a space in place of the T, and a point with no digits
    // after it.
    const Case cases[] = {
        {"20240131T235959", true, GoldenTime()},
        {"20240131T235959.250000", true, GoldenTime(250000)},
        {"not-a-date-time", true, boost::posix_time::ptime(boost::date_time::not_a_date_time)},
        {"+infinity", true, boost::posix_time::ptime(boost::date_time::pos_infin)},
        {"-infinity", true, boost::posix_time::ptime(boost::date_time::neg_infin)},
        {"yesterday", false, {}},
        {"20240230T000000", false, {}},
        {"20241301T000000", false, {}},
        {"20240131T245959", false, {}},
        {"20240131 235959", false, {}},
        {"20240131T235959.", false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases)
    {
        EventLogCheckResultData event = SampleEvent();
        BCommand command = ParseCommand(ToByteArray(event));
        // Only parameter 4 is replaced in a complete element, so any other difference in the
        // result comes from how the reader treats the time.
        command.SetParamUtf8StringOrEmpty(4, c.text);
        const auto read = FromBCommand<EventLogCheckResultData>(command);
        if (c.usable)
        {
            event.TimeGenerated = c.expected;
            EXPECT_EQ(read, event) << c.text;
        }
        else
        {
            // The whole element falls back instead of a time parser throwing.
            EXPECT_EQ(read, DefaultEventLogElement()) << c.text;
        }
    }
}

// These fields are 4 bytes wide in the command but one byte in the record. Wrapping would turn 300
// into 44, 1FF hex into 255 and 1000 into 232; the reader must give an unset optional or 0
// instead. The rows for 255 and 7 show that values which fit are kept.
TEST(AdditionalDataReaders, DiskhealthValuesAboveOneByteAreRefusedNotWrapped)
{
    struct Case
    {
        const char* name;
        std::uint8_t id;
        std::uint32_t value;
        std::function<void(const DiskhealthCheckResultData&)> check;
    };
    const Case cases[] = {
        {"attribute 256", 1, 256, [](const auto& d) { EXPECT_EQ(d.Attribute, 0); }},
        {"attribute 255", 1, 255, [](const auto& d) { EXPECT_EQ(d.Attribute, 255); }},
        {"current 300", 2, 300, [](const auto& d) { EXPECT_FALSE(d.CurrentValue.has_value()); }},
        {"worst 0x1FF", 3, 0x1FF, [](const auto& d) { EXPECT_FALSE(d.WorstValue.has_value()); }},
        {"worst 7", 3, 7, [](const auto& d) { EXPECT_EQ(d.WorstValue, std::optional<std::uint8_t>(7)); }},
        {"threshold 1000", 4, 1000, [](const auto& d) { EXPECT_EQ(d.ThresholdValue, 0); }},
    };
    for (const Case& c : cases)
    {
        BCommand command = ParseCommand(kDiskhealthElement);
        // Replaces the parameter, or adds it in the case of id 3, which the sample element does
        // not contain.
        command.SetParamUInt32(c.id, c.value);
        SCOPED_TRACE(c.name);
        const auto data = FromBCommand<DiskhealthCheckResultData>(command);
        c.check(data);
        // One refused number leaves the rest of the record intact, unlike an unusable event time,
        // which discards the whole element.
        EXPECT_EQ(data.Instance, "sda");
    }
}

TEST(AdditionalDataReaders, DiskhealthOptionalValuesFollowPresence)
{
    DiskhealthCheckResultData data = SampleDiskhealth();
    // With the worst value already unset in the sample, both optional parameters are now missing
    // from the command.
    data.CurrentValue.reset();
    const BCommand command = ParseCommand(ToByteArray(data));
    EXPECT_FALSE(command.HasParam(2));
    EXPECT_FALSE(command.HasParam(3));
    EXPECT_EQ(FromBCommand<DiskhealthCheckResultData>(command), data);

    // Present with the wrong width still counts as set (to 0).
    BCommand odd = command;
    // One byte where four are expected: the parameter exists, so the optional is set, but its
    // value reads as 0 and not 9.
    odd.SetParamUInt8(3, 9);
    EXPECT_EQ(FromBCommand<DiskhealthCheckResultData>(odd).WorstValue, std::optional<std::uint8_t>(0));
}

TEST(AdditionalDataReaders, ParametersOfTheWrongWidthReadAsZero)
{
    BCommand command(111, 18, nullptr);
    command.SetParamUInt32(1, 8000);  // 4 bytes where 8 are expected
    command.SetParamUInt64(2, 1200);
    // The narrow first parameter reads as 0, and the correct second one is still used.
    EXPECT_EQ(FromBCommand<MemoryCheckResultData>(command), (MemoryCheckResultData{0, 1200}));
}

TEST(AdditionalDataReaders, WideTextsThatAreNotUtf8ReadAsEmpty)
{
    BCommand command = ParseCommand(kAntivirusElement);
    // C3 opens a two-byte UTF-8 sequence, but 28 is no continuation byte, so the text is invalid.
    command.SetParamUtf8String(1, std::string("\xC3\x28", 2));
    EXPECT_EQ(FromBCommand<AntivirusCheckResultData>(command).ProductName, L"");
}

TEST(AdditionalDataReaders, NodeStateAddressTextThatIsNoAddressGivesTheUnspecifiedAddress)
{
    // 152 is the node state element type, 98 hex.
    BCommand command(152, 18, nullptr);
    command.SetParamUtf8String(1, "printer");
    command.SetParamBool(2, true);
    const auto data = FromBCommand<NetworkNodeStateCheckResultData>(command);
    EXPECT_EQ(data.IPAddress, boost::asio::ip::address());
    EXPECT_TRUE(data.IsOnline);

    // The explicit length of 13 keeps the embedded null: 8 characters, the null and 4 more. A
    // reader that stopped at the null would wrongly accept 10.0.0.1.
    command.SetParamUtf8String(1, std::string("10.0.0.1\0junk", 13));
    EXPECT_EQ(FromBCommand<NetworkNodeStateCheckResultData>(command).IPAddress, boost::asio::ip::address());

    // The scope number after the percent sign has to survive both the parsing and the writing
    // back.
    command.SetParamUtf8String(1, "fe80::1%7");
    EXPECT_EQ(FromBCommand<NetworkNodeStateCheckResultData>(command).IPAddress.to_string(), "fe80::1%7");
}

// Covers input that is too short, too long or inconsistent. In the last row the count says 5 but
// only one parameter follows.
TEST(AdditionalDataReaders, FromByteArrayNeedsExactlyOneCommand)
{
    const std::vector<std::uint8_t> good = Bytes(kAntivirusElement);
    struct Case
    {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<std::uint8_t> trailing = good;
    trailing.push_back(0x01);
    const Case cases[] = {
        {"empty", {}},
        {"cut short", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
        {"trailing byte", trailing},
        {"count larger than parameters", HexBytes("6E 05 01 01000000 41")},
    };
    for (const Case& c : cases)
    {
        const ByteArray bytes(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(FromByteArray<AntivirusCheckResultData>(bytes), AntivirusCheckResultData{}) << c.name;
        // The list reader returns an empty list here and does not throw, because the command
        // already fails to parse before any records are split.
        EXPECT_TRUE(FromByteArray<std::vector<AntivirusCheckResultData>>(bytes).empty()) << c.name;
    }
}

TEST(AdditionalDataLists, AMalformedElementBecomesADefaultRecord)
{
    // Second record: 3 bytes that are no command; third: a firewall element.
    const ByteArray list = HexArray(
        "6D 02 | 01 3E000000 | 21000000 6E 04 01 08000000 \"Defender\" 02 01000000 01 03 01000000 00 FE "
        "01000000 12 |"
        " 03000000 010203 | 0E000000 73 02 02 01000000 01 FE 01000000 12 | FE 01000000 12");
    // The list parameter is 62 bytes (3E hex): 4+33, 4+3 and 4+14. Splitting relies on the length
    // prefixes alone, so the bad second element does not shift the third.
    const auto products = FromByteArray<std::vector<AntivirusCheckResultData>>(list);
    ASSERT_EQ(products.size(), 3u);
    EXPECT_EQ(products[0], (AntivirusCheckResultData{L"Defender", true, false}));
    EXPECT_EQ(products[1], AntivirusCheckResultData{});
    // The firewall element is a valid command with parameter 2 set to true, but its type is wrong,
    // so none of its values may show up.
    EXPECT_EQ(products[2], AntivirusCheckResultData{});
}

// The outer command is well formed in both rows; the error lies inside parameter 1. The first has
// 2 bytes where a 4-byte length is needed, and the second announces 9 bytes with 2 left.
TEST(AdditionalDataLists, RecordsThatCannotBeSplitThrow)
{
    struct Case
    {
        const char* name;
        const char* bytes;
        const char* message;
    };
    const Case cases[] = {
        {"length cut short", "6D 02 | 01 02000000 0100 | FE 01000000 12",
         "ByteArrayHelper::ByteArrayTupleToVector(): length could not be read, bytesLeft=2"},
        {"record past the end", "6D 02 | 01 06000000 09000000 0102 | FE 01000000 12",
         "ByteArrayHelper::ByteArrayTupleToVector(): length (9) is larger than bytes left in buffer (2)"},
    };
    for (const Case& c : cases)
    {
        try
        {
            FromByteArray<std::vector<AntivirusCheckResultData>>(HexArray(c.bytes));
            // Reached only when nothing was thrown; without it such a row would pass unnoticed.
            ADD_FAILURE() << c.name << ": no exception";
        }
        catch (const qvstd::CException& e)
        {
            // The message is compared as well as the type, which is why the test uses try and
            // catch and not EXPECT_THROW.
            EXPECT_EQ(std::string(e.what()), c.message) << c.name;
        }
    }
}

TEST(AdditionalDataLists, ElementsKeepTheirOrder)
{
    std::vector<EventLogCheckResultData> events(3, SampleEvent());
    events[0].EventID = 1;
    events[1].EventID = 2;
    events[2].EventID = 3;
    // One microsecond more, to show that the fraction survives the trip through text.
    events[2].TimeGenerated = GoldenTime(1);
    EXPECT_EQ(FromByteArray<std::vector<EventLogCheckResultData>>(ToByteArray(events)), events);

    std::vector<DiskhealthCheckResultData> disks(2, SampleDiskhealth());
    disks[1].InstanceVolumes.clear();
    // Zero is a set value and must come back as 0, not as an unset optional; the cleared volumes
    // must come back empty.
    disks[1].WorstValue = 0;
    EXPECT_EQ(FromByteArray<std::vector<DiskhealthCheckResultData>>(ToByteArray(disks)), disks);
}

}  // namespace
