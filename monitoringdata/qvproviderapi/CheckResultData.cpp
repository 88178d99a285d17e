/*
 * Converts the data records of the individual check types to and from commands, singly and as
 * lists. Each record type has a handwritten ToBCommand and FromBCommand, which must agree on
 * parameter ids and value types; two macros add the byte conversions and, where a check reports
 * several records, the list conversions. The single-record readers share one order of work: reset
 * the output, compare the command type, then fill the fields. The helpers in the unnamed namespace
 * cover text and byte-sized numbers, and nothing is kept between calls.
 */
#include "monitoringdata/qvproviderapi/CheckResultData.h"

#include "foundation/qvstd/StringConversion.h"
#include "monitoringdata/qvproviderapi/IpAddressText.h"
#include "monitoringdata/qvproviderapi/IsoTime.h"
#include "monitoringdata/qvproviderapi/RMMonitoringCommands.h"
#include "monitoringdata/qvproviderapi/RecordListCommand.h"

namespace qvproviderapi::MonitoringData
{
namespace
{

namespace Commands = RMMonitoringCommands;
namespace Type = RMMonitoringCommands::CommandType;
namespace Param = RMMonitoringCommands::Param;
using qvbcommand::BCommand;

// Gives the single-record commands their common class, so each ToBCommand names only its type.
BCommand MakeCommand(std::uint8_t type)
{
    return BCommand(type, Commands::kMonitoringCommandClass, nullptr);
}

// Drops the first half of the returned pair, so the caller cannot see whether the parameter was
// there. Where that matters HasParam has to be asked first, as is done for TimeGenerated.
std::string ReadText(const BCommand& command, std::uint8_t id)
{
    return command.GetParamUtf8String(id).second;
}

// Names and descriptions are wide strings in the records but UTF-8 in the command. This and
// WriteWideText are a pair and pass the same flag to the checked conversions, so change them
// together.
std::wstring ReadWideText(const BCommand& command, std::uint8_t id)
{
    return qvstd::Utf8ToWideChecked(ReadText(command, id), false);
}

void WriteWideText(BCommand& command, std::uint8_t id, const std::wstring& text)
{
    command.SetParamUtf8String(id, qvstd::WideToUtf8Checked(text, false));
}

// An 8-bit value sent in four bytes. A larger number is refused rather than
// cut to its low byte.
std::optional<std::uint8_t> ReadByteOfUInt32(const BCommand& command, std::uint8_t id)
{
    // Both halves of the pair count: 255 in four bytes gives 255, while 256 gives nullopt where a
    // bare cast would have given 0. A value of any other width is refused as well.
    const auto [size, value] = command.GetParamUInt32(id);
    if (size != sizeof(std::uint32_t) || value > 0xFF)
    {
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

}  // namespace

// Defines the byte conversions of one record type. The argument type selects the matching
// ToBCommand overload, so the macro needs only the record name. Use it once per record, since a
// second use would define the same functions again.
#define QV_ELEMENT_BYTES(Record)                                   \
    qvstd::ByteArray ToByteArray(const Record& data)               \
    {                                                              \
        return ToBCommand(data).Serialize();                       \
    }                                                              \
    void FromByteArray(const qvstd::ByteArray& bytes, Record& out) \
    {                                                              \
        detail::ReadFromBytes(bytes, out);                         \
    }

// Defines the four conversions of a list. The list has a command type of its own, different from
// that of its elements, and it is used for both writing and reading. In FromBCommand the
// assignment happens only after ReadListCommand has returned, so if that throws, the caller's
// vector keeps its old content.
#define QV_LIST_CONVERSIONS(Record, listType)                                        \
    qvbcommand::BCommand ToBCommand(const std::vector<Record>& list)                 \
    {                                                                                \
        return detail::MakeListCommand(listType, list);                              \
    }                                                                                \
    qvstd::ByteArray ToByteArray(const std::vector<Record>& list)                    \
    {                                                                                \
        return ToBCommand(list).Serialize();                                         \
    }                                                                                \
    void FromBCommand(const qvbcommand::BCommand& command, std::vector<Record>& out) \
    {                                                                                \
        out = detail::ReadListCommand<Record>(listType, command);                    \
    }                                                                                \
    void FromByteArray(const qvstd::ByteArray& bytes, std::vector<Record>& out)      \
    {                                                                                \
        detail::ReadFromBytes(bytes, out);                                           \
    }

// Not the same as a default-constructed record, whose type and category are 0. The event log
// reader uses it in two ways: as the starting point for the fields it reads, and as the whole
// answer when the time is unusable.
EventLogCheckResultData DefaultEventLogElement()
{
    EventLogCheckResultData data;
    data.EventType = 6;
    data.EventCategory = 3;
    return data;
}

// ---- memory 111 ----------------------------------------------------------------

BCommand ToBCommand(const MemoryCheckResultData& data)
{
    BCommand command = MakeCommand(Type::Memory);
    // Both numbers are written even when 0. Unlike the fields of a CheckResult, a zero here is a
    // value and not a sign of an unset field.
    command.SetParamUInt64(Param::Memory::kTotalMemory, data.TotalMemory);
    command.SetParamUInt64(Param::Memory::kAvailableMemory, data.AvailableMemory);
    return command;
}

void FromBCommand(const BCommand& command, MemoryCheckResultData& out)
{
    // The reset comes before the type check so that the early return leaves a default record.
    // Without it a caller that reuses one object would keep the values of the previous command.
    out = MemoryCheckResultData();
    if (command.GetCommandType() != Type::Memory)
    {
        return;
    }
    // Only the value is used and its width is not looked at, in contrast to the byte-sized numbers
    // of disk health.
    out.TotalMemory = command.GetParamUInt64(Param::Memory::kTotalMemory).second;
    out.AvailableMemory = command.GetParamUInt64(Param::Memory::kAvailableMemory).second;
}

// Memory, disk space, OS update and CPU have no list form, so they get the byte conversions alone.
QV_ELEMENT_BYTES(MemoryCheckResultData)

// ---- disk space 112 ------------------------------------------------------------

BCommand ToBCommand(const DiskspaceCheckResultData& data)
{
    BCommand command = MakeCommand(Type::Diskspace);
    // Tells the receiver how to take the two sizes, which are written in either case. A record
    // built from capacity 500 and free space 200 sends 1, 500, 200; one built from subtype 3 alone
    // sends 3, 0, 0, where the zeros are no measurement.
    command.SetParamUInt32(Param::Diskspace::kDataSubType, data.DataSubType);
    command.SetParamUInt64(Param::Diskspace::kCapacity, data.Capacity);
    command.SetParamUInt64(Param::Diskspace::kFreeDiskSpace, data.FreeDiskSpace);
    return command;
}

void FromBCommand(const BCommand& command, DiskspaceCheckResultData& out)
{
    out = DiskspaceCheckResultData();
    if (command.GetCommandType() != Type::Diskspace)
    {
        return;
    }
    // Any subtype is taken over as sent, and the free space is not compared with the capacity.
    out.DataSubType = command.GetParamUInt32(Param::Diskspace::kDataSubType).second;
    out.Capacity = command.GetParamUInt64(Param::Diskspace::kCapacity).second;
    out.FreeDiskSpace = command.GetParamUInt64(Param::Diskspace::kFreeDiskSpace).second;
}

QV_ELEMENT_BYTES(DiskspaceCheckResultData)

// ---- OS update 113 ---------------------------------------------------------------

BCommand ToBCommand(const OSUpdateCheckResultData& data)
{
    BCommand command = MakeCommand(Type::OSUpdate);
    // Both settings are plain 32-bit numbers to this code. They are not checked against a list of
    // known values in either direction, so a new value passes through unchanged.
    command.SetParamUInt32(Param::OSUpdate::kUpdateSetting, data.UpdateSetting);
    command.SetParamUInt32(Param::OSUpdate::kUpdateAvailability, data.UpdateAvailability);
    return command;
}

void FromBCommand(const BCommand& command, OSUpdateCheckResultData& out)
{
    out = OSUpdateCheckResultData();
    if (command.GetCommandType() != Type::OSUpdate)
    {
        return;
    }
    out.UpdateSetting = command.GetParamUInt32(Param::OSUpdate::kUpdateSetting).second;
    out.UpdateAvailability = command.GetParamUInt32(Param::OSUpdate::kUpdateAvailability).second;
}

QV_ELEMENT_BYTES(OSUpdateCheckResultData)

// ---- CPU 116 -----------------------------------------------------------------------

BCommand ToBCommand(const CPUCheckResultData& data)
{
    BCommand command = MakeCommand(Type::CPU);
    // The usages are sent as doubles, without rounding or limiting them to a range.
    command.SetParamDouble(Param::CPU::kAverageUsage, data.AverageUsage);
    command.SetParamDouble(Param::CPU::kMaxUsage, data.MaxUsage);
    return command;
}

void FromBCommand(const BCommand& command, CPUCheckResultData& out)
{
    out = CPUCheckResultData();
    if (command.GetCommandType() != Type::CPU)
    {
        return;
    }
    // Records are compared with exact double equality, so a NaN arriving here makes the record
    // unequal even to itself.
    out.AverageUsage = command.GetParamDouble(Param::CPU::kAverageUsage).second;
    out.MaxUsage = command.GetParamDouble(Param::CPU::kMaxUsage).second;
}

QV_ELEMENT_BYTES(CPUCheckResultData)

// ---- antivirus 110 / 109 -----------------------------------------------------------

BCommand ToBCommand(const AntivirusCheckResultData& data)
{
    BCommand command = MakeCommand(Type::Antivirus);
    // The id passed here must match the one in FromBCommand below. The two flags are always sent,
    // so false is stated and not implied by a missing parameter.
    WriteWideText(command, Param::Antivirus::kProductName, data.ProductName);
    command.SetParamBool(Param::Antivirus::kActiveState, data.ActiveState);
    command.SetParamBool(Param::Antivirus::kDefinitionsUpToDate, data.DefinitionsUpToDate);
    return command;
}

void FromBCommand(const BCommand& command, AntivirusCheckResultData& out)
{
    out = AntivirusCheckResultData();
    if (command.GetCommandType() != Type::Antivirus)
    {
        return;
    }
    out.ProductName = ReadWideText(command, Param::Antivirus::kProductName);
    out.ActiveState = command.GetParamBool(Param::Antivirus::kActiveState).second;
    out.DefinitionsUpToDate = command.GetParamBool(Param::Antivirus::kDefinitionsUpToDate).second;
}

// The element and list readers check different command types. A list command given to the
// single-record reader therefore yields a default record, not the first element.
QV_ELEMENT_BYTES(AntivirusCheckResultData)
QV_LIST_CONVERSIONS(AntivirusCheckResultData, Type::AntivirusList)

// ---- firewall 115 / 114 --------------------------------------------------------------

BCommand ToBCommand(const FirewallCheckResultData& data)
{
    // Same pattern as antivirus with a single flag; the command type is what keeps the two apart,
    // since both carry a product name and booleans.
    BCommand command = MakeCommand(Type::Firewall);
    WriteWideText(command, Param::Firewall::kProductName, data.ProductName);
    command.SetParamBool(Param::Firewall::kEnabledState, data.EnabledState);
    return command;
}

void FromBCommand(const BCommand& command, FirewallCheckResultData& out)
{
    out = FirewallCheckResultData();
    if (command.GetCommandType() != Type::Firewall)
    {
        return;
    }
    out.ProductName = ReadWideText(command, Param::Firewall::kProductName);
    out.EnabledState = command.GetParamBool(Param::Firewall::kEnabledState).second;
}

QV_ELEMENT_BYTES(FirewallCheckResultData)
QV_LIST_CONVERSIONS(FirewallCheckResultData, Type::FirewallList)

// ---- disk health 134 / 133 -------------------------------------------------------------

BCommand ToBCommand(const DiskhealthCheckResultData& data)
{
    BCommand command = MakeCommand(Type::Diskhealth);
    // The attribute and the three values are bytes in the record but are widened to four bytes in
    // the command. The reader therefore has to check the range before narrowing them again.
    command.SetParamUInt32(Param::Diskhealth::kAttribute, data.Attribute);
    // An unset value is expressed by leaving the parameter out. Sending 0 instead would make it
    // look like a reading of 0, which is a set value here; the same holds for WorstValue.
    if (data.CurrentValue)
    {
        command.SetParamUInt32(Param::Diskhealth::kCurrentValue, *data.CurrentValue);
    }
    if (data.WorstValue)
    {
        command.SetParamUInt32(Param::Diskhealth::kWorstValue, *data.WorstValue);
    }
    command.SetParamUInt32(Param::Diskhealth::kThresholdValue, data.ThresholdValue);
    command.SetParamUtf8String(Param::Diskhealth::kInstance, data.Instance);
    command.SetParamVectorOfUtf8String(Param::Diskhealth::kInstanceVolumes, data.InstanceVolumes);
    command.SetParamBool(Param::Diskhealth::kCriticalValue, data.CriticalValue);
    return command;
}

void FromBCommand(const BCommand& command, DiskhealthCheckResultData& out)
{
    out = DiskhealthCheckResultData();
    if (command.GetCommandType() != Type::Diskhealth)
    {
        return;
    }
    // Attribute and ThresholdValue have no unset state, so a refused number becomes 0 and looks
    // the same as a 0 that was sent.
    out.Attribute = ReadByteOfUInt32(command, Param::Diskhealth::kAttribute).value_or(0);
    // Present means set, even with a value of the wrong width (then 0); only a
    // number that does not fit the byte leaves it unset.
    const auto readOptional = [&command](std::uint8_t id, std::optional<std::uint8_t>& field) {
        // Mirrors the writer, which omits unset values: without the parameter the field stays
        // nullopt from the reset above.
        if (!command.HasParam(id))
        {
            return;
        }
        const auto [size, value] = command.GetParamUInt32(id);
        // A four-byte 200 is stored as 200, and a four-byte 300 leaves the field unset.
        // ReadByteOfUInt32 also refuses a wrong width, so putting it here would turn such values
        // from set into unset.
        if (size == sizeof(std::uint32_t) && value > 0xFF)
        {
            return;
        }
        field = static_cast<std::uint8_t>(value);
    };
    readOptional(Param::Diskhealth::kCurrentValue, out.CurrentValue);
    readOptional(Param::Diskhealth::kWorstValue, out.WorstValue);
    out.ThresholdValue = ReadByteOfUInt32(command, Param::Diskhealth::kThresholdValue).value_or(0);
    out.Instance = ReadText(command, Param::Diskhealth::kInstance);
    out.InstanceVolumes = command.GetParamVectorOfUtf8String(Param::Diskhealth::kInstanceVolumes).second;
    out.CriticalValue = command.GetParamBool(Param::Diskhealth::kCriticalValue).second;
}

QV_ELEMENT_BYTES(DiskhealthCheckResultData)
QV_LIST_CONVERSIONS(DiskhealthCheckResultData, Type::DiskhealthList)

// ---- event log 130 / 129 ----------------------------------------------------------------

BCommand ToBCommand(const EventLogCheckResultData& data)
{
    BCommand command = MakeCommand(Type::EventLog);
    command.SetParamUInt32(Param::EventLog::kEventId, data.EventID);
    // Type and category are signed while the event ID is unsigned; the reader must keep using the
    // getters of the same signedness.
    command.SetParamInt32(Param::EventLog::kEventType, data.EventType);
    command.SetParamInt32(Param::EventLog::kEventCategory, data.EventCategory);
    command.SetParamUtf8String(Param::EventLog::kTimeGenerated, ToIsoBasicString(data.TimeGenerated));
    WriteWideText(command, Param::EventLog::kSourceName, data.SourceName);
    WriteWideText(command, Param::EventLog::kDescription, data.Description);
    return command;
}

// There are three outcomes. Another command type gives the all-zero record, a time text that
// cannot be parsed gives DefaultEventLogElement(), and anything else gives the fields as read,
// with 6 and 3 kept for a type or category that did not come as four bytes.
void FromBCommand(const BCommand& command, EventLogCheckResultData& out)
{
    out = EventLogCheckResultData();
    if (command.GetCommandType() != Type::EventLog)
    {
        return;
    }
    // The fields are collected in a local record, so what has been read can be dropped as a whole
    // if the time turns out to be bad.
    EventLogCheckResultData data = DefaultEventLogElement();
    data.EventID = command.GetParamUInt32(Param::EventLog::kEventId).second;
    // Testing the size lets a 0 that was really sent replace the default 6. A test on the value
    // alone could not tell that 0 from a parameter without a usable number.
    if (const auto [size, value] = command.GetParamInt32(Param::EventLog::kEventType); size == sizeof(std::int32_t))
    {
        data.EventType = value;
    }
    if (const auto [size, value] = command.GetParamInt32(Param::EventLog::kEventCategory); size == sizeof(std::int32_t))
    {
        data.EventCategory = value;
    }
    // A missing time is accepted and leaves TimeGenerated as not-a-date-time; only a text that is
    // present and unparsable rejects the element.
    if (command.HasParam(Param::EventLog::kTimeGenerated))
    {
        const std::optional<boost::posix_time::ptime> time =
            ParseIsoBasicTime(ReadText(command, Param::EventLog::kTimeGenerated));
        if (!time)
        {
            // The whole element is unusable without its time.
            out = DefaultEventLogElement();
            // The event ID, type and category read above are discarded, and the source name and
            // description are not read at all.
            return;
        }
        data.TimeGenerated = *time;
    }
    data.SourceName = ReadWideText(command, Param::EventLog::kSourceName);
    data.Description = ReadWideText(command, Param::EventLog::kDescription);
    // The local record is not needed any more, so its two strings are moved instead of copied.
    out = std::move(data);
}

QV_ELEMENT_BYTES(EventLogCheckResultData)
QV_LIST_CONVERSIONS(EventLogCheckResultData, Type::EventLogList)

// ---- network traffic 139 / 138 ------------------------------------------------------------

BCommand ToBCommand(const NetworkTrafficCheckResultData& data)
{
    BCommand command = MakeCommand(Type::NetworkTraffic);
    // The adapter name is already a narrow string in the record and goes out as it is, without the
    // wide conversion that product names need.
    command.SetParamUtf8String(Param::NetworkTraffic::kAdapterName, data.AdapterName);
    command.SetParamUInt64(Param::NetworkTraffic::kAverageTraffic, data.AverageTraffic);
    command.SetParamUInt64(Param::NetworkTraffic::kMinimumTraffic, data.MinimumTraffic);
    command.SetParamUInt64(Param::NetworkTraffic::kMaximumTraffic, data.MaximumTraffic);
    return command;
}

void FromBCommand(const BCommand& command, NetworkTrafficCheckResultData& out)
{
    out = NetworkTrafficCheckResultData();
    if (command.GetCommandType() != Type::NetworkTraffic)
    {
        return;
    }
    out.AdapterName = ReadText(command, Param::NetworkTraffic::kAdapterName);
    // The three figures are taken over independently; their order, minimum to average to maximum,
    // is not checked.
    out.AverageTraffic = command.GetParamUInt64(Param::NetworkTraffic::kAverageTraffic).second;
    out.MinimumTraffic = command.GetParamUInt64(Param::NetworkTraffic::kMinimumTraffic).second;
    out.MaximumTraffic = command.GetParamUInt64(Param::NetworkTraffic::kMaximumTraffic).second;
}

QV_ELEMENT_BYTES(NetworkTrafficCheckResultData)
QV_LIST_CONVERSIONS(NetworkTrafficCheckResultData, Type::NetworkTrafficList)

// ---- network node state 152 / 151 -----------------------------------------------------------

BCommand ToBCommand(const NetworkNodeStateCheckResultData& data)
{
    BCommand command = MakeCommand(Type::NetworkNodeState);
    // The address is sent as text, so IPv4 and IPv6 share one parameter and no family field is
    // needed.
    command.SetParamUtf8String(Param::NetworkNodeState::kIpAddress, data.IPAddress.to_string());
    command.SetParamBool(Param::NetworkNodeState::kIsOnline, data.IsOnline);
    return command;
}

void FromBCommand(const BCommand& command, NetworkNodeStateCheckResultData& out)
{
    out = NetworkNodeStateCheckResultData();
    if (command.GetCommandType() != Type::NetworkNodeState)
    {
        return;
    }
    // There is no failure branch as for the event time: whatever address comes back is stored, and
    // IsOnline is read regardless of it.
    out.IPAddress = ParseIpAddressOrUnspecified(ReadText(command, Param::NetworkNodeState::kIpAddress));
    out.IsOnline = command.GetParamBool(Param::NetworkNodeState::kIsOnline).second;
}

// Last use of the two macros, which are undefined right after. A new record type has to be added
// above that point.
QV_ELEMENT_BYTES(NetworkNodeStateCheckResultData)
QV_LIST_CONVERSIONS(NetworkNodeStateCheckResultData, Type::NetworkNodeStateList)

#undef QV_ELEMENT_BYTES
#undef QV_LIST_CONVERSIONS

}  // namespace qvproviderapi::MonitoringData
