// The hardware record from lshw's JSON: real output of this machine's lshw
// (a virtual machine: array logical names, no CPU capacity; the root-array
// form of "lshw -class network"; the same machine with its network device
// twice, numbered by lshw's sibling rule as its generic devices are) with
// this machine's /proc/cpuinfo, a desktop's output, and literal nodes for
// the rules real output here does not show.

#include "assettracking/qvassettracking/LsHwReader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "assettracking/testing/LongIdLsHw.h"
#include "assettracking/tests/AssetTestSupport.h"
#include "foundation/qvapplog/LogFormat.h"
#include "foundation/testing/CapturingLogSink.h"
#include "monitoringdata/tests/StoreTestSupport.h"

namespace
{

using qvassettracking::ParseLsHwOutput;
using qvmonitoringlayer::SHardwareInformation;

// A missing file is a non-fatal failure: the test goes on with an empty text, since a stream that
// did not open has nothing to iterate over. Look for the file's name in the output first when
// later expectations fail too.
std::string Fixture(const std::string& name)
{
    std::ifstream in(std::string(QV_TEST_DATA_DIR) + "/" + name);
    EXPECT_TRUE(in.good()) << name;
    // The stream-buffer iterators copy every byte, including white space and the last line end,
    // which formatted reads with >> would skip.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A /sys/class/block of block devices and their "size" texts.
class FakeBlockDevices
{
public:
    // Each pair becomes one folder with one regular file in it. The name is a single path
    // component, so a device in a subfolder of /dev must be given with "!" for "/", as the kernel
    // lists it: "cciss!c0d0". The temporary ofstream is closed at the end of its statement, so the
    // text is on disk when the constructor returns.
    explicit FakeBlockDevices(const std::vector<std::pair<std::string, std::string>>& sizes)
    {
        for (const auto& [name, size] : sizes)
        {
            boost::filesystem::create_directories(m_folder.Path() / name);
            std::ofstream(m_folder.Path() / name / "size") << size;
        }
    }
    // The path is of use only while this object lives. A temporary made inside a call's argument
    // list is enough, as it lasts until the whole expression has ended.
    std::string Path() const { return m_folder.Path().string(); }

private:
    storetest::TempFolder m_folder;
};

// Wraps nodes in a system node, the root that the parser walks from. The text is pasted into the
// array as it is: several nodes need commas between them, and an empty string gives a root without
// children. ProcessorNodes expects the product and vendor written here, so a change to them must
// be made there as well.
std::string Root(const std::string& children)
{
    return R"({"id": "vm", "class": "system", "product": "Standard PC", "vendor": "QEMU", "children": [)" + children +
           "]}";
}

// This machine's lshw names its disk "virtio1" and its interface
// "virtio2" (under the PCI function "network", which has no logical name)
// and shows one processor node without "configuration" for 8 virtual
// CPUs, whose counts are in this machine's /proc/cpuinfo. Its disk has no
// "size": the kernel's /sys/class/block/vda/size (this machine's, 512-byte
// sectors) gives it.
TEST(LsHwReaderTest, RealOutputOfAVirtualMachine)
{
    // 536870912 sectors of 512 bytes are 274877906944 bytes, the 256 GiB expected below. loop0 is
    // in the folder but must not become a disk: the list of disks comes from lshw's nodes, and the
    // folder only supplies sizes for them.
    const FakeBlockDevices sys({{"vda", "536870912\n"}, {"loop0", "0\n"}});
    const SHardwareInformation info = ParseLsHwOutput(Fixture("lshw-vm.json"), Fixture("proc-cpuinfo-vm"), sys.Path());
    EXPECT_FALSE(info.SystemProduct);
    EXPECT_FALSE(info.SystemManufacturer);
    ASSERT_TRUE(info.BaseBoard);
    // The board's record is present although its maker is empty. A missing text is an empty string
    // inside the record and does not unset the record itself.
    EXPECT_EQ(info.BaseBoard->Manufacturer, "");
    EXPECT_EQ(info.PhysicalMemory, 25769803776ULL);
    ASSERT_TRUE(info.Cpus);
    ASSERT_EQ(info.Cpus->size(), 1u);
    const auto& cpu = (*info.Cpus)[0];
    EXPECT_EQ(cpu.Name, "AMD EPYC");
    EXPECT_EQ(cpu.Manufacturer, "Advanced Micro Devices [AMD]");
    EXPECT_EQ(cpu.Architecture, 7u);
    // Without a capacity the clock speed is 0 and the processor is still listed.
    EXPECT_EQ(cpu.MaxClockSpeed, 0u) << "no capacity";
    EXPECT_EQ(cpu.NumCores, 8u);
    EXPECT_EQ(cpu.NumLogicalProcessors, 8u);
    ASSERT_TRUE(info.NetworkAdapters);
    ASSERT_EQ(info.NetworkAdapters->size(), 1u);
    // The interface's name goes into Type. The comparison covers the whole struct, so the other
    // three texts must be empty, not merely unchecked.
    EXPECT_EQ((*info.NetworkAdapters)[0], (SHardwareInformation::SNetworkAdapter{"", "", "eth0", ""}));
    ASSERT_TRUE(info.DiskDrives);
    ASSERT_EQ(info.DiskDrives->size(), 1u);
    EXPECT_EQ((*info.DiskDrives)[0], (SHardwareInformation::SDiskDrive{"", "", 274877906944ULL}))
        << "256 GiB from the kernel";
    EXPECT_FALSE(info.VideoControllers);
    EXPECT_FALSE(info.Monitors);
    EXPECT_FALSE(info.Keyboards);
    EXPECT_FALSE(info.Mice);

    // Without /proc/cpuinfo the processor counts 1, without /sys the disk
    // 0 bytes; the rest is the same.
    const SHardwareInformation alone = ParseLsHwOutput(Fixture("lshw-vm.json"));
    ASSERT_TRUE(alone.Cpus);
    EXPECT_EQ(alone.Cpus->at(0).NumCores, 1u);
    EXPECT_EQ(alone.Cpus->at(0).NumLogicalProcessors, 1u);
    EXPECT_EQ(alone.NetworkAdapters, info.NetworkAdapters);
    EXPECT_EQ(alone.DiskDrives, (std::vector{SHardwareInformation::SDiskDrive{"", "", 0}}));
    // An existing folder without a "vda" entry must give the same result as no folder at all: the
    // disk stays in the list with 0 bytes.
    EXPECT_EQ(ParseLsHwOutput(Fixture("lshw-vm.json"), {}, FakeBlockDevices({}).Path()).DiskDrives, alone.DiskDrives)
        << "no block device of that name";
}

// Where lshw gives a disk no size, the kernel's size of the block device
// its first /dev logical name names; lshw's own size always wins.
TEST(LsHwReaderTest, DiskSizesFromTheKernel)
{
    // Sizes are sector counts with the kernel's line end. 2048 sectors are 1048576 bytes. The last
    // value is 2^55, and times 512 that is 2^64, one more than 64 bits can hold: an unchecked
    // multiplication would wrap to 0 or, for a slightly larger count, to a small size that looks
    // real.
    const FakeBlockDevices sys({{"vda", "536870912\n"},
                                {"sda", "976773168\n"},
                                {"cciss!c0d0", "2048\n"},
                                {"sdb", "0\n"},
                                {"sdc", "many\n"},
                                {"sdd", "36028797018963968\n"}});
    struct Case
    {
        const char* name;
        // Raw JSON, because the cases need a text, an array of texts and null in the same place.
        // Quotes belong to the value.
        std::string logicalName;  // JSON
        std::string size;         // JSON member, or empty
        // 0 stands for a size that is not known. In these cases it never means that the disk is
        // left out.
        std::uint64_t expected;
    };
    // The first name under /dev decides, wherever it stands among the mount points. What follows
    // "/dev/" becomes one folder name, with "/" turned into "!", and names such as ".." must not
    // lead out of the folder. The NUL case is a JSON escape inside a raw string, so the parser
    // makes the character: cut there, the name would read as vda and give 274877906944, but 0 is
    // expected. The name of 5000 letters is longer than a Linux path may be and must count as no
    // such device.
    const Case cases[] = {
        {"a virtio disk, mounted", R"(["/dev/vda", "/"])", "", 274877906944ULL},
        {"a name that is a text", R"("/dev/vda")", "", 274877906944ULL},
        {"mount points before the device", R"(["/", "/boot", "/dev/vda"])", "", 274877906944ULL},
        {"lshw's size wins", R"("/dev/sda")", "500107862016", 500107862016ULL},
        {"a device in a folder of /dev", R"("/dev/cciss/c0d0")", "", 1048576},
        {"a reader without a medium", R"("/dev/sdb")", "", 0},
        {"a size that is no number", R"("/dev/sdc")", "", 0},
        {"a size of more than 64 bits in bytes", R"("/dev/sdd")", "", 0},
        {"no such device", R"("/dev/sde")", "", 0},
        {"no logical name", "null", "", 0},
        {"a name outside /dev", R"(["/", "vda"])", "", 0},
        {"a name that climbs out", R"("/dev/..")", "", 0},
        {"the folder itself", R"("/dev/")", "", 0},
        {"a name that climbs out through a folder", R"("/dev/../../../etc")", "", 0},
        {"a name cut by a NUL", R"("/dev/vda\u0000/../sda")", "", 0},
        {"a name longer than a path", "\"/dev/" + std::string(5000, 'a') + "\"", "", 0},
        {"a size that is a FIFO", R"("/dev/sdf")", "", 0},
    };
    // Nothing the kernel makes, but a reader that waited here would hang the
    // whole inventory.
    boost::filesystem::create_directories(sys.Path() + "/sdf");
    // Made by hand because FakeBlockDevices writes regular files only. A plain open of a FIFO for
    // reading blocks until somebody opens it for writing, and nobody does here, so a reader that
    // loses its protection makes this test hang, not fail.
    ASSERT_EQ(::mkfifo((sys.Path() + "/sdf/size").c_str(), 0600), 0);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The comma is part of the optional text, so a case without a size leaves the member out
        // entirely and the node remains valid JSON.
        const std::string size = c.size.empty() ? "" : R"(, "size": )" + c.size;
        const auto info = ParseLsHwOutput(
            Root(R"({"id": "virtio1", "class": "disk", "logicalname": )" + c.logicalName + size + "}"), {}, sys.Path());
        // The disk must be listed whatever its name or size is. These two checks also guard the
        // at(0) below.
        ASSERT_TRUE(info.DiskDrives);
        ASSERT_EQ(info.DiskDrives->size(), 1u);
        EXPECT_EQ(info.DiskDrives->at(0).Size, c.expected);
    }
}

// A desktop's lshw (DMI data for the processor, a PCI network device that
// is its own interface) is read as it always was, whatever /proc/cpuinfo
// says.
TEST(LsHwReaderTest, BareMetalOutputIsReadAsBefore)
{
    // Built field by field and compared as a whole, so a field that the reader starts to fill or
    // stops filling shows up here even if no other test looks at it.
    SHardwareInformation expected;
    expected.SystemProduct = "OptiPlex 7060 (085A)";
    expected.SystemManufacturer = "Dell Inc.";
    expected.BaseBoard = SHardwareInformation::SBaseBoard{"Dell Inc.", "0C96W1", "/4R7XK53/CNFCW0089200B9/"};
    expected.PhysicalMemory = 17179869184ULL;
    SHardwareInformation::SCpu cpu;
    cpu.Architecture = 7;
    cpu.Manufacturer = "Intel Corp.";
    // In thousands of hertz: lshw's capacity is in hertz and is divided by 1000, so 4100000 is 4.1
    // GHz.
    cpu.MaxClockSpeed = 4100000;
    cpu.Name = "Intel(R) Core(TM) i5-8500 CPU @ 3.00GHz";
    cpu.NumCores = 6;
    cpu.NumLogicalProcessors = 6;
    // Cache sizes are in units of 1024 bytes, so this is 1.5 MiB and the next one 9 MiB.
    cpu.L2CacheSize = 1536;
    cpu.L3CacheSize = 9216;
    expected.Cpus = std::vector{cpu};
    expected.NetworkAdapters = std::vector{
        SHardwareInformation::SNetworkAdapter{"Intel Corporation", "Ethernet Connection (7) I219-LM", "eno1", ""}};
    const std::string desktop = assettest::LsHwWithLongIds(2);
    EXPECT_EQ(ParseLsHwOutput(desktop), expected);
    // The cpuinfo given here counts 8 processors and the desktop has 6. Equality with the same
    // expected record shows that counts in lshw's configuration are not replaced by those of the
    // kernel.
    EXPECT_EQ(ParseLsHwOutput(desktop, Fixture("proc-cpuinfo-vm")), expected);
}

// Devices go by class; of a pair, the node with the logical name is the
// device; a device inside one of its kind is part of it.
TEST(LsHwReaderTest, DevicesByClass)
{
    // One case fills the lists it expects and leaves the others empty. An empty list means that
    // the record's optional must be unset, which the loop checks separately.
    struct Case
    {
        const char* name;
        std::string nodes;
        std::vector<std::string> adapters;  // Manufacturer|Description|Type
        std::vector<std::string> disks;     // Model|SerialNumber|Size
        std::vector<std::string> displays;  // Description
    };
    // Joins the fields with bars so that a failed comparison prints readable lines. The order is
    // kept, as the lists are compared element by element. An unset optional and an empty list look
    // the same after this, hence the has_value checks in the loop. The MAC address is not part of
    // the text.
    const auto adapters = [](const SHardwareInformation& info) {
        std::vector<std::string> out;
        for (const auto& a : info.NetworkAdapters.value_or(std::vector<SHardwareInformation::SNetworkAdapter>{}))
        {
            out.push_back(a.Manufacturer + "|" + a.Description + "|" + a.Type);
        }
        return out;
    };
    // An empty field still leaves its bar: a disk with only a size reads "||500107862016".
    const auto disks = [](const SHardwareInformation& info) {
        std::vector<std::string> out;
        for (const auto& d : info.DiskDrives.value_or(std::vector<SHardwareInformation::SDiskDrive>{}))
        {
            out.push_back(d.Model + "|" + d.SerialNumber + "|" + std::to_string(d.Size));
        }
        return out;
    };
    const auto displays = [](const SHardwareInformation& info) {
        std::vector<std::string> out;
        for (const auto& v : info.VideoControllers.value_or(std::vector<SHardwareInformation::SVideoController>{}))
        {
            out.push_back(v.Description);
        }
        return out;
    };
    // Adapters and disks treat nesting differently. An interface takes texts it lacks from the
    // outer network node: vendor "v" under "V" and "P" gives "v|P|eth1". A disk takes nothing from
    // its storage controller, so the NVMe namespace under "SSD 970" has an empty model. An outer
    // disk takes nothing from its medium either: the card reader keeps size 0, although the medium
    // has 31914983424 bytes. The second optical drive has no logical name, so leaving it out
    // cannot depend on "/dev/sr0".
    const Case cases[] = {
        {"virtio interface under its PCI function, which names the product",
         R"({"id": "network", "class": "network", "vendor": "Red Hat, Inc.", "product": "Virtio network device",
             "children": [{"id": "virtio0", "class": "network", "logicalname": "ens3", "serial": "52:54:00:12:34:56"}]})",
         {"Red Hat, Inc.|Virtio network device|ens3"},
         {},
         {}},
        {"the interface's own texts win",
         R"({"id": "network:0", "class": "network", "vendor": "V", "product": "P",
             "children": [{"id": "virtio5", "class": "network", "vendor": "v", "logicalname": "eth1"}]})",
         {"v|P|eth1"},
         {},
         {}},
        {"a PCI device that is its own interface keeps a child of its kind out",
         R"({"id": "network", "class": "network", "product": "I219-LM", "logicalname": "eno1",
             "children": [{"id": "virtio0", "class": "network", "logicalname": "eth9"}]})",
         {"|I219-LM|eno1"},
         {},
         {}},
        {"without a logical name anywhere the outer node is the adapter",
         R"({"id": "network", "class": "network", "product": "no driver",
             "children": [{"id": "sub", "class": "network"}]})",
         {"|no driver|"},
         {},
         {}},
        {"a USB adapter is named after its bus",
         R"({"id": "usb:1", "class": "network", "product": "AX88179", "logicalname": "enx0"})",
         {"|AX88179|enx0"},
         {},
         {}},
        {"a virtio disk with its serial, its volumes are no disks",
         R"({"id": "storage", "class": "storage", "product": "Virtio block device",
             "children": [{"id": "virtio1", "class": "disk", "serial": "vd-1", "size": 10737418240,
                           "logicalname": ["/dev/vda", "/"],
                           "children": [{"id": "volume:0", "class": "volume", "logicalname": "/dev/vda1"}]}]})",
         {},
         {"|vd-1|10737418240"},
         {}},
        {"a card reader's medium is part of its disk",
         R"({"id": "disk", "class": "disk", "product": "SD/MMC", "logicalname": "/dev/sdb",
             "children": [{"id": "medium", "class": "disk", "logicalname": "/dev/sdb", "size": 31914983424}]})",
         {},
         {"SD/MMC||0"},
         {}},
        {"an NVMe namespace",
         R"({"id": "nvme0", "class": "storage", "product": "SSD 970", "logicalname": "/dev/nvme0",
             "children": [{"id": "namespace", "class": "disk", "logicalname": "/dev/nvme0n1", "size": 500107862016}]})",
         {},
         {"||500107862016"},
         {}},
        {"an optical drive is no disk",
         R"({"id": "cdrom", "class": "disk", "product": "DVD+-RW", "logicalname": "/dev/sr0"},
            {"id": "cdrom:1", "class": "disk", "product": "BD-ROM"})",
         {},
         {},
         {}},
        {"a partition is no disk", R"({"id": "volume:1", "class": "volume", "logicalname": "/dev/sda2"})", {}, {}, {}},
        {"displays of any id",
         R"({"id": "display", "class": "display", "product": "VGA"}, {"id": "display:1", "class": "display",
             "product": "Radeon"}, {"id": "virtio3", "class": "display", "product": "virtio-gpu"})",
         {},
         {},
         {"VGA", "Radeon", "virtio-gpu"}},
        {"classes are compared exactly",
         R"({"id": "network", "class": "Network"}, {"id": "disk", "class": "Disk"}, {"id": "display",
             "class": "displays"})",
         {},
         {},
         {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto info = ParseLsHwOutput(Root(c.nodes));
        EXPECT_EQ(adapters(info), c.adapters);
        EXPECT_EQ(disks(info), c.disks);
        EXPECT_EQ(displays(info), c.displays);
        // The helpers above turn an unset list into an empty one, so this is where the two are
        // told apart: with no device of a kind the optional is unset, never an empty vector.
        EXPECT_EQ(info.NetworkAdapters.has_value(), !c.adapters.empty());
        EXPECT_EQ(info.DiskDrives.has_value(), !c.disks.empty());
        EXPECT_EQ(info.VideoControllers.has_value(), !c.displays.empty());
    }
}

