#include "monitoringdata/qvmonitoringlayer/Check.h"

#include "monitoringdata/qvproviderapi/RMMonitoringCommands.h"

namespace qvmonitoringlayer
{

namespace EnumTypes = qvproviderapi::RMMonitoringCommands::EnumTypes;

namespace
{

Json::Value& Config(Json::Value& out)
{
    return out["CheckConfig"];
}

bool IsBaseEqual(const Check& a, const Check& b)
{
    return a.CheckID == b.CheckID && a.CheckType == b.CheckType && a.EMailAccounts == b.EMailAccounts &&
           a.DurationMin == b.DurationMin && a.UseAverageValue == b.UseAverageValue;
}

// Compares the settings of two definitions of class T. Objects not of that
// class can only be made outside the parser: two such compare by the base
// fields only, one such never equals one of class T.
template <class T, class Compare>
bool AreSettingsEqual(const Check& a, const Check& b, Compare compare)
{
    const T* typedA = dynamic_cast<const T*>(&a);
    const T* typedB = dynamic_cast<const T*>(&b);
    if (typedA == nullptr || typedB == nullptr)
    {
        return typedA == nullptr && typedB == nullptr;
    }
    return compare(*typedA, *typedB);
}

}  // namespace

Check::~Check() = default;
DiskspaceCheck::~DiskspaceCheck() = default;
OSUpdateCheck::~OSUpdateCheck() = default;
CPUCheck::~CPUCheck() = default;
EventLogCheck::~EventLogCheck() = default;
ServiceCheck::~ServiceCheck() = default;
MemoryCheck::~MemoryCheck() = default;
ProcessCheck::~ProcessCheck() = default;
MachineOnlineCheck::~MachineOnlineCheck() = default;
NetworkTrafficCheck::~NetworkTrafficCheck() = default;
NetworkNodeStateCheck::~NetworkNodeStateCheck() = default;
SNMPCheck::~SNMPCheck() = default;
PrinterTonerCheck::~PrinterTonerCheck() = default;
NASDiskSpaceCheck::~NASDiskSpaceCheck() = default;
UPSBatteryCapacityCheck::~UPSBatteryCapacityCheck() = default;
UPSBatteryTimeCheck::~UPSBatteryTimeCheck() = default;

void Check::ToJson(Json::Value& out) const
{
    out["CheckType"] = Json::Value(static_cast<Json::Int>(CheckType));
    out["CheckConfig"] = Json::Value(Json::objectValue);
}

void DiskspaceCheck::ToJson(Json::Value& out) const
{
    Check::ToJson(out);
    Json::Value& config = Config(out);
    config["Drive"] = Drive;
    config["Space"] = Json::Value(static_cast<Json::UInt>(Space));
    config["Unit"] = Unit;
}

void OSUpdateCheck::ToJson(Json::Value& out) const
{
    Check::ToJson(out);
    Config(out)["AlertSetting"] = Json::Value(static_cast<Json::UInt>(AlertSetting));
}

void CPUCheck::ToJson(Json::Value& out) const
{
    Check::ToJson(out);
    Config(out)["AverageLoad"] = Json::Value(static_cast<Json::UInt>(AverageLoad));
}

void EventLogCheck::ToJson(Json::Value& out) const
{
    Check::ToJson(out);
    Json::Value& config = Config(out);
    config["EventLog"] = Json::Value(static_cast<Json::Int>(EventLog));
    config["EventLogName"] = EventLogName;
    config["EventSource"] = EventSource;
    Json::Value ids(Json::arrayValue);
    if (EventIDs)
    {
        for (const std::uint32_t id : *EventIDs)
        {
            ids.append(Json::Value(static_cast<Json::UInt>(id)));
        }
    }
    config["EventIDs"] = std::move(ids);
    Json::Value types(Json::arrayValue);
    for (const std::int32_t type : EventType)
    {
        types.append(Json::Value(static_cast<Json::Int>(type)));
    }
    config["EventType"] = std::move(types);
}

void ServiceCheck::ToJson(Json::Value& out) const
{
    Check::ToJson(out);
    Json::Value& config = Config(out);
    config["Service"] = Service;
    config["FailCount"] = Json::Value(static_cast<Json::UInt>(FailCount));
}

void MemoryCheck::ToJson(Json::Value& out) const
{
    Check::ToJson(out);
    Config(out)["MinimumAvailable"] = Json::Value(static_cast<Json::UInt64>(MinimumAvailable));
}

void ProcessCheck::ToJson(Json::Value& out) const
{
    Check::ToJson(out);
    Json::Value& config = Config(out);
    config["Process"] = Process;
    config["AlertOnRunning"] = AlertOnRunning;
}

bool IsEqual(const std::shared_ptr<Check>& a, const std::shared_ptr<Check>& b)
{
    if (!a || !b)
    {
        return false;
    }
    if (!IsBaseEqual(*a, *b))
    {
        return false;
    }
    // Equal base fields include equal check types.
    switch (a->CheckType)
    {
        case EnumTypes::HP_Diskspace:
            return AreSettingsEqual<DiskspaceCheck>(*a, *b, [](const auto& x, const auto& y) {
                return x.Drive == y.Drive && x.Unit == y.Unit && x.Space == y.Space;
            });
        case EnumTypes::HP_OSUpdates:
            return AreSettingsEqual<OSUpdateCheck>(
                *a, *b, [](const auto& x, const auto& y) { return x.AlertSetting == y.AlertSetting; });
        case EnumTypes::HP_CPU:
            return AreSettingsEqual<CPUCheck>(
                *a, *b, [](const auto& x, const auto& y) { return x.AverageLoad == y.AverageLoad; });
        case EnumTypes::HP_EventLog:
            return AreSettingsEqual<EventLogCheck>(*a, *b, [](const auto& x, const auto& y) {
                return x.EventLogName == y.EventLogName && x.EventLog == y.EventLog && x.EventIDs == y.EventIDs &&
                       x.EventType == y.EventType && x.EventSource == y.EventSource;
            });
        case EnumTypes::HP_Service:
            return AreSettingsEqual<ServiceCheck>(*a, *b, [](const auto& x, const auto& y) {
                return x.Service == y.Service && x.FailCount == y.FailCount;
            });
        case EnumTypes::HP_MemoryUsage:
            return AreSettingsEqual<MemoryCheck>(
                *a, *b, [](const auto& x, const auto& y) { return x.MinimumAvailable == y.MinimumAvailable; });
        case EnumTypes::HP_Process:
            return AreSettingsEqual<ProcessCheck>(*a, *b, [](const auto& x, const auto& y) {
                return x.Process == y.Process && x.AlertOnRunning == y.AlertOnRunning;
            });
        case EnumTypes::HP_MachineOnline:
            return AreSettingsEqual<MachineOnlineCheck>(
                *a, *b, [](const auto& x, const auto& y) { return x.GracePeriod == y.GracePeriod; });
        case EnumTypes::HP_NetworkTraffic:
            return AreSettingsEqual<NetworkTrafficCheck>(*a, *b, [](const auto& x, const auto& y) {
                return x.Direction == y.Direction && x.MinimumUnit == y.MinimumUnit &&
                       x.MinimumValue == y.MinimumValue && x.MaximumUnit == y.MaximumUnit &&
                       x.MaximumValue == y.MaximumValue;
            });
        case EnumTypes::HP_NetworkNodeState:
            return AreSettingsEqual<NetworkNodeStateCheck>(*a, *b, [](const auto& x, const auto& y) {
                return x.IPAddresses == y.IPAddresses && x.RetryCount == y.RetryCount &&
                       x.ResponseTimeout == y.ResponseTimeout;
            });
        case EnumTypes::HP_PrinterTonerCheck:
            return AreSettingsEqual<PrinterTonerCheck>(*a, *b, [](const auto& x, const auto& y) {
                return x.IPAddresses == y.IPAddresses && x.Level == y.Level;
            });
        case EnumTypes::HP_PrinterPaperCheck:
        case EnumTypes::HP_NASDiskHealthCheck:
        case EnumTypes::HP_RouterPortStateCheck:
            return AreSettingsEqual<SNMPCheck>(
                *a, *b, [](const auto& x, const auto& y) { return x.IPAddresses == y.IPAddresses; });
        case EnumTypes::HP_NASDiskSpaceCheck:
            return AreSettingsEqual<NASDiskSpaceCheck>(*a, *b, [](const auto& x, const auto& y) {
                return x.IPAddresses == y.IPAddresses && x.Unit == y.Unit && x.Space == y.Space;
            });
        case EnumTypes::HP_UPSBatteryCapacityCheck:
            return AreSettingsEqual<UPSBatteryCapacityCheck>(*a, *b, [](const auto& x, const auto& y) {
                return x.IPAddresses == y.IPAddresses && x.Capacity == y.Capacity;
            });
        case EnumTypes::HP_UPSBatteryTimeCheck:
            return AreSettingsEqual<UPSBatteryTimeCheck>(*a, *b, [](const auto& x, const auto& y) {
                return x.IPAddresses == y.IPAddresses && x.RemainingMinutes == y.RemainingMinutes;
            });
        default:
            return true;
    }
}

}  // namespace qvmonitoringlayer
