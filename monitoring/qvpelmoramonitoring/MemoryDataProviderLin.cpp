/*
 * Supplies available and total memory in bytes on Linux. GetMemoryStatistics first asks
 * ReadFromMeminfo, which passes the lines of the meminfo file through ParseMeminfoLine until it
 * has both values it needs. If the file cannot be read or lacks one of them, the numbers come from
 * the sysinfo call instead, and if that fails too, the result is empty.
 */
#include "monitoring/qvpelmoramonitoring/MemoryDataProviderLin.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <limits>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvpelmoramonitoring
{

namespace
{

// White space and digits as the C locale classifies them.
bool IsSpace(char c)
{
    // Compares characters directly because std::isspace must not be given a negative char, which
    // bytes above 127 can be.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

std::size_t SkipSpaces(std::string_view text, std::size_t at)
{
    while (at < text.size() && IsSpace(text[at]))
    {
        ++at;
    }
    return at;
}

}  // namespace

// Splits a line into name and value in bytes: "MemTotal: 16384 kB" gives MemTotal and 16384 * 1024
// = 16777216. A line of any other form gives an empty result, which the caller skips.
std::optional<MeminfoLine> ParseMeminfoLine(std::string_view line)
{
    // The whole line as "^([^\s:]+):\s*(\d+)\s*([^\s]+)?$", read in one
    // pass: std::regex recurses once per character, so a long line would
    // exhaust the stack.
    std::size_t at = 0;
    while (at < line.size() && !IsSpace(line[at]) && line[at] != ':')
    {
        ++at;
    }
    // Rejects an empty name, a line without a colon, and white space before the colon.
    if (at == 0 || at == line.size() || line[at] != ':')
    {
        return std::nullopt;
    }
    const std::string_view name = line.substr(0, at);
    const std::size_t digitsBegin = SkipSpaces(line, at + 1);
    at = digitsBegin;
    while (at < line.size() && IsDigit(line[at]))
    {
        ++at;
    }
    if (at == digitsBegin)
    {
        return std::nullopt;
    }
    const std::string_view digits = line.substr(digitsBegin, at - digitsBegin);
    // The unit runs to the end of the line; white space within or after it
    // means the line does not match.
    const std::string_view unitText = line.substr(SkipSpaces(line, at));
    for (const char c : unitText)
    {
        if (IsSpace(c))
        {
            return std::nullopt;
        }
    }
    const std::string unit(unitText);
    // Stays 1 for anything but kB, a missing unit included: "HugePages_Total: 5" gives 5, after
    // the warning.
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
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Dividing the limit instead of multiplying the value finds the overflow before it can happen;
    // for kB the largest value accepted is 9007199254740991. Numbers too large for 64 bits already
    // fail in from_chars.
    if (ec != std::errc() || end != digits.data() + digits.size() ||
        value > std::numeric_limits<std::int64_t>::max() / multiplier)
    {
        return std::nullopt;
    }
    return MeminfoLine{std::string(name), value * multiplier};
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
    // Stops as soon as both values are known, so the rest of the file is neither read nor parsed.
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
            // The parser accepts digits only, so the value is not negative and the cast keeps it.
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
    // A total alone is not enough: the caller then takes both numbers from sysinfo rather than
    // mixing two sources.
    if (!available)
    {
        QV_LOG(qvapplog::LogLevel::Warning,
               L"qvpelmoramonitoring::ReadFromMeminfo(): Missing 'MemAvailable' in /proc/meminfo!");
        return std::nullopt;
    }
    // Filled by position, available before total, as in the sysinfo result below. Both are 64-bit
    // integers, so a swap would compile without complaint.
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
    // The fallback is inaccurate because freeram counts only unused memory, whereas MemAvailable
    // also includes caches the kernel can reclaim. The available amount therefore tends to come
    // out too low.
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
    // The counts are in units of mem_unit bytes; a unit of 0 is taken as 1, as it would otherwise
    // turn both results into 0. Each count is widened to 64 bits before the multiplication, since
    // unsigned long can have 32: 2000000 units of 4096 bytes are 8192000000 bytes.
    const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
    return MemoryStatistics{static_cast<std::uint64_t>(info.freeram) * unit,
                            static_cast<std::uint64_t>(info.totalram) * unit};
}

}  // namespace qvpelmoramonitoring