// An Intel guest: the kernel gives the microcode revision, so lshw's
// processor node has a "configuration" with only "microcode" (this
// machine's lshw output with that configuration added), and the counts are
// in /proc/cpuinfo (an Intel Xeon guest of 4 virtual CPUs, 2 cores with 2
// threads each, numbered as its hypervisor numbers them).
TEST(LsHwReaderTest, IntelGuestWithMicrocodeTakesItsCountsFromCpuInfo)
{
    // Four processor blocks must come out as one package, since blocks are grouped by their
    // physical id. If grouping failed, the counts below could still look right for the first
    // processor, so the number of packages is checked by itself.
    const auto packages = qvassettracking::ParseCpuInfo(Fixture("proc-cpuinfo-intel-vm"));
    ASSERT_EQ(packages.size(), 1u);
    const SHardwareInformation info =
        ParseLsHwOutput(Fixture("lshw-vm-microcode.json"), Fixture("proc-cpuinfo-intel-vm"));
    ASSERT_TRUE(info.Cpus);
    ASSERT_EQ(info.Cpus->size(), 1u);
    // 2 cores with 2 threads each make 4 logical processors.
    EXPECT_EQ(info.Cpus->at(0).NumCores, 2u);
    EXPECT_EQ(info.Cpus->at(0).NumLogicalProcessors, 4u);
    // The same machine without the configuration node. Whole processor lists are compared, so a
    // configuration with only a microcode revision may not change any other field.
    const SHardwareInformation without = ParseLsHwOutput(Fixture("lshw-vm.json"), Fixture("proc-cpuinfo-intel-vm"));
    EXPECT_EQ(without.Cpus, info.Cpus) << "the same as without a configuration";
}

