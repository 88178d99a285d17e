/*
 * Converts discovered network nodes and their bridge ports into commands and log text, and reads
 * bridge ports and per-address answers back out of commands. Each ToByteArray serialises what the
 * matching ToBCommand builds. A node carries its bridge ports as bytes already serialised, so they
 * go into the node's command without a look inside. Reading tolerates commands of the wrong type
 * and gives empty values for them, but an address text that cannot be parsed ends the reading of
 * the whole answer with an exception.
 */
#include "monitoringdata/qvproviderapi/NetworkNode.h"

#include "foundation/qvstd/CException.h"
#include "foundation/qvstd/StringConversion.h"
#include "ipc/qvbcommand/ByteArrayHelper.h"
#include "monitoringdata/qvproviderapi/IpAddressText.h"
#include "monitoringdata/qvproviderapi/IsoTime.h"
#include "monitoringdata/qvproviderapi/RecordListCommand.h"

namespace qvproviderapi::MonitoringData
{
namespace
{

namespace Commands = RMMonitoringCommands;
namespace Type = RMMonitoringCommands::CommandType;
using qvbcommand::BCommand;

// Whole seconds of an up time; special durations count as 0.
std::int64_t WholeSeconds(const boost::posix_time::time_duration& duration)
{
    // Special durations hold marker values in their ticks, so dividing them would give a
    // meaningless number.
    if (duration.is_special())
    {
        return 0;
    }
    // Dividing by the tick rate works at whatever resolution Boost is built with and drops the
    // fraction: 1,900,000 ticks at 1,000,000 per second give 1.
    return duration.ticks() / boost::posix_time::time_duration::ticks_per_second();
}

}  // namespace

NetworkNode::NetworkNode(NodeType nodeType, const boost::asio::ip::address& ipAddress,
                         const boost::posix_time::ptime& discoveredAt, std::string physAddress, std::string sysName,
                         std::string sysDescr, std::string sysObjectID,
                         const boost::posix_time::time_duration& sysUpTime, bool isOnline,
                         const qvstd::ByteArray& bridgePortData)
    : m_NodeType(nodeType),
      m_IPAddress(ipAddress),
      m_DiscoveredAt(discoveredAt),
      m_PhysAddress(std::move(physAddress)),
      m_SysName(std::move(sysName)),
      m_SysDescr(std::move(sysDescr)),
      m_SysObjectID(std::move(sysObjectID)),
      m_SysUpTime(sysUpTime),
      m_IsOnline(isOnline),
      m_BridgePortData(bridgePortData)
{
}

std::string ToString(const NetworkNode& node)
{
    return "Type: " + std::to_string(static_cast<std::uint32_t>(node.GetNodeType())) +
           ", IPAddress: " + node.GetIPAddress().to_string() +
           ", DiscoveredAt: " + ToIsoBasicString(node.GetDiscoveredAt()) + ", PhysAddress: " + node.GetPhysAddress() +
           ", SysName: " + node.GetSysName() + ", SysDescr: " + node.GetSysDescr() +
           ", SysObjectID: " + node.GetSysObjectID() +
           ", SysUpTime: " + std::to_string(WholeSeconds(node.GetSysUpTime())) + " seconds" +
           ", IsOnline: " + (node.GetIsOnline() ? "1" : "0") +
           ", BridgePortData: " + std::to_string(node.GetBridgePortData().Size()) + " bytes";
}

std::wostream& operator<<(std::wostream& os, const NetworkNode& node)
{
    return os << qvstd::Utf8ToWide(ToString(node));
}

BCommand ToBCommand(const NetworkNode& node)
{
    BCommand command(Type::NetworkNode, Commands::kMonitoringCommandClass, nullptr);
    command.SetParamUInt32(RMMonitoringCommands::Param::NetworkNode::kNodeType,
                           static_cast<std::uint32_t>(node.GetNodeType()));
    if (!node.GetIPAddress().is_unspecified())
    {
        command.SetParamUtf8String(RMMonitoringCommands::Param::NetworkNode::kIpAddress,
                                   node.GetIPAddress().to_string());
    }
    // Only not-a-date-time counts as unset; an infinite time is sent as its special text.
    if (!node.GetDiscoveredAt().is_not_a_date_time())
    {
        command.SetParamUtf8String(RMMonitoringCommands::Param::NetworkNode::kDiscoveredAt,
                                   ToIsoBasicString(node.GetDiscoveredAt()));
    }
    command.SetParamUtf8String(RMMonitoringCommands::Param::NetworkNode::kPhysAddress, node.GetPhysAddress());
    command.SetParamUtf8String(RMMonitoringCommands::Param::NetworkNode::kSysName, node.GetSysName());
    command.SetParamUtf8String(RMMonitoringCommands::Param::NetworkNode::kSysDescr, node.GetSysDescr());
    command.SetParamUtf8String(RMMonitoringCommands::Param::NetworkNode::kSysObjectId, node.GetSysObjectID());
    const std::int64_t upSeconds = WholeSeconds(node.GetSysUpTime());
    // Besides zero and special durations this keeps out negative ones, which the cast to unsigned
    // would turn into huge numbers.
    if (upSeconds >= 1)
    {
        command.SetParamUInt64(RMMonitoringCommands::Param::NetworkNode::kUpTimeSeconds,
                               static_cast<std::uint64_t>(upSeconds));
    }
    command.SetParamBool(RMMonitoringCommands::Param::NetworkNode::kIsOnline, node.GetIsOnline());
    // Guarded here: the command stores a present, empty value for an empty array.
    if (!node.GetBridgePortData().IsEmpty())
    {
        command.SetParamByteArray(RMMonitoringCommands::Param::NetworkNode::kBridgePortData, node.GetBridgePortData());
    }
    return command;
}

qvstd::ByteArray ToByteArray(const NetworkNode& node)
{
    return ToBCommand(node).Serialize();
}

BCommand ToBCommand(const std::vector<NetworkNode>& nodes)
{
    return detail::MakeListCommand(Type::NetworkNodeList, nodes);
}

BCommand ToBCommand(const BridgePort& port)
{
    BCommand command(Type::BridgePort, Commands::kMonitoringCommandClass, nullptr);
    command.SetParamUtf8String(RMMonitoringCommands::Param::BridgePort::kAddress, port.Address);
    command.SetParamInt32(RMMonitoringCommands::Param::BridgePort::kPort, port.Port);
    return command;
}

qvstd::ByteArray ToByteArray(const BridgePort& port)
{
    return ToBCommand(port).Serialize();
}

void FromBCommand(const BCommand& command, BridgePort& out)
{
    // Reset first, so that a command of the wrong type or class leaves defaults and not the
    // caller's earlier values.
    out = BridgePort();
    if (command.GetCommandType() != Type::BridgePort || command.GetCommandClass() != Commands::kMonitoringCommandClass)
    {
        return;
    }
    out.Address = command.GetParamUtf8String(RMMonitoringCommands::Param::BridgePort::kAddress).second;
    out.Port = command.GetParamInt32(RMMonitoringCommands::Param::BridgePort::kPort).second;
}

void FromByteArray(const qvstd::ByteArray& bytes, BridgePort& out)
{
    detail::ReadFromBytes(bytes, out);
}

BCommand ToBCommand(const std::vector<BridgePort>& ports)
{
    return detail::MakeListCommand(Type::BridgePortList, ports);
}

qvstd::ByteArray ToByteArray(const std::vector<BridgePort>& ports)
{
    return ToBCommand(ports).Serialize();
}

void FromBCommand(const BCommand& command, std::vector<BridgePort>& out)
{
    // The list is read in full before the assignment, so out keeps its old content when reading
    // throws.
    out = detail::ReadListCommand<BridgePort>(Type::BridgePortList, command);
}

void FromByteArray(const qvstd::ByteArray& bytes, std::vector<BridgePort>& out)
{
    detail::ReadFromBytes(bytes, out);
}

std::vector<ProcessedNetworkAddress> BCommandToProcessedNetworkAddresses(const BCommand& command)
{
    // The presence test makes an answer without records count as an empty one before the splitting
    // below is tried.
    if (command.GetCommandType() != Type::ProcessedAddressList ||
        !command.HasParam(Commands::Param::RecordList::kRecords))
    {
        return {};
    }
    // Handles one record. A record that cannot be deserialised, or is of another type or class,
    // still yields a default entry, so one bad record does not stop the others from being read.
    const auto readRecord = [](const qvstd::ByteArray& bytes) {
        ProcessedNetworkAddress entry;
        BCommand record;
        if (!record.TryDeserialize(bytes) || record.GetCommandType() != Type::ProcessedAddress ||
            record.GetCommandClass() != Commands::kMonitoringCommandClass)
        {
            return entry;
        }
        // The enum has a fixed unsigned 32-bit base, so numbers without an enumerator survive the
        // cast unchanged.
        entry.Code = static_cast<Commands::NetworkNodesDiscovery::ProcessedNetworkAddressErrorCode>(
            record.GetParamUInt32(Commands::Param::ProcessedAddress::kErrorCode).second);
        const std::string text = record.GetParamUtf8String(Commands::Param::ProcessedAddress::kAddress).second;
        // Empty text would fail to parse and throw; skipping it leaves the entry's address at
        // 0.0.0.0.
        if (!text.empty())
        {
            boost::system::error_code ec;
            entry.Address = ParseIpAddress(text, ec);
            if (ec)
            {
                // This leaves the whole function, not just the record, so entries already read are
                // lost as well. Parsing with an error code lets the message quote the text.
                throw qvstd::CException("BCommandToProcessedNetworkAddresses(): invalid IP address: " + text);
            }
        }
        return entry;
    };
    return qvbcommand::ByteArrayHelper::ByteArrayTupleToVector(
               command.GetParamByteArray(Commands::Param::RecordList::kRecords), readRecord)
        .second;
}

}  // namespace qvproviderapi::MonitoringData
