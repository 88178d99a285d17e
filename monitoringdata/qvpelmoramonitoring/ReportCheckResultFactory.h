#pragma once

// How the check-result store creates its reports: one report a result,
// started at once, sending through the request context (tests capture the
// frames through the context's sender).
//
// Thread safety: stateless after construction; Create from any thread.

#include <optional>

#include "monitoringdata/qvpelmoramonitoring/MonitoringFunctionPelmora.h"
#include "monitoringdata/qvpelmoramonitoring/ReportCheckResult.h"
#include "monitoringdata/qvproviderapi/CheckResult.h"

namespace qvpelmoramonitoring
{

class ReportCheckResultFactory final
{
public:
    explicit ReportCheckResultFactory(ReportRequestContext context);

    // The report keeps itself alive until its outcome has been handed to
    // `completion`.
    void Create(const qvproviderapi::MonitoringData::CheckResult& result,
                const std::optional<qvproviderapi::MonitoringData::CheckResult>& previousResult,
                qvproviderapi::MonitoringData::CheckResultReportOptions options,
                CheckResultReportCompletion completion);

private:
    const ReportRequestContext m_context;
};

}  // namespace qvpelmoramonitoring
