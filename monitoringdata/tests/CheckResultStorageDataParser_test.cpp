/*
 * Tests the two directions of CheckResultStorageDataParser: encoded additional data to JSON, and
 * JSON back to bytes. One table pairs records with hand-written JSON and feeds both the writing
 * test and the round-trip test, while two further tables hold input that has no JSON form or is
 * damaged. Results are compared as compact JSON text or as hex, so a single differing member or
 * byte shows up in the failure message. A log sink made afresh for each table row, ahead of the
 * conversion, also pins down which inputs are reported as errors and which are passed over
 * silently.
 */
#include "monitoringdata/qvpelmoramonitoring/CheckResultStorageDataParser.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <functional>
#include <string>
#include <vector>

#include "foundation/qvapplog/LogFormat.h"
#include "foundation/qvjson/JsonHelper.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/testing/HexBytes.h"
#include "ipc/qvbcommand/BCommand.h"
#include "monitoringdata/qvproviderapi/CheckResultData.h"
#include "monitoringdata/qvproviderapi/SNMPCheckResultData.h"

namespace
{

using namespace qvproviderapi::MonitoringData;
using boost::asio::ip::make_address;
using qvpelmoramonitoring::CheckResultStorageDataParser;
using qvstd::ByteArray;
using qvtesting::CapturingLogSink;
using qvtesting::HexArray;
using qvtesting::ToHex;

// Uses EXPECT rather than ASSERT because gtest's fatal assertions can only be used in functions
// returning void. A text that fails to parse is therefore recorded as a failure, and the caller
// carries on with whatever the value holds.
Json::Value ParseJson(const std::string& text)
{
    Json::Value value;
    EXPECT_TRUE(JsonHelper::ReadFromString(text, value)) << text;
    return value;
}

// The store file's styled text form and back, as the store writes and reads.
Json::Value ThroughStyledText(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    // Tabs make the writer spread the value over several lines, so the text parsed back differs in
    // layout from the compact form the other comparisons use.
    builder["indentation"] = "\t";
    return ParseJson(Json::writeString(builder, value));
}

// The fixed base is 10:15:00 on 31 January 2024. Passing 250000 adds a quarter of a second, which
// the expected JSON shows as 20240131T101500.250000.
boost::posix_time::ptime StoredTime(std::int64_t microseconds = 0)
{
    return boost::posix_time::ptime(
        boost::gregorian::date(2024, 1, 31),
        boost::posix_time::hours(10) + boost::posix_time::minutes(15) + boost::posix_time::microseconds(microseconds));
}

struct TypeCase
{
    // Serves as the label in failure messages; the number actually compared is the CheckType
    // inside the JSON text.
    int checkType;
    // A function instead of ready bytes, so the encoding runs inside the test that asks for it and
    // not while the table is built.
    std::function<ByteArray()> additionalData;
    // The JSON form, compact, members in key order.
    const char* json;
};

// Supplies the shared rows for the writing and the round-trip test, so a row added here is checked
// in both directions. The numbers have gaps: 8, for example, is absent because reading it is
// expected to end in an error.
std::vector<TypeCase> EveryCheckType()
{
    // This entry carries CurrentValue but no WorstValue, and its expected JSON leaves the
    // WorstValue key out instead of writing null or 0.
    DiskhealthCheckResultData disk;
    disk.Attribute = 5;
    disk.CurrentValue = 100;
    disk.ThresholdValue = 10;
    disk.Instance = "sda";
    disk.InstanceVolumes = {"/", "/home"};
    disk.CriticalValue = true;
    // The counterpart entry: a copy with CurrentValue removed and WorstValue set, so one list
    // covers both optional members being absent in turn.
    DiskhealthCheckResultData worstOnly = disk;
    worstOnly.CurrentValue.reset();
    // Zero is chosen on purpose: the expected JSON still has "WorstValue":0, so a member is
    // written because it is set, not because it is nonzero.
    worstOnly.WorstValue = 0;
    // An empty volume list must appear as [] in the JSON; the key is not dropped.
    worstOnly.InstanceVolumes.clear();

    EventLogCheckResultData event;
    event.EventID = 4625;
    event.EventType = 2;
    // A negative category shows that the sign survives both the byte form and the JSON form.
    event.EventCategory = -1;
    event.TimeGenerated = StoredTime(250000);
    event.SourceName = L"sshd \u00e9";
    event.Description = L"failed";

    // Members in the JSON are sorted by key and do not follow the order of the initialisers:
    // {"eth0", 1000, 10, 18446744073709551615} is average, minimum, maximum, yet MaximumTraffic is
    // written before MinimumTraffic. That maximum is the largest unsigned 64-bit value and would
    // be damaged by a detour through a signed integer or a double. The lambdas capture disk,
    // worstOnly and event by value because they are called after this function has returned.
    return {
        {0,
         [] {
             return ToByteArray(
                 std::vector<AntivirusCheckResultData>{{L"Defender \u00c4", true, false}, {L"", false, true}});
         },
         R"({"CheckType":0,"DetectedProducts":[{"ActiveState":true,"DefinitionsUpToDate":false,"ProductName":"Defender \u00c4"},{"ActiveState":false,"DefinitionsUpToDate":true,"ProductName":""}]})"},
        {1,
         [] {
             return ToByteArray(std::vector<FirewallCheckResultData>{{L"ufw", true}});
         },
         R"({"CheckType":1,"DetectedProducts":[{"EnabledState":true,"ProductName":"ufw"}]})"},
        {2, [] { return ToByteArray(DiskspaceCheckResultData(500000, 120000)); },
         R"({"Capacity":500000,"CheckType":2,"DataSubType":1,"FreeDiskSpace":120000})"},
        {3,
         [] {
             return ToByteArray(OSUpdateCheckResultData{1, 2});
         },
         R"({"CheckType":3,"UpdateAvailability":2,"UpdateSetting":1})"},
        {5,
         [] {
             return ToByteArray(CPUCheckResultData{12.5, 87.25});
         },
         R"({"AverageUsage":12.5,"CheckType":5,"MaxUsage":87.25})"},
        {6,
         [disk, worstOnly] {
             return ToByteArray(std::vector<DiskhealthCheckResultData>{disk, worstOnly});
         },
         R"({"CheckType":6,"DiskHealthEntries":[{"Attribute":5,"CriticalValue":true,"CurrentValue":100,"Instance":"sda","InstanceVolumes":["/","/home"],"ThresholdValue":10},{"Attribute":5,"CriticalValue":true,"Instance":"sda","InstanceVolumes":[],"ThresholdValue":10,"WorstValue":0}]})"},
        {7, [event] { return ToByteArray(std::vector<EventLogCheckResultData>{event}); },
         R"({"CheckType":7,"LogEntries":[{"Description":"failed","EventCategory":-1,"EventID":4625,"EventType":2,"SourceName":"sshd \u00e9","TimeGenerated":"20240131T101500.250000"}]})"},
        {9,
         [] {
             return ToByteArray(MemoryCheckResultData{8000, 1200});
         },
         R"({"AvailableMemory":1200,"CheckType":9,"TotalMemory":8000})"},
        {18,
         [] {
             return ToByteArray(
                 std::vector<NetworkTrafficCheckResultData>{{"eth0", 1000, 10, 18446744073709551615ULL}});
         },
         R"({"CheckType":18,"NetworkTrafficEntries":[{"AdapterName":"eth0","AverageTraffic":1000,"MaximumTraffic":18446744073709551615,"MinimumTraffic":10}]})"},
        {19,
         [] {
             return ToByteArray(std::vector<NetworkNodeStateCheckResultData>{{make_address("10.0.0.1"), true},
                                                                             {make_address("2001:db8::1"), false}});
         },
         R"({"CheckType":19,"NetworkNodeStateEntries":[{"IPAddress":"10.0.0.1","IsOnline":true},{"IPAddress":"2001:db8::1","IsOnline":false}]})"},
        {20,
         [] {
             return ToByteArray(std::vector<PrinterTonerCheckResultData>{
                 PrinterTonerCheckResultData(make_address("10.0.0.2"), "Black", 50)});
         },
         R"({"CheckType":20,"SNMPCheckEntries":[{"IPAddress":"10.0.0.2","Level":50,"TonerDescription":"Black"}]})"},
        {21,
         [] {
             return ToByteArray(std::vector<PrinterPaperCheckResultData>{
                 PrinterPaperCheckResultData(make_address("10.0.0.3"), "Tray 1")});
         },
         R"({"CheckType":21,"SNMPCheckEntries":[{"IPAddress":"10.0.0.3","InputName":"Tray 1"}]})"},
        {22,
         [] {
             return ToByteArray(std::vector<NASDiskSpaceCheckResultData>{
                 NASDiskSpaceCheckResultData(make_address("10.0.0.4"), "vol1", 2000, 750)});
         },
         R"({"CheckType":22,"SNMPCheckEntries":[{"DiskDescription":"vol1","FreeSpaceMB":750,"IPAddress":"10.0.0.4","TotalSpaceMB":2000}]})"},
        {23,
         [] {
             return ToByteArray(std::vector<NASDiskHealthCheckResultData>{
                 NASDiskHealthCheckResultData(make_address("10.0.0.5"), "disk0")});
         },
         R"({"CheckType":23,"SNMPCheckEntries":[{"DiskDescription":"disk0","IPAddress":"10.0.0.5"}]})"},
        {24,
         [] {
             return ToByteArray(std::vector<RouterPortStateCheckResultData>{
                 RouterPortStateCheckResultData(make_address("10.0.0.1"), 8)});
         },
         R"({"CheckType":24,"SNMPCheckEntries":[{"IPAddress":"10.0.0.1","Port":8}]})"},
        {25,
         [] {
             return ToByteArray(std::vector<UPSBatteryCapacityCheckResultData>{
                 UPSBatteryCapacityCheckResultData(make_address("192.168.1.20"), 80)});
         },
         R"({"CheckType":25,"SNMPCheckEntries":[{"IPAddress":"192.168.1.20","RemainingCapacityPercent":80}]})"},
        {26,
         [] {
             return ToByteArray(std::vector<UPSBatteryTimeCheckResultData>{
                 UPSBatteryTimeCheckResultData(make_address("10.0.0.6"), 45)});
         },
         R"({"CheckType":26,"SNMPCheckEntries":[{"IPAddress":"10.0.0.6","RemainingTimeMinutes":45}]})"},
    };
}

// Compares the whole text, so an extra, missing or renamed member fails just as a wrong value
// does. The conversion must also log nothing for these types.
TEST(AdditionalDataJson, EveryCheckTypeWritesItsForm)
{
    for (const TypeCase& c : EveryCheckType())
    {
        CapturingLogSink sink;
        const Json::Value json = CheckResultStorageDataParser::AdditionalDataToJson(c.additionalData());
        EXPECT_EQ(JsonHelper::WriteToString(json), c.json) << c.checkType;
        EXPECT_EQ(sink.Size(), 0u) << sink.Dump();
    }
}

// bytes -> record -> JSON -> record -> bytes, through the store's text form.
TEST(AdditionalDataJson, EveryCheckTypeRoundTripsToTheSameBytes)
{
    for (const TypeCase& c : EveryCheckType())
    {
        // Encoded once per row, so the round trip and the hand-written JSON are both measured
        // against the same bytes.
        const ByteArray bytes = c.additionalData();
        // Parsing chooses number types afresh: a small positive number comes back from jsoncpp as
        // a signed integer, whatever type it had when written. The reader has to accept that,
        // which a direct hand-over of the value would not show.
        const Json::Value json = ThroughStyledText(CheckResultStorageDataParser::AdditionalDataToJson(bytes));
        EXPECT_EQ(ToHex(CheckResultStorageDataParser::JsonToAdditionalData(json)), ToHex(bytes)) << c.checkType;
        // Reading the hand-written JSON gives the same bytes as well.
        EXPECT_EQ(ToHex(CheckResultStorageDataParser::JsonToAdditionalData(ParseJson(c.json))), ToHex(bytes))
            << c.checkType;
    }
}

// An empty vector still encodes its check type, so it becomes CheckType 7 with an empty array and
// returns to the same bytes. This differs from a missing array, which for the product lists reads
// as no data.
TEST(AdditionalDataJson, EmptyListsRoundTrip)
{
    const ByteArray bytes = ToByteArray(std::vector<EventLogCheckResultData>{});
    const Json::Value json = CheckResultStorageDataParser::AdditionalDataToJson(bytes);
    EXPECT_EQ(JsonHelper::WriteToString(json), R"({"CheckType":7,"LogEntries":[]})");
    EXPECT_EQ(ToHex(CheckResultStorageDataParser::JsonToAdditionalData(json)), ToHex(bytes));
}

// Each input must give a null JSON value. What differs is the log: empty or malformed commands
// stay silent, while a well-formed command of an unsupported type, or a list that cannot be split,
// leaves an error.
TEST(AdditionalDataJson, BytesWithoutJsonFormGiveNull)
{
    struct Case
    {
        const char* name;
        ByteArray bytes;
        // Part of the expected error text; nullptr demands that nothing is logged.
        const wchar_t* line;
    };
    // The first hex byte is the type number seen in the log lines: 3C is 60 and 6D is 109.
    // Encoding a single antivirus record instead of a vector of them gives type 110, which has no
    // JSON form of its own. In the last row two bytes remain where a length is expected, hence
    // bytesLeft=2.
    const Case cases[] = {
        {"empty", ByteArray(), nullptr},
        {"not a command", HexArray("6F 09 01"), nullptr},
        {"trailing bytes", HexArray("6D 01 FE 01000000 12 00"), nullptr},
        {"element command 110", ToByteArray(AntivirusCheckResultData{L"x", true, true}),
         L"CheckResultStorageDataParser::AdditionalDataToJson(): Trying to convert additional data of type "
         L"110 to json "
         L"but case is missing"},
        {"check result command 60", HexArray("3C 01 FE 01000000 12"),
         L"Trying to convert additional data of type 60 to json but case is missing"},
        {"list records that cannot be split", HexArray("6D 02 | 01 02000000 0100 | FE 01000000 12"),
         L"CheckResultStorageDataParser::AdditionalDataToJson(): Additional data of type 109 cannot be read, "
         L"exception: "
         L"ByteArrayHelper::ByteArrayTupleToVector(): length could not be read, bytesLeft=2"},
    };
    for (const Case& c : cases)
    {
        // Renewed for each case, so an error logged by one row cannot satisfy or spoil the check
        // of the next.
        CapturingLogSink sink;
        EXPECT_TRUE(CheckResultStorageDataParser::AdditionalDataToJson(c.bytes).isNull()) << c.name;
        if (c.line != nullptr)
        {
            EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Error, c.line)) << c.name << "\n" << sink.Dump();
        }
        else
        {
            EXPECT_EQ(sink.Size(), 0u) << c.name << "\n" << sink.Dump();
        }
    }
}

