#pragma once

// A device found by network discovery, its bridge ports and the per-address
// outcome that the main daemon returns for a node report.
//
// Commands (class 18): node 145, node list 144 (the body of a node report),
// bridge port 147, bridge-port list 146, processed address 149 inside the
// answer list 148. Nodes only travel out; bridge ports travel both ways (the
// node keeps them as the serialised list command); processed addresses are
// only read.
//
// Values; stateless conversions; thread-safe.

#include <boost/asio/ip/address.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/qvstd/ByteArray.h"
#include "ipc/qvbcommand/BCommand.h"
#include "monitoringdata/qvproviderapi/RMMonitoringCommands.h"
#include "monitoringdata/qvproviderapi/ValueReaders.h"

namespace qvproviderapi::MonitoringData
{

class NetworkNode
{
public:
    using NodeType = RMMonitoringCommands::EnumTypes::NetworkNodeType;

    NetworkNode() = default;
    NetworkNode(NodeType nodeType, const boost::asio::ip::address& ipAddress,
                const boost::posix_time::ptime& discoveredAt, std::string physAddress, std::string sysName,
                std::string sysDescr, std::string sysObjectID, const boost::posix_time::time_duration& sysUpTime,
                bool isOnline, const qvstd::ByteArray& bridgePortData);

    NodeType GetNodeType() const noexcept { return m_NodeType; }
    const boost::asio::ip::address& GetIPAddress() const noexcept { return m_IPAddress; }
    const boost::posix_time::ptime& GetDiscoveredAt() const noexcept { return m_DiscoveredAt; }
    const std::string& GetPhysAddress() const noexcept { return m_PhysAddress; }
    const std::string& GetSysName() const noexcept { return m_SysName; }
    const std::string& GetSysDescr() const noexcept { return m_SysDescr; }
    const std::string& GetSysObjectID() const noexcept { return m_SysObjectID; }
    const boost::posix_time::time_duration& GetSysUpTime() const noexcept { return m_SysUpTime; }
    bool GetIsOnline() const noexcept { return m_IsOnline; }
    // ToByteArray of the bridge-port list; empty when there is none.
    const qvstd::ByteArray& GetBridgePortData() const noexcept { return m_BridgePortData; }

    void SetIsOnline(bool isOnline) noexcept { m_IsOnline = isOnline; }

    bool operator==(const NetworkNode&) const = default;

private:
    NodeType m_NodeType = static_cast<NodeType>(0);
    boost::asio::ip::address m_IPAddress;
    boost::posix_time::ptime m_DiscoveredAt;
    std::string m_PhysAddress;
    std::string m_SysName;
    std::string m_SysDescr;
    std::string m_SysObjectID;
    boost::posix_time::time_duration m_SysUpTime;
    bool m_IsOnline = false;
    qvstd::ByteArray m_BridgePortData;
};

struct BridgePort
{
    std::string Address;
    std::int32_t Port = 0;

    friend bool operator==(const BridgePort&, const BridgePort&) = default;
};

struct ProcessedNetworkAddress
{
    RMMonitoringCommands::NetworkNodesDiscovery::ProcessedNetworkAddressErrorCode Code =
        static_cast<RMMonitoringCommands::NetworkNodesDiscovery::ProcessedNetworkAddressErrorCode>(0);
    boost::asio::ip::address Address;

    friend bool operator==(const ProcessedNetworkAddress&, const ProcessedNetworkAddress&) = default;
};

// "Type: 2, IPAddress: ..., ..., BridgePortData: 0 bytes", UTF-8.
std::string ToString(const NetworkNode& node);
std::wostream& operator<<(std::wostream& os, const NetworkNode& node);

qvbcommand::BCommand ToBCommand(const NetworkNode& node);
qvstd::ByteArray ToByteArray(const NetworkNode& node);
qvbcommand::BCommand ToBCommand(const std::vector<NetworkNode>& nodes);

qvbcommand::BCommand ToBCommand(const BridgePort& port);
qvstd::ByteArray ToByteArray(const BridgePort& port);
// Needs type 147 and class 18, else an empty Address and Port 0.
void FromBCommand(const qvbcommand::BCommand& command, BridgePort& out);
void FromByteArray(const qvstd::ByteArray& bytes, BridgePort& out);
qvbcommand::BCommand ToBCommand(const std::vector<BridgePort>& ports);
qvstd::ByteArray ToByteArray(const std::vector<BridgePort>& ports);
// Type 146 (class not checked); throws qvstd::CException when the records
// cannot be split.
void FromBCommand(const qvbcommand::BCommand& command, std::vector<BridgePort>& out);
void FromByteArray(const qvstd::ByteArray& bytes, std::vector<BridgePort>& out);

// The entries of an answer 148 in answer order; empty for another type or
// without parameter 1. A record that is not a command 149/18 gives code 0
// and 0.0.0.0; a missing code reads as 0, a missing address as 0.0.0.0.
// Throws qvstd::CException when the records cannot be split or an address
// text is not an address: the answer as a whole is then unusable.
std::vector<ProcessedNetworkAddress> BCommandToProcessedNetworkAddresses(const qvbcommand::BCommand& command);

}  // namespace qvproviderapi::MonitoringData
