#include "monitoring/qvpelmoramonitoring/MemoryDataProviderLin.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <limits>
#include <regex>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvpelmoramonitoring
{

namespace
{

const std::regex& LinePattern()
{
    static const std::regex pattern(R"(^([^\s:]+):\s*(\d+)\s*([^\s]+)?$)");
    return pattern;
}

}  // namespace

std::optional<MeminfoLine> ParseMeminfoLine(std::string_view line)
{
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_match(line.begin(), line.end(), match, LinePattern()))
    {
        return std::nullopt;
    }
    const std::string unit = match[3].matched ? match[3].str() : std::string();
    std::int64_t multiplier = 1;
    if (unit == "kB")
    {
        multiplier = 1024;
    }
    else
    {
        QV_LOG(qvapplog::LogLevel::Warning, L"qvpelmoramonitoring::ReadFromMeminfo(): Unknown unit '%1%' found!",
               qvstd::Utf8ToWide(unit));
    }
    const std::string digits = match[2].str();
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() ||
        value > std::numeric_limits<std::int64_t>::max() / multiplier)
    {
        return std::nullopt;
    }
    return MeminfoLine{match[1].str(), value * multiplier};
}

std::optional<MemoryStatistics> ReadFromMeminfo(const std::string& path)
{
    if (::access(path.c_str(), R_OK) != 0)
    {
        QV_LOG(qvapplog::LogLevel::Warning,
               L"qvpelmoramonitoring::ReadFromMeminfo(): /proc/meminfo does not exist or is not a file!");
        return std::nullopt;
    }
    std::ifstream in(path);
    if (!in.is_open())
    {
        QV_LOG(qvapplog::LogLevel::Warning, L"qvpelmoramonitoring::ReadFromMeminfo(): Failed to open /proc/meminfo!");
        return std::nullopt;
    }
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> available;
    std::string line;
    while ((!total || !available) && std::getline(in, line))
    {
        if (line.empty())
        {
            continue;
        }
        const auto parsed = ParseMeminfoLine(line);
        if (!parsed)
        {
            continue;
        }
        if (parsed->Name == "MemTotal")
        {
            total = static_cast<std::uint64_t>(parsed->Value);
        }
        else if (parsed->Name == "MemAvailable")
        {
            available = static_cast<std::uint64_t>(parsed->Value);
        }
    }
    if (!total)
    {
        QV_LOG(qvapplog::LogLevel::Warning,
               L"qvpelmoramonitoring::ReadFromMeminfo(): Missing 'MemTotal' in /proc/meminfo!");
        return std::nullopt;
    }
    if (!available)
    {
        QV_LOG(qvapplog::LogLevel::Warning,
               L"qvpelmoramonitoring::ReadFromMeminfo(): Missing 'MemAvailable' in /proc/meminfo!");
        return std::nullopt;
    }
    return MemoryStatistics{*available, *total};
}

MemoryDataProviderLin::MemoryDataProviderLin(std::string meminfoPath, SysinfoFunction sysinfo)
    : m_meminfoPath(std::move(meminfoPath)),
      m_sysinfo(sysinfo ? std::move(sysinfo) : SysinfoFunction([](struct sysinfo* out) { return ::sysinfo(out); }))
{
}

std::optional<MemoryStatistics> MemoryDataProviderLin::GetMemoryStatistics()
{
    if (auto statistics = ReadFromMeminfo(m_meminfoPath))
    {
        return statistics;
    }
    QV_LOG_FN(qvapplog::LogLevel::Warning,
              L"Falling back to sysinfo. This will result in inaccurate "
              L"values.");
    struct sysinfo info
    {
    };
    if (m_sysinfo(&info) != 0)
    {
        return std::nullopt;
    }
    const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
    return MemoryStatistics{static_cast<std::uint64_t>(info.freeram) * unit,
                            static_cast<std::uint64_t>(info.totalram) * unit};
}

}  // namespace qvpelmoramonitoring
