/*
 * Looks up the text name of a health product by its number in a fixed table, and falls back to the
 * decimal number, with a warning in the log, when the value lies outside the table.
 */
#include "monitoringdata/qvproviderapi/MonitoringCommandsComplex.h"

#include <array>

#include "foundation/qvapplog/Log.h"

namespace qvproviderapi::MonitoringCommandsComplex
{

std::wstring ToString(RMMonitoringCommands::EnumTypes::HealthProduct value)
{
    // The index is the enum value, so the order must follow HealthProduct: 5 gives HP_CPU. A new
    // enumerator needs its name at the matching place and a larger array size; a size raised
    // without a name leaves a null pointer there, which must not become a wstring.
    static constexpr std::array<const wchar_t*, 27> kNames = {
        L"HP_Antivir",
        L"HP_Firewall",
        L"HP_Diskspace",
        L"HP_OSUpdates",
        L"HP_Dummy",
        L"HP_CPU",
        L"HP_DiskHealth",
        L"HP_EventLog",
        L"HP_Service",
        L"HP_MemoryUsage",
        L"HP_Process",
        L"HP_MachineOnline",
        L"HP_DiskspaceMAC",
        L"HP_OSXUpdates",
        L"HP_ProcessMAC",
        L"HP_DaemonMAC",
        L"HP_LogFileMAC",
        L"HP_SystemLogMAC",
        L"HP_NetworkTraffic",
        L"HP_NetworkNodeState",
        L"HP_PrinterTonerCheck",
        L"HP_PrinterPaperCheck",
        L"HP_NASDiskSpaceCheck",
        L"HP_NASDiskHealthCheck",
        L"HP_RouterPortStateCheck",
        L"HP_UPSBatteryCapacityCheck",
        L"HP_UPSBatteryTimeCheck",
    };
    const std::int32_t number = value;
    if (number >= 0 && static_cast<std::size_t>(number) < kNames.size())
    {
        return kNames[static_cast<std::size_t>(number)];
    }
    QV_LOG(qvapplog::LogLevel::Warning, L"MonitoringCommandsComplex::ToString(HealthProduct): Unknown enum value: %1%",
           number);
    return std::to_wstring(number);
}

}  // namespace qvproviderapi::MonitoringCommandsComplex