// Fixes how damaged JSON is read. Depending on the type and the member, the result is no bytes, a
// default record, or a record that keeps its readable members.
TEST(AdditionalDataJson, ReadingEdgeCases)
{
    struct Case
    {
        const char* name;
        const char* json;
        // The expected bytes; empty for no additional data.
        std::function<ByteArray()> expected;
        // Rows that leave this out get nullptr and so require an empty log; rows that set it
        // require exactly one error containing this text.
        const wchar_t* line = nullptr;
    };
    // Similar damage has different results by type: memory without a member yields no bytes, while
    // CPU, disk space and OS update yield an encoded default record. In lists, a bad element is
    // replaced by a default one and not removed; for log entries that default comes from
    // DefaultEventLogElement(). An address that cannot be parsed is logged and replaced, and the
    // rest of its record is kept. Unsupported types are logged, but a missing or non-numeric
    // CheckType is not.
    const Case cases[] = {
        {"memory without AvailableMemory", R"({"CheckType":9,"TotalMemory":8000})", [] { return ByteArray(); }},
        {"CPU without MaxUsage", R"({"CheckType":5,"AverageUsage":12.5})",
         [] {
             // The readable AverageUsage of 12.5 is given up as well: one missing member resets
             // the whole record.
             return ToByteArray(CPUCheckResultData{0, 0});
         }},
        {"disk space with a text", R"({"CheckType":2,"DataSubType":1,"Capacity":"1","FreeDiskSpace":2})",
         [] { return ToByteArray(DiskspaceCheckResultData()); }},
        {"OS update with a negative value", R"({"CheckType":3,"UpdateSetting":-1,"UpdateAvailability":2})",
         [] { return ToByteArray(OSUpdateCheckResultData()); }},
        {"three products, one incomplete",
         R"({"CheckType":0,"DetectedProducts":[{"ProductName":"a","ActiveState":true,"DefinitionsUpToDate":true},)"
         R"({"ProductName":"b","DefinitionsUpToDate":true},{"ProductName":"c","ActiveState":false,"DefinitionsUpToDate":false}]})",
         [] {
             // Product "b" lacks ActiveState, so even its name is lost, but a blank record holds
             // its place between "a" and "c".
             return ToByteArray(
                 std::vector<AntivirusCheckResultData>{{L"a", true, true}, {L"", false, false}, {L"c", false, false}});
         }},
        {"products missing", R"({"CheckType":0})", [] { return ByteArray(); }},
        {"products not an array", R"({"CheckType":1,"DetectedProducts":{}})", [] { return ByteArray(); }},
        {"disk health without WorstValue keeps CurrentValue",
         R"({"CheckType":6,"DiskHealthEntries":[{"Attribute":1,"CurrentValue":9,"ThresholdValue":2,"Instance":"i",)"
         R"("InstanceVolumes":["v"],"CriticalValue":false}]})",
         [] {
             // WorstValue stays unset here, since one of the two values is enough for a valid
             // entry. With neither, as in the next row, the whole entry falls back to its default.
             DiskhealthCheckResultData d;
             d.Attribute = 1;
             d.CurrentValue = 9;
             d.ThresholdValue = 2;
             d.Instance = "i";
             d.InstanceVolumes = {"v"};
             return ToByteArray(std::vector<DiskhealthCheckResultData>{d});
         }},
        {"disk health without either value",
         R"({"CheckType":6,"DiskHealthEntries":[{"Attribute":1,"ThresholdValue":2,"Instance":"i",)"
         R"("InstanceVolumes":[],"CriticalValue":false}]})",
         [] { return ToByteArray(std::vector<DiskhealthCheckResultData>(1)); }},
        {"disk health value above one byte",
         R"({"CheckType":6,"DiskHealthEntries":[{"Attribute":300,"CurrentValue":9,"ThresholdValue":2,"Instance":"i",)"
         R"("InstanceVolumes":[],"CriticalValue":false}]})",
         [] { return ToByteArray(std::vector<DiskhealthCheckResultData>(1)); }},
        {"disk health current above one byte, worst present",
         R"({"CheckType":6,"DiskHealthEntries":[{"Attribute":3,"CurrentValue":256,"WorstValue":4,"ThresholdValue":2,)"
         R"("Instance":"i","InstanceVolumes":[],"CriticalValue":false}]})",
         [] {
             // 256 does not fit in one byte, so CurrentValue counts as absent and WorstValue 4
             // carries the entry. The previous row differs: an Attribute of 300 is required and
             // out of range, which resets the entire entry.
             DiskhealthCheckResultData d;
             d.Attribute = 3;
             d.WorstValue = 4;
             d.ThresholdValue = 2;
             d.Instance = "i";
             return ToByteArray(std::vector<DiskhealthCheckResultData>{d});
         }},
        {"log entry with an unreadable time",
         R"({"CheckType":7,"LogEntries":[{"EventID":1,"EventType":2,"EventCategory":3,"TimeGenerated":"not-a-date-time",)"
         R"("SourceName":"s","Description":"d"},{"EventID":1}]})",
         [] { return ToByteArray(std::vector<EventLogCheckResultData>(2, DefaultEventLogElement())); }},
        {"toner with its level",
         R"({"CheckType":20,"SNMPCheckEntries":[{"IPAddress":"10.0.0.2","TonerDescription":"K","Level":255}]})",
         [] {
             // 255 is the largest level that fits in one byte and must be kept; the next row's 300
             // turns the record into a default one.
             return ToByteArray(std::vector<PrinterTonerCheckResultData>{
                 PrinterTonerCheckResultData(make_address("10.0.0.2"), "K", 255)});
         }},
        {"toner level above one byte",
         R"({"CheckType":20,"SNMPCheckEntries":[{"IPAddress":"10.0.0.2","TonerDescription":"K","Level":300}]})",
         [] { return ToByteArray(std::vector<PrinterTonerCheckResultData>(1)); }},
        {"node with a bad address, online",
         R"({"CheckType":19,"NetworkNodeStateEntries":[{"IPAddress":"router","IsOnline":true}]})",
         [] {
             // The online flag survives although "router" is no address. The expected text ends
             // before the library's own wording, so the test does not depend on it.
             return ToByteArray(std::vector<NetworkNodeStateCheckResultData>{{boost::asio::ip::address(), true}});
         },
         L"CheckResultStorageDataParser::JsonToNetworkNodeStateCheckResultData(): Parsing of "
         L"NetworkNodeStateCheckIPAddress failed with exception: exception: "},
        {"node without address", R"({"CheckType":19,"NetworkNodeStateEntries":[{"IsOnline":true}]})",
         [] {
             // With IsOnline present, a missing address is handled like an unreadable one: default
             // address, flag kept, one error.
             return ToByteArray(std::vector<NetworkNodeStateCheckResultData>{{boost::asio::ip::address(), true}});
         },
         L"Parsing of NetworkNodeStateCheckIPAddress failed"},
        {"node without online state", R"({"CheckType":19,"NetworkNodeStateEntries":[{"IPAddress":"10.0.0.9"}]})",
         [] {
             // The reverse case is silent: a missing IsOnline reads as false and the address is
             // kept. An element with neither member, or one that is not an object, becomes a
             // default record, also without an error.
             return ToByteArray(std::vector<NetworkNodeStateCheckResultData>{{make_address("10.0.0.9"), false}});
         }},
        {"node with neither", R"({"CheckType":19,"NetworkNodeStateEntries":[{},5]})",
         [] { return ToByteArray(std::vector<NetworkNodeStateCheckResultData>(2)); }},
        {"port with a bad address keeps its port",
         R"({"CheckType":24,"SNMPCheckEntries":[{"IPAddress":"10.0.0","Port":8}]})",
         [] {
             // "10.0.0" has just three parts and does not parse, yet port 8 is kept beside the
             // default address.
             return ToByteArray(std::vector<RouterPortStateCheckResultData>{
                 RouterPortStateCheckResultData(boost::asio::ip::address(), 8)});
         },
         L"CheckResultStorageDataParser::JsonToRouterPortStateCheckResultData(): Parsing of "
         L"SNMPCheckIPAddress failed "
         L"with exception:"},
        {"capacity without its value", R"({"CheckType":25,"SNMPCheckEntries":[{"IPAddress":"10.0.0.1"}]})",
         [] { return ToByteArray(std::vector<UPSBatteryCapacityCheckResultData>(1)); }},
        {"time with a bad address",
         R"({"CheckType":26,"SNMPCheckEntries":[{"IPAddress":"","RemainingTimeMinutes":3}]})",
         [] {
             return ToByteArray(std::vector<UPSBatteryTimeCheckResultData>{
                 UPSBatteryTimeCheckResultData(boost::asio::ip::address(), 3)});
         },
         L"CheckResultStorageDataParser::JsonToUPSBatteryTimeCheckResultData(): Parsing of "
         L"SNMPCheckIPAddress"},
        {"check type 8", R"({"CheckType":8})", [] { return ByteArray(); },
         L"CheckResultStorageDataParser::JsonToAdditionalData(): Trying to convert additional data of type 8 "
         L"from json "
         L"but case is missing"},
        {"check type 27", R"({"CheckType":27,"SNMPCheckEntries":[]})", [] { return ByteArray(); },
         L"Trying to convert additional data of type 27 from json but case is missing"},
        {"no check type", R"({"TotalMemory":1,"AvailableMemory":1})", [] { return ByteArray(); }},
        {"check type a text", R"({"CheckType":"9","TotalMemory":1,"AvailableMemory":1})", [] { return ByteArray(); }},
        {"not an object", R"([9])", [] { return ByteArray(); }},
    };
    for (const Case& c : cases)
    {
        CapturingLogSink sink;
        const ByteArray bytes = CheckResultStorageDataParser::JsonToAdditionalData(ParseJson(c.json));
        // The expected bytes are built while the sink is in place, so encoding them must not log
        // either, or the size checks below fail.
        EXPECT_EQ(ToHex(bytes), ToHex(c.expected())) << c.name;
        if (c.line != nullptr)
        {
            // The count matters as well as the text: one bad address or type must be reported
            // once, not again by an outer step.
            EXPECT_EQ(sink.Size(), 1u) << c.name << "\n" << sink.Dump();
            EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Error, c.line)) << c.name << "\n" << sink.Dump();
        }
        else
        {
            EXPECT_EQ(sink.Size(), 0u) << c.name << "\n" << sink.Dump();
        }
    }
}

