#include "assettracking/qvassettracking/LsHwReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <string_view>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvjson/JsonHelper.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvassettracking
{

namespace
{

using qvmonitoringlayer::SHardwareInformation;

// The id patterns "^cpu.*$" and "^cache.*$" matched against the whole id:
// the prefix, then anything but a line break ('.' takes neither '\n' nor
// '\r'). Scanned by hand, as std::regex recurses once per character and
// an id of some ten thousand characters from lshw would end the process.
bool MatchesIdPattern(const std::string& id, std::string_view prefix)
{
    return id.compare(0, prefix.size(), prefix) == 0 && id.find_first_of("\n\r", prefix.size()) == std::string::npos;
}

std::optional<std::string> Text(const Json::Value& node, const char* key)
{
    const auto [found, value] = JsonHelper::GetOptionalString(node, key);
    return found ? std::optional<std::string>(value) : std::nullopt;
}

std::optional<std::uint64_t> Number64(const Json::Value& node, const char* key)
{
    const auto [found, value] = JsonHelper::GetOptionalUInt64(node, key);
    return found ? std::optional<std::uint64_t>(value) : std::nullopt;
}

std::uint32_t Clamp32(std::uint64_t value)
{
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

template <typename Number = std::uint32_t>
std::optional<Number> Decimal(const std::string& text)
{
    Number value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
    {
        return std::nullopt;
    }
    return value;
}

std::string_view Trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
    {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The id itself or the id with lshw's sibling number (":0", ":12").
bool IsNumberedId(const std::string& id, const std::string& base)
{
    if (id == base)
    {
        return true;
    }
    if (id.size() < base.size() + 2 || id.compare(0, base.size(), base) != 0 || id[base.size()] != ':')
    {
        return false;
    }
    for (std::size_t i = base.size() + 1; i < id.size(); ++i)
    {
        if (id[i] < '0' || id[i] > '9')
        {
            return false;
        }
    }
    return true;
}

// nullopt when the configuration does not give the count; 0, logged, when
// it gives one that is no number.
std::optional<std::uint32_t> CountMember(const Json::Value* configuration, const char* key, const wchar_t* failure)
{
    const auto text = configuration != nullptr ? Text(*configuration, key) : std::nullopt;
    if (!text)
    {
        return std::nullopt;
    }
    const auto value = Decimal(*text);
    if (!value)
    {
        QV_LOG(qvapplog::LogLevel::Error, failure, qvstd::Utf8ToWide(*text));
        return 0;
    }
    return *value;
}

enum DeviceKind : unsigned
{
    kNoDevice = 0,
    kDisplay = 1,
    kNetwork = 2,
    kDisk = 4,
};

DeviceKind DeviceKindOf(const Json::Value& node)
{
    const auto id = Text(node, "id");
    const auto nodeClass = Text(node, "class");
    if (!id || !nodeClass)
    {
        return kNoDevice;
    }
    if (*nodeClass == "display")
    {
        return kDisplay;
    }
    if (*nodeClass == "network")
    {
        return kNetwork;
    }
    // An optical drive is of class disk too, but holds no disk.
    if ((*nodeClass == "disk" && !IsNumberedId(*id, "cdrom")) || (*nodeClass == "volume" && IsNumberedId(*id, "disk")))
    {
        return kDisk;
    }
    return kNoDevice;
}

bool HasLogicalName(const Json::Value& node)
{
    if (!node.isMember("logicalname"))
    {
        return false;
    }
    const Json::Value& name = node["logicalname"];
    return (name.isString() && !name.asString().empty()) || (name.isArray() && !name.empty());
}

bool HasChildren(const Json::Value& node)
{
    return node.isMember("children") && node["children"].isArray();
}

// The bus side of a pair: no logical name of its own, a child of the same
// kind with one.
bool IsBusSideOfPair(const Json::Value& node, DeviceKind kind)
{
    if (HasLogicalName(node) || !HasChildren(node))
    {
        return false;
    }
    for (const auto& child : node["children"])
    {
        if (child.isObject() && DeviceKindOf(child) == kind && HasLogicalName(child))
        {
            return true;
        }
    }
    return false;
}

// Where a node sits: the kinds of the devices it is inside, and the bus
// side of the pair it is the device of, if any.
struct Context
{
    unsigned insideKinds = kNoDevice;
    const Json::Value* busSide = nullptr;
    DeviceKind busKind = kNoDevice;
};

// The node's text member, else the bus side's.
std::string DeviceText(const Json::Value& node, const Json::Value* busSide, const char* key)
{
    if (auto text = Text(node, key))
    {
        return std::move(*text);
    }
    return busSide != nullptr ? Text(*busSide, key).value_or("") : std::string();
}

// The kernel's name of a block device: "/dev/vda" is "vda", a device in a
// folder of /dev ("/dev/cciss/c0d0") is "cciss!c0d0", so the name never
// leads out of the kernel's folder.
std::optional<std::string> KernelBlockName(const std::string& logicalName)
{
    constexpr std::string_view kDev = "/dev/";
    if (logicalName.compare(0, kDev.size(), kDev) != 0)
    {
        return std::nullopt;
    }
    std::string name = logicalName.substr(kDev.size());
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos)
    {
        return std::nullopt;
    }
    std::replace(name.begin(), name.end(), '/', '!');
    return name;
}

// The kernel's block devices (/sys/class/block), and whether a file of
// theirs that is there could not be read (no descriptor left, say): the
// record then lacks what the machine has, and is no record of it.
struct BlockDevices
{
    const std::string& folder;
    bool unreadable = false;
};

// Neither the file nor a folder on its way exists.
bool IsMissing(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

// The size in bytes the kernel gives a disk lshw has no size for (a virtio
// disk): its block device's "size", in 512-byte sectors whatever the
// device's own sector size. The device is the first logical name under
// /dev (lshw lists the mount points after it).
std::optional<std::uint64_t> KernelDiskSize(const Json::Value& node, BlockDevices& blockDevices)
{
    if (blockDevices.folder.empty() || !node.isMember("logicalname"))
    {
        return std::nullopt;
    }
    const Json::Value& names = node["logicalname"];
    std::optional<std::string> kernelName;
    if (names.isString())
    {
        kernelName = KernelBlockName(names.asString());
    }
    else if (names.isArray())
    {
        for (const auto& name : names)
        {
            if (name.isString() && (kernelName = KernelBlockName(name.asString())))
            {
                break;
            }
        }
    }
    if (!kernelName)
    {
        return std::nullopt;
    }
    // A regular file, a number and a line break: the read neither waits on
    // what is no attribute of the kernel (a FIFO) nor takes more than that.
    const int fd = ::open((blockDevices.folder + "/" + *kernelName + "/size").c_str(),
                          O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
    {
        blockDevices.unreadable |= !IsMissing(errno);
        return std::nullopt;
    }
    struct stat status
    {
    };
    char buffer[64];
    ssize_t got = -1;
    if (::fstat(fd, &status) != 0)
    {
        blockDevices.unreadable = true;
    }
    else if (S_ISREG(status.st_mode))
    {
        do
        {
            got = ::read(fd, buffer, sizeof(buffer));
        } while (got < 0 && errno == EINTR);
        blockDevices.unreadable |= got < 0;
    }
    ::close(fd);
    if (got <= 0)
    {
        return std::nullopt;
    }
    std::string text(buffer, static_cast<std::size_t>(got));
    text.resize(std::min(text.find('\n'), text.size()));
    const auto sectors = Decimal<std::uint64_t>(std::string(Trimmed(text)));
    if (!sectors || *sectors > std::numeric_limits<std::uint64_t>::max() / 512)
    {
        return std::nullopt;
    }
    return *sectors * 512;
}

void AddDevice(const Json::Value& node, DeviceKind kind, const Json::Value* busSide, SHardwareInformation& info,
               BlockDevices& blockDevices)
{
    if (kind == kDisplay)
    {
        SHardwareInformation::SVideoController controller;
        controller.Description = DeviceText(node, busSide, "product");
        if (!info.VideoControllers)
        {
            info.VideoControllers.emplace();
        }
        info.VideoControllers->push_back(std::move(controller));
    }
    else if (kind == kNetwork)
    {
        if (!info.NetworkAdapters)
        {
            info.NetworkAdapters.emplace();
        }
        info.NetworkAdapters->push_back({DeviceText(node, busSide, "vendor"), DeviceText(node, busSide, "product"),
                                         Text(node, "logicalname").value_or(""), std::string()});
    }
    else if (kind == kDisk)
    {
        if (!info.DiskDrives)
        {
            info.DiskDrives.emplace();
        }
        auto size = Number64(node, "size");
        if (!size)
        {
            size = KernelDiskSize(node, blockDevices);
        }
        info.DiskDrives->push_back(
            {DeviceText(node, busSide, "product"), Text(node, "serial").value_or(""), size.value_or(0)});
    }
}

// Reads one node; returns the context of its children.
Context ProcessNode(const Json::Value& node, const Context& context, SHardwareInformation& info,
                    const std::vector<CpuPackage>& packages, BlockDevices& blockDevices)
{
    const DeviceKind kind = DeviceKindOf(node);
    if (kind != kNoDevice)
    {
        if ((context.insideKinds & kind) != 0)
        {
            return context;
        }
        if (IsBusSideOfPair(node, kind))
        {
            return {context.insideKinds, &node, kind};
        }
        AddDevice(node, kind, context.busKind == kind ? context.busSide : nullptr, info, blockDevices);
        return {context.insideKinds | kind};
    }
    const Context children{context.insideKinds};
    const auto id = Text(node, "id");
    const auto nodeClass = Text(node, "class");
    if (!id || !nodeClass)
    {
        return children;
    }
    if (*nodeClass == "system")
    {
        if (auto product = Text(node, "product"))
        {
            info.SystemProduct = std::move(product);
        }
        if (auto vendor = Text(node, "vendor"))
        {
            info.SystemManufacturer = std::move(vendor);
        }
    }
    else if (*id == "core" && *nodeClass == "bus")
    {
        info.BaseBoard = SHardwareInformation::SBaseBoard{
            Text(node, "vendor").value_or(""), Text(node, "product").value_or(""), Text(node, "serial").value_or("")};
    }
    else if (*nodeClass == "processor" && MatchesIdPattern(*id, "cpu"))
    {
        ProcessCpuElement(node, info, packages);
    }
    else if (*id == "memory" && *nodeClass == "memory")
    {
        if (const auto size = Number64(node, "size"))
        {
            info.PhysicalMemory = *size;
        }
    }
    return children;
}

// The package of a processor node: "businfo" "cpu@N" is the N-th.
const CpuPackage* PackageOf(const Json::Value& node, const std::vector<CpuPackage>& packages)
{
    const auto busInfo = Text(node, "businfo");
    if (!busInfo || busInfo->compare(0, 4, "cpu@") != 0)
    {
        return nullptr;
    }
    const auto index = Decimal(busInfo->substr(4));
    return index && *index < packages.size() ? &packages[*index] : nullptr;
}

}  // namespace

void ProcessCpuElement(const Json::Value& node, SHardwareInformation& info, const std::vector<CpuPackage>& packages)
{
    if (const auto [found, disabled] = JsonHelper::GetOptionalBool(node, "disabled"); found && disabled)
    {
        return;
    }
    if (!info.Cpus)
    {
        info.Cpus.emplace();
    }
    SHardwareInformation::SCpu cpu;
    if (node.isMember("capabilities") && node["capabilities"].isObject() && node["capabilities"].isMember("x86-64"))
    {
        cpu.Architecture = 7;
    }
    if (auto vendor = Text(node, "vendor"))
    {
        cpu.Manufacturer = *vendor == "GenuineIntel" ? "Intel Corp." : std::move(*vendor);
    }
    // In hertz: a CPU above 4.29 GHz does not fit 32 bits.
    if (const auto capacity = Number64(node, "capacity"))
    {
        cpu.MaxClockSpeed = Clamp32(*capacity / 1000);
    }
    cpu.Name = Text(node, "product").value_or("Unknown CPU");
    // lshw has the counts from DMI. Without DMI (a virtual machine) the
    // configuration holds at most what the kernel says of the processor,
    // such as its microcode revision; each count it lacks is its package's.
    const Json::Value* configuration =
        node.isMember("configuration") && node["configuration"].isObject() ? &node["configuration"] : nullptr;
    const CpuPackage* package = PackageOf(node, packages);
    cpu.NumCores = CountMember(configuration, "cores",
                               L"qvassettracking::ProcessCpuElement(): Failed to interpret cores value '%1%' as "
                               L"an integer!")
                       .value_or(package != nullptr && package->cores != 0 ? package->cores : 1);
    cpu.NumLogicalProcessors =
        CountMember(configuration, "threads",
                    L"qvassettracking::ProcessCpuElement(): Failed to interpret threads value '%1%' as an "
                    L"integer!")
            .value_or(package != nullptr && package->logicalProcessors != 0 ? package->logicalProcessors : 1);
    if (node.isMember("children") && node["children"].isArray())
    {
        for (const auto& child : node["children"])
        {
            if (!child.isObject())
            {
                continue;
            }
            const auto id = Text(child, "id");
            const auto capacity = Number64(child, "capacity");
            if (!id || !capacity || !MatchesIdPattern(*id, "cache") || !child.isMember("configuration") ||
                !child["configuration"].isObject())
            {
                continue;
            }
            const auto levelText = Text(child["configuration"], "level");
            if (!levelText)
            {
                continue;
            }
            const auto level = Decimal(*levelText);
            if (!level)
            {
                QV_LOG(qvapplog::LogLevel::Error,
                       L"qvassettracking::ProcessCpuElement(): Failed to interpret cache level value '%1%' "
                       L"as an "
                       L"integer!",
                       qvstd::Utf8ToWide(*levelText));
                continue;
            }
            if (*level == 2)
            {
                cpu.L2CacheSize = Clamp32(*capacity / 1024);
            }
            else if (*level == 3)
            {
                cpu.L3CacheSize = Clamp32(*capacity / 1024);
            }
        }
    }
    info.Cpus->push_back(std::move(cpu));
}

std::optional<Json::Value> GetLsHwRoot(const std::string& output)
{
    if (output.empty())
    {
        return std::nullopt;
    }
    Json::Value parsed;
    std::string error;
    if (!JsonHelper::ReadFromString(output, parsed, &error))
    {
        QV_LOG(qvapplog::LogLevel::Error, L"qvassettracking::GetLsHwRoot(): Failed to parse lshw output. Error: %1%",
               qvstd::Utf8ToWide(error));
        return std::nullopt;
    }
    Json::Value root = parsed.isArray() ? (parsed.empty() ? Json::Value() : parsed[0u]) : std::move(parsed);
    if (!root.isObject())
    {
        QV_LOG(qvapplog::LogLevel::Error,
               L"qvassettracking::GetLsHwRoot(): Root value of lshw output is not an object!");
        return std::nullopt;
    }
    return root;
}

std::vector<CpuPackage> ParseCpuInfo(std::string_view text)
{
    std::vector<CpuPackage> packages;
    std::vector<std::uint32_t> physicalIds;
    // One block per logical processor, ended by an empty line or the next
    // "processor" line.
    std::optional<std::uint32_t> physicalId;
    CpuPackage counts;
    const auto endBlock = [&] {
        if (physicalId)
        {
            const auto known = std::find(physicalIds.begin(), physicalIds.end(), *physicalId);
            if (known == physicalIds.end())
            {
                physicalIds.push_back(*physicalId);
                packages.push_back(counts);
            }
        }
        physicalId.reset();
        counts = {};
    };
    while (!text.empty())
    {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const auto colon = line.find(':');
        const std::string_view key = Trimmed(line.substr(0, colon));
        if (key.empty() || key == "processor")
        {
            endBlock();
        }
        if (colon == std::string_view::npos)
        {
            continue;
        }
        const auto value = Decimal(std::string(Trimmed(line.substr(colon + 1))));
        if (!value)
        {
            continue;
        }
        if (key == "physical id")
        {
            physicalId = *value;
        }
        else if (key == "cpu cores")
        {
            counts.cores = *value;
        }
        else if (key == "siblings")
        {
            counts.logicalProcessors = *value;
        }
    }
    endBlock();
    return packages;
}

namespace
{

SHardwareInformation ParseLsHw(const std::string& output, std::string_view cpuInfo, BlockDevices& blockDevices)
{
    SHardwareInformation info;
    const auto root = GetLsHwRoot(output);
    if (!root)
    {
        return info;
    }
    const std::vector<CpuPackage> packages = ParseCpuInfo(cpuInfo);
    std::deque<std::pair<const Json::Value*, Context>> queue{{&*root, Context{}}};
    while (!queue.empty())
    {
        const auto [nodePointer, context] = queue.front();
        const Json::Value& node = *nodePointer;
        queue.pop_front();
        if (!node.isObject())
        {
            continue;
        }
        Context children{context.insideKinds};
        try
        {
            children = ProcessNode(node, context, info, packages, blockDevices);
        }
        catch (const std::exception& e)
        {
            // jsoncpp throws on a value of an unexpected kind; only this
            // node is lost.
            QV_LOG_EXCEPTION(L"qvassettracking::ParseLsHwOutput() node skipped", e);
        }
        if (HasChildren(node))
        {
            for (const auto& child : node["children"])
            {
                queue.emplace_back(&child, children);
            }
        }
    }
    return info;
}

// The whole of a file of /proc, read until its end (it reports a size of
// 0); empty when it is not there, nullopt when it is and cannot be read or
// is larger than the processors of any machine make it (no file of /proc).
std::optional<std::string> ReadProcFile(const std::string& path)
{
    constexpr std::size_t kLimit = 64u << 20;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
    {
        return IsMissing(errno) ? std::optional<std::string>(std::string()) : std::nullopt;
    }
    std::string text;
    char buffer[16384];
    for (;;)
    {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR)
        {
            continue;
        }
        if (got <= 0)
        {
            const int error = errno;
            ::close(fd);
            errno = error;
            return got == 0 ? std::optional<std::string>(std::move(text)) : std::nullopt;
        }
        if (text.size() + static_cast<std::size_t>(got) > kLimit)
        {
            ::close(fd);
            errno = EFBIG;
            return std::nullopt;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace

SHardwareInformation ParseLsHwOutput(const std::string& output, std::string_view cpuInfo,
                                     const std::string& blockDevices)
{
    BlockDevices devices{blockDevices};
    return ParseLsHw(output, cpuInfo, devices);
}

LsHwReader::LsHwReader(std::shared_ptr<IToolRunner> runner, ToolSettings tools, std::string cpuInfoFile,
                       std::string blockDevices)
    : m_runner(std::move(runner)),
      m_tools(std::move(tools)),
      m_cpuInfoFile(std::move(cpuInfoFile)),
      m_blockDevices(std::move(blockDevices))
{
}

LsHwReader::Reading LsHwReader::ReadAll() const
{
    const std::string program = m_tools.Find("lshw");
    if (program.empty() || !m_runner)
    {
        // As a failing lshw: gone for a moment (a package upgrade replacing
        // it) it says nothing about the machine's hardware.
        QV_LOG(qvapplog::LogLevel::Error, L"qvassettracking::LsHwReader::Read(): lshw not found; no hardware this run");
        return {std::nullopt, false};
    }
    const auto output = m_runner->Run({program, "-quiet", "-json"}, m_tools.hardwareTimeout);
    if (!output)
    {
        QV_LOG(qvapplog::LogLevel::Error,
               L"qvassettracking::LsHwReader::Read(): lshw failed or timed out; no hardware this run");
        return {std::nullopt, false};
    }
    bool complete = true;
    // Without /proc/cpuinfo, processors without counts of lshw's count 1.
    auto cpuInfo = ReadProcFile(m_cpuInfoFile);
    if (!cpuInfo)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"qvassettracking::LsHwReader::Read(): %1% unreadable: %2%",
               qvstd::Utf8ToWide(m_cpuInfoFile), qvstd::Utf8ToWide(std::strerror(errno)));
        complete = false;
    }
    BlockDevices devices{m_blockDevices};
    auto info = ParseLsHw(*output, cpuInfo.value_or(std::string()), devices);
    if (devices.unreadable)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"qvassettracking::LsHwReader::Read(): a disk's size in %1% unreadable",
               qvstd::Utf8ToWide(m_blockDevices));
        complete = false;
    }
    return {std::move(info), complete};
}

std::optional<SHardwareInformation> LsHwReader::Collect() const
{
    auto reading = ReadAll();
    if (!reading.complete)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"qvassettracking::LsHwReader::Collect(): no hardware this run");
        return std::nullopt;
    }
    return std::move(reading.info);
}

SHardwareInformation LsHwReader::Read() const
{
    return ReadAll().info.value_or(SHardwareInformation());
}

}  // namespace qvassettracking
