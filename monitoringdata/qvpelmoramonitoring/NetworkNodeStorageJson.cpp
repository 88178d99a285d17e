/*
 * Turns the stored network nodes, or the state of the delete report, into JSON text and back.
 * Writing builds one document in memory from a list of nodes and has StoreFile turn it into text.
 * Loading lets the store reader walk the "NetworkNodes" array and call a function for each
 * element, which checks the members, repairs out-of-range numbers and passes the node to the
 * caller's callback. The delete state is looked at just when that array had no entries. No state
 * is kept between calls.
 */
#include "monitoringdata/qvpelmoramonitoring/NetworkNodeStorageJson.h"

#include <json/value.h>

#include <limits>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvjson/JsonHelper.h"
#include "foundation/qvjson/JsonStoreReader.h"
#include "foundation/qvstd/StringConversion.h"
#include "monitoringdata/qvpelmoramonitoring/StoreFile.h"
#include "monitoringdata/qvproviderapi/IpAddressText.h"
#include "monitoringdata/qvproviderapi/IsoTime.h"

namespace qvpelmoramonitoring
{

namespace
{

namespace MD = qvproviderapi::MonitoringData;

constexpr std::int64_t kMicrosecondsPerSecond = 1000000;
// The largest number of whole seconds whose microseconds still fit in 64 signed bits:
// 9,223,372,036,854. One second more would give 9,223,372,036,855,000,000, which is above the
// maximum of 9,223,372,036,854,775,807.
constexpr std::int64_t kMaxUpTimeSeconds = std::numeric_limits<std::int64_t>::max() / kMicrosecondsPerSecond;

std::pair<bool, boost::asio::ip::address> ParseOptionalIPAddress(const Json::Value& value, const std::string& key)
{
    const auto [found, text] = JsonHelper::GetOptionalString(value, key);
    if (!found)
    {
        return {false, {}};
    }
    boost::system::error_code error;
    const auto address = MD::ParseIpAddress(text, error);
    if (error)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"Exception %1% while parsing %2%", qvstd::Utf8ToWide(error.message()),
                  qvstd::Utf8ToWide(key));
        return {false, {}};
    }
    if (address.is_unspecified())
    {
        return {false, {}};
    }
    return {true, address};
}

}  // namespace

// Nodes are written in the order of the vector; nothing is sorted here. An empty vector still
// gives a document with an empty "NetworkNodes" array.
std::string NetworkNodeStorageToJson(const std::vector<StoredNetworkNode>& nodes)
{
    Json::Value root(Json::objectValue);
    Json::Value& array = root["NetworkNodes"] = Json::Value(Json::arrayValue);
    for (const auto& stored : nodes)
    {
        const auto& node = stored.node;
        Json::Value element(Json::objectValue);
        element["NodeType"] = Json::UInt(node.GetNodeType());
        element["IPAddress"] = node.GetIPAddress().to_string();
        element["DiscoveredAt"] = MD::ToIsoBasicString(node.GetDiscoveredAt());
        element["PhysAddress"] = node.GetPhysAddress();
        element["SysName"] = node.GetSysName();
        element["SysDescr"] = node.GetSysDescr();
        element["SysObjectID"] = node.GetSysObjectID();
        // A special duration (not-a-date-time or an infinity) has no usable tick count, so it is
        // stored as 0. Others are cut to whole seconds: 2,999,999 microseconds become 2, and the
        // fraction is gone after a reload.
        const auto upTime = node.GetSysUpTime();
        element["SysUpTime"] =
            Json::Int64(upTime.is_special() ? 0 : upTime.total_microseconds() / kMicrosecondsPerSecond);
        element["IsOnline"] = node.GetIsOnline();
        // The member is left out when there are no ports, and the loader takes its absence as an
        // empty byte array. It is the one member a node may lack.
        if (!node.GetBridgePortData().IsEmpty())
        {
            std::vector<MD::BridgePort> ports;
            try
            {
                MD::FromByteArray(node.GetBridgePortData(), ports);
            }
            catch (const std::exception& e)
            {
                QV_LOG_FN(qvapplog::LogLevel::Error, L"unreadable bridge ports: %1%", e.what());
                // Decoding may have filled part of the list before it threw. Dropping that part
                // saves the node without ports instead of with an incomplete list.
                ports.clear();
            }
            if (!ports.empty())
            {
                Json::Value& portArray = element["BridgePortData"] = Json::Value(Json::arrayValue);
                for (const auto& port : ports)
                {
                    Json::Value entry(Json::objectValue);
                    entry["Address"] = port.Address;
                    entry["Port"] = port.Port;
                    portArray.append(std::move(entry));
                }
            }
        }
        element["ReportState"] = Json::UInt(stored.reportState);
        array.append(std::move(element));
    }
    return StoreFile::ToText(std::move(root));
}

// The counterpart of the node document: the loader reads this member when the text has no node
// entries, so the two kinds of content are never combined.
std::string DeleteReportStateToJson(DeleteDiscoveryDataReportState state)
{
    Json::Value root(Json::objectValue);
    root["DeleteReportState"] = Json::UInt(state);
    return StoreFile::ToText(std::move(root));
}

