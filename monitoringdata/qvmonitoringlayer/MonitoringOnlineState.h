#pragma once

// Whether the machine is online for the monitoring service and which
// features it supports; sent when the controller registers the machine.
// Command form 57/18: parameter 1 one byte (0 or 1), parameter 2 uint32.

#include <cstdint>
#include <string>

#include "foundation/qvstd/ByteArray.h"
#include "monitoringdata/qvproviderapi/RMMonitoringCommands.h"

namespace qvmonitoringlayer
{

struct MonitoringOnlineState
{
    bool Online = false;
    std::uint32_t SupportedFeatures = 0;
};

inline constexpr std::uint8_t kOnlineStateCommandType = qvproviderapi::RMMonitoringCommands::CommandType::OnlineState;

// The serialised command 57/18.
qvstd::ByteArray ToByteArray(const MonitoringOnlineState& state);
// "Online: 1, Supported Features: 5".
std::string ToString(const MonitoringOnlineState& state);

}  // namespace qvmonitoringlayer
