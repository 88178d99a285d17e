/*
 * Writes the online state as a serialised command for the wire and as a short text for people.
 */
#include "monitoringdata/qvmonitoringlayer/MonitoringOnlineState.h"

#include "ipc/qvbcommand/BCommand.h"
#include "monitoringdata/qvproviderapi/RMMonitoringCommands.h"

namespace qvmonitoringlayer
{

qvstd::ByteArray ToByteArray(const MonitoringOnlineState& state)
{
    qvbcommand::BCommand command(kOnlineStateCommandType, qvproviderapi::RMMonitoringCommands::kMonitoringCommandClass,
                                 nullptr);
    // The flag is turned into an explicit 1 or 0 because the parameter is a single byte.
    command.SetParamUInt8(qvproviderapi::RMMonitoringCommands::Param::OnlineState::kOnline, state.Online ? 1 : 0);
    command.SetParamUInt32(qvproviderapi::RMMonitoringCommands::Param::OnlineState::kSupportedFeatures,
                           state.SupportedFeatures);
    return command.Serialize();
}

std::string ToString(const MonitoringOnlineState& state)
{
    // The std::string around the conditional is needed: it yields a plain char pointer, which
    // cannot be added to the literal before it.
    return "Online: " + std::string(state.Online ? "1" : "0") +
           ", Supported Features: " + std::to_string(state.SupportedFeatures);
}

}  // namespace qvmonitoringlayer
