#pragma once

// CPU counters from the first line of "/proc/stat". Stateless.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitoring/qvpelmoramonitoring/ICPUDataProvider.h"

namespace qvpelmoramonitoring
{

class CPUDataProviderLin final : public ICPUDataProvider
{
public:
    explicit CPUDataProviderLin(std::string statPath = "/proc/stat");

    std::optional<CPUSnapshot> CreateSystemSnapshot() override;

    // The fields of the aggregate "cpu" line (at least 9, first "cpu");
    // empty and logged otherwise.
    static std::vector<std::string> ExtractInformationFromLine(std::string_view line);
    // Fields 2 to 9 as numbers; fewer than 8 values when one fails.
    static std::vector<std::int64_t> ConvertStringsToTime(const std::vector<std::string>& fields);
    // Total = the eight counters, idle = idle + iowait.
    static std::optional<CPUSnapshot> ParseStatLine(std::string_view line);

private:
    const std::string m_statPath;
};

}  // namespace qvpelmoramonitoring
