#pragma once

// Text names of the monitoring enumerations, for log lines.

#include <string>

#include "monitoringdata/qvproviderapi/RMMonitoringCommands.h"

namespace qvproviderapi::MonitoringCommandsComplex
{

// "HP_Antivir" ... "HP_UPSBatteryTimeCheck"; an unknown value is logged at
// level 200 and given as its decimal number.
std::wstring ToString(RMMonitoringCommands::EnumTypes::HealthProduct value);

}  // namespace qvproviderapi::MonitoringCommandsComplex
