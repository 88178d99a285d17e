/*
 * Tests the inventory records for system, hardware and software: their text form, whether they
 * hold a value, and whether a newer record changes a stored one. Helper functions build filled
 * samples, which the cases copy and alter in one place. For system and hardware,
 * stored.IsChangedBy(newer) looks at the fields present in the newer record, so a missing field
 * there is no change. Software has no such method; its products are compared with == and its lists
 * with IsSameSoftwareList, both without regard to the date.
 */
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/uuid/string_generator.hpp>
#include <functional>
#include <string>
#include <vector>

#include "monitoringdata/qvmonitoringlayer/SHardwareInformation.h"
#include "monitoringdata/qvmonitoringlayer/SSoftwareProduct.h"
#include "monitoringdata/qvmonitoringlayer/SSystemInformation.h"

namespace
{

using namespace qvmonitoringlayer;
using Hw = SHardwareInformation;

// 31 January 2024, 10:15:00, plus the given microseconds. The argument yields times that differ
// only in the fraction of a second: RecordTime(500) prints as 20240131T101500.000500, RecordTime()
// without a fraction.
boost::posix_time::ptime RecordTime(std::int64_t microseconds = 0)
{
    return boost::posix_time::ptime(
        boost::gregorian::date(2024, 1, 31),
        boost::posix_time::hours(10) + boost::posix_time::minutes(15) + boost::posix_time::microseconds(microseconds));
}

// Fills each field that the text form prints. The first text test spells out these values, so the
// two must be changed together.
SSystemInformation FullSystem()
{
    SSystemInformation info;
    info.SystemName = "host1";
    info.Domain = "corp";
    info.Model = "X1";
    info.OperatingSystem = "Debian GNU/Linux 12";
    info.OSInstallDate = RecordTime();
    info.OSArchitecture = "x86_64";
    info.OSVersion = "12";
    info.Language = "en";
    info.Country = "DE";
    info.CpuNames = std::vector<std::string>{"Intel A", "Intel B"};
    info.TotalMemoryBytes = 16777216;
    info.InternalIpAddresses = std::vector<std::string>{"10.0.0.1"};
    return info;
}

// Only the architecture and the name vary between the samples. The fixed numbers are the clock
// speed 3000, 4 cores, 8 logical processors, and the L2 and L3 cache sizes 1024 and 8192.
Hw::SCpu Cpu(std::uint32_t arch, const char* name)
{
    return Hw::SCpu{arch, "GenuineIntel", 3000, name, 4, 8, 1024, 8192};
}

// Deliberately not complete: the product, monitors and mice stay unset, and the disk list is
// present but empty. The text test and several change cases depend on these gaps, for example the
// case in which monitors appear.
Hw FullHardware()
{
    Hw info;
    info.SystemManufacturer = "Dell";
    info.Cpus = std::vector<Hw::SCpu>{Cpu(1, "i7"), Cpu(2, "i5")};
    info.BaseBoard = Hw::SBaseBoard{"Dell", "0X1", "SN1"};
    // 16 times 2 to the power of 30, too large for 32 bits.
    info.PhysicalMemory = 17179869184ULL;
    // The order is memory, 64-bit memory, description, driver. The second controller has no 64-bit
    // memory, so it exercises the optional part.
    info.VideoControllers =
        std::vector<Hw::SVideoController>{{256, 268435456ULL, "VGA", "1.0"}, {0, std::nullopt, "fb", ""}};
    info.NetworkAdapters = std::vector<Hw::SNetworkAdapter>{{"Intel", "eth0", "Ethernet", "00:11:22:33:44:55"}};
    info.DiskDrives = std::vector<Hw::SDiskDrive>{};
    info.Keyboards = std::vector<std::string>{"AT"};
    return info;
}

// ---- text forms ---------------------------------------------------------------------------

TEST(InventoryText, SystemInformation)
{
    // Lists are printed in brackets with commas between the entries. In the empty record below,
    // each unset field prints NULL, so the labels are the same whatever is known.
    EXPECT_EQ(ToString(FullSystem()),
              L"System Name: host1, Domain: corp, Model: X1, OS: Debian GNU/Linux 12, InstallDate: "
              L"20240131T101500, "
              L"Architecture: x86_64, Version: 12, Language: en, Country: DE, CPU Names: [Intel A, Intel B], "
              L"Total Memory (bytes): 16777216, Internal IP addresses: [10.0.0.1]");
    EXPECT_EQ(ToString(SSystemInformation()),
              L"System Name: NULL, Domain: NULL, Model: NULL, OS: NULL, InstallDate: NULL, Architecture: NULL, "
              L"Version: NULL, Language: NULL, Country: NULL, CPU Names: NULL, Total Memory (bytes): NULL, "
              L"Internal IP addresses: NULL");

    // Combines three edge cases: a time with a fraction, a list that is present but empty and
    // prints [] instead of NULL, and a name with a non-ASCII character.
    SSystemInformation partial;
    partial.OSInstallDate = RecordTime(500);
    partial.CpuNames = std::vector<std::string>{};
    // These two bytes are the UTF-8 form of U+00E9. The expected text holds the single wide
    // character, so the conversion must decode UTF-8 and not widen byte by byte.
    partial.SystemName = "h\xc3\xa9";
    EXPECT_EQ(ToString(partial),
              L"System Name: h\u00e9, Domain: NULL, Model: NULL, OS: NULL, InstallDate: 20240131T101500.000500, "
              L"Architecture: NULL, Version: NULL, Language: NULL, Country: NULL, CPU Names: [], "
              L"Total Memory (bytes): NULL, Internal IP addresses: NULL");
    // The optional is set here, but to a special time value. It prints as not-a-date-time, which
    // keeps it apart from an unset date with its NULL.
    partial.OSInstallDate = boost::posix_time::ptime(boost::date_time::not_a_date_time);
    EXPECT_NE(ToString(partial).find(L"InstallDate: not-a-date-time,"), std::wstring::npos);
}

TEST(InventoryText, HardwareInformation)
{
    // The whole text is compared, so separators and line breaks count as much as the values. For
    // the second video controller the entry for 64-bit memory is left out entirely; NULL is
    // printed only for a part that is missing as a whole.
    EXPECT_EQ(ToString(FullHardware()),
              L"System Manufacturer: Dell\n"
              L"System Product: NULL,\n"
              L"CPU: [Arch: 1, Manufacturer: GenuineIntel, MaxClockSpeed: 3000, Name: i7, NumCores: 4, "
              L"NumLogicalProcessors: 8, L2CacheSize: 1024, L3CacheSize: 8192],\n"
              L"[Arch: 2, Manufacturer: GenuineIntel, MaxClockSpeed: 3000, Name: i5, NumCores: 4, "
              L"NumLogicalProcessors: 8, L2CacheSize: 1024, L3CacheSize: 8192],\n"
              L"Baseboard: [Manufacturer: Dell, Product: 0X1, SerialNumber: SN1],\n"
              L"Physical Memory: 17179869184,\n"
              L"Video Controller: [Description: VGA, Memory: 256, Memory (64bit): 268435456, Driver: 1.0],\n"
              L"[Description: fb, Memory: 0, Driver: ],\n"
              L"NetworkAdapter: [[Manufacturer: Intel, Description: eth0, Type: Ethernet, MACAddress: "
              L"00:11:22:33:44:55],\n"
              L"Monitor: NULL,\n"
              L"Disk: Keyboard: [AT],\n"
              L"Mouse: NULL\n");
    EXPECT_EQ(ToString(Hw()),
              L"System Manufacturer: NULL,\nSystem Product: NULL,\nCPU: NULL,\nBaseboard: NULL,\n"
              L"Physical Memory: NULL,\nVideo Controller: NULL,\nNetworkAdapter: NULL,\nMonitor: "
              L"NULL,\nDisk: NULL,\n"
              L"Keyboard: NULL,\nMouse: NULL\n");

    // Covers the lists that the full sample leaves unset or empty. The disk size again needs more
    // than 32 bits, and each mouse gets a pair of brackets and a line of its own.
    Hw tail;
    tail.Monitors = std::vector<Hw::SMonitor>{{"DELL U2720Q"}};
    tail.DiskDrives = std::vector<Hw::SDiskDrive>{{"Samsung", "S1", 512110190592ULL}};
    tail.Mice = std::vector<std::string>{"USB", "PS/2"};
    EXPECT_EQ(ToString(tail),
              L"System Manufacturer: NULL,\nSystem Product: NULL,\nCPU: NULL,\nBaseboard: NULL,\n"
              L"Physical Memory: NULL,\nVideo Controller: NULL,\nNetworkAdapter: NULL,\n"
              L"Monitor: [Name: DELL U2720Q],\n"
              L"Disk: [Model: Samsung, SerialNumber: S1, Size: 512110190592],\n"
              L"Keyboard: NULL,\n"
              L"Mouse: [USB],\n[PS/2],\n");
}

TEST(InventoryText, SoftwareProduct)
{
    // The order is name, vendor, version, date, ID, update type. The ID is parsed from upper-case
    // digits and must print in lower case within braces.
    SSoftwareProduct product{"curl",
                             "Debian",
                             "7.88.1",
                             RecordTime(),
                             boost::uuids::string_generator()("00112233-4455-6677-8899-AABBCCDDEEFF"),
                             2};
    EXPECT_EQ(ToString(product),
              L"ID: {00112233-4455-6677-8899-aabbccddeeff}, Name: curl, Vendor: Debian, "
              L"Version: 7.88.1, Date: 20240131T101500, Update: 2");
    // An unset date removes its label as well, unlike the install date in the system text, which
    // keeps the label and prints NULL.
    product.Date.reset();
    EXPECT_EQ(ToString(product),
              L"ID: {00112233-4455-6677-8899-aabbccddeeff}, Name: curl, Vendor: Debian, "
              L"Version: 7.88.1, Update: 2");
}

// ---- values and change tests ----------------------------------------------------------------

TEST(InventorySystem, HasValueWithAnyField)
{
    EXPECT_FALSE(SSystemInformation().HasValue());
    // Presence decides, not content: an empty string, a memory size of 0 and empty lists each make
    // HasValue true.
    const std::function<void(SSystemInformation&)> setters[] = {
        [](auto& i) { i.SystemName = ""; },
        [](auto& i) { i.Domain = "a"; },
        [](auto& i) { i.Model = "m"; },
        [](auto& i) { i.OperatingSystem = "o"; },
        [](auto& i) { i.OSInstallDate = RecordTime(); },
        [](auto& i) { i.OSArchitecture = "x"; },
        [](auto& i) { i.OSVersion = "1"; },
        [](auto& i) { i.Language = "en"; },
        [](auto& i) { i.Country = "DE"; },
        [](auto& i) { i.CpuNames = std::vector<std::string>{}; },
        [](auto& i) { i.TotalMemoryBytes = 0; },
        [](auto& i) { i.InternalIpAddresses = std::vector<std::string>{}; },
    };
    for (std::size_t i = 0; i < std::size(setters); ++i)
    {
        // Starts from an empty record each time, so the one setter alone must be enough. The index
        // in the message tells which field was overlooked.
        SSystemInformation info;
        setters[i](info);
        EXPECT_TRUE(info.HasValue()) << i;
    }
}

TEST(InventorySystem, ChangedOnlyByPresentFields)
{
    // The setup fills two empty records, and changed is the expected result of
    // stored.IsChangedBy(newer).
    struct Case
    {
        const char* name;
        std::function<void(SSystemInformation& stored, SSystemInformation& newer)> setup;
        bool changed;
    };
    // The comparison is one-sided. With Domain "a" stored, a newer record without Domain changes
    // nothing, but a newer Domain "a" where none was stored is a change.
    const Case cases[] = {
        {"stored Domain a, new without Domain", [](auto& s, auto&) { s.Domain = "a"; }, false},
        {"stored Domain a, new Domain b",
         [](auto& s, auto& n) {
             s.Domain = "a";
             n.Domain = "b";
         },
         true},
        {"stored Domain a, new Domain a", [](auto& s, auto& n) { s.Domain = n.Domain = "a"; }, false},
        {"stored without Domain, new Domain a", [](auto&, auto& n) { n.Domain = "a"; }, true},
        {"new empty list where none was stored", [](auto&, auto& n) { n.CpuNames = std::vector<std::string>{}; }, true},
        {"CPU names reordered",
         [](auto& s, auto& n) {
             // CPU names are compared in order, so the same two names swapped are a change. The
             // CPU entries of the hardware record behave differently, see below.
             s.CpuNames = std::vector<std::string>{"a", "b"};
             n.CpuNames = std::vector<std::string>{"b", "a"};
         },
         true},
        {"install date differs by a microsecond",
         [](auto& s, auto& n) {
             s.OSInstallDate = RecordTime();
             // One microsecond is enough: times are compared in full resolution, not by the
             // second.
             n.OSInstallDate = RecordTime(1);
         },
         true},
        {"last field differs",
         [](auto& s, auto& n) {
             s = FullSystem();
             n = FullSystem();
             // All other fields are equal, so the comparison must carry on to this one and not
             // stop at the first match.
             n.InternalIpAddresses->push_back("10.0.0.2");
         },
         true},
        {"everything equal", [](auto& s, auto& n) { s = n = FullSystem(); }, false},
        {"new has nothing", [](auto& s, auto&) { s = FullSystem(); }, false},
    };
    for (const Case& c : cases)
    {
        SSystemInformation stored;
        SSystemInformation newer;
        c.setup(stored, newer);
        EXPECT_EQ(stored.IsChangedBy(newer), c.changed) << c.name;
    }
}

TEST(InventoryHardware, HasValueIgnoresManufacturerAndProduct)
{
    // Manufacturer and product on their own do not make a hardware record count as filled. An
    // empty mouse list does, and so does a physical memory of 0.
    Hw info;
    info.SystemManufacturer = "Dell";
    info.SystemProduct = "XPS";
    EXPECT_FALSE(info.HasValue());
    info.Mice = std::vector<std::string>{};
    EXPECT_TRUE(info.HasValue());
    Hw memory;
    memory.PhysicalMemory = 0;
    EXPECT_TRUE(memory.HasValue());
}

TEST(InventoryHardware, ChangeTests)
{
    struct Case
    {
        const char* name;
        std::function<void(Hw& stored, Hw& newer)> setup;
        bool changed;
    };
    const Case cases[] = {
        {"identical", [](Hw& s, Hw& n) { s = n = FullHardware(); }, false},
        {"only the manufacturer differs",
         [](Hw& s, Hw& n) {
             // Both records begin as the same sample. Manufacturer and product may then differ
             // without being a change, in line with HasValue, which ignores them too.
             s = n = FullHardware();
             n.SystemManufacturer = "HP";
             n.SystemProduct = "Z";
         },
         false},
        {"CPUs in opposite order",
         [](Hw& s, Hw& n) {
             s = n = FullHardware();
             // CPUs are compared without regard to order, so a report that lists the same
             // processors the other way round is no change.
             std::swap((*n.Cpus)[0], (*n.Cpus)[1]);
         },
         false},
        {"CPU counted with multiplicity",
         [](Hw& s, Hw& n) {
             // Both lists have three entries and contain the same two distinct CPUs. Only counting
             // shows the difference, two of "a" against one, so checking that each entry occurs in
             // the other list would miss it.
             s.Cpus = std::vector<Hw::SCpu>{Cpu(1, "a"), Cpu(1, "a"), Cpu(2, "b")};
             n.Cpus = std::vector<Hw::SCpu>{Cpu(1, "a"), Cpu(2, "b"), Cpu(2, "b")};
         },
         true},
        {"CPU cache differs",
         [](Hw& s, Hw& n) {
             s = n = FullHardware();
             (*n.Cpus)[1].L3CacheSize = 1;
         },
         true},
        {"CPUs where none were stored", [](Hw&, Hw& n) { n.Cpus = std::vector<Hw::SCpu>{}; }, true},
        {"disks in opposite order",
         [](Hw& s, Hw& n) {
             // The same two disks swapped are a change: disks are compared in order, unlike CPUs.
             s.DiskDrives = std::vector<Hw::SDiskDrive>{{"a", "1", 1}, {"b", "2", 2}};
             n.DiskDrives = std::vector<Hw::SDiskDrive>{{"b", "2", 2}, {"a", "1", 1}};
         },
         true},
        {"video memory 64 bit appears",
         [](Hw& s, Hw& n) {
             // The second controller has no 64-bit memory in the sample. Going from unset to 0
             // counts, so the two must not be treated alike.
             s = n = FullHardware();
             (*n.VideoControllers)[1].Memory64Bit = 0;
         },
         true},
        {"adapter MAC differs",
         [](Hw& s, Hw& n) {
             s = n = FullHardware();
             (*n.NetworkAdapters)[0].MACAddress = "00:11:22:33:44:56";
         },
         true},
        {"baseboard serial differs",
         [](Hw& s, Hw& n) {
             s = n = FullHardware();
             // The access through the optional needs a baseboard to be present, which the full
             // sample provides.
             n.BaseBoard->SerialNumber = "SN2";
         },
         true},
        {"physical memory differs",
         [](Hw& s, Hw& n) {
             s = n = FullHardware();
             n.PhysicalMemory = 1;
         },
         true},
        {"monitors appear",
         [](Hw& s, Hw& n) {
             s = n = FullHardware();
             // The sample has no monitor list. An empty one is already a change, although no
             // monitor was added.
             n.Monitors = std::vector<Hw::SMonitor>{};
         },
         true},
        {"new without any part", [](Hw& s, Hw&) { s = FullHardware(); }, false},
    };
    for (const Case& c : cases)
    {
        // Two empty records; a case that sets only one side leaves the other without any value.
        Hw stored;
        Hw newer;
        c.setup(stored, newer);
        EXPECT_EQ(stored.IsChangedBy(newer), c.changed) << c.name;
    }
}

TEST(InventorySoftware, EqualityIgnoresTheDate)
{
    // The later assertions reuse this product as the unchanged original. The date may differ or be
    // missing and the products are still equal.
    const boost::uuids::uuid id = boost::uuids::string_generator()("00112233-4455-6677-8899-aabbccddeeff");
    const SSoftwareProduct product{"curl", "Debian", "7.88.1", RecordTime(), id, 2};
    SSoftwareProduct other = product;
    other.Date = RecordTime(1);
    EXPECT_EQ(product, other);
    other.Date.reset();
    EXPECT_EQ(product, other);

    // Together these cover the fields besides the date, and each one alone must make the products
    // unequal.
    const std::function<void(SSoftwareProduct&)> changes[] = {
        [](auto& p) { p.Name = "wget"; }, [](auto& p) { p.Vendor = "x"; }, [](auto& p) { p.Version = "8"; },
        [](auto& p) { p.Id = boost::uuids::uuid{}; }, [](auto& p) { p.UpdateType = 3; }};
    for (std::size_t i = 0; i < std::size(changes); ++i)
    {
        // A new copy for each round keeps the changes from adding up.
        SSoftwareProduct changed = product;
        changes[i](changed);
        EXPECT_FALSE(product == changed) << i;
    }
}

TEST(InventorySoftware, ListsCompareAsCollections)
{
    const boost::uuids::uuid id{};
    const SSoftwareProduct a{"a", "v", "1", std::nullopt, id, 0};
    const SSoftwareProduct b{"b", "v", "1", std::nullopt, id, 0};
    // Equals a, because it differs only in its date. The first list comparison uses it to show
    // that neither the order nor the date matters.
    const SSoftwareProduct aLater{"a", "v", "1", RecordTime(), id, 0};
    EXPECT_TRUE(IsSameSoftwareList({a, b}, {b, aLater}));
    EXPECT_TRUE(IsSameSoftwareList({}, {}));
    // Both lists have three entries made of the same two products, but a occurs twice in one and
    // once in the other. Multiplicity counts, as it does for CPUs.
    EXPECT_FALSE(IsSameSoftwareList({a, a, b}, {a, b, b}));
    // Lists of different length differ, even if the longer one only repeats a product.
    EXPECT_FALSE(IsSameSoftwareList({a}, {a, a}));
}

}  // namespace
