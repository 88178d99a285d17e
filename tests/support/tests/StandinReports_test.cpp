// The stand-in's reading of inventory reports and statistics bulks, checked
// against what the service's own encoders send (two independent
// implementations of the same layouts), and its record lists and
// configuration against bytes written out by hand.

#include "tests/support/StandinReports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assettracking/qvproviderapi/PatchManagementCommands.h"
#include "statistics/qvclientstatistics/StatisticsCommands.h"

namespace
{

using namespace std::string_literals;

// Takes the length from the array and not from a terminator, so zero bytes inside the data
// survive.
std::string Text(const qvstd::ByteArray& bytes)
{
    return std::string(reinterpret_cast<const char*>(bytes.Data()), bytes.size());
}

TEST(StandinReportsTest, RecordLists)
{
    struct Case
    {
        const char* name;
        // The s suffix in the cases keeps the zero bytes, at which a plain literal would be cut.
        // The literals are split after the lengths because a hex escape takes in each hex digit
        // that follows: "\x00ab" would be a single escape.
        std::string bytes;
        std::vector<std::string> items;
        bool valid;
    };
    // Each item is a 4-byte length, lowest byte first, and then its bytes, with no count in front;
    // hence no bytes at all is a valid empty list, and an item of length 0 is kept as "". The
    // invalid cases end inside a length (3 of 4 bytes) and inside an item (5 announced, 3
    // present).
    const Case cases[] = {
        {"empty", "", {}, true},
        {"two items",
         "\x02\x00\x00\x00"
         "ab"
         "\x00\x00\x00\x00"s,
         {"ab", ""},
         true},
        {"length cut", "\x02\x00\x00"s, {}, false},
        {"item past the end",
         "\x05\x00\x00\x00"
         "abc"s,
         {},
         false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto* data = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
        if (!c.valid)
        {
            EXPECT_THROW(qvstandin::ReadRecordList(data, c.bytes.size()), std::runtime_error);
            continue;
        }
        EXPECT_EQ(qvstandin::ReadRecordList(data, c.bytes.size()), c.items);
        // Writing the items back must give the same bytes, which holds the reader and the writer
        // to one layout.
        EXPECT_EQ(qvstandin::WriteRecordList(c.items), c.bytes);
    }
}

TEST(StandinReportsTest, InventoryReportsAsTheServiceSendsThem)
{
    namespace P = qvproviderapi::PatchManagementCommands;
    const boost::uuids::uuid id{{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x4d, 0xef, 0x80, 1, 2, 3, 4, 5, 6, 7}};
    const auto time = boost::posix_time::ptime(boost::gregorian::date(2024, 5, 6));

    // Only the first of the three products gets a name: the expected packages=3 counts records,
    // whether or not they are filled in.
    qvmonitoringlayer::SSoftwareProducts products(3);
    products[0].Name = "bash";
    qvstd::ByteArray software;
    P::ToCommand(products, software);
    const qvbcommand::BCommand softwareReport =
        P::MakeAssetReport(id, time, P::EnumTypes::AT_SoftwareProducts, software);
    EXPECT_EQ(qvstandin::AssetEntryId(softwareReport), "12345678-9abc-4def-8001-020304050607");
    EXPECT_EQ(qvstandin::DescribeAssetReport(softwareReport), "kind=software packages=3");

    qvmonitoringlayer::SHardwareInformation hardware;
    qvmonitoringlayer::SHardwareInformation::SCpu cpu;
    cpu.Name = "AMD EPYC 7B13";
    cpu.NumCores = 4;
    cpu.NumLogicalProcessors = 8;
    // Cores and logical processors are summed over the processors, 2 x 4 = 8 and 2 x 8 = 16, while
    // the shared name appears once.
    hardware.Cpus = std::vector{cpu, cpu};
    // Sizes are set in bytes and described in MiB: 16 << 30 bytes are 16384 MiB, and the drive's
    // 512 << 30 are 524288 MiB.
    hardware.PhysicalMemory = 16ull << 30;
    qvmonitoringlayer::SHardwareInformation::SDiskDrive drive;
    drive.Size = 512ull << 30;
    hardware.DiskDrives = std::vector{drive};
    hardware.NetworkAdapters = std::vector<qvmonitoringlayer::SHardwareInformation::SNetworkAdapter>(2);
    (*hardware.NetworkAdapters)[0].Type = "eth0";
    (*hardware.NetworkAdapters)[1].Type = "eth1";
    qvstd::ByteArray hardwareBytes;
    P::ToCommand(hardware, hardwareBytes);
    EXPECT_EQ(qvstandin::DescribeAssetReport(
                  P::MakeAssetReport(id, time, P::EnumTypes::AT_HardwareInformation, hardwareBytes)),
              "kind=hardware cpus=2 cpu=\"AMD EPYC 7B13\" cores=8 logical=16 memory=16384 MiB disks=1 (524288 MiB) "
              "network=2 (eth0,eth1) video=0");

    qvmonitoringlayer::SSystemInformation system;
    system.SystemName = "host1";
    system.OperatingSystem = "Debian 12";
    // The description joins the system's name and version into one quoted text, "Debian 12 6.1".
    system.OSVersion = "6.1";
    system.TotalMemoryBytes = 8ull << 30;
    qvstd::ByteArray systemBytes;
    P::ToCommand(system, systemBytes);
    EXPECT_EQ(
        qvstandin::DescribeAssetReport(P::MakeAssetReport(id, time, P::EnumTypes::AT_SystemInformation, systemBytes)),
        "kind=system name=host1 os=\"Debian 12 6.1\" memory=8192 MiB");

    // Works on a copy whose parameter 4, the report's content, is replaced by two bytes that
    // cannot be decoded. The description then gives the kind as a number and says so, without
    // throwing.
    qvbcommand::BCommand broken = softwareReport;
    broken.SetParamData(4, "xx", 2);
    EXPECT_EQ(qvstandin::DescribeAssetReport(broken), "kind=3 unreadable");
}

TEST(StandinReportsTest, StatisticsBulkAsTheServiceSendsIt)
{
    namespace S = qvclientstatistics::StatisticsCommands;
    // Field 1 (varint 150), field 2 (text "abc").
    const std::string message =
        "\x08\x96\x01\x12\x03"
        "abc"s;
    // The size is passed on explicitly. The message has 8 bytes: 08 96 01 is field 1 with 0x16 +
    // (1 << 7) = 22 + 128 = 150, and 12 03 is field 2 with 3 bytes of text.
    const qvstd::ByteArray messageBytes(reinterpret_cast<const unsigned char*>(message.data()), message.size());
    const qvbcommand::BCommand first =
        S::MakeEventCommand({{"N", "PMR"}, {"L", "MON"}, {"G", "STRT"}, {"E", "STAT"}, {"P", "M"}}, messageBytes);
    const qvbcommand::BCommand second =
        S::MakeEventCommand({{"N", "PMR"}, {"L", "AM"}, {"G", "STRT"}, {"E", "STAT"}}, qvstd::ByteArray());
    const auto events = qvstandin::DescribeStatisticsBulk(S::MakeBulkCommand({first.Serialize(), second.Serialize()}));
    ASSERT_EQ(events.size(), 2u);
    // N, L, G and E form the event's name in this order, and the pair left over, P, is listed as
    // header. The second event has no such pair and an empty message, so its header and fields
    // stay empty.
    EXPECT_EQ(events[0].text, "event=PMR/MON/STRT/STAT header=P:M bytes=8 fields=1:150,2:\"abc\"");
    EXPECT_EQ(events[1].text, "event=PMR/AM/STRT/STAT header= bytes=0 fields=");
    EXPECT_NE(events[0].key, events[1].key);
}

TEST(StandinReportsTest, StatisticsConfigurationLayout)
{
    const qvbcommand::BCommand data = qvstandin::MakeStatisticsConfiguration({{"PMR", "BKP", "RST", "STAT"}});
    EXPECT_EQ(data.GetCommandType(), 110);
    EXPECT_EQ(data.GetCommandClass(), 1);
    EXPECT_EQ(data.GetParamUInt32(1).second, 7u);
    EXPECT_EQ(data.GetParamUInt32(4).second, 1u);
    // One item (6/37): key 2, the block list of one name of four records.
    const std::string items = Text(data.GetParamByteArray(5));
    const auto list = qvstandin::ReadRecordList(reinterpret_cast<const std::uint8_t*>(items.data()), items.size());
    ASSERT_EQ(list.size(), 1u);
    qvbcommand::BCommand item;
    // Each item of the list is itself a serialized command. ASSERT stops the test here, as the
    // checks below read from the decoded item.
    ASSERT_TRUE(
        item.TryDeserialize(qvstd::ByteArray(reinterpret_cast<const unsigned char*>(list[0].data()), list[0].size())));
    EXPECT_EQ(item.GetCommandType(), 6);
    EXPECT_EQ(item.GetCommandClass(), 37);
    EXPECT_EQ(item.GetParamUInt32(1).second, 2u);
    // A record list inside a record list: the outer length 0x1D is 29 = 3 x (4 + 3) + (4 + 4), the
    // four parts of the name each with its own 4-byte length.
    EXPECT_EQ(Text(item.GetParamByteArray(2)),
              "\x1d\x00\x00\x00"
              "\x03\x00\x00\x00"
              "PMR"
              "\x03\x00\x00\x00"
              "BKP"
              "\x03\x00\x00\x00"
              "RST"
              "\x04\x00\x00\x00"
              "STAT"s);
}

TEST(StandinReportsTest, ArrivalsCountRepeats)
{
    qvstandin::ArrivalCounter counter;
    // Add returns true the first time a key is seen within its kind. The same key "a" is therefore
    // new again under "assets", and only its second arrival under "results" is a repeat.
    EXPECT_TRUE(counter.Add("results", "a"));
    EXPECT_TRUE(counter.Add("results", "b"));
    EXPECT_FALSE(counter.Add("results", "a"));
    EXPECT_TRUE(counter.Add("assets", "a"));
    // Count includes the repeated arrival: a, b and a again make 3.
    EXPECT_EQ(counter.Count("results"), 3u);
    EXPECT_EQ(counter.Repeats(), 1u);
    // The kinds appear in alphabetical order, not in the order of arrival, and the repeats are one
    // total over both kinds.
    EXPECT_EQ(counter.Summary(), "assets=1 results=3 repeats=1");
}

}  // namespace