// A kernel file that is there and cannot be read (here a folder where the
// file should be, a link that loops, a file without end; in a daemon out of
// descriptors, every file) gives no record this run: it would lack the
// machine's processor counts or disk sizes. One that is not there is no
// failure.
TEST(LsHwReaderTest, UnreadableKernelFilesGiveNoRecord)
{
    storetest::TempFolder folder;
    const auto tools = folder.Path() / "tools";
    boost::filesystem::create_directories(tools);
    // The script prints nothing. The output that the cases expect comes from the runner's table
    // below; this file is there so that an executable named lshw is found in the tools folder.
    std::ofstream((tools / "lshw").string()) << "#!/bin/sh\n";
    ::chmod((tools / "lshw").c_str(), 0755);
    qvassettracking::ToolSettings settings;
    settings.folders = {tools.string()};
    auto runner = std::make_shared<assettest::TableToolRunner>();
    runner->answers["lshw -quiet -json"] = Fixture("lshw-vm.json");

    const auto cpuInfo = folder.Path() / "cpuinfo";
    std::ofstream(cpuInfo.string()) << Fixture("proc-cpuinfo-vm");
    const auto block = folder.Path() / "block";
    boost::filesystem::create_directories(block / "vda");
    std::ofstream((block / "vda/size").string()) << "536870912\n";
    // Linux lets a program open a folder for reading and fails only when it reads from it, so this
    // case reaches an error that a check of the open alone would miss.
    const auto cpuInfoFolder = folder.Path() / "cpuinfo-folder";
    boost::filesystem::create_directories(cpuInfoFolder);
    const auto loopingBlock = folder.Path() / "looping-block";
    boost::filesystem::create_directories(loopingBlock / "vda");
    // The link's target is relative to its own folder, so it points to itself and opening it fails
    // with a loop error. That differs from "no such file", which would count as a device without a
    // size.
    boost::filesystem::create_symlink("size", loopingBlock / "vda/size");
    const auto endless = folder.Path() / "endless";
    // Reading /dev/zero never reaches an end. The reader has to give up at some length, and that
    // counts as a failure, not as a text cut short.
    boost::filesystem::create_symlink("/dev/zero", endless);
    const auto fifo = folder.Path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // `cores` and `diskSize` are what Read returns, and they are checked in every case. `record`
    // says whether Collect gives a record at all, so a case may have values here and still no
    // record.
    struct Case
    {
        const char* name;
        boost::filesystem::path cpuInfo, block;
        bool record;
        std::uint32_t cores;
        std::uint64_t diskSize;
    };
    // The missing path and the unreadable one give Read the same fallback, 1 core or 0 bytes, and
    // differ only in `record`. The FIFO goes with the missing file: nothing comes from it, yet
    // that is no failure. One unreadable source does not spoil the other: with cpuinfo unreadable,
    // Read still has the disk's 274877906944 bytes.
    const Case cases[] = {
        {"everything readable", cpuInfo, block, true, 8, 274877906944ULL},
        {"no cpuinfo", folder.Path() / "none", block, true, 1, 274877906944ULL},
        {"no block device", cpuInfo, folder.Path() / "none", true, 8, 0},
        {"cpuinfo unreadable", cpuInfoFolder, block, false, 1, 274877906944ULL},
        {"cpuinfo without end", endless, block, false, 1, 274877906944ULL},
        {"cpuinfo a FIFO nobody writes (not waited on)", fifo, block, true, 1, 274877906944ULL},
        {"disk size unreadable", cpuInfo, loopingBlock, false, 8, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const qvassettracking::LsHwReader reader(runner, settings, c.cpuInfo.string(), c.block.string());
        const auto collected = reader.Collect();
        EXPECT_EQ(collected.has_value(), c.record);
        // Read gives what it could read, as before.
        const auto read = reader.Read();
        ASSERT_TRUE(read.Cpus);
        EXPECT_EQ(read.Cpus->at(0).NumCores, c.cores);
        ASSERT_TRUE(read.DiskDrives);
        EXPECT_EQ(read.DiskDrives->at(0).Size, c.diskSize);
        if (collected)
        {
            // When Collect gives a record it is the one Read gives. The two differ only in what
            // they do about failures.
            EXPECT_EQ(*collected, read);
        }
    }

    // An empty optional in the table stands for a tool run that failed, unlike an empty output.
    // Collect then gives nothing, while Read gives a default record.
    runner->answers["lshw -quiet -json"] = std::nullopt;
    const qvassettracking::LsHwReader failing(runner, settings, cpuInfo.string(), block.string());
    EXPECT_FALSE(failing.Collect()) << "lshw failed";
    EXPECT_EQ(failing.Read(), SHardwareInformation{});
    settings.folders = {(folder.Path() / "none").string()};
    // This reader is made without kernel paths and so uses its defaults. That does not make the
    // test depend on the machine: without lshw's output there are no nodes for which a count or
    // size could be looked up.
    const qvassettracking::LsHwReader missing(runner, settings);
    EXPECT_FALSE(missing.Collect()) << "no lshw: no hardware known, as when it fails";
    EXPECT_EQ(missing.Read(), SHardwareInformation{});
}

// The filtered form of lshw prints an array where the full form prints one object. The second half
// checks that two adapters are both kept, in the order of the output.
TEST(LsHwReaderTest, RootArrayAndNumberedSiblings)
{
    const SHardwareInformation filtered = ParseLsHwOutput(Fixture("lshw-class-network.json"));
    ASSERT_TRUE(filtered.NetworkAdapters);
    EXPECT_EQ(filtered.NetworkAdapters->size(), 1u) << "the first element of the array is the root";

    const SHardwareInformation twoNics = ParseLsHwOutput(Fixture("lshw-two-nics.json"));
    ASSERT_TRUE(twoNics.NetworkAdapters);
    ASSERT_EQ(twoNics.NetworkAdapters->size(), 2u);
    EXPECT_EQ(twoNics.NetworkAdapters->at(0).Type, "eth0");
    EXPECT_EQ(twoNics.NetworkAdapters->at(1).Type, "eth1");
}

// Each count a processor's "configuration" does not give (it has none, or
// only the microcode revision) comes from its package in /proc/cpuinfo:
// "businfo" "cpu@N" is the N-th physical id listed.
TEST(LsHwReaderTest, ProcessorCountsFromCpuInfo)
{
    // Makes one processor's block as the kernel prints it, tabs and closing blank line included.
    // `siblings` is the number of logical processors in the package and `cores` its number of
    // cores; both are repeated in every block of that package.
    const auto block = [](int processor, int physical, int siblings, int cores) {
        return "processor\t: " + std::to_string(processor) +
               "\nvendor_id\t: AuthenticAMD\nphysical id\t: " + std::to_string(physical) +
               "\nsiblings\t: " + std::to_string(siblings) + "\ncore id\t\t: 0\n" +
               "cpu cores\t: " + std::to_string(cores) + "\nflags\t\t: fpu lm\n\n";
    };
    // Two sockets listed alternately, the second with physical id 3.
    const std::string twoSockets = block(0, 0, 8, 4) + block(1, 3, 4, 2) + block(2, 0, 8, 4) + block(3, 3, 4, 2);
    const auto packages = qvassettracking::ParseCpuInfo(twoSockets);
    // The four blocks name physical ids 0, 3, 0, 3, which is two packages in order of first
    // appearance. Position 1 is therefore physical id 3, with 2 cores and 4 threads. A lookup of
    // "cpu@1" by the id itself would find nothing, because no package has physical id 1.
    ASSERT_EQ(packages.size(), 2u);
    EXPECT_EQ(packages[0].cores, 4u);
    EXPECT_EQ(packages[0].logicalProcessors, 8u);
    EXPECT_EQ(packages[1].cores, 2u);
    EXPECT_EQ(packages[1].logicalProcessors, 4u);

    struct Case
    {
        // Members to place after the node's id and class. It follows a comma, so it must not be
        // empty.
        const char* node;
        std::string cpuInfo;
        std::uint32_t cores, logical;
    };
    // The two counts fall back separately: with "cpu cores" unreadable and 2 siblings the result
    // is 1 and 2. A position past the last package gives 1 and 1, as do blocks without a physical
    // id, even if there are two of them. In the configuration, a text that is no number counts as
    // given and yields 0, while a number or null in place of a text counts as not given: "cores":
    // 2 still takes 4 from the package, and "cores": "2" is used.
    const Case cases[] = {
        {R"("businfo": "cpu@0")", twoSockets, 4, 8},
        {R"("businfo": "cpu@1")", twoSockets, 2, 4},
        {R"("businfo": "cpu@2")", twoSockets, 1, 1},
        {R"("businfo": "cpu@x")", twoSockets, 1, 1},
        {R"("businfo": "pci@0")", twoSockets, 1, 1},
        {R"("physid": "1")", twoSockets, 1, 1},
        {R"("businfo": "cpu@0")", "", 1, 1},
        {R"("businfo": "cpu@0")", "processor\t: 0\nBogoMIPS\t: 50.00\n\nprocessor\t: 1\n", 1, 1},
        {R"("businfo": "cpu@0")", "processor\t: 0\nphysical id\t: 0\nsiblings\t: 2\n", 1, 2},
        {R"("businfo": "cpu@0")", "processor\t: 0\nphysical id\t: 0\ncpu cores\t: x\nsiblings\t: 2\n", 1, 2},
        {R"("businfo": "cpu@0", "configuration": {"microcode": "1"})", twoSockets, 4, 8},
        {R"("businfo": "cpu@1", "configuration": {"microcode": "1"})", twoSockets, 2, 4},
        {R"("businfo": "cpu@0", "configuration": {"microcode": "1"})", "", 1, 1},
        {R"("businfo": "cpu@0", "configuration": {"cores": "2"})", twoSockets, 2, 8},
        {R"("businfo": "cpu@0", "configuration": {"threads": "6"})", twoSockets, 4, 6},
        {R"("businfo": "cpu@0", "configuration": {"cores": "x"})", twoSockets, 0, 8},
        {R"("businfo": "cpu@0", "configuration": {"cores": 2, "threads": null})", twoSockets, 4, 8},
        {R"("businfo": "cpu@0", "configuration": {"cores": "2", "threads": "3"})", twoSockets, 2, 3},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.node) + " / " + c.cpuInfo.substr(0, 30));
        const auto info =
            ParseLsHwOutput(Root(std::string(R"({"id": "cpu", "class": "processor", )") + c.node + "}"), c.cpuInfo);
        ASSERT_TRUE(info.Cpus);
        ASSERT_EQ(info.Cpus->size(), 1u);
        EXPECT_EQ(info.Cpus->at(0).NumCores, c.cores);
        EXPECT_EQ(info.Cpus->at(0).NumLogicalProcessors, c.logical);
    }
}

