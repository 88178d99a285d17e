#pragma once

// The additional data of check results: one record per check type, carried
// inside a result as the serialised command of the record (class 18). The
// records are values; default-constructed ones are all zero, empty, false
// and unset (times not-a-date-time, addresses 0.0.0.0).
//
// Every record and every list has four conversions, overloaded by type:
//   ToBCommand    builds the command
//   ToByteArray   builds and serialises it
//   FromBCommand  reads a command; another command type gives the default
//                 record or the empty list (the class is not checked)
//   FromByteArray reads serialised bytes; bytes that are not exactly one
//                 command give the default record or the empty list
// List readers throw qvstd::CException when parameter 1 cannot be split into
// records; a single malformed element becomes a default record instead.
//
// Command types (element / list): antivirus 110/109, firewall 115/114,
// memory 111, disk space 112, OS update 113, CPU 116, event log 130/129,
// disk health 134/133, network traffic 139/138, node state 152/151.
//
// Stateless; thread-safe.

#include <boost/asio/ip/address.hpp>
#include <boost/date_time/posix_time/ptime.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/qvstd/ByteArray.h"
#include "ipc/qvbcommand/BCommand.h"
#include "monitoringdata/qvproviderapi/ValueReaders.h"

namespace qvproviderapi::MonitoringData
{

struct AntivirusCheckResultData
{
    std::wstring ProductName;
    bool ActiveState = false;
    bool DefinitionsUpToDate = false;

    friend bool operator==(const AntivirusCheckResultData&, const AntivirusCheckResultData&) = default;
};

struct FirewallCheckResultData
{
    std::wstring ProductName;
    bool EnabledState = false;

    friend bool operator==(const FirewallCheckResultData&, const FirewallCheckResultData&) = default;
};

struct DiskspaceCheckResultData
{
    DiskspaceCheckResultData() = default;
    // A measurement: DataSubType 1.
    DiskspaceCheckResultData(std::uint64_t capacity, std::uint64_t freeDiskSpace)
        : DataSubType(1), Capacity(capacity), FreeDiskSpace(freeDiskSpace)
    {
    }
    // No measurement, only the kind of outcome.
    explicit DiskspaceCheckResultData(std::uint32_t dataSubType) : DataSubType(dataSubType) {}

    std::uint32_t DataSubType = 0;
    std::uint64_t Capacity = 0;
    std::uint64_t FreeDiskSpace = 0;

    friend bool operator==(const DiskspaceCheckResultData&, const DiskspaceCheckResultData&) = default;
};

struct OSUpdateCheckResultData
{
    std::uint32_t UpdateSetting = 0;
    std::uint32_t UpdateAvailability = 0;

    friend bool operator==(const OSUpdateCheckResultData&, const OSUpdateCheckResultData&) = default;
};

struct CPUCheckResultData
{
    double AverageUsage = 0.0;
    double MaxUsage = 0.0;

    friend bool operator==(const CPUCheckResultData&, const CPUCheckResultData&) = default;
};

struct DiskhealthCheckResultData
{
    std::uint8_t Attribute = 0;
    std::optional<std::uint8_t> CurrentValue;
    std::optional<std::uint8_t> WorstValue;
    std::uint8_t ThresholdValue = 0;
    std::string Instance;
    std::vector<std::string> InstanceVolumes;
    bool CriticalValue = false;

    friend bool operator==(const DiskhealthCheckResultData&, const DiskhealthCheckResultData&) = default;
};

struct EventLogCheckResultData
{
    std::uint32_t EventID = 0;
    std::int32_t EventType = 0;
    std::int32_t EventCategory = 0;
    boost::posix_time::ptime TimeGenerated;
    std::wstring SourceName;
    std::wstring Description;

    friend bool operator==(const EventLogCheckResultData&, const EventLogCheckResultData&) = default;
};

// The event-log element that readers give for an element they cannot use:
// EventType 6, EventCategory 3, the rest unset.
EventLogCheckResultData DefaultEventLogElement();

struct MemoryCheckResultData
{
    std::uint64_t TotalMemory = 0;
    std::uint64_t AvailableMemory = 0;

    friend bool operator==(const MemoryCheckResultData&, const MemoryCheckResultData&) = default;
};

struct NetworkTrafficCheckResultData
{
    std::string AdapterName;
    std::uint64_t AverageTraffic = 0;
    std::uint64_t MinimumTraffic = 0;
    std::uint64_t MaximumTraffic = 0;

    friend bool operator==(const NetworkTrafficCheckResultData&, const NetworkTrafficCheckResultData&) = default;
};

struct NetworkNodeStateCheckResultData
{
    boost::asio::ip::address IPAddress;
    bool IsOnline = false;

