/*
 * Builds node reports from a kept request context and leaves starting them to the caller.
 */
#include "monitoringdata/qvpelmoramonitoring/ReportNetworkNodesFactory.h"

#include "monitoringdata/qvpelmoramonitoring/ReportNetworkNodes.h"

namespace qvpelmoramonitoring
{

ReportNetworkNodesFactory::ReportNetworkNodesFactory(ReportRequestContext context) : m_context(std::move(context)) {}

std::shared_ptr<IReportNetworkNodes> ReportNetworkNodesFactory::Create(
    const std::vector<qvproviderapi::MonitoringData::NetworkNode>& nodes, NetworkNodesReportCompletion completion)
{
    // Has to be owned by a shared pointer because ReportNetworkNodes::Start calls
    // shared_from_this. The report gets its own copy of the nodes.
    return std::make_shared<ReportNetworkNodes>(m_context, nodes, std::move(completion));
}

}  // namespace qvpelmoramonitoring
