/*
 * Defines, for each supported check type, how its settings are taken from a policy, written back
 * and compared. FindCheckSchema picks an entry by type number; the entry's functions walk a
 * constant tuple of fields, and each field passes its JSON value to a kind, which decides what is
 * accepted and how it is stored. Reading stops at the first field that refuses its value, so the
 * order within a tuple matters. The kinds here add lists, durations and addresses to the simple
 * ones of the table header. Nothing here changes after start, so lookups share no mutable state.
 */
#include "monitoringdata/qvmonitoringlayer/CheckSchema.h"

#include <boost/asio/ip/address.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstring>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvjson/JsonHelper.h"
#include "foundation/qvstd/StringConversion.h"
#include "monitoringdata/qvmonitoringlayer/CheckSchemaTable.h"
#include "monitoringdata/qvproviderapi/IpAddressText.h"

namespace qvmonitoringlayer
{
namespace
{

using qvapplog::LogLevel::Error;
using schema::Configuration;
using schema::Entry;
using schema::ReadFound;
using schema::Setting;
using schema::SettingMember;
using schema::StrictBoolKind;
using schema::StrictInt32Kind;
using schema::StringKind;
using schema::UInt32Kind;
using schema::UInt64Kind;
using schema::UInt8Kind;
using Addresses = std::vector<boost::asio::ip::address>;

// Keeps the order of the array and any duplicates. The list must be an array, which both kinds
// that call this test first, because jsoncpp asserts when a string or number is indexed by
// position. The pattern takes three arguments: the text, the error number and the error message.
Addresses ReadAddressList(const Json::Value& list, const wchar_t* logPattern)
{
    Addresses addresses;
    for (Json::ArrayIndex i = 0; i < list.size(); ++i)
    {
        const Json::Value& element = list[i];
        // Elements that are not strings are dropped without a log line; only texts that fail to
        // parse are logged.
        if (!element.isString())
        {
            continue;
        }
        const std::string text = element.asString();
        boost::system::error_code ec;
        const boost::asio::ip::address address = qvproviderapi::MonitoringData::ParseIpAddress(text, ec);
        if (ec)
        {
            QV_LOG(Error, logPattern, qvstd::Utf8ToWide(text), ec.value(), qvstd::Utf8ToWide(ec.message()));
            continue;
        }
        addresses.push_back(address);
    }
    return addresses;
}

Json::Value WriteAddressList(const Addresses& addresses)
{
    Json::Value list(Json::arrayValue);
    for (const auto& address : addresses)
    {
        list.append(address.to_string());
    }
    return list;
}

// An array that must be there; its elements that are ints are kept.
struct IntListKind
{
    // Only a missing or non-array value fails. Unsuitable elements are skipped, so [1, "2", 3.5,
    // 4] gives 1 and 4, and an array without a single int still succeeds with an empty list.
    static bool Read(const Json::Value& config, const char* key, std::vector<std::int32_t>& out)
    {
        const Json::Value* list = SettingMember(config, key);
        if (list == nullptr || !list->isArray())
        {
            return false;
        }
        // The loop appends, so values already in the target have to go first.
        out.clear();
        for (Json::ArrayIndex i = 0; i < list->size(); ++i)
        {
            if ((*list)[i].isInt())
            {
                out.push_back((*list)[i].asInt());
            }
        }
        return true;
    }
    static Json::Value Write(const std::vector<std::int32_t>& values)
    {
        Json::Value list(Json::arrayValue);
        for (const std::int32_t value : values)
        {
            list.append(Json::Value(static_cast<Json::Int>(value)));
        }
        return list;
    }
};

// Unset unless an array is there; its elements convertible to unsigned are
// kept. Unset differs from set and empty; both are written as [].
struct OptionalUIntListKind
{
    // Has no failing case, so a check is not refused because of this setting.
    static bool Read(const Json::Value& config, const char* key, std::optional<std::vector<std::uint32_t>>& out)
    {
        const Json::Value* list = SettingMember(config, key);
        if (list == nullptr || !list->isArray())
        {
            // Absence is stored as unset rather than as an empty list, and the comparison of the
            // optionals keeps the two apart: such definitions are unequal although their JSON is
            // the same.
            out.reset();
            return true;
        }
        std::vector<std::uint32_t> values;
        for (Json::ArrayIndex i = 0; i < list->size(); ++i)
        {
            // jsoncpp also converts null, booleans and reals in range, so [5, null, true, 7.9, -1,
            // "6"] gives 5, 0, 1 and 7; the negative number and the string are skipped.
            if ((*list)[i].isConvertibleTo(Json::uintValue))
            {
                values.push_back((*list)[i].asUInt());
            }
        }
        out = std::move(values);
        return true;
    }
    // Returns an array even when unset, never null, so Field::Write does not leave the key out.
    static Json::Value Write(const std::optional<std::vector<std::uint32_t>>& values)
    {
        Json::Value list(Json::arrayValue);
        if (values)
        {
            for (const std::uint32_t value : *values)
            {
                list.append(Json::Value(static_cast<Json::UInt>(value)));
            }
        }
        return list;
    }
};

// Whole seconds as UInt32Kind reads them.
struct SecondsKind
{
    // Inside a configuration object the key is required. An explicit null there is converted to 0
    // and gives a set duration of zero, whereas a check without any configuration keeps the period
    // unset.
    static bool Read(const Json::Value& config, const char* key, std::optional<boost::posix_time::time_duration>& out)
    {
        std::uint32_t seconds = 0;
        if (!UInt32Kind::Read(config, key, seconds))
        {
            return false;
        }
        out = boost::posix_time::seconds(static_cast<long>(seconds));
        return true;
    }
    static Json::Value Write(const std::optional<boost::posix_time::time_duration>& value)
    {
        // An unset period becomes a JSON null, which Field::Write takes as the sign to omit the
        // key.
        return value ? Json::Value(static_cast<Json::Int64>(value->total_seconds())) : Json::Value();
    }
};

// Milliseconds as a signed 64-bit number that a duration can hold.
struct MillisecondsKind
{
    static bool Read(const Json::Value& config, const char* key, boost::posix_time::time_duration& out)
    {
        // A duration counts microseconds by default, so the value is multiplied by 1000 and must
        // still fit 64 bits. 9223372036854775807 / 1000 - 1 is 9223372036854774, and times 1000
        // that is 9223372036854774000, just below the maximum and clear of the top values that
        // Boost reserves for infinity and not-a-date-time.
        constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000 - 1;
        std::int64_t milliseconds = 0;
        // The number is read before the limits are tested, relying on the left-to-right evaluation
        // of ||. Negative values within the limit are accepted.
        if (!ReadFound(JsonHelper::GetOptionalInt64(config, key), milliseconds) || milliseconds > kLimit ||
            milliseconds < -kLimit)
        {
            return false;
        }
        out = boost::posix_time::milliseconds(milliseconds);
        return true;
    }
    static Json::Value Write(const boost::posix_time::time_duration& value)
    {
        return Json::Value(static_cast<Json::Int64>(value.total_milliseconds()));
    }
};

// A device check's addresses: the valid texts of the array when there is
// one, the others logged and skipped.
struct DeviceAddressesKind
{
    // Never fails: a missing key, a value that is not an array, or a configuration that is not an
    // object gives an empty list, and the check is kept. The target is assigned in each case, so
    // no earlier addresses remain.
    static bool Read(const Json::Value& config, const char* key, Addresses& out)
    {
        const Json::Value* list = SettingMember(config, key);
        out = list != nullptr && list->isArray()
                  ? ReadAddressList(*list,
                                    L"ParseSNMPCheckIPAddresses(): Wrong IP address provided: %1%. Error: %2% "
                                    L"(%3%)")
                  : Addresses{};
        return true;
    }
    static Json::Value Write(const Addresses& addresses) { return WriteAddressList(addresses); }
};

// The node-state check's addresses: the array must be there and give at
// least one valid address.
struct NodeAddressesKind
{
    // Stricter than the device kind, as a false result makes the entry refuse the whole check.
    static bool Read(const Json::Value& config, const char* key, Addresses& out)
    {
        const Json::Value* list = SettingMember(config, key);
        if (list == nullptr || !list->isArray())
        {
            return false;
        }
        out = ReadAddressList(*list, L"ParseNetworkNodeStateCheck(): Wrong IP address provided: %1%. Error: %2% (%3%)");
        // One valid address is enough: with one good and one malformed text the check is kept with
        // the good one, while an empty array or only malformed texts refuse it.
        return !out.empty();
    }
    static Json::Value Write(const Addresses& addresses) { return WriteAddressList(addresses); }
};

// The tuples are namespace-scope constants because Entry takes them by reference as a template
// argument, which needs static storage. With this empty one the comparison fold yields true, so
// the settings of two such checks count as equal.
constexpr std::tuple<> kNoSettings;
constexpr std::tuple kDiskspace{
    Setting<StringKind>("Drive", &DiskspaceCheckDefinition::Drive),
    Setting<StringKind>("Unit", &DiskspaceCheckDefinition::Unit),
    Setting<UInt32Kind>("Space", &DiskspaceCheckDefinition::Space),
};
constexpr std::tuple kOSUpdate{Setting<UInt32Kind>("AlertSetting", &OSUpdateCheck::AlertSetting)};
constexpr std::tuple kCPU{Setting<UInt32Kind>("AverageLoad", &CPUCheckDefinition::AverageLoad)};
// EventIDs is the one setting here whose absence does not refuse the check; its kind accepts a
// missing key although it is listed with Setting.
constexpr std::tuple kEventLog{
    Setting<StringKind>("EventLogName", &EventLogCheck::EventLogName),
    Setting<StrictInt32Kind>("EventLog", &EventLogCheck::EventLog),
    Setting<IntListKind>("EventType", &EventLogCheck::EventType),
    Setting<StringKind>("EventSource", &EventLogCheck::EventSource),
    Setting<OptionalUIntListKind>("EventIDs", &EventLogCheck::EventIDs),
};
constexpr std::tuple kService{
    Setting<StringKind>("Service", &ServiceCheck::Service),
    Setting<UInt32Kind>("FailCount", &ServiceCheck::FailCount),
};
constexpr std::tuple kMemory{Setting<UInt64Kind>("MinimumAvailable", &MemoryCheckDefinition::MinimumAvailable)};
constexpr std::tuple kProcess{
    Setting<StringKind>("Process", &ProcessCheckDefinition::Process),
    Setting<StrictBoolKind>("AlertOnRunning", &ProcessCheckDefinition::AlertOnRunning),
};
constexpr std::tuple kMachineOnline{
    Setting<SecondsKind>("GracePeriodSeconds", &MachineOnlineCheckDefinition::GracePeriod)};
constexpr std::tuple kNetworkTraffic{
    Setting<UInt32Kind>("Direction", &NetworkTrafficCheck::Direction),
    Setting<StringKind>("MinimumUnit", &NetworkTrafficCheck::MinimumUnit),
    Setting<StringKind>("MaximumUnit", &NetworkTrafficCheck::MaximumUnit),
    Setting<UInt64Kind>("MinimumValue", &NetworkTrafficCheck::MinimumValue),
    Setting<UInt64Kind>("MaximumValue", &NetworkTrafficCheck::MaximumValue),
};
// The addresses come last, so a bad RetryCount or ResponseTimeout refuses the check before any
// malformed address is logged.
constexpr std::tuple kNetworkNodeState{
    Setting<UInt32Kind>("RetryCount", &NetworkNodeStateCheck::RetryCount),
    Setting<MillisecondsKind>("ResponseTimeout", &NetworkNodeStateCheck::ResponseTimeout),
    Setting<NodeAddressesKind>("IPAddresses", &NetworkNodeStateCheck::IPAddresses),
};
// The member pointer names the base class SNMPCheck; the tuples below use the same pointer with
// derived definitions, which inherit the list.
constexpr std::tuple kDevice{Setting<DeviceAddressesKind>("IPAddresses", &SNMPCheck::IPAddresses)};
constexpr std::tuple kPrinterToner{
    Setting<UInt8Kind>("Level", &PrinterTonerCheck::Level),
    Setting<DeviceAddressesKind>("IPAddresses", &SNMPCheck::IPAddresses),
};
constexpr std::tuple kNASDiskSpace{
    Setting<StringKind>("Unit", &NASDiskSpaceCheck::Unit),
    Setting<UInt32Kind>("Space", &NASDiskSpaceCheck::Space),
    Setting<DeviceAddressesKind>("IPAddresses", &SNMPCheck::IPAddresses),
};
constexpr std::tuple kUPSBatteryCapacity{
    Setting<UInt8Kind>("Capacity", &UPSBatteryCapacityCheck::Capacity),
    Setting<DeviceAddressesKind>("IPAddresses", &SNMPCheck::IPAddresses),
};
constexpr std::tuple kUPSBatteryTime{
    Setting<UInt32Kind>("RemainingMinutes", &UPSBatteryTimeCheck::RemainingMinutes),
    Setting<DeviceAddressesKind>("IPAddresses", &SNMPCheck::IPAddresses),
};

using C = Configuration;

}  // namespace

// Each result points to a static constant, so callers may keep it and must not free it. The class
// named in an entry has to match the class its field pointers belong to, or one derived from it.
// The boolean decides whether ToJson writes the settings; with false they are still read and
// compared.
const CheckSchema* FindCheckSchema(std::int32_t checkType)
{
    switch (checkType)
    {
        case 0:
        case 1:
        case 6:
            return &Entry<Check, C::Ignored, false, kNoSettings>::kSchema;
        case 2:
            return &Entry<DiskspaceCheckDefinition, C::Object, true, kDiskspace>::kSchema;
        case 3:
            // Without a configuration the definition is returned as constructed, so AlertSetting
            // stays 0; a configuration object that lacks the key refuses the check.
            return &Entry<OSUpdateCheck, C::OptionalObject, true, kOSUpdate>::kSchema;
        case 5:
            return &Entry<CPUCheckDefinition, C::Object, true, kCPU>::kSchema;
        case 7:
            return &Entry<EventLogCheck, C::Object, true, kEventLog>::kSchema;
        case 8:
            return &Entry<ServiceCheck, C::Object, true, kService>::kSchema;
        case 9:
            return &Entry<MemoryCheckDefinition, C::Object, true, kMemory>::kSchema;
        case 10:
            return &Entry<ProcessCheckDefinition, C::Object, true, kProcess>::kSchema;
        case 11:
            return &Entry<MachineOnlineCheckDefinition, C::OptionalObject, false, kMachineOnline>::kSchema;
        case 18:
            return &Entry<NetworkTrafficCheck, C::Object, false, kNetworkTraffic>::kSchema;
        case 19:
            return &Entry<NetworkNodeStateCheck, C::Object, false, kNetworkNodeState>::kSchema;
        case 20:
            return &Entry<PrinterTonerCheck, C::Object, false, kPrinterToner>::kSchema;
        case 21:
        case 23:
        case 24:
            // Three types share one entry, so its comparison cannot tell them apart; IsEqual has
            // compared CheckType before it gets here. A configuration of another JSON type, such
            // as a string, is accepted and gives no addresses.
            return &Entry<SNMPCheck, C::Present, false, kDevice>::kSchema;
        case 22:
            return &Entry<NASDiskSpaceCheck, C::Object, false, kNASDiskSpace>::kSchema;
        case 25:
            return &Entry<UPSBatteryCapacityCheck, C::Object, false, kUPSBatteryCapacity>::kSchema;
        case 26:
            return &Entry<UPSBatteryTimeCheck, C::Object, false, kUPSBatteryTime>::kSchema;
        default:
            // Callers have to test for this, as Check::ToJson and IsEqual do.
            return nullptr;
    }
}

std::vector<boost::asio::ip::address> ReadDeviceAddresses(const Json::Value& configuration)
{
    Addresses addresses;
    // The result can be ignored because this kind always returns true; a configuration without
    // usable addresses simply gives an empty list.
    DeviceAddressesKind::Read(configuration, "IPAddresses", addresses);
    return addresses;
}

}  // namespace qvmonitoringlayer
