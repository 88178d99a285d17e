#pragma once

// The product's factory of check-result reports.
//
// Thread safety: stateless after construction; Create from any thread.

#include "monitoringdata/qvpelmoramonitoring/MonitoringFunctionPelmora.h"
#include "monitoringdata/qvpelmoramonitoring/ReportCheckResultFactoryBase.h"

namespace qvpelmoramonitoring
{

class ReportCheckResultFactory final : public ReportCheckResultFactoryBase
{
public:
    explicit ReportCheckResultFactory(ReportRequestContext context);

    void Create(const qvproviderapi::MonitoringData::CheckResult& result,
                const std::optional<qvproviderapi::MonitoringData::CheckResult>& previousResult,
                qvproviderapi::MonitoringData::CheckResultReportOptions options,
                CheckResultReportCompletion completion) override;

private:
    const ReportRequestContext m_context;
};

}  // namespace qvpelmoramonitoring
