#pragma once

// The second managed-device channel as a source of manager commands:
// registers handlers with the MDv2 interface (no required rights) and
// answers a command through its Reply.
//
// Thread safety: as the MDv2 interface; commands arrive on the I/O pool.

#include <memory>

#include "devicemanagement/MDv2/IManagedDeviceInterface.h"
#include "monitoring/qvpelmoramonitoring/MonitoringCommandHandlerPelmora.h"

namespace qvpelmoramonitoring
{

class MDv2CommandChannel final : public IManagerCommandChannel
{
public:
    explicit MDv2CommandChannel(std::shared_ptr<MDv2::IManagedDeviceInterface> managedDevice);

    Registration Register(std::uint8_t commandClass, std::uint8_t commandType, CommandFunction function) override;

private:
    const std::shared_ptr<MDv2::IManagedDeviceInterface> m_ManagedDevice;
};

}  // namespace qvpelmoramonitoring
