// The hardware record from lshw's JSON: real output of this machine's lshw
// (a virtual machine: array logical names, no CPU capacity; the root-array
// form of "lshw -class network"; the same machine with its network device
// twice, numbered by lshw's sibling rule as its generic devices are), and
// literal nodes for the rules real output here does not show.

#include "assettracking/qvassettracking/LsHwReader.h"

#include <gtest/gtest.h>

#include <fstream>

#include "foundation/qvapplog/LogFormat.h"
#include "foundation/testing/CapturingLogSink.h"

namespace
{

using qvassettracking::ParseLsHwOutput;
using qvmonitoringlayer::SHardwareInformation;

std::string Fixture(const std::string& name)
{
    std::ifstream in(std::string(QV_TEST_DATA_DIR) + "/" + name);
    EXPECT_TRUE(in.good()) << name;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Root(const std::string& children)
{
    return R"({"id": "vm", "class": "system", "product": "Standard PC", "vendor": "QEMU", "children": [)" + children +
           "]}";
}

TEST(LsHwReaderTest, RealOutputOfAVirtualMachine)
{
    const SHardwareInformation info = ParseLsHwOutput(Fixture("lshw-vm.json"));
    EXPECT_FALSE(info.SystemProduct);
    EXPECT_FALSE(info.SystemManufacturer);
    ASSERT_TRUE(info.BaseBoard);
    EXPECT_EQ(info.BaseBoard->Manufacturer, "");
    EXPECT_EQ(info.PhysicalMemory, 25769803776ULL);
    ASSERT_TRUE(info.Cpus);
    ASSERT_EQ(info.Cpus->size(), 1u);
    const auto& cpu = (*info.Cpus)[0];
    EXPECT_EQ(cpu.Name, "AMD EPYC");
    EXPECT_EQ(cpu.Manufacturer, "Advanced Micro Devices [AMD]");
    EXPECT_EQ(cpu.Architecture, 7u);
    EXPECT_EQ(cpu.MaxClockSpeed, 0u) << "no capacity";
    EXPECT_EQ(cpu.NumCores, 1u);
    EXPECT_EQ(cpu.NumLogicalProcessors, 1u);
    ASSERT_TRUE(info.NetworkAdapters);
    ASSERT_EQ(info.NetworkAdapters->size(), 1u);
    EXPECT_EQ((*info.NetworkAdapters)[0].Type, "") << "the PCI device has no logical name";
    EXPECT_FALSE(info.DiskDrives) << "virtio1 is no disk id";
    EXPECT_FALSE(info.VideoControllers);
    EXPECT_FALSE(info.Monitors);
    EXPECT_FALSE(info.Keyboards);
    EXPECT_FALSE(info.Mice);
    EXPECT_TRUE(info.HasValue());
}

TEST(LsHwReaderTest, RootArrayAndNumberedSiblings)
{
    const SHardwareInformation filtered = ParseLsHwOutput(Fixture("lshw-class-network.json"));
    ASSERT_TRUE(filtered.NetworkAdapters);
    EXPECT_EQ(filtered.NetworkAdapters->size(), 1u) << "the first element of the array is the root";

    const SHardwareInformation twoNics = ParseLsHwOutput(Fixture("lshw-two-nics.json"));
    ASSERT_TRUE(twoNics.NetworkAdapters);
    EXPECT_EQ(twoNics.NetworkAdapters->size(), 2u);

    const std::pair<const char*, std::size_t> ids[] = {{"display", 1},   {"display:1", 1}, {"display:", 0},
                                                       {"display:x", 0}, {"displays", 0},  {"Display", 0}};
    for (const auto& [id, count] : ids)
    {
        const auto info =
            ParseLsHwOutput(Root(std::string(R"({"id": ")") + id + R"(", "class": "display", "product": "VGA"})"));
        EXPECT_EQ(info.VideoControllers ? info.VideoControllers->size() : 0u, count) << id;
    }
}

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
    const std::string intel = R"({"id": "cpu:0", "class": "processor", "vendor": "GenuineIntel",
        "product": "Core i7", "capacity": 3600000000, "capabilities": {"x86-64": "64bits"},
        "configuration": {"cores": "4", "threads": "8"}, "children": [
          {"id": "cache:0", "class": "memory", "capacity": 262144, "configuration": {"level": "2"}},
          {"id": "cache:1", "class": "memory", "capacity": 8388608, "configuration": {"level": "3"}},
          {"id": "cache:2", "class": "memory", "size": 1024, "configuration": {"level": "2"}},
          {"id": "cache:3", "class": "memory", "capacity": 1024, "configuration": {"level": "x"}}]})";
    const std::string fast = R"({"id": "cpu:1", "class": "processor", "capacity": 4600000000,
        "configuration": {"cores": "four"}})";
    const std::string disabled = R"({"id": "cpu:2", "class": "processor", "disabled": true, "product": "off",
        "children": [{"id": "cpu:3", "class": "processor", "product": "child"}]})";
    const std::string notCpu = R"({"id": "logicalcpu:0", "class": "processor"})";
    const auto info = ParseLsHwOutput(Root(intel + "," + fast + "," + disabled + "," + notCpu));
    ASSERT_TRUE(info.Cpus);
    ASSERT_EQ(info.Cpus->size(), 3u);
    const auto& a = (*info.Cpus)[0];
    EXPECT_EQ(a.Manufacturer, "Intel Corp.");
    EXPECT_EQ(a.MaxClockSpeed, 3600000u);
    EXPECT_EQ(a.Architecture, 7u);
    EXPECT_EQ(a.NumCores, 4u);
    EXPECT_EQ(a.NumLogicalProcessors, 8u);
    EXPECT_EQ(a.L2CacheSize, 256u);
    EXPECT_EQ(a.L3CacheSize, 8192u);
    const auto& b = (*info.Cpus)[1];
    EXPECT_EQ(b.MaxClockSpeed, 4600000u) << "above 4.29 GHz in hertz";
    EXPECT_EQ(b.Name, "Unknown CPU");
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
    const auto info = ParseLsHwOutput(Root(R"(
        {"id": "memory", "class": "memory", "size": 1024},
        {"id": "memory", "class": "memory", "size": 8589934592},
        {"id": "disk", "class": "disk", "product": "SSD", "serial": "S1", "size": 500107862016,
         "logicalname": ["/dev/sda", "/"]},
        {"id": "disk:1", "class": "volume", "product": "USB"},
        {"id": "network", "class": "network", "vendor": 5, "product": ["a"], "logicalname": "eth0"},
        {"id": "core", "class": "bus", "vendor": "Board Maker", "product": {"x": 1}},
        "not an object", 42)"));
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
    struct Case
    {
        std::string cpuId;
        std::string cacheId;
        bool cpu;
        std::uint32_t l2;
    };
    const auto quoted = [](const std::string& text) {
        std::string out = "\"";
        for (const char c : text)
        {
            out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : std::string(1, c);
        }
        return out + "\"";
    };
    for (const std::size_t length : {std::size_t{2}, std::size_t{100000}})
    {
        const std::string tail(length, '7');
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
            SCOPED_TRACE(quoted(c.cpuId.substr(0, 12)) + " / " + quoted(c.cacheId.substr(0, 12)) + " of " +
                         std::to_string(length));
            const auto info = ParseLsHwOutput(Root(R"({"id": )" + quoted(c.cpuId) + R"(, "class": "processor",
                "children": [{"id": )" + quoted(c.cacheId) +
                                                   R"(, "class": "memory", "capacity": 2048,
                "configuration": {"level": "2"}}]})"));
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
