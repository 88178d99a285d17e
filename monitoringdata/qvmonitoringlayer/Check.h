#pragma once

// Check definitions: one entry of the monitoring policy. The base class
// serves the check types without settings (0, 1, 6); each configurable type
// has a subclass with its settings. CheckType always matches the class, so a
// holder may pick the subclass by looking at CheckType.
//
// The classes of the types the service runs itself are named ...Definition,
// apart from the check runners of the monitoring, which bear the check's
// name (qvpelmoramonitoring::MemoryCheck runs a MemoryCheckDefinition).
//
// Definitions are made by the policy parser and never changed afterwards;
// they are shared read-only between threads through std::shared_ptr<Check>.

#include <json/value.h>

#include <boost/asio/ip/address.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvmonitoringlayer
{

struct EMailAccount
{
    std::optional<std::uint32_t> AccountID;
    std::optional<std::string> Email;

    friend bool operator==(const EMailAccount&, const EMailAccount&) = default;
};

struct ContactNotificationSetting
{
    boost::uuids::uuid ContactID{};
    // Each 0 to 4.
    std::vector<std::uint32_t> NotificationTypes;

    friend bool operator==(const ContactNotificationSetting&, const ContactNotificationSetting&) = default;
};

class Check
{
public:
    Check() = default;
    Check(const Check&) = default;
    Check& operator=(const Check&) = default;
    virtual ~Check();

    // Sets "CheckType" and "CheckConfig": {}, or for the types 2, 3, 5, 7,
    // 8, 9 and 10 their settings under the keys of the policy (CheckSchema).
    // CheckID, the lists, DurationMin and UseAverageValue are not written.
    virtual void ToJson(Json::Value& out) const;

    boost::uuids::uuid CheckID{};
    // A qvproviderapi::RMMonitoringCommands::EnumTypes::HealthProduct number.
    std::int32_t CheckType = 0;
    std::vector<EMailAccount> EMailAccounts;
    std::vector<ContactNotificationSetting> ContactNotificationSettings;
    // Platforms the check applies to; this service runs checks listing 3.
    std::vector<std::uint32_t> Platform;
    std::uint32_t DurationMin = 0;
    std::optional<bool> UseAverageValue;
};

using CheckPtr = std::shared_ptr<Check>;

// Type 2.
class DiskspaceCheckDefinition : public Check
{
public:
    ~DiskspaceCheckDefinition() override;

    std::string Drive;
    std::string Unit;
    std::uint32_t Space = 0;
};

// Type 3.
class OSUpdateCheck : public Check
{
public:
    ~OSUpdateCheck() override;

    std::uint32_t AlertSetting = 0;
};

// Type 5.
class CPUCheckDefinition : public Check
{
public:
    ~CPUCheckDefinition() override;

    // Threshold in percent.
    std::uint32_t AverageLoad = 0;
};

// Type 7.
class EventLogCheck : public Check
{
public:
    ~EventLogCheck() override;

    std::string EventLogName;
    std::int32_t EventLog = 0;
    // Unset differs from set and empty.
    std::optional<std::vector<std::uint32_t>> EventIDs;
    std::vector<std::int32_t> EventType;
    std::string EventSource;
};

// Type 8.
class ServiceCheck : public Check
{
public:
    ~ServiceCheck() override;

    std::string Service;
    std::uint32_t FailCount = 0;
};

// Type 9.
class MemoryCheckDefinition : public Check
{
public:
    ~MemoryCheckDefinition() override;

    // Alert threshold of available memory in MB.
    std::uint64_t MinimumAvailable = 0;
};

// Type 10.
class ProcessCheckDefinition : public Check
{
public:
    ~ProcessCheckDefinition() override;

    std::string Process;
    bool AlertOnRunning = false;
};

// Type 11.
class MachineOnlineCheckDefinition : public Check
{
public:
    ~MachineOnlineCheckDefinition() override;

    std::optional<boost::posix_time::time_duration> GracePeriod;
};

// Type 18.
class NetworkTrafficCheck : public Check
{
public:
    ~NetworkTrafficCheck() override;

    std::uint32_t Direction = 0;
    std::string MinimumUnit;
    std::uint64_t MinimumValue = 0;
    std::string MaximumUnit;
    std::uint64_t MaximumValue = 0;
};

// Type 19.
class NetworkNodeStateCheck : public Check
{
public:
    ~NetworkNodeStateCheck() override;

    std::vector<boost::asio::ip::address> IPAddresses;
    std::uint32_t RetryCount = 0;
    boost::posix_time::time_duration ResponseTimeout;
};

// Types 21, 23, 24, and the base of the other device checks.
class SNMPCheck : public Check
{
public:
    ~SNMPCheck() override;

    std::vector<boost::asio::ip::address> IPAddresses;
};

// Type 20.
class PrinterTonerCheck : public SNMPCheck
{
public:
    ~PrinterTonerCheck() override;

    std::uint8_t Level = 0;
};

// Type 22.
class NASDiskSpaceCheck : public SNMPCheck
{
public:
    ~NASDiskSpaceCheck() override;

    std::string Unit;
    std::uint32_t Space = 0;
};

// Type 25.
class UPSBatteryCapacityCheck : public SNMPCheck
{
public:
    ~UPSBatteryCapacityCheck() override;

    std::uint8_t Capacity = 0;
};

// Type 26.
class UPSBatteryTimeCheck : public SNMPCheck
{
public:
    ~UPSBatteryTimeCheck() override;

    std::uint32_t RemainingMinutes = 0;
};

// Whether two definitions are the same for the check container: false when
// either is empty; otherwise CheckID, CheckType, the e-mail accounts,
// DurationMin and UseAverageValue, plus the settings of the check type
// (CheckSchema; ContactNotificationSettings and Platform take no part).
// Definitions of different check types are never equal.
bool IsEqual(const std::shared_ptr<Check>& a, const std::shared_ptr<Check>& b);

}  // namespace qvmonitoringlayer
