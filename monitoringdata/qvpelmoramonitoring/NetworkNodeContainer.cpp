/*
 * Keeps the nodes in one Boost.MultiIndex container with three views, so that a lookup by address,
 * a walk over one report state and a count by type need no separate bookkeeping. Changes go
 * through modify, which keeps the views in step. New nodes and changes to a node's data draw a
 * fresh revision from one counter, while a change of report state leaves it alone. A caller can
 * thus copy nodes, work without the lock and later settle or remove just those that are still as
 * it saw them.
 */
#include "monitoringdata/qvpelmoramonitoring/NetworkNodeContainer.h"

#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvpelmoramonitoring
{

namespace
{

namespace bmi = boost::multi_index;

struct AddressKey
{
    using result_type = boost::asio::ip::address;
    const boost::asio::ip::address& operator()(const StoredNetworkNode& s) const { return s.node.GetIPAddress(); }
};
struct NodeStateKey
{
    using result_type = std::uint32_t;
    std::uint32_t operator()(const StoredNetworkNode& s) const { return s.reportState; }
};
struct TypeKey
{
    using result_type = std::uint32_t;
    std::uint32_t operator()(const StoredNetworkNode& s) const { return s.node.GetNodeType(); }
};

struct ByAddress
{
};
struct ByNodeState
{
};
struct ByType
{
};

using NodeContainer =
    bmi::multi_index_container<StoredNetworkNode,
                               bmi::indexed_by<bmi::ordered_unique<bmi::tag<ByAddress>, AddressKey>,
                                               bmi::ordered_non_unique<bmi::tag<ByNodeState>, NodeStateKey>,
                                               bmi::ordered_non_unique<bmi::tag<ByType>, TypeKey>>>;

std::wstring NodeText(const qvproviderapi::MonitoringData::NetworkNode& node)
{
    return qvstd::Utf8ToWide(qvproviderapi::MonitoringData::ToString(node));
}

}  // namespace

struct NetworkNodeContainer::Impl
{
    NodeContainer nodes;
    // The first node gets 1. Clear leaves the counter running: a node stored at revision 5,
    // cleared and added again gets 6 or more, so a late answer for 5 cannot settle the new one.
    std::uint64_t lastRevision = 0;
};

NetworkNodeContainer::NetworkNodeContainer() : m_impl(std::make_unique<Impl>()) {}
NetworkNodeContainer::~NetworkNodeContainer() = default;

bool NetworkNodeContainer::Upsert(const qvproviderapi::MonitoringData::NetworkNode& node, NetworkNodeReportState state)
{
    auto& index = m_impl->nodes.get<ByAddress>();
    const auto it = index.find(node.GetIPAddress());
    if (it == index.end())
    {
        if (!m_impl->nodes.insert(StoredNetworkNode{node, state, ++m_impl->lastRevision}).second)
        {
            QV_LOG_FN(qvapplog::LogLevel::Error, L"could not emplace NetworkNode %1%", NodeText(node));
            return false;
        }
        return true;
    }
    const auto& stored = it->node;
    // The online flag is not compared: a node that differs in nothing else is skipped here, and
    // SetOnline is the way to change the flag. When another field differs, the flag is replaced
    // along with the rest.
    const bool changed = stored.GetNodeType() != node.GetNodeType() ||
                         stored.GetPhysAddress() != node.GetPhysAddress() || stored.GetSysName() != node.GetSysName() ||
                         stored.GetSysDescr() != node.GetSysDescr() || stored.GetSysObjectID() != node.GetSysObjectID();
    if (!changed)
    {
        QV_LOG_FN(qvapplog::LogLevel::Verbose, L"skip updating saved node with the same ip address. (%1%)",
                  NodeText(node));
        return false;
    }
    QV_LOG_FN(qvapplog::LogLevel::Verbose, L"updating saved node with the same ip address. (%1%)", NodeText(node));
    // Elements of the container are read-only outside modify, which also moves the node to its new
    // place in the state and type views. The address stays equal, so the unique view cannot reject
    // the change.
    index.modify(it, [&node, revision = ++m_impl->lastRevision](StoredNetworkNode& s) {
        s.node = node;
        s.reportState = NetworkNodeUnreported;
        s.revision = revision;
    });
    return true;
}

bool NetworkNodeContainer::UpdateReportState(const boost::asio::ip::address& address, NetworkNodeReportState state)
{
    auto& index = m_impl->nodes.get<ByAddress>();
    const auto it = index.find(address);
    if (it == index.end())
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"could not update ReportState of %1% to %2%",
                  qvstd::Utf8ToWide(address.to_string()), static_cast<std::uint32_t>(state));
        return false;
    }
    // The revision stays as it is, since the node's data did not change; an answer still under way
    // for it remains valid.
    index.modify(it, [state](StoredNetworkNode& s) { s.reportState = state; });
    return true;
}