// An empty output, a root of the wrong type and a text that is no JSON all end in a default record
// and no exception. They differ in the log: the first is silent, the others are errors. An empty
// array belongs to the second group, as it has no first element to take as root.
TEST(LsHwReaderTest, RootsThatAreNoObject)
{
    qvtesting::CapturingLogSink log;
    const std::pair<std::string, const wchar_t*> cases[] = {
        {"", nullptr},
        {"[]", L"Root value of lshw output is not an object!"},
        {"7", L"Root value of lshw output is not an object!"},
        {"sh: 1: lshw: not found", L"Failed to parse lshw output. Error:"},
    };
    for (const auto& [text, line] : cases)
    {
        // The sink collects lines over all cases, so silence can only be shown as no growth since
        // this point.
        const std::size_t before = log.Size();
        EXPECT_EQ(ParseLsHwOutput(text), SHardwareInformation{}) << text;
        if (line != nullptr)
        {
            EXPECT_TRUE(log.Contains(qvapplog::LogLevel::Error, line)) << text;
        }
        else
        {
            EXPECT_EQ(log.Size(), before) << "empty output is silent";
        }
    }
}

TEST(LsHwReaderTest, ProcessorNodes)
{
    qvtesting::CapturingLogSink log;
    // Only two of the four caches count. cache:2 has a size but no capacity, and adding its 1024
    // bytes would make the level 2 total 257 instead of 256. cache:3 has a level that is no
    // number, which is logged and skipped.
    const std::string intel = R"({"id": "cpu:0", "class": "processor", "vendor": "GenuineIntel",
        "product": "Core i7", "capacity": 3600000000, "capabilities": {"x86-64": "64bits"},
        "configuration": {"cores": "4", "threads": "8"}, "children": [
          {"id": "cache:0", "class": "memory", "capacity": 262144, "configuration": {"level": "2"}},
          {"id": "cache:1", "class": "memory", "capacity": 8388608, "configuration": {"level": "3"}},
          {"id": "cache:2", "class": "memory", "size": 1024, "configuration": {"level": "2"}},
          {"id": "cache:3", "class": "memory", "capacity": 1024, "configuration": {"level": "x"}}]})";
    // 4600000000 does not fit in 32 bits, whose largest value is 4294967295. The division by 1000
    // has to come before the value is narrowed, or the speed would be wrong.
    const std::string fast = R"({"id": "cpu:1", "class": "processor", "capacity": 4600000000,
        "configuration": {"cores": "four"}})";
    // The disabled node itself gives no record, but the processor nested in it does. Skipping the
    // whole branch would lose "child".
    const std::string disabled = R"({"id": "cpu:2", "class": "processor", "disabled": true, "product": "off",
        "children": [{"id": "cpu:3", "class": "processor", "product": "child"}]})";
    // The class fits and the id contains "cpu", but not at its beginning, so this node must not be
    // counted.
    const std::string notCpu = R"({"id": "logicalcpu:0", "class": "processor"})";
    const auto info = ParseLsHwOutput(Root(intel + "," + fast + "," + disabled + "," + notCpu));
    ASSERT_TRUE(info.Cpus);
    ASSERT_EQ(info.Cpus->size(), 3u);
    const auto& a = (*info.Cpus)[0];
    // The vendor text "GenuineIntel" is replaced by the maker's name, so both spellings end up the
    // same in the record.
    EXPECT_EQ(a.Manufacturer, "Intel Corp.");
    EXPECT_EQ(a.MaxClockSpeed, 3600000u);
    EXPECT_EQ(a.Architecture, 7u);
    EXPECT_EQ(a.NumCores, 4u);
    EXPECT_EQ(a.NumLogicalProcessors, 8u);
    // 262144 / 1024 is 256 and 8388608 / 1024 is 8192.
    EXPECT_EQ(a.L2CacheSize, 256u);
    EXPECT_EQ(a.L3CacheSize, 8192u);
    const auto& b = (*info.Cpus)[1];
    EXPECT_EQ(b.MaxClockSpeed, 4600000u) << "above 4.29 GHz in hertz";
    EXPECT_EQ(b.Name, "Unknown CPU");
    // "four" gives 0 and a log line. The threads are not given at all, so with no cpuinfo text
    // they fall back to 1.
    EXPECT_EQ(b.NumCores, 0u);
    EXPECT_EQ(b.NumLogicalProcessors, 1u);
    EXPECT_EQ((*info.Cpus)[2].Name, "child") << "the disabled node's children are still walked";
    EXPECT_TRUE(log.Contains(L"Failed to interpret cores value 'four' as an integer!"));
    EXPECT_TRUE(log.Contains(L"Failed to interpret cache level value 'x' as an integer!"));
    EXPECT_EQ(info.SystemProduct, "Standard PC");
    EXPECT_EQ(info.SystemManufacturer, "QEMU");
}

