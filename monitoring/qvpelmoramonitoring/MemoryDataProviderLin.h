#pragma once

// Memory figures from "/proc/meminfo" (MemTotal, MemAvailable), falling
// back to sysinfo where the kernel has no MemAvailable. Stateless.

#include <sys/sysinfo.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "monitoring/qvpelmoramonitoring/IMemoryDataProvider.h"

namespace qvpelmoramonitoring
{

// One "Name: value unit" line of meminfo.
struct MeminfoLine
{
    std::string Name;
    std::int64_t Value = 0;  // in bytes
};

// None for a line that does not match, or whose value does not fit a
// signed 64-bit byte count (such a line counts as missing).
std::optional<MeminfoLine> ParseMeminfoLine(std::string_view line);

// Reads until both MemTotal and MemAvailable are seen.
std::optional<MemoryStatistics> ReadFromMeminfo(const std::string& path = "/proc/meminfo");

class MemoryDataProviderLin final : public IMemoryDataProvider
{
public:
    using SysinfoFunction = std::function<int(struct sysinfo* out)>;

    explicit MemoryDataProviderLin(std::string meminfoPath = "/proc/meminfo", SysinfoFunction sysinfo = nullptr);

    std::optional<MemoryStatistics> GetMemoryStatistics() override;

private:
    const std::string m_meminfoPath;
    const SysinfoFunction m_sysinfo;
};

}  // namespace qvpelmoramonitoring
