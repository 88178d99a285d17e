#pragma once

// The patch-management asset reports (class 97): the report 93 that carries
// one inventory entry, its three payloads (106 system information, 95
// hardware with the element commands 96 to 104, 105 software list with one
// 111 per product) and the main daemon's answer 94. Repeated parts travel as
// record lists (ByteArrayHelper::VectorToByteArrayTuple); a present list is
// always written, also when empty (a parameter of length 0).
//
// Thread safety: stateless.

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <vector>

#include "foundation/qvstd/ByteArray.h"
#include "ipc/qvbcommand/BCommand.h"
#include "monitoringdata/qvmonitoringlayer/SHardwareInformation.h"
#include "monitoringdata/qvmonitoringlayer/SSoftwareProduct.h"
#include "monitoringdata/qvmonitoringlayer/SSystemInformation.h"

namespace qvproviderapi::PatchManagementCommands
{

inline constexpr std::uint8_t kCommandClass = 97;

namespace EnumTypes
{
enum AssetType : std::uint32_t
{
    AT_SystemInformation = 1,
    AT_HardwareInformation = 2,
    AT_SoftwareProducts = 3,
};
}  // namespace EnumTypes

namespace CommandType
{
inline constexpr std::uint8_t AssetReport = 93;
inline constexpr std::uint8_t AssetReportAnswer = 94;
inline constexpr std::uint8_t HardwareInformation = 95;
inline constexpr std::uint8_t Cpu = 96;
inline constexpr std::uint8_t BaseBoard = 97;
inline constexpr std::uint8_t PhysicalMemory = 98;
inline constexpr std::uint8_t VideoController = 99;
inline constexpr std::uint8_t NetworkAdapter = 100;
inline constexpr std::uint8_t Monitor = 101;
inline constexpr std::uint8_t DiskDrive = 102;
inline constexpr std::uint8_t Keyboard = 103;
inline constexpr std::uint8_t Mouse = 104;
inline constexpr std::uint8_t SoftwareProducts = 105;
inline constexpr std::uint8_t SystemInformation = 106;
inline constexpr std::uint8_t SoftwareProduct = 111;
}  // namespace CommandType

// Parameters of the report 93.
namespace AssetReport
{
inline constexpr std::uint8_t EntryId = 1;    // UUID
inline constexpr std::uint8_t CreatedAt = 2;  // time text
inline constexpr std::uint8_t AssetType = 3;  // u32
inline constexpr std::uint8_t Payload = 4;    // serialised 106, 95 or 105
}  // namespace AssetReport

// Parameters of the answer 94.
namespace AssetReportAnswer
{
inline constexpr std::uint8_t Result = 1;  // u32, 0 = success
}  // namespace AssetReportAnswer

// Parameters of 106, in the order of the record's fields.
namespace SystemInformation
{
inline constexpr std::uint8_t SystemName = 1;
inline constexpr std::uint8_t Domain = 2;
inline constexpr std::uint8_t Model = 3;
inline constexpr std::uint8_t OperatingSystem = 4;
inline constexpr std::uint8_t OSInstallDate = 5;
inline constexpr std::uint8_t OSArchitecture = 6;
inline constexpr std::uint8_t OSVersion = 7;
inline constexpr std::uint8_t Language = 8;
inline constexpr std::uint8_t Country = 9;
inline constexpr std::uint8_t CpuNames = 10;             // text list
inline constexpr std::uint8_t TotalMemoryBytes = 11;     // u64
inline constexpr std::uint8_t InternalIpAddresses = 12;  // text list
}  // namespace SystemInformation

// Parameters of 95: record lists, except BaseBoard and PhysicalMemory,
// which are one nested command each.
namespace HardwareInformation
{
inline constexpr std::uint8_t Cpus = 1;
inline constexpr std::uint8_t BaseBoard = 2;
inline constexpr std::uint8_t PhysicalMemory = 3;
inline constexpr std::uint8_t VideoControllers = 4;
inline constexpr std::uint8_t NetworkAdapters = 5;
inline constexpr std::uint8_t Monitors = 6;
inline constexpr std::uint8_t DiskDrives = 7;
inline constexpr std::uint8_t Keyboards = 8;
inline constexpr std::uint8_t Mice = 9;
}  // namespace HardwareInformation

// Parameters of 111.
namespace SoftwareProduct
{
inline constexpr std::uint8_t Id = 1;
inline constexpr std::uint8_t Name = 2;
inline constexpr std::uint8_t Vendor = 3;
inline constexpr std::uint8_t Version = 4;
inline constexpr std::uint8_t Date = 5;
inline constexpr std::uint8_t UpdateType = 6;
}  // namespace SoftwareProduct

// 0 none, 1 x86, 5 ARM, 7 x86-64; 2, 3, 4 and 6 pass unchanged; any other
// number is written as 0.
std::uint32_t ToCommandArchitecture(std::uint32_t architecture);
// 1 to 3 pass unchanged, anything else is 0.
std::uint32_t ToCommandUpdateType(std::uint32_t updateType);

qvbcommand::BCommand ToCommand(const qvmonitoringlayer::SHardwareInformation::SCpu& cpu);
qvbcommand::BCommand ToCommand(const qvmonitoringlayer::SHardwareInformation::SBaseBoard& board);
qvbcommand::BCommand ToCommand(const qvmonitoringlayer::SHardwareInformation::SVideoController& controller);
qvbcommand::BCommand ToCommand(const qvmonitoringlayer::SHardwareInformation::SNetworkAdapter& adapter);
qvbcommand::BCommand ToCommand(const qvmonitoringlayer::SHardwareInformation::SMonitor& monitor);
qvbcommand::BCommand ToCommand(const qvmonitoringlayer::SHardwareInformation::SDiskDrive& drive);
qvbcommand::BCommand ToCommand(const qvmonitoringlayer::SSoftwareProduct& product);

// The record-level payloads; `serialized` receives the bytes that go into
// parameter 4 of the report.
qvbcommand::BCommand ToCommand(const qvmonitoringlayer::SSystemInformation& info, qvstd::ByteArray& serialized);
qvbcommand::BCommand ToCommand(const qvmonitoringlayer::SHardwareInformation& info, qvstd::ByteArray& serialized);
qvbcommand::BCommand ToCommand(const qvmonitoringlayer::SSoftwareProducts& products, qvstd::ByteArray& serialized);

// The report 93 around a serialised payload.
qvbcommand::BCommand MakeAssetReport(const boost::uuids::uuid& entryId, const boost::posix_time::ptime& createdAt,
                                     EnumTypes::AssetType assetType, const qvstd::ByteArray& payload);

}  // namespace qvproviderapi::PatchManagementCommands
