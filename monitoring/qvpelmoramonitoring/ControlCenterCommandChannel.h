#pragma once

// The control-center channel (the first generation of managed-device
// management) as a source of manager commands: registers packet callbacks
// with the process-wide control-center link and answers a packet by
// completing its acknowledgement with the serialised answer.
//
// Thread safety: as the control-center link; packets arrive on the I/O pool.

#include "monitoring/qvpelmoramonitoring/MonitoringCommandHandlerPelmora.h"

namespace qvpelmoramonitoring
{

class ControlCenterCommandChannel final : public IManagerCommandChannel
{
public:
    Registration Register(std::uint8_t commandClass, std::uint8_t commandType, CommandFunction function) override;
};

}  // namespace qvpelmoramonitoring
