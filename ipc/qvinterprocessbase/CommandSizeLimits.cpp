/*
 * Keeps byte limits in a map keyed by class and type; an absent pair yields nullopt, which differs
 * from a stored limit of 0 bytes.
 */
#include "ipc/qvinterprocessbase/CommandSizeLimits.h"

namespace qvinterprocessbase
{

void CommandSizeLimits::Set(std::uint8_t commandClass, std::uint8_t commandType, std::size_t maxBytes)
{
    m_limits[{commandClass, commandType}] = maxBytes;
}

std::optional<std::size_t> CommandSizeLimits::LimitOf(std::uint8_t commandClass, std::uint8_t commandType) const
{
    const auto found = m_limits.find({commandClass, commandType});
    if (found == m_limits.end())
    {
        return std::nullopt;
    }
    return found->second;
}

}  // namespace qvinterprocessbase
