/*
 * Converts the additional data of monitoring check results between its serialised command form and
 * JSON. On the way out, AdditionalDataToJson deserialises the bytes into a command, and
 * CommandToJson picks the record type from the command type and builds an object tagged with
 * CheckType. On the way back, JsonToAdditionalData reads CheckType, picks the same record type and
 * serialises the members it finds. Per-record ElementToJson and FromJson overloads do the member
 * work, and two list templates loop over them. The member names are plain string literals repeated
 * on both sides, so a rename has to be made in the writer and the reader together.
 */
#include "monitoringdata/qvpelmoramonitoring/CheckResultStorageDataParser.h"

#include <exception>
#include <string>
#include <vector>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvjson/JsonHelper.h"
#include "foundation/qvstd/StringConversion.h"
#include "ipc/qvbcommand/BCommand.h"
#include "monitoringdata/qvproviderapi/CheckResultData.h"
#include "monitoringdata/qvproviderapi/IpAddressText.h"
#include "monitoringdata/qvproviderapi/IsoTime.h"
#include "monitoringdata/qvproviderapi/RMMonitoringCommands.h"
#include "monitoringdata/qvproviderapi/SNMPCheckResultData.h"

namespace qvpelmoramonitoring
{
namespace
{

namespace Data = qvproviderapi::MonitoringData;
namespace Type = qvproviderapi::RMMonitoringCommands::CommandType;
using qvapplog::LogLevel::Error;
using qvproviderapi::RMMonitoringCommands::EnumTypes::HealthProduct;

// Adapts the (found, value) pairs of JsonHelper to chains joined with && or ||. The output is
// written only on success, so a failed lookup leaves it as it was. T is deduced from both
// arguments, so the member must have exactly the type the helper delivers; changing a member's
// type without changing the helper call does not compile.
template <class T>
bool Found(const std::pair<bool, T>& found, T& out)
{
    if (!found.first)
    {
        return false;
    }
    out = found.second;
    return true;
}

// Fixes the JSON number type by an explicit cast, so the Json::Value constructor is never
// ambiguous. Narrower unsigned members widen in the parameter first: an 8-bit level of 42 is
// stored as the number 42, not as a character.
Json::Value UInt(std::uint32_t value)
{
    return Json::Value(static_cast<Json::UInt>(value));
}

// Separate from UInt so that sizes and traffic counts above 4294967295 keep their upper 32 bits.
Json::Value UInt64(std::uint64_t value)
{
    return Json::Value(static_cast<Json::UInt64>(value));
}

// Signed counterpart of UInt; it also takes the HP_ check types, which convert implicitly to an
// integer here.
Json::Value Int(std::int32_t value)
{
    return Json::Value(static_cast<Json::Int>(value));
}

// Wide members need converting because Json::Value holds narrow strings. Members that are already
// std::string are assigned directly, without any conversion.
Json::Value Utf8(const std::wstring& text)
{
    return Json::Value(qvstd::WideToUtf8(text));
}

// ---- elements to JSON ---------------------------------------------------------------------

Json::Value ElementToJson(const Data::AntivirusCheckResultData& data)
{
    // ProductName is wide text and is read back with GetOptionalWString, the reverse of Utf8. The
    // reader requires the three members together, so none of them may be left out here.
    Json::Value object(Json::objectValue);
    object["ProductName"] = Utf8(data.ProductName);
    object["ActiveState"] = data.ActiveState;
    object["DefinitionsUpToDate"] = data.DefinitionsUpToDate;
    return object;
}

Json::Value ElementToJson(const Data::FirewallCheckResultData& data)
{
    Json::Value object(Json::objectValue);
    object["ProductName"] = Utf8(data.ProductName);
    object["EnabledState"] = data.EnabledState;
    return object;
}

Json::Value ElementToJson(const Data::DiskhealthCheckResultData& data)
{
    Json::Value object(Json::objectValue);
    object["Attribute"] = UInt(data.Attribute);
    // CurrentValue and WorstValue are optional, and an unset one is left out rather than written
    // as 0, so that the reader can tell "no value" from a real zero. The reader accepts an item
    // with one of the two missing, but not with both missing.
    if (data.CurrentValue)
    {
        object["CurrentValue"] = UInt(*data.CurrentValue);
    }
    if (data.WorstValue)
    {
        object["WorstValue"] = UInt(*data.WorstValue);
    }
    object["ThresholdValue"] = UInt(data.ThresholdValue);
    object["Instance"] = data.Instance;
    // Starting from an explicit array value makes a disk without volumes come out as [] instead of
    // null, so the member is still an array when the reader looks for it.
    Json::Value volumes(Json::arrayValue);
    for (const std::string& volume : data.InstanceVolumes)
    {
        volumes.append(volume);
    }
    object["InstanceVolumes"] = std::move(volumes);
    object["CriticalValue"] = data.CriticalValue;
    return object;
}

Json::Value ElementToJson(const Data::EventLogCheckResultData& data)
{
    Json::Value object(Json::objectValue);
    object["EventID"] = UInt(data.EventID);
    object["EventType"] = Int(data.EventType);
    object["EventCategory"] = Int(data.EventCategory);
    // Time is stored as text, and the reader takes it back through GetOptionalTime; the two
    // formats have to stay compatible.
    object["TimeGenerated"] = Data::ToIsoBasicString(data.TimeGenerated);
    object["SourceName"] = Utf8(data.SourceName);
    object["Description"] = Utf8(data.Description);
    return object;
}

Json::Value ElementToJson(const Data::NetworkTrafficCheckResultData& data)
{
    Json::Value object(Json::objectValue);
    object["AdapterName"] = data.AdapterName;
    object["AverageTraffic"] = UInt64(data.AverageTraffic);
    object["MinimumTraffic"] = UInt64(data.MinimumTraffic);
    object["MaximumTraffic"] = UInt64(data.MaximumTraffic);
    return object;
}

Json::Value ElementToJson(const Data::NetworkNodeStateCheckResultData& data)
{
    Json::Value object(Json::objectValue);
    // The address is written as text and parsed again by ReadAddress. Unlike the SNMP elements,
    // this record fills in the address itself instead of using SNMPObject.
    object["IPAddress"] = data.IPAddress.to_string();
    object["IsOnline"] = data.IsOnline;
    return object;
}

// Common start of the SNMP elements: takes the record by its base type and writes the address,
// after which each overload adds its own members. SNMPFromJson is the matching half on the reading
// side.
Json::Value SNMPObject(const Data::SNMPCheckResultData& data)
{
    Json::Value object(Json::objectValue);
    object["IPAddress"] = data.IPAddress.to_string();
    return object;
}

Json::Value ElementToJson(const Data::PrinterTonerCheckResultData& data)
{
    Json::Value object = SNMPObject(data);
    object["TonerDescription"] = data.TonerDescription;
    // Level is written through the 32-bit helper but read back with GetOptionalUInt8, so the
    // stored number has to fit in 8 bits.
    object["Level"] = UInt(data.Level);
    return object;
}

Json::Value ElementToJson(const Data::PrinterPaperCheckResultData& data)
{
    Json::Value object = SNMPObject(data);
    object["InputName"] = data.InputName;
    return object;
}

Json::Value ElementToJson(const Data::NASDiskSpaceCheckResultData& data)
{
    Json::Value object = SNMPObject(data);
    object["DiskDescription"] = data.DiskDescription;
    // Both sizes go through UInt64 and are read with GetOptionalUInt64, so neither direction
    // narrows them.
    object["TotalSpaceMB"] = UInt64(data.TotalSpaceMB);
    object["FreeSpaceMB"] = UInt64(data.FreeSpaceMB);
    return object;
}

Json::Value ElementToJson(const Data::NASDiskHealthCheckResultData& data)
{
    Json::Value object = SNMPObject(data);
    object["DiskDescription"] = data.DiskDescription;
    return object;
}

Json::Value ElementToJson(const Data::RouterPortStateCheckResultData& data)
{
    Json::Value object = SNMPObject(data);
    object["Port"] = UInt(data.Port);
    return object;
}

Json::Value ElementToJson(const Data::UPSBatteryCapacityCheckResultData& data)
{
    Json::Value object = SNMPObject(data);
    object["RemainingCapacityPercent"] = UInt(data.RemainingCapacityPercent);
    return object;
}

Json::Value ElementToJson(const Data::UPSBatteryTimeCheckResultData& data)
{
    Json::Value object = SNMPObject(data);
    object["RemainingTimeMinutes"] = UInt(data.RemainingTimeMinutes);
    return object;
}

// {"CheckType": type, key: [elements]} from a list command.
template <class Record>
Json::Value ListToJson(const qvbcommand::BCommand& command, HealthProduct checkType, const char* key)
{
    // ElementToJson is chosen by overload on Record. The overloads must be declared above this
    // template, because argument-dependent lookup at instantiation searches the namespace of the
    // record types, not this one.
    Json::Value object(Json::objectValue);
    object["CheckType"] = Int(checkType);
    // An empty list still produces the member as [], which ListFromJson turns into a serialised
    // empty list. A missing member would instead give no data at all.
    Json::Value elements(Json::arrayValue);
    for (const Record& record : Data::FromBCommand<std::vector<Record>>(command))
    {
        elements.append(ElementToJson(record));
    }
    object[key] = std::move(elements);
    return object;
}

// Chooses record type, check type and member name from the command type. Exceptions from reading
// the command are not handled here but pass to AdditionalDataToJson. A new kind of data needs a
// case here, the matching case in JsonToAdditionalData and, for a list, both an ElementToJson and
// a FromJson overload.
Json::Value CommandToJson(const qvbcommand::BCommand& command)
{
    using namespace qvproviderapi::RMMonitoringCommands::EnumTypes;
    switch (command.GetCommandType())
    {
        case Type::AntivirusList:
            return ListToJson<Data::AntivirusCheckResultData>(command, HP_Antivir, "DetectedProducts");
        case Type::FirewallList:
            return ListToJson<Data::FirewallCheckResultData>(command, HP_Firewall, "DetectedProducts");
        // Single records are written flat into the object, beside CheckType, instead of into an
        // array. The braces are required: without them a jump to a later case would cross the
        // initialisation of data, which C++ rejects.
        case Type::Diskspace:
        {
            const auto data = Data::FromBCommand<Data::DiskspaceCheckResultData>(command);
            Json::Value object(Json::objectValue);
            object["CheckType"] = Int(HP_Diskspace);
            object["DataSubType"] = UInt(data.DataSubType);
            object["Capacity"] = UInt64(data.Capacity);
            object["FreeDiskSpace"] = UInt64(data.FreeDiskSpace);
            return object;
        }
        case Type::OSUpdate:
        {
            const auto data = Data::FromBCommand<Data::OSUpdateCheckResultData>(command);
            Json::Value object(Json::objectValue);
            object["CheckType"] = Int(HP_OSUpdates);
            object["UpdateSetting"] = UInt(data.UpdateSetting);
            object["UpdateAvailability"] = UInt(data.UpdateAvailability);
            return object;
        }
        case Type::CPU:
        {
            const auto data = Data::FromBCommand<Data::CPUCheckResultData>(command);
            Json::Value object(Json::objectValue);
            object["CheckType"] = Int(HP_CPU);
            // The usage values are floating point and are stored unrounded; the reader fetches
            // them with GetOptionalDouble.
            object["AverageUsage"] = data.AverageUsage;
            object["MaxUsage"] = data.MaxUsage;
            return object;
        }
        case Type::DiskhealthList:
            return ListToJson<Data::DiskhealthCheckResultData>(command, HP_DiskHealth, "DiskHealthEntries");
        case Type::EventLogList:
            return ListToJson<Data::EventLogCheckResultData>(command, HP_EventLog, "LogEntries");
        case Type::Memory:
        {
            const auto data = Data::FromBCommand<Data::MemoryCheckResultData>(command);
            Json::Value object(Json::objectValue);
            object["CheckType"] = Int(HP_MemoryUsage);
            object["TotalMemory"] = UInt64(data.TotalMemory);
            object["AvailableMemory"] = UInt64(data.AvailableMemory);
            return object;
        }
        case Type::NetworkTrafficList:
            return ListToJson<Data::NetworkTrafficCheckResultData>(command, HP_NetworkTraffic, "NetworkTrafficEntries");
        case Type::NetworkNodeStateList:
            return ListToJson<Data::NetworkNodeStateCheckResultData>(command, HP_NetworkNodeState,
                                                                     "NetworkNodeStateEntries");
        // The SNMP lists from here on share the member name SNMPCheckEntries, so only CheckType
        // tells the reader which element layout the array holds. The same goes for antivirus and
        // firewall, which share DetectedProducts.
        case Type::PrinterTonerList:
            return ListToJson<Data::PrinterTonerCheckResultData>(command, HP_PrinterTonerCheck, "SNMPCheckEntries");
        case Type::PrinterPaperList:
            return ListToJson<Data::PrinterPaperCheckResultData>(command, HP_PrinterPaperCheck, "SNMPCheckEntries");
        case Type::NASDiskSpaceList:
            return ListToJson<Data::NASDiskSpaceCheckResultData>(command, HP_NASDiskSpaceCheck, "SNMPCheckEntries");
        case Type::NASDiskHealthList:
            return ListToJson<Data::NASDiskHealthCheckResultData>(command, HP_NASDiskHealthCheck, "SNMPCheckEntries");
        case Type::RouterPortStateList:
            return ListToJson<Data::RouterPortStateCheckResultData>(command, HP_RouterPortStateCheck,
                                                                    "SNMPCheckEntries");
        case Type::UPSBatteryCapacityList:
            return ListToJson<Data::UPSBatteryCapacityCheckResultData>(command, HP_UPSBatteryCapacityCheck,
                                                                       "SNMPCheckEntries");
        case Type::UPSBatteryTimeList:
            return ListToJson<Data::UPSBatteryTimeCheckResultData>(command, HP_UPSBatteryTimeCheck, "SNMPCheckEntries");
        default:
            QV_LOG(Error,
                   L"CheckResultStorageDataParser::AdditionalDataToJson(): Trying to convert additional data "
                   L"of type "
                   L"%1% to json but case is missing",
                   static_cast<unsigned>(command.GetCommandType()));
            // Null is also what AdditionalDataToJson returns for empty or unreadable data, so
            // callers cannot tell these cases apart by the result; only the log line does.
            return Json::Value(Json::nullValue);
    }
}

// ---- JSON to elements -------------------------------------------------------------------------

// The address of an element; 0.0.0.0 and a log line when the text (or its
// absence) is no address.
boost::asio::ip::address ReadAddress(const std::string& text, const wchar_t* context)
{
    // The exception is caught per address, so one bad text costs a single element its address and
    // does not abort the conversion of the whole list.
    try
    {
        return Data::ParseIpAddressOrThrow(text);
    }
    catch (const std::exception& e)
    {
        QV_LOG_EXCEPTION(context, e);
        return boost::asio::ip::address();
    }
}

void FromJson(const Json::Value& item, Data::AntivirusCheckResultData& out)
{
    // Members are collected in a local record and moved out only when the whole chain succeeds, so
    // the caller never receives a half-filled record. For example, an item with ProductName but no
    // ActiveState stops at the second lookup and leaves out untouched, which in ListFromJson means
    // a default-constructed record.
    Data::AntivirusCheckResultData data;
    if (Found(JsonHelper::GetOptionalWString(item, "ProductName"), data.ProductName) &&
        Found(JsonHelper::GetOptionalBool(item, "ActiveState"), data.ActiveState) &&
        Found(JsonHelper::GetOptionalBool(item, "DefinitionsUpToDate"), data.DefinitionsUpToDate))
    {
        out = std::move(data);
    }
}

void FromJson(const Json::Value& item, Data::FirewallCheckResultData& out)
{
    // Same all-or-nothing pattern as for antivirus: out changes only if both members are found.
    Data::FirewallCheckResultData data;
    if (Found(JsonHelper::GetOptionalWString(item, "ProductName"), data.ProductName) &&
        Found(JsonHelper::GetOptionalBool(item, "EnabledState"), data.EnabledState))
    {
        out = std::move(data);
    }
}

void FromJson(const Json::Value& item, Data::DiskhealthCheckResultData& out)
{
    Data::DiskhealthCheckResultData data;
    // These two are looked up outside the chain because each may be absent on its own. They also
    // cannot go through Found, since the record holds them as optional values rather than as the
    // plain type the helper returns.
    const auto current = JsonHelper::GetOptionalUInt8(item, "CurrentValue");
    const auto worst = JsonHelper::GetOptionalUInt8(item, "WorstValue");
    // An item needs its five fixed members plus at least one of the two readings. With
    // CurrentValue 98 and no WorstValue it is accepted and WorstValue stays unset; with neither
    // reading, out is left as it was.
    if (Found(JsonHelper::GetOptionalUInt8(item, "Attribute"), data.Attribute) &&
        Found(JsonHelper::GetOptionalUInt8(item, "ThresholdValue"), data.ThresholdValue) &&
        Found(JsonHelper::GetOptionalString(item, "Instance"), data.Instance) &&
        Found(JsonHelper::GetOptionalStringVector(item, "InstanceVolumes"), data.InstanceVolumes) &&
        Found(JsonHelper::GetOptionalBool(item, "CriticalValue"), data.CriticalValue) && (current.first || worst.first))
    {
        if (current.first)
        {
            data.CurrentValue = current.second;
        }
        if (worst.first)
        {
            data.WorstValue = worst.second;
        }
        out = std::move(data);
    }
}

void FromJson(const Json::Value& item, Data::EventLogCheckResultData& out)
{
    Data::EventLogCheckResultData data;
    if (Found(JsonHelper::GetOptionalUInt(item, "EventID"), data.EventID) &&
        Found(JsonHelper::GetOptionalInt(item, "EventType"), data.EventType) &&
        Found(JsonHelper::GetOptionalInt(item, "EventCategory"), data.EventCategory) &&
        Found(JsonHelper::GetOptionalTime(item, "TimeGenerated"), data.TimeGenerated) &&
        Found(JsonHelper::GetOptionalWString(item, "SourceName"), data.SourceName) &&
        Found(JsonHelper::GetOptionalWString(item, "Description"), data.Description))
    {
        out = std::move(data);
    }
    else
    {
        // Unlike the other element readers, this one overwrites out on failure: an incomplete
        // event log item becomes the element supplied by DefaultEventLogElement, not a
        // default-constructed record.
        out = Data::DefaultEventLogElement();
    }
}

void FromJson(const Json::Value& item, Data::NetworkTrafficCheckResultData& out)
{
    // All four members are required. An item lacking only MaximumTraffic is treated like an empty
    // one, and the average and minimum already read are dropped with the local record.
    Data::NetworkTrafficCheckResultData data;
    if (Found(JsonHelper::GetOptionalString(item, "AdapterName"), data.AdapterName) &&
        Found(JsonHelper::GetOptionalUInt64(item, "AverageTraffic"), data.AverageTraffic) &&
        Found(JsonHelper::GetOptionalUInt64(item, "MinimumTraffic"), data.MinimumTraffic) &&
        Found(JsonHelper::GetOptionalUInt64(item, "MaximumTraffic"), data.MaximumTraffic))
    {
        out = std::move(data);
    }
}

void FromJson(const Json::Value& item, Data::NetworkNodeStateCheckResultData& out)
{
    const auto address = JsonHelper::GetOptionalString(item, "IPAddress");
    const auto online = JsonHelper::GetOptionalBool(item, "IsOnline");
    if (!address.first && !online.first)
    {
        return;
    }
    out.IsOnline = online.second;
    out.IPAddress = ReadAddress(address.second,
                                L"CheckResultStorageDataParser::JsonToNetworkNodeStateCheckResultData(): Parsing of "
                                L"NetworkNodeStateCheckIPAddress failed with exception:");
}

// The SNMP elements: every member required; with all of them present only
// the address may still fail, which keeps the other members.
template <class Record, class ReadMembers>
void SNMPFromJson(const Json::Value& item, Record& out, const wchar_t* context, ReadMembers readMembers)
{
    Record data;
    std::string address;
    if (!Found(JsonHelper::GetOptionalString(item, "IPAddress"), address) || !readMembers(item, data))
    {
        return;
    }
    data.IPAddress = ReadAddress(address, context);
    out = std::move(data);
}

void FromJson(const Json::Value& item, Data::PrinterTonerCheckResultData& out)
{
    // The lambda supplies just the members specific to this record; the address and the commit to
    // out stay in SNMPFromJson. The context text is used only in the log line for an address that
    // does not parse.
    SNMPFromJson(item, out,
                 L"CheckResultStorageDataParser::JsonToPrinterTonerCheckResultData(): Parsing of SNMPCheckIPAddress "
                 L"failed with exception:",
                 [](const Json::Value& json, Data::PrinterTonerCheckResultData& data) {
                     return Found(JsonHelper::GetOptionalString(json, "TonerDescription"), data.TonerDescription) &&
                            Found(JsonHelper::GetOptionalUInt8(json, "Level"), data.Level);
                 });
}

void FromJson(const Json::Value& item, Data::PrinterPaperCheckResultData& out)
{
    SNMPFromJson(item, out,
                 L"CheckResultStorageDataParser::JsonToPrinterPaperCheckResultData(): Parsing of SNMPCheckIPAddress "
                 L"failed with exception:",
                 [](const Json::Value& json, Data::PrinterPaperCheckResultData& data) {
                     return Found(JsonHelper::GetOptionalString(json, "InputName"), data.InputName);
                 });
}

void FromJson(const Json::Value& item, Data::NASDiskSpaceCheckResultData& out)
{
    SNMPFromJson(item, out,
                 L"CheckResultStorageDataParser::JsonToNASDiskSpaceCheckResultData(): Parsing of SNMPCheckIPAddress "
                 L"failed with exception:",
                 [](const Json::Value& json, Data::NASDiskSpaceCheckResultData& data) {
                     // The lookups may fill part of the record before one fails. That is harmless
                     // because SNMPFromJson passes in its local record and discards it when the
                     // callback returns false.
                     return Found(JsonHelper::GetOptionalString(json, "DiskDescription"), data.DiskDescription) &&
                            Found(JsonHelper::GetOptionalUInt64(json, "TotalSpaceMB"), data.TotalSpaceMB) &&
                            Found(JsonHelper::GetOptionalUInt64(json, "FreeSpaceMB"), data.FreeSpaceMB);
                 });
}

void FromJson(const Json::Value& item, Data::NASDiskHealthCheckResultData& out)
{
    SNMPFromJson(item, out,
                 L"CheckResultStorageDataParser::JsonToNASDiskHealthCheckResultData(): Parsing of SNMPCheckIPAddress "
                 L"failed with exception:",
                 [](const Json::Value& json, Data::NASDiskHealthCheckResultData& data) {
                     return Found(JsonHelper::GetOptionalString(json, "DiskDescription"), data.DiskDescription);
                 });
}

void FromJson(const Json::Value& item, Data::RouterPortStateCheckResultData& out)
{
    SNMPFromJson(item, out,
                 L"CheckResultStorageDataParser::JsonToRouterPortStateCheckResultData(): Parsing of "
                 L"SNMPCheckIPAddress "
                 L"failed with exception:",
                 [](const Json::Value& json, Data::RouterPortStateCheckResultData& data) {
                     return Found(JsonHelper::GetOptionalUInt(json, "Port"), data.Port);
                 });
}

void FromJson(const Json::Value& item, Data::UPSBatteryCapacityCheckResultData& out)
{
    SNMPFromJson(item, out,
                 L"CheckResultStorageDataParser::JsonToUPSBatteryCapacityCheckResultData(): Parsing of "
                 L"SNMPCheckIPAddress failed with exception:",
                 [](const Json::Value& json, Data::UPSBatteryCapacityCheckResultData& data) {
                     // Found needs the member to be the same 8-bit type that the helper returns,
                     // whereas the remaining time in minutes below uses the full-width unsigned
                     // helper.
                     return Found(JsonHelper::GetOptionalUInt8(json, "RemainingCapacityPercent"),
                                  data.RemainingCapacityPercent);
                 });
}

void FromJson(const Json::Value& item, Data::UPSBatteryTimeCheckResultData& out)
{
    SNMPFromJson(item, out,
                 L"CheckResultStorageDataParser::JsonToUPSBatteryTimeCheckResultData(): Parsing of SNMPCheckIPAddress "
                 L"failed with exception:",
                 [](const Json::Value& json, Data::UPSBatteryTimeCheckResultData& data) {
                     return Found(JsonHelper::GetOptionalUInt(json, "RemainingTimeMinutes"), data.RemainingTimeMinutes);
                 });
}

// One element per array item, serialised as the list command; no data when
// the member is missing or not an array.
template <class Record>
qvstd::ByteArray ListFromJson(const Json::Value& json, const char* key)
{
    // The lookup takes the key as a begin and end pointer, hence the explicit length. It returns
    // null for an absent member and, unlike the non-const operator[], never inserts one.
    const Json::Value* items = json.find(key, key + std::char_traits<char>::length(key));
    if (items == nullptr || !items->isArray())
    {
        return {};
    }
    std::vector<Record> list;
    list.reserve(items->size());
    for (Json::ArrayIndex i = 0; i < items->size(); ++i)
    {
        // The record is created anew for each item, because most FromJson overloads leave it
        // unchanged on failure; reusing one would carry over the previous item's values. Items
        // that fail are still appended, so the count and order match the array: three items with a
        // faulty second one give three records, the second holding its fallback values.
        Record record;
        FromJson((*items)[i], record);
        list.push_back(std::move(record));
    }
    return Data::ToByteArray(list);
}

}  // namespace

Json::Value CheckResultStorageDataParser::AdditionalDataToJson(const qvstd::ByteArray& additionalData)
{
    // Declared outside the try block because the handler below still needs the command type for
    // its log line.
    qvbcommand::BCommand command;
    // The empty check comes first, so an absent payload is never handed to the deserialiser. Both
    // cases return null without logging, as a result without additional data is an ordinary input.
    if (additionalData.IsEmpty() || !command.TryDeserialize(additionalData))
    {
        return Json::Value(Json::nullValue);
    }
    try
    {
        return CommandToJson(command);
    }
    catch (const std::exception& e)
    {
        // Stored bytes that cannot be read must not stop the file from being
        // written; the result stays, without its additional data.
        QV_LOG_EXCEPTION(
            (boost::wformat(L"CheckResultStorageDataParser::AdditionalDataToJson(): Additional data of type %1% "
                            L"cannot be read,") %
             static_cast<unsigned>(command.GetCommandType()))
                .str(),
            e);
        return Json::Value(Json::nullValue);
    }
}

qvstd::ByteArray CheckResultStorageDataParser::JsonToAdditionalData(const Json::Value& json)
{
    using namespace qvproviderapi::RMMonitoringCommands::EnumTypes;
    // CheckType decides how the rest of the object is interpreted, so without it nothing else is
    // read and the result is empty. Of the steps that follow, only address parsing catches
    // exceptions; others would reach the caller.
    const auto [found, checkType] = JsonHelper::GetOptionalInt(json, "CheckType");
    if (!found)
    {
        return {};
    }
    switch (checkType)
    {
        case HP_Antivir:
            return ListFromJson<Data::AntivirusCheckResultData>(json, "DetectedProducts");
        case HP_Firewall:
            return ListFromJson<Data::FirewallCheckResultData>(json, "DetectedProducts");
        case HP_Diskspace:
        {
            Data::DiskspaceCheckResultData data;
            // Found writes straight into data here, so a failure can leave it partly filled. With
            // DataSubType and Capacity present but FreeDiskSpace missing, the first two are
            // already set; the reset clears them, and a default record is serialised instead of a
            // mixed one.
            if (!Found(JsonHelper::GetOptionalUInt(json, "DataSubType"), data.DataSubType) ||
                !Found(JsonHelper::GetOptionalUInt64(json, "Capacity"), data.Capacity) ||
                !Found(JsonHelper::GetOptionalUInt64(json, "FreeDiskSpace"), data.FreeDiskSpace))
            {
                data = Data::DiskspaceCheckResultData();
            }
            return Data::ToByteArray(data);
        }
        case HP_OSUpdates:
        {
            Data::OSUpdateCheckResultData data;
            // As for disk space, an incomplete object gives a serialised default record, so the
            // caller still receives data of this type.
            if (!Found(JsonHelper::GetOptionalUInt(json, "UpdateSetting"), data.UpdateSetting) ||
                !Found(JsonHelper::GetOptionalUInt(json, "UpdateAvailability"), data.UpdateAvailability))
            {
                data = Data::OSUpdateCheckResultData();
            }
            return Data::ToByteArray(data);
        }
        case HP_CPU:
        {
            Data::CPUCheckResultData data;
            if (!Found(JsonHelper::GetOptionalDouble(json, "AverageUsage"), data.AverageUsage) ||
                !Found(JsonHelper::GetOptionalDouble(json, "MaxUsage"), data.MaxUsage))
            {
                // Resetting also covers the case where AverageUsage was found and MaxUsage was
                // not, so the two values always come from the same complete object or are both
                // defaults.
                data = Data::CPUCheckResultData();
            }
            return Data::ToByteArray(data);
        }
        case HP_DiskHealth:
            return ListFromJson<Data::DiskhealthCheckResultData>(json, "DiskHealthEntries");
        case HP_EventLog:
            return ListFromJson<Data::EventLogCheckResultData>(json, "LogEntries");
        case HP_MemoryUsage:
        {
            Data::MemoryCheckResultData data;
            if (!Found(JsonHelper::GetOptionalUInt64(json, "TotalMemory"), data.TotalMemory) ||
                !Found(JsonHelper::GetOptionalUInt64(json, "AvailableMemory"), data.AvailableMemory))
            {
                // Memory differs from the other single records: an incomplete object yields no
                // data at all rather than a default record, so no reset is needed.
                return {};
            }
            return Data::ToByteArray(data);
        }
        case HP_NetworkTraffic:
            return ListFromJson<Data::NetworkTrafficCheckResultData>(json, "NetworkTrafficEntries");
        case HP_NetworkNodeState:
            return ListFromJson<Data::NetworkNodeStateCheckResultData>(json, "NetworkNodeStateEntries");
        // Each SNMP case must name the record type that CommandToJson pairs with the same check
        // type. The member name is identical for all of them, so a mismatch would still find the
        // array and merely fail item by item on the members.
        case HP_PrinterTonerCheck:
            return ListFromJson<Data::PrinterTonerCheckResultData>(json, "SNMPCheckEntries");
        case HP_PrinterPaperCheck:
            return ListFromJson<Data::PrinterPaperCheckResultData>(json, "SNMPCheckEntries");
        case HP_NASDiskSpaceCheck:
            return ListFromJson<Data::NASDiskSpaceCheckResultData>(json, "SNMPCheckEntries");
        case HP_NASDiskHealthCheck:
            return ListFromJson<Data::NASDiskHealthCheckResultData>(json, "SNMPCheckEntries");
        case HP_RouterPortStateCheck:
            return ListFromJson<Data::RouterPortStateCheckResultData>(json, "SNMPCheckEntries");
        case HP_UPSBatteryCapacityCheck:
            return ListFromJson<Data::UPSBatteryCapacityCheckResultData>(json, "SNMPCheckEntries");
        case HP_UPSBatteryTimeCheck:
            return ListFromJson<Data::UPSBatteryTimeCheckResultData>(json, "SNMPCheckEntries");
        default:
            // An unknown check type gives the same empty result as a missing one, but is logged
            // with its number.
            QV_LOG_FN(Error,
                      L"Trying to convert additional data "
                      L"of type "
                      L"%1% from json but case is missing",
                      checkType);
            return {};
    }
}

}  // namespace qvpelmoramonitoring
