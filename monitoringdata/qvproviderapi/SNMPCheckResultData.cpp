/*
 * Turns the network-device check records into text, commands and bytes, and back. Each
 * single-record writer starts from MakeSnmpCommand, which fills in what the records share, and
 * then adds its own parameters; each reader starts from StartReading and goes on only when that
 * returns true. The byte and list forms are stamped out by one macro on top of these pairs and the
 * templates of RecordListCommand.h. So a change to a record's parameters belongs in its ToBCommand
 * and FromBCommand, and the two have to change together. No state is kept between calls.
 */
#include "monitoringdata/qvproviderapi/SNMPCheckResultData.h"

#include "monitoringdata/qvproviderapi/IpAddressText.h"
#include "monitoringdata/qvproviderapi/RMMonitoringCommands.h"
#include "monitoringdata/qvproviderapi/RecordListCommand.h"

namespace qvproviderapi::MonitoringData
{
namespace
{

namespace Type = RMMonitoringCommands::CommandType;
using qvbcommand::BCommand;

// Takes the base by reference, so one helper serves all the record types without copying or
// slicing them. Only the address is read here; the caller has to add the fields of the derived
// record afterwards.
BCommand MakeSnmpCommand(std::uint8_t type, const SNMPCheckResultData& data)
{
    BCommand command(type, RMMonitoringCommands::kMonitoringCommandClass, nullptr);
    // A record built without an address still writes this parameter, because a default address has
    // the text 0.0.0.0.
    command.SetParamUtf8String(RMMonitoringCommands::Param::Snmp::kIpAddress, data.IPAddress.to_string());
    return command;
}

// False (and `out` reset) for a command of another type.
template <class Record>
bool StartReading(const BCommand& command, std::uint8_t type, Record& out)
{
    // Resets before the type check, so a refused command cannot leave values of an earlier read in
    // a reused object. Record is the caller's own type, which means the derived fields are cleared
    // too and not just the address.
    out = Record();
    if (command.GetCommandType() != type)
    {
        return false;
    }
    // The getters return a pair and only its second half, the value, is used here and in the
    // readers below. Whatever the getter supplies for a parameter it cannot read therefore ends up
    // in the record without an error.
    out.IPAddress =
        ParseIpAddressOrUnspecified(command.GetParamUtf8String(RMMonitoringCommands::Param::Snmp::kIpAddress).second);
    return true;
}

}  // namespace

// ---- text forms -------------------------------------------------------------------

std::string SNMPCheckResultData::ToString() const
{
    return "IP Address : " + IPAddress.to_string();
}

std::string RouterPortStateCheckResultData::ToString() const
{
    return SNMPCheckResultData::ToString() + ", " + "Port Number : " + std::to_string(Port);
}

std::string PrinterTonerCheckResultData::ToString() const
{
    // Level is a one-byte integer, and std::to_string promotes it to int, so 45 gives "45".
    // Appending the byte itself would add the single character with code 45.
    return SNMPCheckResultData::ToString() + ", " + "Toner Description : " + TonerDescription +
           ", Toner Level : " + std::to_string(Level);
}

std::string PrinterPaperCheckResultData::ToString() const
{
    return SNMPCheckResultData::ToString() + ", " + "Input Name : " + InputName;
}

std::string NASDiskSpaceCheckResultData::ToString() const
{
    return SNMPCheckResultData::ToString() + ", " + "Disk Description : " + DiskDescription + ", " +
           "Total Space (MB) : " + std::to_string(TotalSpaceMB) + ", " +
           "Free Space (MB) : " + std::to_string(FreeSpaceMB);
}

std::string NASDiskHealthCheckResultData::ToString() const
{
    return SNMPCheckResultData::ToString() + ", " + "Disk Description : " + DiskDescription;
}

std::string UPSBatteryCapacityCheckResultData::ToString() const
{
    // The percent sign follows the digits without a space, so 80 becomes "Remaining Capacity :
    // 80%".
    return SNMPCheckResultData::ToString() + ", " + "Remaining Capacity : " + std::to_string(RemainingCapacityPercent) +
           "%";
}

std::string UPSBatteryTimeCheckResultData::ToString() const
{
    // The unit is fixed text and does not follow the number; 1 gives "1 minutes".
    return SNMPCheckResultData::ToString() + ", " + "Remaining Time : " + std::to_string(RemainingTimeMinutes) +
           " minutes";
}

// ---- commands -----------------------------------------------------------------------

BCommand ToBCommand(const RouterPortStateCheckResultData& data)
{
    // The element type goes in here. The list type of the same record is used only by the macro at
    // the end, so the two must not be swapped.
    BCommand command = MakeSnmpCommand(Type::RouterPortState, data);
    command.SetParamUInt32(RMMonitoringCommands::Param::RouterPortState::kPort, data.Port);
    return command;
}

// Overwrites `out` completely in either case: with the command's values when the type matches,
// otherwise with the default record. The caller gets no return value that tells the two apart.
void FromBCommand(const BCommand& command, RouterPortStateCheckResultData& out)
{
    if (StartReading(command, Type::RouterPortState, out))
    {
        out.Port = command.GetParamUInt32(RMMonitoringCommands::Param::RouterPortState::kPort).second;
    }
}

BCommand ToBCommand(const PrinterTonerCheckResultData& data)
{
    BCommand command = MakeSnmpCommand(Type::PrinterToner, data);
    command.SetParamUtf8String(RMMonitoringCommands::Param::PrinterToner::kTonerDescription, data.TonerDescription);
    // Written as one byte and read back with the one-byte getter. The width is part of the format,
    // so changing the type of Level means changing this setter, the getter and the peer that reads
    // the command.
    command.SetParamUInt8(RMMonitoringCommands::Param::PrinterToner::kLevel, data.Level);
    return command;
}

void FromBCommand(const BCommand& command, PrinterTonerCheckResultData& out)
{
    if (StartReading(command, Type::PrinterToner, out))
    {
        out.TonerDescription =
            command.GetParamUtf8String(RMMonitoringCommands::Param::PrinterToner::kTonerDescription).second;
        out.Level = command.GetParamUInt8(RMMonitoringCommands::Param::PrinterToner::kLevel).second;
    }
}

BCommand ToBCommand(const PrinterPaperCheckResultData& data)
{
    BCommand command = MakeSnmpCommand(Type::PrinterPaper, data);
    command.SetParamUtf8String(RMMonitoringCommands::Param::PrinterPaper::kInputName, data.InputName);
    return command;
}

void FromBCommand(const BCommand& command, PrinterPaperCheckResultData& out)
{
    if (StartReading(command, Type::PrinterPaper, out))
    {
        out.InputName = command.GetParamUtf8String(RMMonitoringCommands::Param::PrinterPaper::kInputName).second;
    }
}

BCommand ToBCommand(const NASDiskSpaceCheckResultData& data)
{
    BCommand command = MakeSnmpCommand(Type::NASDiskSpace, data);
    command.SetParamUtf8String(RMMonitoringCommands::Param::NASDiskSpace::kDiskDescription, data.DiskDescription);
    // Both sizes travel as full 64-bit values, so nothing is narrowed between the record and the
    // command.
    command.SetParamUInt64(RMMonitoringCommands::Param::NASDiskSpace::kTotalSpaceMB, data.TotalSpaceMB);
    command.SetParamUInt64(RMMonitoringCommands::Param::NASDiskSpace::kFreeSpaceMB, data.FreeSpaceMB);
    return command;
}

void FromBCommand(const BCommand& command, NASDiskSpaceCheckResultData& out)
{
    if (StartReading(command, Type::NASDiskSpace, out))
    {
        out.DiskDescription =
            command.GetParamUtf8String(RMMonitoringCommands::Param::NASDiskSpace::kDiskDescription).second;
        out.TotalSpaceMB = command.GetParamUInt64(RMMonitoringCommands::Param::NASDiskSpace::kTotalSpaceMB).second;
        out.FreeSpaceMB = command.GetParamUInt64(RMMonitoringCommands::Param::NASDiskSpace::kFreeSpaceMB).second;
    }
}

BCommand ToBCommand(const NASDiskHealthCheckResultData& data)
{
    BCommand command = MakeSnmpCommand(Type::NASDiskHealth, data);
    command.SetParamUtf8String(RMMonitoringCommands::Param::NASDiskHealth::kDiskDescription, data.DiskDescription);
    return command;
}

void FromBCommand(const BCommand& command, NASDiskHealthCheckResultData& out)
{
    // On a mismatch the description is left empty by the reset inside StartReading, which is why
    // no else branch is needed.
    if (StartReading(command, Type::NASDiskHealth, out))
    {
        out.DiskDescription =
            command.GetParamUtf8String(RMMonitoringCommands::Param::NASDiskHealth::kDiskDescription).second;
    }
}

BCommand ToBCommand(const UPSBatteryCapacityCheckResultData& data)
{
    BCommand command = MakeSnmpCommand(Type::UPSBatteryCapacity, data);
    command.SetParamUInt8(RMMonitoringCommands::Param::UPSBatteryCapacity::kRemainingCapacityPercent,
                          data.RemainingCapacityPercent);
    return command;
}

void FromBCommand(const BCommand& command, UPSBatteryCapacityCheckResultData& out)
{
    if (StartReading(command, Type::UPSBatteryCapacity, out))
    {
        out.RemainingCapacityPercent =
            command.GetParamUInt8(RMMonitoringCommands::Param::UPSBatteryCapacity::kRemainingCapacityPercent).second;
    }
}

BCommand ToBCommand(const UPSBatteryTimeCheckResultData& data)
{
    BCommand command = MakeSnmpCommand(Type::UPSBatteryTime, data);
    // Four bytes wide, unlike the one-byte capacity of the other battery record; the reader below
    // has to use the same width.
    command.SetParamUInt32(RMMonitoringCommands::Param::UPSBatteryTime::kRemainingTimeMinutes,
                           data.RemainingTimeMinutes);
    return command;
}

void FromBCommand(const BCommand& command, UPSBatteryTimeCheckResultData& out)
{
    if (StartReading(command, Type::UPSBatteryTime, out))
    {
        out.RemainingTimeMinutes =
            command.GetParamUInt32(RMMonitoringCommands::Param::UPSBatteryTime::kRemainingTimeMinutes).second;
    }
}

// Defines the six remaining conversions of one record. Bytes are the serialised command, and
// reading them goes through ReadFromBytes, which calls the FromBCommand overload matching the type
// of `out`, single record or vector. On reading a list, an element that is no command or has
// another type becomes a default record in its place, while records that cannot be split throw
// qvstd::CException. The overloads have to be declared next to the records, since the templates
// find them by the argument types.
#define QV_SNMP_BYTES_AND_LISTS(Record, listType)                               \
    qvstd::ByteArray ToByteArray(const Record& data)                            \
    {                                                                           \
        return ToBCommand(data).Serialize();                                    \
    }                                                                           \
    void FromByteArray(const qvstd::ByteArray& bytes, Record& out)              \
    {                                                                           \
        detail::ReadFromBytes(bytes, out);                                      \
    }                                                                           \
    BCommand ToBCommand(const std::vector<Record>& list)                        \
    {                                                                           \
        return detail::MakeListCommand(listType, list);                         \
    }                                                                           \
    qvstd::ByteArray ToByteArray(const std::vector<Record>& list)               \
    {                                                                           \
        return ToBCommand(list).Serialize();                                    \
    }                                                                           \
    void FromBCommand(const BCommand& command, std::vector<Record>& out)        \
    {                                                                           \
        out = detail::ReadListCommand<Record>(listType, command);               \
    }                                                                           \
    void FromByteArray(const qvstd::ByteArray& bytes, std::vector<Record>& out) \
    {                                                                           \
        detail::ReadFromBytes(bytes, out);                                      \
    }

// The second argument is the list type, not the element type. It feeds both the writer and the
// reader, so a wrong pairing would still survive a round trip here and show up only against
// another program. Two router ports become one list command whose first parameter holds two
// length-prefixed element commands.
QV_SNMP_BYTES_AND_LISTS(RouterPortStateCheckResultData, Type::RouterPortStateList)
QV_SNMP_BYTES_AND_LISTS(PrinterTonerCheckResultData, Type::PrinterTonerList)
QV_SNMP_BYTES_AND_LISTS(PrinterPaperCheckResultData, Type::PrinterPaperList)
QV_SNMP_BYTES_AND_LISTS(NASDiskSpaceCheckResultData, Type::NASDiskSpaceList)
QV_SNMP_BYTES_AND_LISTS(NASDiskHealthCheckResultData, Type::NASDiskHealthList)
QV_SNMP_BYTES_AND_LISTS(UPSBatteryCapacityCheckResultData, Type::UPSBatteryCapacityList)
QV_SNMP_BYTES_AND_LISTS(UPSBatteryTimeCheckResultData, Type::UPSBatteryTimeList)

#undef QV_SNMP_BYTES_AND_LISTS

}  // namespace qvproviderapi::MonitoringData
