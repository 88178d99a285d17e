#include "assettracking/qvassettracking/LsHwReader.h"

#include <charconv>
#include <deque>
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

std::optional<std::uint32_t> Decimal(const std::string& text)
{
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
    {
        return std::nullopt;
    }
    return value;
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

std::uint32_t CountMember(const Json::Value& configuration, const char* key, const wchar_t* failure)
{
    const auto text = Text(configuration, key);
    if (!text)
    {
        return 1;
    }
    const auto value = Decimal(*text);
    if (!value)
    {
        QV_LOG(qvapplog::LogLevel::Error, failure, qvstd::Utf8ToWide(*text));
        return 0;
    }
    return *value;
}

void ProcessNode(const Json::Value& node, SHardwareInformation& info)
{
    const auto id = Text(node, "id");
    const auto nodeClass = Text(node, "class");
    if (!id || !nodeClass)
    {
        return;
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
        ProcessCpuElement(node, info);
    }
    else if (*id == "memory" && *nodeClass == "memory")
    {
        if (const auto size = Number64(node, "size"))
        {
            info.PhysicalMemory = *size;
        }
    }
    else if (*nodeClass == "display" && IsNumberedId(*id, "display"))
    {
        SHardwareInformation::SVideoController controller;
        controller.Description = Text(node, "product").value_or("");
        if (!info.VideoControllers)
        {
            info.VideoControllers.emplace();
        }
        info.VideoControllers->push_back(std::move(controller));
    }
    else if (*nodeClass == "network" && IsNumberedId(*id, "network"))
    {
        if (!info.NetworkAdapters)
        {
            info.NetworkAdapters.emplace();
        }
        info.NetworkAdapters->push_back({Text(node, "vendor").value_or(""), Text(node, "product").value_or(""),
                                         Text(node, "logicalname").value_or(""), std::string()});
    }
    else if ((*nodeClass == "disk" || *nodeClass == "volume") && IsNumberedId(*id, "disk"))
    {
        if (!info.DiskDrives)
        {
            info.DiskDrives.emplace();
        }
        info.DiskDrives->push_back({Text(node, "product").value_or(""), Text(node, "serial").value_or(""),
                                    Number64(node, "size").value_or(0)});
    }
}

}  // namespace

void ProcessCpuElement(const Json::Value& node, SHardwareInformation& info)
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
    if (node.isMember("configuration") && node["configuration"].isObject())
    {
        const Json::Value& configuration = node["configuration"];
        cpu.NumCores = CountMember(configuration, "cores",
                                   L"qvassettracking::ProcessCpuElement(): Failed to interpret cores value '%1%' as "
                                   L"an integer!");
        cpu.NumLogicalProcessors =
            CountMember(configuration, "threads",
                        L"qvassettracking::ProcessCpuElement(): Failed to interpret threads value '%1%' as an "
                        L"integer!");
    }
    else
    {
        cpu.NumCores = 1;
        cpu.NumLogicalProcessors = 1;
    }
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

SHardwareInformation ParseLsHwOutput(const std::string& output)
{
    SHardwareInformation info;
    const auto root = GetLsHwRoot(output);
    if (!root)
    {
        return info;
    }
    std::deque<const Json::Value*> queue{&*root};
    while (!queue.empty())
    {
        const Json::Value& node = *queue.front();
        queue.pop_front();
        if (!node.isObject())
        {
            continue;
        }
        try
        {
            ProcessNode(node, info);
        }
        catch (const std::exception& e)
        {
            // jsoncpp throws on a value of an unexpected kind; only this
            // node is lost.
            qvapplog::LogException(L"qvassettracking::ParseLsHwOutput() node skipped", e);
        }
        if (node.isMember("children") && node["children"].isArray())
        {
            for (const auto& child : node["children"])
            {
                queue.push_back(&child);
            }
        }
    }
    return info;
}

LsHwReader::LsHwReader(std::shared_ptr<IToolRunner> runner, ToolSettings tools)
    : m_runner(std::move(runner)), m_tools(std::move(tools))
{
}

SHardwareInformation LsHwReader::Read() const
{
    const std::string program = m_tools.Find("lshw");
    if (program.empty() || !m_runner)
    {
        QV_LOG(qvapplog::LogLevel::Warning, L"qvassettracking::LsHwReader::Read(): lshw not found");
        return {};
    }
    const auto output = m_runner->Run({program, "-quiet", "-json"}, m_tools.hardwareTimeout);
    if (!output)
    {
        QV_LOG(qvapplog::LogLevel::Error,
               L"qvassettracking::LsHwReader::Read(): lshw failed or timed out; no hardware this run");
        return {};
    }
    return ParseLsHwOutput(*output);
}

}  // namespace qvassettracking