TEST(LsHwReaderTest, MemoryDisksAndMalformedMembers)
{
    // A vendor or product that is a number, an array or an object is read as an empty text, and
    // children that are no objects are passed over; neither costs the record its other fields.
    // "disk:1" is listed as a disk although its class is "volume", unlike the "volume:1" node in
    // DevicesByClass. It has neither a size nor a logical name, so its size is 0.
    const auto info = ParseLsHwOutput(Root(R"(
        {"id": "memory", "class": "memory", "size": 1024},
        {"id": "memory", "class": "memory", "size": 8589934592},
        {"id": "disk", "class": "disk", "product": "SSD", "serial": "S1", "size": 500107862016,
         "logicalname": ["/dev/sda", "/"]},
        {"id": "disk:1", "class": "volume", "product": "USB"},
        {"id": "network", "class": "network", "vendor": 5, "product": ["a"], "logicalname": "eth0"},
        {"id": "core", "class": "bus", "vendor": "Board Maker", "product": {"x": 1}},
        "not an object", 42)"));
    // The nodes are not added up: the result is the last node's 8 GiB, without the 1024 bytes of
    // the first.
    EXPECT_EQ(info.PhysicalMemory, 8589934592ULL) << "the later memory node wins";
    ASSERT_TRUE(info.DiskDrives);
    ASSERT_EQ(info.DiskDrives->size(), 2u);
    EXPECT_EQ((*info.DiskDrives)[0].Size, 500107862016ULL);
    EXPECT_EQ((*info.DiskDrives)[0].Model, "SSD");
    EXPECT_EQ((*info.DiskDrives)[1].Size, 0u);
    ASSERT_TRUE(info.NetworkAdapters);
    EXPECT_EQ((*info.NetworkAdapters)[0].Manufacturer, "");
    EXPECT_EQ((*info.NetworkAdapters)[0].Description, "");
    EXPECT_EQ((*info.NetworkAdapters)[0].Type, "eth0");
    EXPECT_EQ((*info.NetworkAdapters)[0].MACAddress, "");
    ASSERT_TRUE(info.BaseBoard);
    EXPECT_EQ(info.BaseBoard->Manufacturer, "Board Maker");
    EXPECT_EQ(info.BaseBoard->Product, "");
}

// A processor node's id must begin with "cpu" and a cache's with "cache",
// and neither may hold a line break. Each case is read with a short tail
// and with one of a length no machine has, as a hostile lshw may print.
TEST(LsHwReaderTest, ProcessorAndCacheIds)
{
    // `cpu` says whether the processor is listed at all. `l2` is 2 when the cache counts, from
    // 2048 / 1024, and 0 when its id is refused; it is not looked at for a refused processor.
    struct Case
    {
        std::string cpuId;
        std::string cacheId;
        bool cpu;
        std::uint32_t l2;
    };
    // JSON does not allow raw control characters in a text, so the three that the ids use are
    // written as escapes. Quotes and backslashes are not handled: an id with one of them would
    // break the document.
    const auto quoted = [](const std::string& text) {
        std::string out = "\"";
        for (const char c : text)
        {
            out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : std::string(1, c);
        }
        return out + "\"";
    };
    // A matcher that calls itself once per character passes with 2 and can run out of stack with
    // 100000, so the long run is what shows that the cost per character is bounded.
    for (const std::size_t length : {std::size_t{2}, std::size_t{100000}})
    {
        const std::string tail(length, '7');
        // Only the beginning of the id and the absence of line breaks matter: "cpux77" passes,
        // while "Cpu:77" and "77cpu" do not. Tabs and spaces are allowed anywhere after the
        // prefix. A line break refuses the id at the beginning, in the middle and at the very end.
        // A refused cache leaves its processor in the record, with a level 2 size of 0.
        const Case cases[] = {
            {"cpu", "cache", true, 2},
            {"cpu:" + tail, "cache:" + tail, true, 2},
            {"cpux" + tail, "cachex" + tail, true, 2},
            {"cpu\t" + tail, "cache " + tail, true, 2},
            {"cpu:" + tail + "\t", "cache:" + tail + " ", true, 2},
            {"Cpu:" + tail, "cache:0", false, 0},
            {tail + "cpu", "cache:0", false, 0},
            {"cp", "cache:0", false, 0},
            {"", "cache:0", false, 0},
            {"cpu:" + tail + "\n", "cache:0", false, 0},
            {"cpu:" + tail + "\r", "cache:0", false, 0},
            {"cpu:\n" + tail, "cache:0", false, 0},
            {"\ncpu:" + tail, "cache:0", false, 0},
            {"cpu:0", "Cache:" + tail, true, 0},
            {"cpu:0", "cach", true, 0},
            {"cpu:0", tail + "cache", true, 0},
            {"cpu:0", "cache:" + tail + "\n", true, 0},
            {"cpu:0", "cache:\r" + tail, true, 0},
        };
        for (const auto& c : cases)
        {
            // Cut to 12 characters, as a failure would otherwise print ids of 100000. The length
            // is added because the cut texts are the same for both runs.
            SCOPED_TRACE(quoted(c.cpuId.substr(0, 12)) + " / " + quoted(c.cacheId.substr(0, 12)) + " of " +
                         std::to_string(length));
            const auto info = ParseLsHwOutput(Root(R"({"id": )" + quoted(c.cpuId) + R"(, "class": "processor",
                "children": [{"id": )" + quoted(c.cacheId) +
                                                   R"(, "class": "memory", "capacity": 2048,
                "configuration": {"level": "2"}}]})"));
            // Fatal on purpose: the lines below dereference Cpus, which must not happen when it is
            // unset.
            ASSERT_EQ(info.Cpus.has_value(), c.cpu);
            if (c.cpu)
            {
                ASSERT_EQ(info.Cpus->size(), 1u);
                EXPECT_EQ(info.Cpus->front().L2CacheSize, c.l2);
            }
        }
    }
}

}  // namespace