bool JsonToNetworkNodeStorage(const std::string& text, const NetworkNodeLoadCallback& nodeCallback,
                              const DeleteReportStateLoadCallback& deleteStateCallback)
{
    Json::Value root;
    std::size_t usable = 0;
    // The function below runs while Read is still at work, so nodes reach nodeCallback before the
    // overall result is checked. `root` receives what is needed afterwards for the delete state.
    const auto read = qvjson::JsonStoreReader::Read(
        text, "NetworkNodes", kNetworkNodeStoreLimits,
        [&](const Json::Value& element) {
            const auto nodeType = JsonHelper::GetOptionalUInt(element, "NodeType");
            const auto address = ParseOptionalIPAddress(element, "IPAddress");
            const auto discoveredAt = JsonHelper::GetOptionalPTime(element, "DiscoveredAt");
            const auto physAddress = JsonHelper::GetOptionalString(element, "PhysAddress");
            const auto sysName = JsonHelper::GetOptionalString(element, "SysName");
            const auto sysDescr = JsonHelper::GetOptionalString(element, "SysDescr");
            const auto sysObjectID = JsonHelper::GetOptionalString(element, "SysObjectID");
            const auto sysUpTime = JsonHelper::GetOptionalInt64(element, "SysUpTime");
            const auto isOnline = JsonHelper::GetOptionalBool(element, "IsOnline");
            const auto reportState = JsonHelper::GetOptionalUInt(element, "ReportState");
            // All ten members must be present and readable. A single bad one drops this element
            // without counting it as usable, and the walk goes on with the next.
            if (!nodeType.first || !address.first || !discoveredAt.first || !physAddress.first || !sysName.first ||
                !sysDescr.first || !sysObjectID.first || !sysUpTime.first || !isOnline.first || !reportState.first)
            {
                return;
            }
            ++usable;
            qvstd::ByteArray bridgePortData;
            // On a const value a missing member reads as null and is not created, so files without
            // ports pass through here with an empty list.
            const Json::Value& ports = element["BridgePortData"];
            if (!ports.isNull() && ports.isArray())
            {
                std::vector<MD::BridgePort> list;
                for (const Json::Value& entry : ports)
                {
                    const auto portAddress = JsonHelper::GetOptionalString(entry, "Address");
                    const auto port = JsonHelper::GetOptionalInt(entry, "Port");
                    // A port entry needs both its address and its number; an incomplete one is
                    // skipped while the node and its other ports are kept.
                    if (portAddress.first && port.first)
                    {
                        list.push_back(MD::BridgePort{portAddress.second, port.second});
                    }
                }
                if (!list.empty())
                {
                    bridgePortData = MD::ToByteArray(list);
                }
            }
            std::int64_t upSeconds = sysUpTime.second;
            // Must come before the multiplication further down, because signed overflow is
            // undefined. The range is the same on both sides of zero, so 9,223,372,036,855 becomes
            // 9,223,372,036,854 and its negative becomes -9,223,372,036,854.
            if (upSeconds > kMaxUpTimeSeconds || upSeconds < -kMaxUpTimeSeconds)
            {
                QV_LOG_FN(qvapplog::LogLevel::Warning, L"SysUpTime %1% of %2% clamped", upSeconds,
                          qvstd::Utf8ToWide(address.second.to_string()));
                upSeconds = upSeconds > 0 ? kMaxUpTimeSeconds : -kMaxUpTimeSeconds;
            }
            NetworkNodeReportState state = static_cast<NetworkNodeReportState>(reportState.second);
            // The number is unsigned, so the upper bound is the one check needed. A stored 7 ends
            // up unreported, which keeps the node due for a report instead of giving it a state
            // the code has no name for.
            if (reportState.second > NetworkNodeFailed)
            {
                QV_LOG_FN(qvapplog::LogLevel::Warning, L"unknown ReportState %1% of %2% loaded as unreported",
                          reportState.second, qvstd::Utf8ToWide(address.second.to_string()));
                state = NetworkNodeUnreported;
            }
            const MD::NetworkNode node(
                static_cast<MD::NetworkNode::NodeType>(nodeType.second), address.second, discoveredAt.second,
                physAddress.second, sysName.second, sysDescr.second, sysObjectID.second,
                boost::posix_time::microseconds(upSeconds * kMicrosecondsPerSecond), isOnline.second, bridgePortData);
            // Two elements with the same address are both handed on, in file order; nothing here
            // merges them.
            if (nodeCallback)
            {
                nodeCallback(node, state);
            }
        },
        root);
    if (!read.read)
    {
        return false;
    }
    // Any entry at all settles the result. With 3 entries of which 1 is usable the load succeeds
    // with that node; with 3 and none usable it fails; with 0 the code goes on to the delete
    // state.
    if (read.entries > 0)
    {
        if (usable == 0)
        {
            // Nothing in it can ever be loaded: set aside, so that no later
            // start reads it again.
            QV_LOG_FN_OUTCOME(qvapplog::LogLevel::Error, L"none of the %1% entries of \"NetworkNodes\" is usable",
                              read.entries);
            return false;
        }
        return true;
    }
    // A document with neither nodes nor a delete state is still a successful load: no callback
    // runs and the store starts empty.
    const auto deleteState = JsonHelper::GetOptionalUInt(root, "DeleteReportState");
    if (deleteState.first && deleteStateCallback)
    {
        deleteStateCallback(static_cast<DeleteDiscoveryDataReportState>(deleteState.second));
    }
    return true;
}

}  // namespace qvpelmoramonitoring
