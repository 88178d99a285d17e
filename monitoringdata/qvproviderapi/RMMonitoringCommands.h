#pragma once

// Numbers shared with the main daemon: check types, network node kinds, the
// codes of a node report's answer, and the command types of class 18 that
// the monitoring data model and the reports build and read, with their
// parameter ids (the comment after each id gives its stored type; "time" is
// UTF-8 ISO basic text, "text" UTF-8).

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
inline constexpr std::uint8_t UpdateResultReport = 53;
inline constexpr std::uint8_t OnlineState = 57;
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
inline constexpr std::uint8_t IpAddressReport = 119;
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
inline constexpr std::uint8_t DeleteDiscoveryData = 171;
}  // namespace CommandType

// Parameter ids by command type.
namespace Param
{

// Every ...List type.
namespace RecordList
{
inline constexpr std::uint8_t kRecords = 1;  // record list of element commands
}  // namespace RecordList

namespace CheckResult
{
inline constexpr std::uint8_t kCheckResultId = 1;     // uuid
inline constexpr std::uint8_t kState = 2;             // uint32
inline constexpr std::uint8_t kCreated = 3;           // time
inline constexpr std::uint8_t kPolicyCheckId = 4;     // uuid
inline constexpr std::uint8_t kAcknowledgedAt = 5;    // time
inline constexpr std::uint8_t kAcknowledgedBy = 6;    // uint32
inline constexpr std::uint8_t kAdditionalData = 7;    // bytes: one data command
inline constexpr std::uint8_t kPolicyVersionId = 8;   // uuid
inline constexpr std::uint8_t kPreviousResultId = 9;  // uuid
}  // namespace CheckResult

namespace CheckResultReport
{
inline constexpr std::uint8_t kResult = 1;          // CheckResult command
inline constexpr std::uint8_t kPreviousResult = 2;  // CheckResult command, optional
inline constexpr std::uint8_t kOptions = 3;         // uint32
}  // namespace CheckResultReport

namespace Memory
{
inline constexpr std::uint8_t kTotalMemory = 1;      // uint64
inline constexpr std::uint8_t kAvailableMemory = 2;  // uint64
}  // namespace Memory

namespace Diskspace
{
inline constexpr std::uint8_t kDataSubType = 1;    // uint32
inline constexpr std::uint8_t kCapacity = 2;       // uint64
inline constexpr std::uint8_t kFreeDiskSpace = 3;  // uint64
}  // namespace Diskspace

namespace OSUpdate
{
inline constexpr std::uint8_t kUpdateSetting = 1;       // uint32
inline constexpr std::uint8_t kUpdateAvailability = 2;  // uint32
}  // namespace OSUpdate

namespace CPU
{
inline constexpr std::uint8_t kAverageUsage = 1;  // double
inline constexpr std::uint8_t kMaxUsage = 2;      // double
}  // namespace CPU

namespace Antivirus
{
inline constexpr std::uint8_t kProductName = 1;          // text
inline constexpr std::uint8_t kActiveState = 2;          // bool
inline constexpr std::uint8_t kDefinitionsUpToDate = 3;  // bool
}  // namespace Antivirus

namespace Firewall
{
inline constexpr std::uint8_t kProductName = 1;   // text
inline constexpr std::uint8_t kEnabledState = 2;  // bool
}  // namespace Firewall

namespace Diskhealth
{
inline constexpr std::uint8_t kAttribute = 1;        // uint32 holding a byte
inline constexpr std::uint8_t kCurrentValue = 2;     // uint32 holding a byte, optional
inline constexpr std::uint8_t kWorstValue = 3;       // uint32 holding a byte, optional
inline constexpr std::uint8_t kThresholdValue = 4;   // uint32 holding a byte
inline constexpr std::uint8_t kInstance = 5;         // text
inline constexpr std::uint8_t kInstanceVolumes = 6;  // text list
inline constexpr std::uint8_t kCriticalValue = 7;    // bool
}  // namespace Diskhealth

namespace EventLog
{
inline constexpr std::uint8_t kEventId = 1;        // uint32
inline constexpr std::uint8_t kEventType = 2;      // int32
inline constexpr std::uint8_t kEventCategory = 3;  // int32
inline constexpr std::uint8_t kTimeGenerated = 4;  // time
inline constexpr std::uint8_t kSourceName = 5;     // text
inline constexpr std::uint8_t kDescription = 6;    // text
}  // namespace EventLog

namespace NetworkTraffic
{
inline constexpr std::uint8_t kAdapterName = 1;     // text
inline constexpr std::uint8_t kAverageTraffic = 2;  // uint64
inline constexpr std::uint8_t kMinimumTraffic = 3;  // uint64
inline constexpr std::uint8_t kMaximumTraffic = 4;  // uint64
}  // namespace NetworkTraffic

namespace NetworkNodeState
{
inline constexpr std::uint8_t kIpAddress = 1;  // text
inline constexpr std::uint8_t kIsOnline = 2;   // bool
}  // namespace NetworkNodeState

// The SNMP check data: the device's address in 1, then per type.
namespace Snmp
{
inline constexpr std::uint8_t kIpAddress = 1;  // text
}  // namespace Snmp

namespace RouterPortState
{
inline constexpr std::uint8_t kPort = 2;  // uint32
}  // namespace RouterPortState

namespace PrinterToner
{
inline constexpr std::uint8_t kTonerDescription = 2;  // text
inline constexpr std::uint8_t kLevel = 3;             // uint8
}  // namespace PrinterToner

namespace PrinterPaper
{
inline constexpr std::uint8_t kInputName = 2;  // text
}  // namespace PrinterPaper

namespace NASDiskSpace
{
inline constexpr std::uint8_t kDiskDescription = 2;  // text
inline constexpr std::uint8_t kTotalSpaceMB = 3;     // uint64
inline constexpr std::uint8_t kFreeSpaceMB = 4;      // uint64
}  // namespace NASDiskSpace

namespace NASDiskHealth
{
inline constexpr std::uint8_t kDiskDescription = 2;  // text
}  // namespace NASDiskHealth

namespace UPSBatteryCapacity
{
inline constexpr std::uint8_t kRemainingCapacityPercent = 2;  // uint8
}  // namespace UPSBatteryCapacity

namespace UPSBatteryTime
{
inline constexpr std::uint8_t kRemainingTimeMinutes = 2;  // uint32
}  // namespace UPSBatteryTime

namespace NetworkNode
{
inline constexpr std::uint8_t kNodeType = 1;         // uint32 NetworkNodeType
inline constexpr std::uint8_t kIpAddress = 2;        // text, optional
inline constexpr std::uint8_t kDiscoveredAt = 3;     // time, optional
inline constexpr std::uint8_t kPhysAddress = 4;      // text
inline constexpr std::uint8_t kSysName = 5;          // text
inline constexpr std::uint8_t kSysDescr = 6;         // text
inline constexpr std::uint8_t kSysObjectId = 7;      // text
inline constexpr std::uint8_t kUpTimeSeconds = 8;    // uint64, optional
inline constexpr std::uint8_t kIsOnline = 9;         // bool
inline constexpr std::uint8_t kBridgePortData = 10;  // BridgePortList command, optional
}  // namespace NetworkNode

namespace BridgePort
{
inline constexpr std::uint8_t kAddress = 1;  // text
inline constexpr std::uint8_t kPort = 2;     // int32
}  // namespace BridgePort

namespace ProcessedAddress
{
inline constexpr std::uint8_t kAddress = 1;    // text
inline constexpr std::uint8_t kErrorCode = 2;  // uint32 ProcessedNetworkAddressErrorCode
}  // namespace ProcessedAddress

namespace UpdateResultReport
{
inline constexpr std::uint8_t kResult = 1;        // uint32
inline constexpr std::uint8_t kBuildVersion = 2;  // wide text
inline constexpr std::uint8_t kErrorMessage = 3;  // wide text
inline constexpr std::uint8_t kUtf8Text = 4;      // text, optional
}  // namespace UpdateResultReport

namespace OnlineState
{
inline constexpr std::uint8_t kOnline = 1;             // uint8, 1 or 0
inline constexpr std::uint8_t kSupportedFeatures = 2;  // uint32
}  // namespace OnlineState

namespace IpAddressReport
{
inline constexpr std::uint8_t kAddress = 1;  // text
}  // namespace IpAddressReport

// The answer to the external address request (class 54, type 1).
namespace ExternalIpAnswer
{
inline constexpr std::uint8_t kAddress = 1;  // text
inline constexpr std::uint8_t kStatus = 2;   // uint32, 1: address found
}  // namespace ExternalIpAnswer

// Type 171's answer.
namespace DeleteDiscoveryDataAnswer
{
inline constexpr std::uint8_t kResult = 1;  // uint32
}  // namespace DeleteDiscoveryDataAnswer

}  // namespace Param

}  // namespace qvproviderapi::RMMonitoringCommands
