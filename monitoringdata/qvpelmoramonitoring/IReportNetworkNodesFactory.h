#pragma once

// How the network-node store creates its batch reports (not started).

#include <memory>
#include <vector>

#include "monitoringdata/qvpelmoramonitoring/IReportNetworkNodes.h"
#include "monitoringdata/qvproviderapi/NetworkNode.h"

namespace qvpelmoramonitoring
{

class IReportNetworkNodesFactory
{
public:
    virtual ~IReportNetworkNodesFactory() = default;
    virtual std::shared_ptr<IReportNetworkNodes> Create(
        const std::vector<qvproviderapi::MonitoringData::NetworkNode>& nodes,
        NetworkNodesReportCompletion completion) = 0;
};

}  // namespace qvpelmoramonitoring
