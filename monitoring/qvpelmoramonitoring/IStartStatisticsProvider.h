#pragma once

// What the monitoring start statistics ask of the monitoring controller.
//
// Thread safety: called from the thread that sends the statistics; the
// answers are taken under the container's and the store's own locks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>

namespace qvpelmoramonitoring
{

class IStartStatisticsProvider
{
public:
    virtual ~IStartStatisticsProvider() = default;
    // Nothing when the state is not known.
    virtual std::optional<bool> IsNetworkDiscoveryActiveState() const = 0;
    virtual std::size_t GetNetworkNodeCount(std::int32_t nodeType) const = 0;
    // Check types (their numbers) of the running checks, ascending.
    virtual std::set<std::int32_t> GetRunningCheckTypes() const = 0;
};

}  // namespace qvpelmoramonitoring