// A default-constructed Json::Value is null, the same value the other direction returns for bytes
// without a JSON form. Reading it gives empty bytes and no error, unlike an object with an
// unsupported CheckType.
TEST(AdditionalDataJson, NullReadsAsNoData)
{
    CapturingLogSink sink;
    EXPECT_TRUE(CheckResultStorageDataParser::JsonToAdditionalData(Json::Value()).IsEmpty());
    EXPECT_EQ(sink.Size(), 0u);
}

// The number of records must equal the number of array elements even when none of them is usable,
// so positions in the list are preserved.
TEST(AdditionalDataJson, ElementCountFollowsTheArray)
{
    // CheckType 7 and the record vector below belong to this key; another key would need its own
    // type number and record type.
    for (const char* key : {"LogEntries"})
    {
        Json::Value json(Json::objectValue);
        json["CheckType"] = 7;
        // A reference into json, so the array assigned and filled through it becomes part of the
        // object handed to the parser.
        Json::Value& items = json[key];
        items = Json::Value(Json::arrayValue);
        for (int i = 0; i < 40; ++i)
        {
            // Multiples of 3 from 0 to 39 give 14 plain integers, and the other 26 elements are
            // empty objects. Both kinds must count, so 40 records are expected instead of 26.
            items.append(i % 3 == 0 ? Json::Value(i) : Json::Value(Json::objectValue));
        }
        std::vector<EventLogCheckResultData> read;
        FromByteArray(CheckResultStorageDataParser::JsonToAdditionalData(json), read);
        EXPECT_EQ(read.size(), 40u);
    }
}

}  // namespace
