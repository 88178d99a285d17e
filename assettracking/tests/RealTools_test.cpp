// The data provider on this machine's real tools, checked against the same
// tools run by the test itself (through the shell, independently of the
// code under test): lsb_release and uname for the system record, lshw's own
// JSON for memory and processors, /proc/cpuinfo and /sys for processors,
// interfaces and disks, and the software list computed from
// "apt-mark showmanual" and dpkg-query's status of every package (every
// state in which its files are on the machine).

#include <gtest/gtest.h>
#include <json/reader.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "assettracking/qvassettracking/AssetDataProviderLin.h"
#include "assettracking/qvassettracking/DebianSoftwareDataProvider.h"
#include "assettracking/qvassettracking/ToolRunner.h"

namespace
{

using namespace qvassettracking;

// Output of a shell line run by the test; the test's own time-out is the
// tool's (timeout(1)).
std::string Shell(const std::string& line)
{
    std::string output;
    FILE* pipe = ::popen(("timeout 120 " + line).c_str(), "r");
    if (pipe == nullptr)
    {
        return output;
    }
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;)
    {
        output.append(buffer, n);
    }
    ::pclose(pipe);
    return output;
}

std::string FirstLine(const std::string& text)
{
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
    {
        line.pop_back();
    }
    return line;
}

bool HaveTools()
{
    for (const char* tool : {"/usr/bin/lsb_release", "/usr/bin/lshw", "/usr/bin/dpkg-query", "/usr/bin/apt-mark"})
    {
        if (access(tool, X_OK) != 0)
        {
            return false;
        }
    }
    return true;
}

TEST(RealToolsTest, SystemInformationMatchesTheTools)
{
    if (!HaveTools())
    {
        GTEST_SKIP() << "lsb_release, lshw, dpkg-query or apt-mark missing (scripts/install-deps installs them)";
    }
    const auto provider = IAssetDataProvider::Factory();
    const auto info = provider->GetSystemInformation();
    const std::string expected = FirstLine(Shell("lsb_release -s -i")) + " " + FirstLine(Shell("lsb_release -s -r")) +
                                 " (" + FirstLine(Shell("lsb_release -s -c")) + ")";
    EXPECT_EQ(info.OperatingSystem, expected);
    EXPECT_EQ(info.OSVersion, "GNU/Linux " + FirstLine(Shell("uname -r")));
    EXPECT_EQ(info.OSArchitecture, FirstLine(Shell("uname -m")));
    EXPECT_EQ(info.SystemName, FirstLine(Shell("hostname")));
    EXPECT_FALSE(info.CpuNames) << "filled by the scheduler";
}

TEST(RealToolsTest, HardwareMatchesLshwsOwnJson)
{
    if (!HaveTools())
    {
        GTEST_SKIP() << "lshw missing";
    }
    Json::Value root;
    std::istringstream in(Shell("lshw -quiet -json 2>/dev/null"));
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &root, nullptr));
    if (root.isArray())
    {
        root = root[0u];
    }
    std::optional<std::uint64_t> memory;
    int processors = 0;
    std::vector<const Json::Value*> queue{&root};
    while (!queue.empty())
    {
        const Json::Value* node = queue.back();
        queue.pop_back();
        if (node->get("id", "") == "memory" && node->get("class", "") == "memory" && (*node)["size"].isUInt64())
        {
            memory = (*node)["size"].asUInt64();
        }
        if (node->get("class", "") == "processor" && node->get("id", "").asString().rfind("cpu", 0) == 0 &&
            !node->get("disabled", false).asBool())
        {
            ++processors;
        }
        for (const auto& child : (*node)["children"])
        {
            queue.push_back(&child);
        }
    }
    const auto info = IAssetDataProvider::Factory()->GetHardwareInformation();
    EXPECT_EQ(info.PhysicalMemory, memory);
    EXPECT_EQ(info.Cpus ? static_cast<int>(info.Cpus->size()) : 0, processors);
    EXPECT_TRUE(info.HasValue());
}

