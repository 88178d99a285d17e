#include "monitoringdata/qvmonitoringlayer/MonitoringOnlineState.h"

#include "ipc/qvbcommand/BCommand.h"

namespace qvmonitoringlayer
{

qvstd::ByteArray ToByteArray(const MonitoringOnlineState& state)
{
    qvbcommand::BCommand command(kOnlineStateCommandType, 18, nullptr);
    command.SetParamUInt8(1, state.Online ? 1 : 0);
    command.SetParamUInt32(2, state.SupportedFeatures);
    return command.Serialize();
}

std::string ToString(const MonitoringOnlineState& state)
{
    return "Online: " + std::string(state.Online ? "1" : "0") +
           ", Supported Features: " + std::to_string(state.SupportedFeatures);
}

}  // namespace qvmonitoringlayer