    friend bool operator==(const NetworkNodeStateCheckResultData&, const NetworkNodeStateCheckResultData&) = default;
};

// ---- single records ---------------------------------------------------------
qvbcommand::BCommand ToBCommand(const MemoryCheckResultData& data);
qvbcommand::BCommand ToBCommand(const DiskspaceCheckResultData& data);
qvbcommand::BCommand ToBCommand(const OSUpdateCheckResultData& data);
qvbcommand::BCommand ToBCommand(const CPUCheckResultData& data);
qvstd::ByteArray ToByteArray(const MemoryCheckResultData& data);
qvstd::ByteArray ToByteArray(const DiskspaceCheckResultData& data);
qvstd::ByteArray ToByteArray(const OSUpdateCheckResultData& data);
qvstd::ByteArray ToByteArray(const CPUCheckResultData& data);
void FromBCommand(const qvbcommand::BCommand& command, MemoryCheckResultData& out);
void FromBCommand(const qvbcommand::BCommand& command, DiskspaceCheckResultData& out);
void FromBCommand(const qvbcommand::BCommand& command, OSUpdateCheckResultData& out);
void FromBCommand(const qvbcommand::BCommand& command, CPUCheckResultData& out);
void FromByteArray(const qvstd::ByteArray& bytes, MemoryCheckResultData& out);
void FromByteArray(const qvstd::ByteArray& bytes, DiskspaceCheckResultData& out);
void FromByteArray(const qvstd::ByteArray& bytes, OSUpdateCheckResultData& out);
void FromByteArray(const qvstd::ByteArray& bytes, CPUCheckResultData& out);

// ---- list elements ----------------------------------------------------------
qvbcommand::BCommand ToBCommand(const AntivirusCheckResultData& data);
qvbcommand::BCommand ToBCommand(const FirewallCheckResultData& data);
qvbcommand::BCommand ToBCommand(const DiskhealthCheckResultData& data);
qvbcommand::BCommand ToBCommand(const EventLogCheckResultData& data);
qvbcommand::BCommand ToBCommand(const NetworkTrafficCheckResultData& data);
qvbcommand::BCommand ToBCommand(const NetworkNodeStateCheckResultData& data);
qvstd::ByteArray ToByteArray(const AntivirusCheckResultData& data);
qvstd::ByteArray ToByteArray(const FirewallCheckResultData& data);
qvstd::ByteArray ToByteArray(const DiskhealthCheckResultData& data);
qvstd::ByteArray ToByteArray(const EventLogCheckResultData& data);
qvstd::ByteArray ToByteArray(const NetworkTrafficCheckResultData& data);
qvstd::ByteArray ToByteArray(const NetworkNodeStateCheckResultData& data);
void FromBCommand(const qvbcommand::BCommand& command, AntivirusCheckResultData& out);
void FromBCommand(const qvbcommand::BCommand& command, FirewallCheckResultData& out);
// Values above 255 in parameters 1 to 4 count as missing.
void FromBCommand(const qvbcommand::BCommand& command, DiskhealthCheckResultData& out);
// A TimeGenerated text that is not a time gives DefaultEventLogElement().
void FromBCommand(const qvbcommand::BCommand& command, EventLogCheckResultData& out);
void FromBCommand(const qvbcommand::BCommand& command, NetworkTrafficCheckResultData& out);
void FromBCommand(const qvbcommand::BCommand& command, NetworkNodeStateCheckResultData& out);
void FromByteArray(const qvstd::ByteArray& bytes, AntivirusCheckResultData& out);
void FromByteArray(const qvstd::ByteArray& bytes, FirewallCheckResultData& out);
void FromByteArray(const qvstd::ByteArray& bytes, DiskhealthCheckResultData& out);
void FromByteArray(const qvstd::ByteArray& bytes, EventLogCheckResultData& out);
void FromByteArray(const qvstd::ByteArray& bytes, NetworkTrafficCheckResultData& out);
void FromByteArray(const qvstd::ByteArray& bytes, NetworkNodeStateCheckResultData& out);

// ---- lists ------------------------------------------------------------------
qvbcommand::BCommand ToBCommand(const std::vector<AntivirusCheckResultData>& list);
qvbcommand::BCommand ToBCommand(const std::vector<FirewallCheckResultData>& list);
qvbcommand::BCommand ToBCommand(const std::vector<DiskhealthCheckResultData>& list);
qvbcommand::BCommand ToBCommand(const std::vector<EventLogCheckResultData>& list);
qvbcommand::BCommand ToBCommand(const std::vector<NetworkTrafficCheckResultData>& list);
qvbcommand::BCommand ToBCommand(const std::vector<NetworkNodeStateCheckResultData>& list);
qvstd::ByteArray ToByteArray(const std::vector<AntivirusCheckResultData>& list);
qvstd::ByteArray ToByteArray(const std::vector<FirewallCheckResultData>& list);
qvstd::ByteArray ToByteArray(const std::vector<DiskhealthCheckResultData>& list);
qvstd::ByteArray ToByteArray(const std::vector<EventLogCheckResultData>& list);
qvstd::ByteArray ToByteArray(const std::vector<NetworkTrafficCheckResultData>& list);
qvstd::ByteArray ToByteArray(const std::vector<NetworkNodeStateCheckResultData>& list);
void FromBCommand(const qvbcommand::BCommand& command, std::vector<AntivirusCheckResultData>& out);
void FromBCommand(const qvbcommand::BCommand& command, std::vector<FirewallCheckResultData>& out);
void FromBCommand(const qvbcommand::BCommand& command, std::vector<DiskhealthCheckResultData>& out);
void FromBCommand(const qvbcommand::BCommand& command, std::vector<EventLogCheckResultData>& out);
void FromBCommand(const qvbcommand::BCommand& command, std::vector<NetworkTrafficCheckResultData>& out);
void FromBCommand(const qvbcommand::BCommand& command, std::vector<NetworkNodeStateCheckResultData>& out);
void FromByteArray(const qvstd::ByteArray& bytes, std::vector<AntivirusCheckResultData>& out);
void FromByteArray(const qvstd::ByteArray& bytes, std::vector<FirewallCheckResultData>& out);
void FromByteArray(const qvstd::ByteArray& bytes, std::vector<DiskhealthCheckResultData>& out);
void FromByteArray(const qvstd::ByteArray& bytes, std::vector<EventLogCheckResultData>& out);
void FromByteArray(const qvstd::ByteArray& bytes, std::vector<NetworkTrafficCheckResultData>& out);
void FromByteArray(const qvstd::ByteArray& bytes, std::vector<NetworkNodeStateCheckResultData>& out);

}  // namespace qvproviderapi::MonitoringData
