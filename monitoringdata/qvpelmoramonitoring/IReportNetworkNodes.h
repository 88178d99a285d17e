#pragma once

// A report of one batch of discovered network nodes, as the network-node
// store sees it.

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <map>

#include "monitoringdata/qvproviderapi/RMMonitoringCommands.h"

namespace qvpelmoramonitoring
{

// Per address of the batch: 1 processed, 4 not mentioned by the answer,
// other values as the main daemon sent them.
using ProcessedAddressMap =
    std::map<boost::asio::ip::address,
             qvproviderapi::RMMonitoringCommands::NetworkNodesDiscovery::ProcessedNetworkAddressErrorCode>;
using NetworkNodesReportCompletion =
    std::function<void(const ProcessedAddressMap& results, const boost::system::error_code& error)>;

class IReportNetworkNodes
{
public:
    virtual ~IReportNetworkNodes() = default;
    virtual void Start() = 0;
};

}  // namespace qvpelmoramonitoring
