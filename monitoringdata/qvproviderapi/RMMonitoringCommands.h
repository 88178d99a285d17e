#pragma once

// Numbers shared with the main daemon: check types, network node kinds, the
// codes of a node report's answer and the command types of class 18 that the
// monitoring data model builds and reads.

#include <cstdint>

namespace qvproviderapi::RMMonitoringCommands
{

namespace EnumTypes
{

// The kind of a monitoring check; the policy's "CheckType". Travels as an
// unsigned 32-bit value in commands and JSON.
enum HealthProduct : std::int32_t
{
    HP_Antivir = 0,
    HP_Firewall = 1,
    HP_Diskspace = 2,
    HP_OSUpdates = 3,
    HP_Dummy = 4,
    HP_CPU = 5,
    HP_DiskHealth = 6,
    HP_EventLog = 7,
    HP_Service = 8,
    HP_MemoryUsage = 9,
    HP_Process = 10,
    HP_MachineOnline = 11,
    HP_DiskspaceMAC = 12,
    HP_OSXUpdates = 13,
    HP_ProcessMAC = 14,
    HP_DaemonMAC = 15,
    HP_LogFileMAC = 16,
    HP_SystemLogMAC = 17,
    HP_NetworkTraffic = 18,
    HP_NetworkNodeState = 19,
    HP_PrinterTonerCheck = 20,
    HP_PrinterPaperCheck = 21,
    HP_NASDiskSpaceCheck = 22,
    HP_NASDiskHealthCheck = 23,
    HP_RouterPortStateCheck = 24,
    HP_UPSBatteryCapacityCheck = 25,
    HP_UPSBatteryTimeCheck = 26,
};

inline constexpr std::int32_t kFirstHealthProduct = HP_Antivir;
inline constexpr std::int32_t kLastHealthProduct = HP_UPSBatteryTimeCheck;

// The kind of a discovered network device.
enum NetworkNodeType : std::uint32_t
{
    NNT_PersonalComputer = 2,
    NNT_RouterOrSwitch = 3,
    NNT_Printer = 4,
    NNT_PowerSupply = 5,
    NNT_NetworkStorage = 6,
    NNT_Other = 7,
};

}  // namespace EnumTypes

namespace NetworkNodesDiscovery
{

// Per-address outcome of a node report; other values come from the main
// daemon and are kept as they are.
enum ProcessedNetworkAddressErrorCode : std::uint32_t
{
    PNA_Processed = 1,
    // Entered locally for an address the answer did not mention.
    PNA_NotProcessed = 4,
};

}  // namespace NetworkNodesDiscovery

// Command class of every monitoring-data command.
inline constexpr std::uint8_t kMonitoringCommandClass = 18;

// Command types of class 18 that this library builds or reads.
namespace CommandType
{
inline constexpr std::uint8_t CheckResult = 60;
inline constexpr std::uint8_t CheckResultReport = 61;

inline constexpr std::uint8_t AntivirusList = 109;
inline constexpr std::uint8_t Antivirus = 110;
inline constexpr std::uint8_t Memory = 111;
inline constexpr std::uint8_t Diskspace = 112;
inline constexpr std::uint8_t OSUpdate = 113;
inline constexpr std::uint8_t FirewallList = 114;
inline constexpr std::uint8_t Firewall = 115;
inline constexpr std::uint8_t CPU = 116;
inline constexpr std::uint8_t EventLogList = 129;
inline constexpr std::uint8_t EventLog = 130;
inline constexpr std::uint8_t DiskhealthList = 133;
inline constexpr std::uint8_t Diskhealth = 134;
inline constexpr std::uint8_t NetworkTrafficList = 138;
inline constexpr std::uint8_t NetworkTraffic = 139;
inline constexpr std::uint8_t NetworkNodeList = 144;
inline constexpr std::uint8_t NetworkNode = 145;
inline constexpr std::uint8_t BridgePortList = 146;
inline constexpr std::uint8_t BridgePort = 147;
inline constexpr std::uint8_t ProcessedAddressList = 148;
inline constexpr std::uint8_t ProcessedAddress = 149;
inline constexpr std::uint8_t NetworkNodeStateList = 151;
inline constexpr std::uint8_t NetworkNodeState = 152;
inline constexpr std::uint8_t RouterPortStateList = 157;
inline constexpr std::uint8_t RouterPortState = 158;
inline constexpr std::uint8_t PrinterTonerList = 159;
inline constexpr std::uint8_t PrinterToner = 160;
inline constexpr std::uint8_t PrinterPaperList = 161;
inline constexpr std::uint8_t PrinterPaper = 162;
inline constexpr std::uint8_t NASDiskSpaceList = 163;
inline constexpr std::uint8_t NASDiskSpace = 164;
inline constexpr std::uint8_t NASDiskHealthList = 165;
inline constexpr std::uint8_t NASDiskHealth = 166;
inline constexpr std::uint8_t UPSBatteryCapacityList = 167;
inline constexpr std::uint8_t UPSBatteryCapacity = 168;
inline constexpr std::uint8_t UPSBatteryTimeList = 169;
inline constexpr std::uint8_t UPSBatteryTime = 170;
}  // namespace CommandType

}  // namespace qvproviderapi::RMMonitoringCommands
