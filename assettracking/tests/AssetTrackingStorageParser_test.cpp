// The inventory store files: the written form, a round trip of every kind,
// and what the reader passes over (bad headers, malformed products and
// parts, files that are no store file).

#include "assettracking/qvassettracking/AssetTrackingStorageParser.h"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/uuid/string_generator.hpp>

#include "foundation/qvapplog/LogFormat.h"
#include "foundation/testing/CapturingLogSink.h"

namespace
{

using namespace qvassettracking;
namespace pt = boost::posix_time;
using qvmonitoringlayer::SHardwareInformation;

// Takes the text with or without braces, and both forms are used below. Malformed text makes the
// generator throw, so a mistyped ID fails the test rather than turning into some other ID.
boost::uuids::uuid Id(const char* text)
{
    return boost::uuids::string_generator()(text);
}

// Falls on a whole second, so the tests add single microseconds or seconds where a fraction or an
// order in time has to be told apart.
const pt::ptime kNoon(boost::gregorian::date(2024, 3, 1), pt::hours(12));

// Entry appears only in the return type and the body, so each call names it, while Read is deduced
// from the reader passed. Entries are gathered in the order the reader delivers them; its return
// value is kept only if the caller passes `usable`.
template <typename Entry, typename Read>
std::vector<Entry> ReadAll(const std::string& text, Read read, bool* usable = nullptr)
{
    std::vector<Entry> entries;
    const bool ok = read(text, [&entries](const Entry& entry) { entries.push_back(entry); });
    if (usable != nullptr)
    {
        *usable = ok;
    }
    return entries;
}

TEST(AssetTrackingStorageParserTest, EmptyContainerAndTheWrittenForm)
{
    // Compares the whole text, so the tab, the spaces around the colon and the final newline are
    // all part of the expected form.
    EXPECT_EQ(AssetTrackingStorageParser::WriteSystemInfo({}), "{\n\t\"Data\" : []\n}\n");

    qvmonitoringlayer::SSystemInformation info;
    info.SystemName = "h\xc3\xa9";  // UTF-8 é
    // The ID is given here without braces, yet the text is expected to carry them.
    const std::string text = AssetTrackingStorageParser::WriteSystemInfo(
        {{Id("00112233-4455-6677-8899-aabbccddeeff"), info, kNoon + pt::microseconds(250), Reported}});
    EXPECT_NE(text.find("\"ID\" : \"{00112233-4455-6677-8899-aabbccddeeff}\""), std::string::npos) << text;
    // The fraction is padded to six digits: 250 microseconds after noon must read 000250, since
    // .250 would be 250 milliseconds.
    EXPECT_NE(text.find("\"CreatedAt\" : \"20240301T120000.000250\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"ReportState\" : 1"), std::string::npos) << text;
    EXPECT_NE(text.find("\"SystemName\" : \"h\xc3\xa9\""), std::string::npos) << text;
    EXPECT_EQ(text.find("Domain"), std::string::npos) << "absent fields are left out";
}

// Writes two entries of each kind and reads the text back with the matching reader. The newer
// entry comes first and must still do so after the read. The older one carries default data, so a
// record with nothing set is covered too.
TEST(AssetTrackingStorageParserTest, EveryKindRoundTripsNewestFirst)
{
    qvmonitoringlayer::SSystemInformation system;
    system.SystemName = "host";
    system.OperatingSystem = "Debian 12 (bookworm)";
    system.OSInstallDate = kNoon;
    system.CpuNames = std::vector<std::string>{"A", "B"};
    // This is 24 GiB, or six times 2^32: cut to 32 bits it would come back as 0.
    system.TotalMemoryBytes = 25769803776ULL;
    // A list that is present but empty, which is a different value from a list that is absent.
    // CpuNames above covers the filled list.
    system.InternalIpAddresses = std::vector<std::string>{};
    const std::vector<SystemEntry> systems{
        {Id("{00000000-0000-0000-0000-000000000002}"), system, kNoon + pt::seconds(1), NotReported},
        {Id("{00000000-0000-0000-0000-000000000001}"), {}, kNoon, ReportFailed}};
    const auto readSystems = ReadAll<SystemEntry>(AssetTrackingStorageParser::WriteSystemInfo(systems),
                                                  &AssetTrackingStorageParser::ReadSystemInfo);
    ASSERT_EQ(readSystems.size(), 2u);
    EXPECT_EQ(readSystems[0].ID, systems[0].ID);
    EXPECT_EQ(readSystems[0].Data, system);
    EXPECT_EQ(readSystems[0].CreatedAt, systems[0].CreatedAt);
    EXPECT_EQ(readSystems[1].ReportState, ReportFailed);
    EXPECT_EQ(readSystems[1].Data, qvmonitoringlayer::SSystemInformation{});

    SHardwareInformation hardware;
    // The values are positional, so reordering the members of SCpu changes what is tested. The
    // numbers all differ, so two fields swapped between writer and reader would show.
    hardware.Cpus = std::vector<SHardwareInformation::SCpu>{{7, "Intel Corp.", 4600000, "Core", 4, 8, 256, 8192}};
    hardware.BaseBoard = SHardwareInformation::SBaseBoard{"Vendor", "Board", "S1"};
    hardware.PhysicalMemory = 1ULL << 40;
    // Like the physical memory above, 2^33 does not fit in 32 bits. The empty last string covers a
    // text field that is set but has no content.
    hardware.VideoControllers = std::vector<SHardwareInformation::SVideoController>{{0, 1ULL << 33, "GPU", ""}};
    hardware.NetworkAdapters = std::vector<SHardwareInformation::SNetworkAdapter>{{"Red Hat", "virtio", "eth0", ""}};
    hardware.Monitors = std::vector<SHardwareInformation::SMonitor>{{"M"}};
    hardware.DiskDrives = std::vector<SHardwareInformation::SDiskDrive>{{"Disk", "", 0}};
    hardware.Keyboards = std::vector<std::string>{"kb"};
    hardware.Mice = std::vector<std::string>{};
    const std::vector<HardwareEntry> hardwares{
        {Id("{00000000-0000-0000-0000-000000000004}"), hardware, kNoon + pt::seconds(2), ReportFailed},
        {Id("{00000000-0000-0000-0000-000000000003}"), {}, kNoon, Reported}};
    const auto readHardware = ReadAll<HardwareEntry>(AssetTrackingStorageParser::WriteHardwareInfo(hardwares),
                                                     &AssetTrackingStorageParser::ReadHardwareInfo);
    ASSERT_EQ(readHardware.size(), 2u);
    EXPECT_EQ(readHardware[0].ID, hardwares[0].ID);
    EXPECT_EQ(readHardware[0].Data, hardware);
    EXPECT_EQ(readHardware[0].ReportState, ReportFailed);
    EXPECT_EQ(readHardware[1].CreatedAt, kNoon);

    qvmonitoringlayer::SSoftwareProduct product;
    product.Name = "bash";
    product.Vendor = "Matthias Klose <doko@debian.org>";
    product.Version = "5.2.15-2+b8";
    product.Id = Id("{00000000-0000-0000-0000-0000000000aa}");
    product.Date = kNoon + pt::microseconds(1);
    const std::vector<SoftwareEntry> softwares{
        {Id("{00000000-0000-0000-0000-000000000006}"), {product}, kNoon + pt::microseconds(7), NotReported},
        {Id("{00000000-0000-0000-0000-000000000005}"), {}, kNoon, Reported}};
    const auto readSoftware = ReadAll<SoftwareEntry>(AssetTrackingStorageParser::WriteSoftwareProducts(softwares),
                                                     &AssetTrackingStorageParser::ReadSoftwareProducts);
    ASSERT_EQ(readSoftware.size(), 2u);
    EXPECT_EQ(readSoftware[0].CreatedAt, kNoon + pt::microseconds(7));
    ASSERT_EQ(readSoftware[0].Data.size(), 1u);
    EXPECT_EQ(readSoftware[0].Data[0], product);
    // The date is compared on its own as well, so that the check of its single microsecond does
    // not depend on what the product's equality covers.
    EXPECT_EQ(readSoftware[0].Data[0].Date, product.Date);
    EXPECT_TRUE(readSoftware[1].Data.empty()) << "an empty list is a list";
}

// A store that stops ends the read of its software file where it is: a
// stop seen before an entry throws Stopped, and nothing after it is read.
TEST(AssetTrackingStorageParserTest, AStopEndsTheReadOfASoftwareFile)
{
    std::vector<SoftwareEntry> entries;
    for (int i = 0; i < 4; ++i)
    {
        // The last group of the ID has eleven zeros plus one digit, so this works for at most nine
        // entries. Counting from 1 avoids the nil ID, which the header test below shows being
        // passed over.
        const std::string id = "{00000000-0000-0000-0000-00000000000" + std::to_string(i + 1) + "}";
        SoftwareEntry entry{Id(id.c_str()), {}, kNoon, NotReported};
        entry.Data.resize(1500);
        for (std::size_t p = 0; p < entry.Data.size(); ++p)
        {
            entry.Data[p].Name = "package" + std::to_string(p);
            // All products can share one Id, but it must not be nil: a product with a nil Id is
            // left out on reading, and the count of 1500 below would fail.
            entry.Data[p].Id = Id("{00000000-0000-0000-0000-0000000000aa}");
            entry.Data[p].Date = kNoon;
        }
        entries.push_back(entry);
    }
    const std::string text = AssetTrackingStorageParser::WriteSoftwareProducts(entries);
    struct Case
    {
        const char* name;
        int stopAfter;  // entries received before the stop; -1: never
        std::size_t received;
        bool stopped;
    };
    const Case cases[] = {
        {"stopped before the read", 0, 0, true},
        {"stopped after the first entry", 1, 1, true},
        {"stopped after the third entry", 3, 3, true},
        {"never stopped", -1, 4, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // With stopAfter 0 the flag is already set when the read begins, so not even the first
        // entry may arrive.
        std::atomic<bool> stop{c.stopAfter == 0};
        std::size_t received = 0;
        bool stopped = false;
        try
        {
            // When the reader throws, control leaves for the catch before this expectation is
            // evaluated. The returned value is therefore checked only for the case that never
            // stops.
            EXPECT_TRUE(AssetTrackingStorageParser::ReadSoftwareProductsUntil(
                text,
                [&](const SoftwareEntry& entry) {
                    EXPECT_EQ(entry.Data.size(), 1500u);
                    // The count is raised before the comparison, so it starts at 1 and matches
                    // neither 0 nor -1. With stopAfter 1, the first entry sets the flag, the
                    // reader sees it before the second and throws, and `received` stays 1.
                    if (static_cast<int>(++received) == c.stopAfter)
                    {
                        stop = true;
                    }
                },
                stop));
        }
        catch (const AssetTrackingStorageParser::Stopped&)
        {
            stopped = true;
        }
        EXPECT_EQ(received, c.received);
        EXPECT_EQ(stopped, c.stopped);
    }
}

TEST(AssetTrackingStorageParserTest, HeadersThatAreNotReadablePassTheEntryOver)
{
    // The first four entries each have one bad header: a nil ID, an unreadable time, a negative
    // state, no state at all. The fifth has a good header and bad data fields, which must cost it
    // only those fields.
    const std::string text = R"({"Data": [
        {"ID": "{00000000-0000-0000-0000-000000000000}", "CreatedAt": "20240301T120000", "ReportState": 0},
        {"ID": "{00000000-0000-0000-0000-000000000001}", "CreatedAt": "not-a-date-time", "ReportState": 0},
        {"ID": "{00000000-0000-0000-0000-000000000002}", "CreatedAt": "20240301T120000", "ReportState": -1},
        {"ID": "{00000000-0000-0000-0000-000000000003}", "CreatedAt": "20240301T120000"},
        {"ID": "{00000000-0000-0000-0000-000000000004}", "CreatedAt": "20240301T120000", "ReportState": 7,
         "CpuNames": [1, 2], "TotalMemoryBytes": -5, "SystemName": 3, "Model": "m"}
    ]})";
    const auto entries = ReadAll<SystemEntry>(text, &AssetTrackingStorageParser::ReadSystemInfo);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].ReportState, 7u) << "taken as stored";
    // List elements of the wrong type, a negative size and a number in place of text each leave
    // their field unset, while Model beside them is still read.
    EXPECT_FALSE(entries[0].Data.CpuNames);
    EXPECT_FALSE(entries[0].Data.TotalMemoryBytes);
    EXPECT_FALSE(entries[0].Data.SystemName);
    EXPECT_EQ(entries[0].Data.Model, "m");
}

