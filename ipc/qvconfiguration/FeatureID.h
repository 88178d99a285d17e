#pragma once

// The configuration features a process can register for with the
// configuration hub. Only the numbering travels; the names are for logs.

#include <cstdint>
#include <iosfwd>

namespace qvconfiguration
{

enum class FeatureID : std::uint32_t
{
    Invalid = 0,
    StatisticsConfiguration = 1,
};

// Features 0 to 34 are known.
inline constexpr std::uint32_t kFeatureIdCount = 35;

// The name of a known feature; for any other value the name of Invalid,
// " (", the value in decimal and ")".
std::ostream& operator<<(std::ostream& os, FeatureID feature);

}  // namespace qvconfiguration
