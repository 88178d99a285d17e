/*
 * Declares a factory that keeps one request context and gives a copy of it to each report it
 * creates.
 */
#pragma once

// The product's factory of node reports.
//
// Thread safety: stateless after construction.

#include "monitoringdata/qvpelmoramonitoring/IReportNetworkNodesFactory.h"
#include "monitoringdata/qvpelmoramonitoring/MonitoringFunctionPelmora.h"

namespace qvpelmoramonitoring
{

class ReportNetworkNodesFactory final : public IReportNetworkNodesFactory
{
public:
    explicit ReportNetworkNodesFactory(ReportRequestContext context);

    // The returned report has not been started; the caller must call its Start before anything is
    // sent.
    std::shared_ptr<IReportNetworkNodes> Create(const std::vector<qvproviderapi::MonitoringData::NetworkNode>& nodes,
                                                NetworkNodesReportCompletion completion) override;

private:
    const ReportRequestContext m_context;
};

}  // namespace qvpelmoramonitoring
