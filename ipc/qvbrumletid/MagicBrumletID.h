#pragma once

// The remote destination of a command: a 32-bit number. A distinct type, so
// it never mixes up with the 64-bit device ids of the secure network.

#include <cstdint>

namespace qvbrumletid
{

enum class MagicBrumletID : std::uint32_t
{
    // Check results, network nodes, deletion of discovery data, IP address.
    MonitoringData = 11,
    // Statistics bulk commands.
    Statistics = 28,
    // Request of the device's external IP address.
    ExternalIpAddress = 47,
    // Patch-management asset reports.
    PatchManagement = 87,
};

constexpr std::uint32_t ToUInt32(MagicBrumletID id) noexcept
{
    return static_cast<std::uint32_t>(id);
}

}  // namespace qvbrumletid