// The machine as the kernel shows it: every logical processor of
// /proc/cpuinfo, every interface with a device behind it and every fixed
// disk of /sys, with its size, are in the record (on a virtual machine lshw names them
// after virtio and has no processor counts of its own).
TEST(RealToolsTest, HardwareHoldsTheKernelsProcessorsInterfacesAndDisks)
{
    if (!HaveTools())
    {
        GTEST_SKIP() << "lshw missing";
    }
    const int processors = std::stoi("0" + FirstLine(Shell("grep -c '^processor' /proc/cpuinfo")));
    namespace fs = std::filesystem;
    std::error_code error;
    std::set<std::string> interfaces;
    for (const auto& entry : fs::directory_iterator("/sys/class/net", error))
    {
        if (fs::exists(entry.path() / "device", error))
        {
            interfaces.insert(entry.path().filename().string());
        }
    }
    int disks = 0;
    std::multiset<std::uint64_t> diskSizes;
    for (const auto& entry : fs::directory_iterator("/sys/block", error))
    {
        std::ifstream removable(entry.path() / "removable");
        char flag = 0;
        removable >> flag;
        if (fs::exists(entry.path() / "device", error) && flag == '0' &&
            entry.path().filename().string().rfind("sr", 0) != 0)
        {
            ++disks;
            std::ifstream sectors(entry.path() / "size");
            std::uint64_t count = 0;
            sectors >> count;
            diskSizes.insert(count * 512);
        }
    }

    const auto info = IAssetDataProvider::Factory()->GetHardwareInformation();
    ASSERT_TRUE(info.Cpus);
    int logical = 0;
    for (const auto& cpu : *info.Cpus)
    {
        logical += static_cast<int>(cpu.NumLogicalProcessors);
        EXPECT_GE(cpu.NumLogicalProcessors, cpu.NumCores);
    }
    EXPECT_EQ(logical, processors);
    std::set<std::string> types;
    for (const auto& adapter :
         info.NetworkAdapters.value_or(std::vector<qvmonitoringlayer::SHardwareInformation::SNetworkAdapter>{}))
    {
        types.insert(adapter.Type);
    }
    for (const auto& name : interfaces)
    {
        EXPECT_EQ(types.count(name), 1u) << name;
    }
    EXPECT_GE(info.DiskDrives ? static_cast<int>(info.DiskDrives->size()) : 0, disks);
    std::multiset<std::uint64_t> sizes;
    for (const auto& disk :
         info.DiskDrives.value_or(std::vector<qvmonitoringlayer::SHardwareInformation::SDiskDrive>{}))
    {
        sizes.insert(disk.Size);
    }
    for (const auto size : diskSizes)
    {
        EXPECT_GE(sizes.count(size), diskSizes.count(size)) << "a disk of " << size << " bytes";
    }
    EXPECT_GT(disks, 0) << "this check needs a machine with a disk";
}

TEST(RealToolsTest, SoftwareIsTheManualPackagesWhoseFilesDpkgHasOnTheMachine)
{
    if (!HaveTools())
    {
        GTEST_SKIP() << "dpkg-query or apt-mark missing";
    }
    std::set<std::string> manual;
    std::istringstream names(Shell("apt-mark showmanual"));
    for (std::string line; std::getline(names, line);)
    {
        manual.insert(line);
    }
    std::set<std::pair<std::string, std::string>> expected;
    std::istringstream status(Shell("dpkg-query -W -f='${Status}|${Package}|${Version}\\n'"));
    for (std::string line; std::getline(status, line);)
    {
        const auto first = line.find('|');
        const auto second = line.find('|', first + 1);
        const std::string state = line.substr(0, first);
        const std::string name = line.substr(first + 1, second - first - 1);
        // The last word of the status; all but these two leave the
        // package's files on the machine.
        const std::string word = state.substr(state.rfind(' ') + 1);
        if (word != "not-installed" && word != "config-files" && manual.count(name))
        {
            expected.emplace(name, line.substr(second + 1));
        }
    }
    ASSERT_FALSE(expected.empty());

    const auto products = DebianSoftwareDataProvider(MakeToolRunner(), {}).GetSoftwareProducts();
    ASSERT_TRUE(products);
    std::set<std::pair<std::string, std::string>> got;
    for (const auto& product : *products)
    {
        got.emplace(product.Name, product.Version);
        EXPECT_FALSE(product.Vendor.empty()) << product.Name;
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(products->size(), expected.size()) << "no package twice";
}

}  // namespace
