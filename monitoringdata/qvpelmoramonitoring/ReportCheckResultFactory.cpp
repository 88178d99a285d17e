/*
 * Builds one report per call from a kept request context and starts it at once.
 */
#include "monitoringdata/qvpelmoramonitoring/ReportCheckResultFactory.h"

#include "monitoringdata/qvpelmoramonitoring/ReportCheckResult.h"

namespace qvpelmoramonitoring
{

ReportCheckResultFactory::ReportCheckResultFactory(ReportRequestContext context) : m_context(std::move(context)) {}

void ReportCheckResultFactory::Create(const qvproviderapi::MonitoringData::CheckResult& result,
                                      const std::optional<qvproviderapi::MonitoringData::CheckResult>& previousResult,
                                      qvproviderapi::MonitoringData::CheckResultReportOptions options,
                                      CheckResultReportCompletion completion)
{
    // The temporary pointer ends with this statement, so from then on the report lives through the
    // handler that Start registers. The context is copied, since later calls need it again.
    std::make_shared<ReportCheckResult>(m_context, result, previousResult, options, std::move(completion))->Start();
}

}  // namespace qvpelmoramonitoring
