#pragma once

// The file "NetworkNodesStorage.json": either {"NetworkNodes": [...]} with
// every stored node in address order, or, with no node stored,
// {"DeleteReportState": n}. jsoncpp's styled text with a newline at the end.
//
// Stateless; thread-safe.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "foundation/qvjson/JsonStoreReader.h"
#include "monitoringdata/qvpelmoramonitoring/NetworkNodeContainer.h"
#include "monitoringdata/qvpelmoramonitoring/StoreFit.h"

namespace qvpelmoramonitoring
{

// The largest file the store reads; a larger one is set aside unread. The
// store keeps one node per IP address, about 400 bytes each in the file:
// 32 MiB holds 80,000 nodes, more than the 65,536 addresses of a /16
// network. (No discovery on this platform adds nodes; the store keeps what
// it finds.)
inline constexpr std::size_t kNetworkNodeStoreMaxBytes = 32 * 1024 * 1024;
// What a load may build, whatever the file holds: a node takes over 250
// bytes and some 25 values, a switch's bridge ports three values each. One
// node is parsed at a time.
inline constexpr qvjson::JsonStoreReader::Limits kNetworkNodeStoreLimits{
    StoreTextBound(kNetworkNodeStoreMaxBytes) / 128, 1u << 18};

using NetworkNodeLoadCallback =
    std::function<void(const qvproviderapi::MonitoringData::NetworkNode&, NetworkNodeReportState)>;
using DeleteReportStateLoadCallback = std::function<void(DeleteDiscoveryDataReportState)>;

std::string NetworkNodeStorageToJson(const std::vector<StoredNetworkNode>& nodes);
std::string DeleteReportStateToJson(DeleteDiscoveryDataReportState state);

// False when the text is not JSON, its top level is not an object, it
// passes kNetworkNodeStoreLimits, or it has nodes of which none is usable.
// Elements missing a member or holding an unusable one are skipped. A report
// state outside 0 to 2 loads as unreported (with a log line), and an up time
// whose microseconds would not fit is clamped.
bool JsonToNetworkNodeStorage(const std::string& text, const NetworkNodeLoadCallback& nodeCallback,
                              const DeleteReportStateLoadCallback& deleteStateCallback);

}  // namespace qvpelmoramonitoring
