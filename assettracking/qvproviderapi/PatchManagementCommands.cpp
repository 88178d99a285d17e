/*
 * Turns inventory records into the commands of class 97. The overloads for single elements build
 * small commands, whose serialised bytes are packed into record lists or nested directly in a
 * payload command. The three overloads with a second argument build a whole payload and hand out
 * its bytes, which the caller then passes to MakeAssetReport with the matching asset type.
 * Optional fields decide which parameters exist, so the receiver can tell a part that was not
 * collected from one that was found empty. The functions share no state.
 */
#include "assettracking/qvproviderapi/PatchManagementCommands.h"

#include "ipc/qvbcommand/ByteArrayHelper.h"
#include "monitoringdata/qvproviderapi/IsoTime.h"

namespace qvproviderapi::PatchManagementCommands
{

namespace
{

using qvbcommand::BCommand;
using qvmonitoringlayer::SHardwareInformation;

// Each command built here starts from this, nested ones included, so each carries the class. It
// shows up in the bytes as parameter FE with value 61 hex, which is 97, and is counted among the
// parameters.
BCommand Make(std::uint8_t type)
{
    return BCommand(type, kCommandClass, nullptr);
}

// ToCommand is looked up where this template stands, and the element types live in another
// namespace. An overload for a new element type must therefore be declared in the header; defining
// it further down in this file is not enough.
template <typename T>
qvstd::ByteArray RecordList(const std::vector<T>& elements)
{
    // Each element becomes a complete command behind its own 32-bit length. Two products of 56
    // bytes give 2 * (4 + 56) = 120 bytes. No elements give an empty array.
    return qvbcommand::ByteArrayHelper::VectorToByteArrayTuple(
        elements, [](const T& element) { return ToCommand(element).Serialize(); });
}

// A present list is written also when empty.
void SetRecordList(BCommand& command, std::uint8_t id, const qvstd::ByteArray& list)
{
    // An empty array here means a list without elements, not a missing list; callers test the
    // optional before they call.
    if (list.IsEmpty())
    {
        command.SetParamEmpty(id);
    }
    else
    {
        command.SetParamByteArray(id, list);
    }
}

// Text lists: one item per text; an empty list is not written.
void SetTextList(BCommand& command, std::uint8_t id, const std::vector<std::string>& texts)
{
    // Unlike with record lists, the receiver cannot tell an empty text list from one that was
    // never collected.
    if (!texts.empty())
    {
        command.SetParamVectorOfUtf8String(id, texts);
    }
}

// Only a missing value leaves the parameter out; a present but empty text is still set.
void SetText(BCommand& command, std::uint8_t id, const std::optional<std::string>& text)
{
    if (text)
    {
        command.SetParamUtf8String(id, *text);
    }
}

// For the elements that consist of one text, held in parameter 1: monitors, keyboards and mice.
BCommand TextElement(std::uint8_t type, const std::string& text)
{
    BCommand command = Make(type);
    command.SetParamUtf8String(1, text);
    return command;
}

}  // namespace

// Keeps numbers outside the known range off the wire: 7 stays 7, while 8 becomes 0 and so reads
// the same as none.
std::uint32_t ToCommandArchitecture(std::uint32_t architecture)
{
    switch (architecture)
    {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
            return architecture;
        default:
            return 0;
    }
}

// Both ends count: 1 and 3 pass, 0 and 4 give 0. The parameter is written in either case.
std::uint32_t ToCommandUpdateType(std::uint32_t updateType)
{
    return (updateType >= 1 && updateType <= 3) ? updateType : 0;
}

// The parameter numbers of the element commands are plain literals with no named constants, so
// they are part of the protocol and must not be renumbered when a field is added or moved.
BCommand ToCommand(const SHardwareInformation::SCpu& cpu)
{
    BCommand command = Make(CommandType::Cpu);
    command.SetParamUInt32(1, ToCommandArchitecture(cpu.Architecture));
    command.SetParamUtf8String(2, cpu.Manufacturer);
    command.SetParamUInt32(3, cpu.MaxClockSpeed);
    command.SetParamUtf8String(4, cpu.Name);
    command.SetParamUInt32(5, cpu.NumCores);
    command.SetParamUInt32(6, cpu.NumLogicalProcessors);
    command.SetParamUInt32(7, cpu.L2CacheSize);
    command.SetParamUInt32(8, cpu.L3CacheSize);
    return command;
}

BCommand ToCommand(const SHardwareInformation::SBaseBoard& board)
{
    BCommand command = Make(CommandType::BaseBoard);
    command.SetParamUtf8String(1, board.Manufacturer);
    command.SetParamUtf8String(2, board.Product);
    command.SetParamUtf8String(3, board.SerialNumber);
    return command;
}

BCommand ToCommand(const SHardwareInformation::SVideoController& controller)
{
    BCommand command = Make(CommandType::VideoController);
    command.SetParamUInt32(1, controller.Memory);
    command.SetParamUtf8String(2, controller.Description);
    command.SetParamUtf8String(3, controller.DriverVersion);
    // The 32-bit size in parameter 1 is written regardless; the 64-bit one is an addition for
    // records that have it.
    if (controller.Memory64Bit)
    {
        command.SetParamUInt64(4, *controller.Memory64Bit);
    }
    return command;
}

BCommand ToCommand(const SHardwareInformation::SNetworkAdapter& adapter)
{
    BCommand command = Make(CommandType::NetworkAdapter);
    command.SetParamUtf8String(1, adapter.Manufacturer);
    command.SetParamUtf8String(2, adapter.Description);
    command.SetParamUtf8String(3, adapter.Type);
    command.SetParamUtf8String(4, adapter.MACAddress);
    return command;
}

BCommand ToCommand(const SHardwareInformation::SMonitor& monitor)
{
    return TextElement(CommandType::Monitor, monitor.Name);
}

BCommand ToCommand(const SHardwareInformation::SDiskDrive& drive)
{
    BCommand command = Make(CommandType::DiskDrive);
    command.SetParamUtf8String(1, drive.Model);
    command.SetParamUtf8String(2, drive.SerialNumber);
    command.SetParamUInt64(3, drive.Size);
    return command;
}

// Everything but the date is set unconditionally. With no date the numbering keeps its gap:
// parameter 5 is missing and UpdateType stays 6.
BCommand ToCommand(const qvmonitoringlayer::SSoftwareProduct& product)
{
    namespace P = SoftwareProduct;
    BCommand command = Make(CommandType::SoftwareProduct);
    command.SetParamUuid(P::Id, product.Id);
    command.SetParamUtf8String(P::Name, product.Name);
    command.SetParamUtf8String(P::Vendor, product.Vendor);
    command.SetParamUtf8String(P::Version, product.Version);
    // Only a missing date is left out. A special value is written as its text, so not_a_date_time
    // goes out as "not-a-date-time", unlike the install date of the system information.
    if (product.Date)
    {
        command.SetParamUtf8String(P::Date, MonitoringData::ToIsoBasicString(*product.Date));
    }
    command.SetParamUInt32(P::UpdateType, ToCommandUpdateType(product.UpdateType));
    return command;
}

// The absent fields are simply not written, so a record with nothing set gives a command that
// holds only its class.
BCommand ToCommand(const qvmonitoringlayer::SSystemInformation& info, qvstd::ByteArray& serialized)
{
    namespace P = SystemInformation;
    BCommand command = Make(CommandType::SystemInformation);
    SetText(command, P::SystemName, info.SystemName);
    SetText(command, P::Domain, info.Domain);
    SetText(command, P::Model, info.Model);
    SetText(command, P::OperatingSystem, info.OperatingSystem);
    // A date can be present and still hold no point in time, such as not_a_date_time or an
    // infinity. Such a value is treated like a missing one.
    if (info.OSInstallDate && !info.OSInstallDate->is_special())
    {
        command.SetParamUtf8String(P::OSInstallDate, MonitoringData::ToIsoBasicString(*info.OSInstallDate));
    }
    SetText(command, P::OSArchitecture, info.OSArchitecture);
    SetText(command, P::OSVersion, info.OSVersion);
    SetText(command, P::Language, info.Language);
    SetText(command, P::Country, info.Country);
    // Two conditions must hold for the parameter to appear: the list is present, and SetTextList
    // finds at least one text in it.
    if (info.CpuNames)
    {
        SetTextList(command, P::CpuNames, *info.CpuNames);
    }
    if (info.TotalMemoryBytes)
    {
        command.SetParamUInt64(P::TotalMemoryBytes, *info.TotalMemoryBytes);
    }
    if (info.InternalIpAddresses)
    {
        SetTextList(command, P::InternalIpAddresses, *info.InternalIpAddresses);
    }
    // Must stay after the last parameter is set, because the bytes are a snapshot. The assignment
    // replaces whatever the caller's array held, so one array can serve several calls.
    serialized = command.Serialize();
    return command;
}

BCommand ToCommand(const SHardwareInformation& info, qvstd::ByteArray& serialized)
{
    namespace P = HardwareInformation;
    BCommand command = Make(CommandType::HardwareInformation);
    if (info.Cpus)
    {
        SetRecordList(command, P::Cpus, RecordList(*info.Cpus));
    }
    // A single nested command goes in without the length prefix that record list items have; the
    // parameter's own length bounds it.
    if (info.BaseBoard)
    {
        command.SetParamByteArray(P::BaseBoard, ToCommand(*info.BaseBoard).Serialize());
    }
    if (info.PhysicalMemory)
    {
        // The size is wrapped in a command of its own instead of being a bare number. For 1024
        // bytes, parameter 3 holds a command 98 whose parameter 1 is the 64-bit value 1024.
        BCommand memory = Make(CommandType::PhysicalMemory);
        memory.SetParamUInt64(1, *info.PhysicalMemory);
        command.SetParamByteArray(P::PhysicalMemory, memory.Serialize());
    }
    if (info.VideoControllers)
    {
        SetRecordList(command, P::VideoControllers, RecordList(*info.VideoControllers));
    }
    if (info.NetworkAdapters)
    {
        SetRecordList(command, P::NetworkAdapters, RecordList(*info.NetworkAdapters));
    }
    if (info.Monitors)
    {
        SetRecordList(command, P::Monitors, RecordList(*info.Monitors));
    }
    if (info.DiskDrives)
    {
        SetRecordList(command, P::DiskDrives, RecordList(*info.DiskDrives));
    }
    // Keyboards and mice are plain strings, for which there is no ToCommand overload, so they
    // bypass RecordList and name their command type in the lambda.
    if (info.Keyboards)
    {
        SetRecordList(command, P::Keyboards,
                      qvbcommand::ByteArrayHelper::VectorToByteArrayTuple(*info.Keyboards, [](const std::string& text) {
                          return TextElement(CommandType::Keyboard, text).Serialize();
                      }));
    }
    if (info.Mice)
    {
        SetRecordList(command, P::Mice,
                      qvbcommand::ByteArrayHelper::VectorToByteArrayTuple(*info.Mice, [](const std::string& text) {
                          return TextElement(CommandType::Mouse, text).Serialize();
                      }));
    }
    serialized = command.Serialize();
    return command;
}

BCommand ToCommand(const qvmonitoringlayer::SSoftwareProducts& products, qvstd::ByteArray& serialized)
{
    BCommand command = Make(CommandType::SoftwareProducts);
    // The list is not optional here: no products at all still gives parameter 1 with length 0.
    SetRecordList(command, 1, RecordList(products));
    serialized = command.Serialize();
    return command;
}

// The payload goes in as it is, and nothing checks it against assetType. The caller must pair
// them: AT_SystemInformation with the bytes of a 106, AT_HardwareInformation with a 95,
// AT_SoftwareProducts with a 105.
BCommand MakeAssetReport(const boost::uuids::uuid& entryId, const boost::posix_time::ptime& createdAt,
                         EnumTypes::AssetType assetType, const qvstd::ByteArray& payload)
{
    BCommand command = Make(CommandType::AssetReport);
    command.SetParamUuid(AssetReport::EntryId, entryId);
    command.SetParamUtf8String(AssetReport::CreatedAt, MonitoringData::ToIsoBasicString(createdAt));
    command.SetParamUInt32(AssetReport::AssetType, assetType);
    command.SetParamByteArray(AssetReport::Payload, payload);
    return command;
}

}  // namespace qvproviderapi::PatchManagementCommands