TEST(AssetTrackingStorageParserTest, AMalformedProductIsLeftOutWithAnErrorLine)
{
    // Must exist before the read, or the error lines checked at the end would not be captured.
    qvtesting::CapturingLogSink log;
    const std::string text = R"({"Data": [{"ID": "{00000000-0000-0000-0000-000000000001}",
        "CreatedAt": "20240301T120000", "ReportState": 1, "Products": [
          {"Name": "a", "Version": "1", "Id": "{00000000-0000-0000-0000-0000000000aa}"},
          {"Name": "b", "Vendor": "v", "Version": "2", "Id": "{00000000-0000-0000-0000-0000000000bb}"},
          {"Name": "c", "Vendor": "v", "Version": "3", "Id": "{00000000-0000-0000-0000-000000000000}"}]},
        {"ID": "{00000000-0000-0000-0000-000000000002}", "CreatedAt": "20240301T120000", "ReportState": 1,
         "Products": {}}]})";
    const auto entries = ReadAll<SoftwareEntry>(text, &AssetTrackingStorageParser::ReadSoftwareProducts);
    // Only the first entry is left: the second has an object where the product list belongs, and
    // that drops the whole entry. Within the first, product a lacks its Vendor and c has a nil Id,
    // so b alone remains.
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_EQ(entries[0].Data.size(), 1u);
    EXPECT_EQ(entries[0].Data[0].Name, "b");
    // The text gives no UpdateType; unlike a missing Vendor, that does not cost the product but
    // reads as 0.
    EXPECT_EQ(entries[0].Data[0].UpdateType, 0u);
    EXPECT_TRUE(log.Contains(qvapplog::LogLevel::Error,
                             L"AssetTrackingStorageParser: ParseSoftwareProduct() exception: Could not read Vendor"));
    EXPECT_TRUE(log.Contains(L"Could not parse Id"));
}

