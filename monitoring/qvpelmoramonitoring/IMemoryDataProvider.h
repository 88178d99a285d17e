#pragma once

// Total and available memory. Implementations are stateless and may be
// called from any thread.

#include <cstdint>
#include <optional>

namespace qvpelmoramonitoring
{

struct MemoryStatistics
{
    std::uint64_t AvailableMemory = 0;
    std::uint64_t TotalMemory = 0;
};

class IMemoryDataProvider
{
public:
    virtual ~IMemoryDataProvider() = default;
    virtual std::optional<MemoryStatistics> GetMemoryStatistics() = 0;
};

}  // namespace qvpelmoramonitoring
