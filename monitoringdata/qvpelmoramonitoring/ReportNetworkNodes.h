#pragma once

// Sends a batch of discovered nodes (144/18) and returns, per address of the
// batch, whether the main daemon processed it. An answer that cannot be
// read counts as "Invalid payload" ("RemoteManagement" 8) with every address
// mapped to 4; the completion callback runs exactly once in every case.
//
// Thread safety: see MonitoringFunctionPelmora.

#include <vector>

#include "monitoringdata/qvpelmoramonitoring/IReportNetworkNodes.h"
#include "monitoringdata/qvpelmoramonitoring/MonitoringFunctionPelmora.h"
#include "monitoringdata/qvproviderapi/NetworkNode.h"

namespace qvpelmoramonitoring
{

class ReportNetworkNodes final : public IReportNetworkNodes, public MonitoringFunctionPelmora
{
public:
    ReportNetworkNodes(ReportRequestContext context, std::vector<qvproviderapi::MonitoringData::NetworkNode> nodes,
                       NetworkNodesReportCompletion completion);
    ~ReportNetworkNodes() override;

    void Start() override;
    void HandleResponse(const boost::system::error_code& error, const qvbcommand::BCommand& answer);

private:
    const std::vector<qvproviderapi::MonitoringData::NetworkNode> m_nodes;
    const NetworkNodesReportCompletion m_completion;
};

}  // namespace qvpelmoramonitoring