bool NetworkNodeContainer::UpdateReportState(const boost::asio::ip::address& address, NetworkNodeReportState state,
                                             std::uint64_t revision)
{
    auto& index = m_impl->nodes.get<ByAddress>();
    const auto it = index.find(address);
    // Say a report left with revision 7 and SetOnline then raised the node to 8: the answer for 7
    // is turned away here, and the node stays unreported with its new data.
    if (it == index.end() || it->revision != revision)
    {
        return false;
    }
    index.modify(it, [state](StoredNetworkNode& s) { s.reportState = state; });
    return true;
}

std::optional<std::uint64_t> NetworkNodeContainer::GetRevisionOf(
    const qvproviderapi::MonitoringData::NetworkNode& node) const
{
    const auto& index = m_impl->nodes.get<ByAddress>();
    const auto it = index.find(node.GetIPAddress());
    // A node that was removed or altered since the caller copied it has no revision to give, so
    // the caller cannot mistake newer data for what it holds.
    if (it == index.end() || !(it->node == node))
    {
        return std::nullopt;
    }
    return it->revision;
}

bool NetworkNodeContainer::SetOnline(const boost::asio::ip::address& address, bool online)
{
    auto& index = m_impl->nodes.get<ByAddress>();
    const auto it = index.find(address);
    // An unknown address and an unchanged flag look the same to the caller: neither gives a reason
    // to save or report.
    if (it == index.end() || it->node.GetIsOnline() == online)
    {
        return false;
    }
    index.modify(it, [online, revision = ++m_impl->lastRevision](StoredNetworkNode& s) {
        s.node.SetIsOnline(online);
        s.reportState = NetworkNodeUnreported;
        s.revision = revision;
    });
    return true;
}

std::vector<qvproviderapi::MonitoringData::NetworkNode> NetworkNodeContainer::GetPendingNodes(
    std::uint32_t maximum) const
{
    std::vector<qvproviderapi::MonitoringData::NetworkNode> pending;
    const auto& index = m_impl->nodes.get<ByNodeState>();
    // The state view keeps equal states together, so the walk starts at the first unreported node
    // and ends at the first one in another state, without touching the rest.
    for (auto it = index.lower_bound(NetworkNodeUnreported);
         it != index.end() && it->reportState == NetworkNodeUnreported; ++it)
    {
        // Without the test for 0, a maximum of 0 would end the walk at once. With a maximum of 2
        // and five unreported nodes, the first two are returned.
        if (maximum != 0 && pending.size() >= maximum)
        {
            break;
        }
        pending.push_back(it->node);
    }
    return pending;
}

bool NetworkNodeContainer::Remove(const boost::asio::ip::address& address, std::uint64_t revision)
{
    auto& index = m_impl->nodes.get<ByAddress>();
    const auto it = index.find(address);
    // The caller may have chosen the node from a copy taken earlier; one that changed since then
    // is newer than that choice and stays.
    if (it == index.end() || it->revision != revision)
    {
        return false;
    }
    index.erase(it);
    return true;
}

void NetworkNodeContainer::Clear()
{
    m_impl->nodes.clear();
}

std::size_t NetworkNodeContainer::CountByType(NodeType type) const
{
    return m_impl->nodes.get<ByType>().count(static_cast<std::uint32_t>(type));
}

std::vector<boost::asio::ip::address> NetworkNodeContainer::GetAddressesByType(NodeType type) const
{
    std::vector<boost::asio::ip::address> addresses;
    const auto range = m_impl->nodes.get<ByType>().equal_range(static_cast<std::uint32_t>(type));
    for (auto it = range.first; it != range.second; ++it)
    {
        addresses.push_back(it->node.GetIPAddress());
    }
    return addresses;
}

std::vector<boost::asio::ip::address> NetworkNodeContainer::GetReportedAddresses() const
{
    std::vector<boost::asio::ip::address> addresses;
    const auto range = m_impl->nodes.get<ByNodeState>().equal_range(static_cast<std::uint32_t>(NetworkNodeReported));
    for (auto it = range.first; it != range.second; ++it)
    {
        addresses.push_back(it->node.GetIPAddress());
    }
    return addresses;
}

std::vector<StoredNetworkNode> NetworkNodeContainer::GetAll() const
{
    const auto& index = m_impl->nodes.get<ByAddress>();
    // Full copies, so the caller can build a file from them after it has released the store's
    // lock.
    return std::vector<StoredNetworkNode>(index.begin(), index.end());
}

std::size_t NetworkNodeContainer::Size() const
{
    return m_impl->nodes.size();
}

}  // namespace qvpelmoramonitoring
