/*
 * Turns the first line of the stat file into one pair of counters, total and idle time.
 * CreateSystemSnapshot opens the file anew for each call and hands the line to ParseStatLine,
 * which splits it into fields and converts these to numbers. A failure at any step is logged and
 * ends in an empty result, never in a partly filled snapshot. The kernel's counters grow from boot
 * on, so one snapshot says nothing about the current load; that takes the difference between two.
 */
#include "monitoring/qvpelmoramonitoring/CPUDataProviderLin.h"

#include <unistd.h>

#include <charconv>
#include <fstream>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvpelmoramonitoring
{

namespace
{

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

}  // namespace

CPUDataProviderLin::CPUDataProviderLin(std::string statPath) : m_statPath(std::move(statPath)) {}

std::optional<CPUSnapshot> CPUDataProviderLin::CreateSystemSnapshot()
{
    if (::access(m_statPath.c_str(), R_OK) != 0)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"Process stat file (%1%) does not exist", qvstd::Utf8ToWide(m_statPath));
        return std::nullopt;
    }
    std::ifstream in(m_statPath);
    if (!in.is_open())
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"Could not open process stat file %1%", qvstd::Utf8ToWide(m_statPath));
        return std::nullopt;
    }
    std::string line;
    if (!std::getline(in, line))
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"Failed to read first line of process stat file");
        return std::nullopt;
    }
    if (line.empty())
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"First line of process stat file was empty");
        return std::nullopt;
    }
    return ParseStatLine(line);
}

std::vector<std::string> CPUDataProviderLin::ExtractInformationFromLine(std::string_view line)
{
    std::vector<std::string> fields;
    std::size_t i = 0;
    while (i < line.size())
    {
        while (i < line.size() && IsBlank(line[i]))
        {
            ++i;
        }
        const std::size_t begin = i;
        while (i < line.size() && !IsBlank(line[i]))
        {
            ++i;
        }
        // Nothing was collected when the line ends in blanks, so no empty field is stored. Runs of
        // blanks count as one separator: "cpu  10 20" gives "cpu", "10" and "20".
        if (i > begin)
        {
            fields.emplace_back(line.substr(begin, i - begin));
        }
    }
    // Nine fields are the name and eight counters; further ones are accepted. The name must match
    // exactly, so a per-core line such as "cpu0 ..." is refused.
    if (fields.size() < 9 || fields[0] != "cpu")
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"Line does not match required format");
        return {};
    }
    return fields;
}

std::vector<std::int64_t> CPUDataProviderLin::ConvertStringsToTime(const std::vector<std::string>& fields)
{
    std::vector<std::int64_t> values;
    // Starts behind the name and stops after the eighth counter. The guest times that Linux
    // appends there are already contained in user and nice, and would be counted twice in the
    // total.
    for (std::size_t i = 1; i < fields.size() && i <= 8; ++i)
    {
        std::string_view text = fields[i];
        // from_chars takes no "+"; a leading one is allowed here.
        if (!text.empty() && text.front() == '+' && text.size() > 1 && text[1] != '-')
        {
            // "+5" becomes "5", while "+-5" keeps its plus and fails below instead of passing as
            // -5.
            text.remove_prefix(1);
        }
        std::int64_t value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The end pointer must reach the end of the field, otherwise "12x" would pass as 12.
        if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        {
            QV_LOG_FN(qvapplog::LogLevel::Error,
                      L"Failed to convert value: %1% - Sample data cannot "
                      L"be collected",
                      qvstd::Utf8ToWide(fields[i]));
            // The values read so far are returned; the short count tells ParseStatLine to give up.
            break;
        }
        values.push_back(value);
    }
    return values;
}

std::optional<CPUSnapshot> CPUDataProviderLin::ParseStatLine(std::string_view line)
{
    const auto fields = ExtractInformationFromLine(line);
    if (fields.empty())
    {
        return std::nullopt;
    }
    const auto values = ConvertStringsToTime(fields);
    if (values.size() < 8)
    {
        return std::nullopt;
    }
    CPUSnapshot snapshot;
    for (const std::int64_t value : values)
    {
        snapshot.TotalTime += static_cast<std::uint64_t>(value);
    }
    // The name is not in values, so indexes 3 and 4 are idle and iowait. For "cpu 100 0 50 800 50
    // 0 0 0" the total is 1000 and idle is 850.
    snapshot.IdleTime = static_cast<std::uint64_t>(values[3]) + static_cast<std::uint64_t>(values[4]);
    return snapshot;
}

}  // namespace qvpelmoramonitoring
