/*
 * Prints a feature as a name from a fixed table, or as the Invalid name with its number when it
 * lies outside the table: 7 gives "Feature7" and 40 gives "Invalid (40)".
 */
#include "ipc/qvconfiguration/FeatureID.h"

#include <array>
#include <ostream>
#include <string>

namespace qvconfiguration
{

namespace
{

const std::array<std::string, kFeatureIdCount>& FeatureNames()
{
    // Built once on first use; the language makes that initialization thread-safe.
    static const std::array<std::string, kFeatureIdCount> names = [] {
        std::array<std::string, kFeatureIdCount> table;
        table[0] = "Invalid";
        table[1] = "StatisticsConfiguration";
        for (std::uint32_t id = 2; id < kFeatureIdCount; ++id)
        {
            table[id] = "Feature" + std::to_string(id);
        }
        return table;
    }();
    return names;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, FeatureID feature)
{
    const auto value = static_cast<std::uint32_t>(feature);
    if (value < kFeatureIdCount)
    {
        return os << FeatureNames()[value];
    }
    return os << FeatureNames()[0] << " (" << value << ")";
}

}  // namespace qvconfiguration
