#pragma once

// The stored network nodes with their report state, ordered by IP address
// (unique; IPv4 before IPv6), by report state (equal states in order of
// arrival) and by node type.
//
// Thread safety: none; the store calls it under its lock.

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "monitoringdata/qvproviderapi/NetworkNode.h"

namespace qvpelmoramonitoring
{

enum NetworkNodeReportState : std::uint32_t
{
    NetworkNodeUnreported = 0,
    NetworkNodeReported = 1,
    NetworkNodeFailed = 2,
};

enum DeleteDiscoveryDataReportState : std::uint32_t
{
    DeleteDiscoveryDataUnreported = 0,
    DeleteDiscoveryDataNothingToReport = 1,
    DeleteDiscoveryDataRefused = 2,
};

struct StoredNetworkNode
{
    qvproviderapi::MonitoringData::NetworkNode node;
    NetworkNodeReportState reportState = NetworkNodeUnreported;
    // Grows with every change of the node's data, so that the answer to a
    // report can tell whether it still speaks of what is stored.
    std::uint64_t revision = 0;
};

class NetworkNodeContainer
{
public:
    using NodeType = qvproviderapi::MonitoringData::NetworkNode::NodeType;

    NetworkNodeContainer();
    ~NetworkNodeContainer();
    NetworkNodeContainer(const NetworkNodeContainer&) = delete;
    NetworkNodeContainer& operator=(const NetworkNodeContainer&) = delete;

    // True when a node was added, or a stored one changed in type, physical
    // address or one of the three SNMP texts (it is then replaced and
    // becomes unreported, whatever `state` says).
    bool Upsert(const qvproviderapi::MonitoringData::NetworkNode& node, NetworkNodeReportState state);
    bool UpdateReportState(const boost::asio::ip::address& address, NetworkNodeReportState state);
    // The same, only while the node is still at `revision` (quietly false
    // otherwise).
    bool UpdateReportState(const boost::asio::ip::address& address, NetworkNodeReportState state,
                           std::uint64_t revision);
    // The revision of the stored node while it holds exactly `node`'s data.
    std::optional<std::uint64_t> GetRevisionOf(const qvproviderapi::MonitoringData::NetworkNode& node) const;
    // True when the online flag changed (the node then becomes unreported).
    bool SetOnline(const boost::asio::ip::address& address, bool online);
    // Unreported nodes in report-state order; `maximum` 0 means all.
    std::vector<qvproviderapi::MonitoringData::NetworkNode> GetPendingNodes(std::uint32_t maximum) const;
    // Removes the node while it is still at `revision`.
    bool Remove(const boost::asio::ip::address& address, std::uint64_t revision);
    void Clear();
    std::size_t CountByType(NodeType type) const;
    std::vector<boost::asio::ip::address> GetAddressesByType(NodeType type) const;
    std::vector<boost::asio::ip::address> GetReportedAddresses() const;
    // Ascending address order.
    std::vector<StoredNetworkNode> GetAll() const;
    std::size_t Size() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace qvpelmoramonitoring