TEST(AssetTrackingStorageParserTest, AMalformedHardwarePartDropsOnlyThatPart)
{
    qvtesting::CapturingLogSink log;
    const std::string text = R"({"Data": [{"ID": "{00000000-0000-0000-0000-000000000001}",
        "CreatedAt": "20240301T120000", "ReportState": 0,
        "Cpus": [{"Architecture": 7, "Manufacturer": "x", "MaxClockSpeed": 1, "Name": "n", "NumCores": 1,
                  "NumLogicalProcessors": 1, "L2CacheSize": 0}],
        "NetworkAdapters": [{"Manufacturer": "m", "Description": "d", "Type": "eth0"}],
        "PhysicalMemory": 4096}]})";
    const auto entries = ReadAll<HardwareEntry>(text, &AssetTrackingStorageParser::ReadHardwareInfo);
    ASSERT_EQ(entries.size(), 1u);
    // The one processor lacks L3CacheSize, and the list ends up absent rather than empty. The
    // adapters and the memory size that follow it are still read.
    EXPECT_FALSE(entries[0].Data.Cpus);
    ASSERT_TRUE(entries[0].Data.NetworkAdapters);
    EXPECT_EQ((*entries[0].Data.NetworkAdapters)[0].MACAddress, "") << "a missing MAC address is empty";
    EXPECT_EQ(entries[0].Data.PhysicalMemory, 4096u);
    EXPECT_TRUE(log.Contains(L"Could not read L3CacheSize"));
}

TEST(AssetTrackingStorageParserTest, TextThatIsNoStoreFileYieldsNothing)
{
    // The flag beside each text is the reader's expected return value. Empty text counts as usable
    // although it holds no entries, whereas a missing Data list, one of the wrong type, or
    // anything after the closing brace makes the whole text unusable.
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"[]", false},
        {"{}", false},
        {"{\"Data\": {}}", false},
        {"{\"Data\": [", false},
        {"null", false},
        {"{\"Data\": []} trailing", false},
    };
    for (const auto& [text, usable] : cases)
    {
        // Starts as false and is overwritten with the reader's result inside ReadAll, so it has to
        // be checked after that call.
        bool ok = false;
        EXPECT_TRUE(ReadAll<SystemEntry>(text, &AssetTrackingStorageParser::ReadSystemInfo, &ok).empty()) << text;
        EXPECT_EQ(ok, usable) << text;
    }
}

}  // namespace
