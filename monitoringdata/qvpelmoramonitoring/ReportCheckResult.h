#pragma once

// Sends one check result (command 61/18) and hands the outcome to the
// check-result store. The answer itself is not read: the outcome is the
// error code alone (a refusal of the monitoring service arrives as a
// "RemoteManagement" error).
//
// Thread safety: see MonitoringFunctionPelmora.

#include <boost/system/error_code.hpp>
#include <boost/uuid/uuid.hpp>
#include <functional>
#include <optional>

#include "monitoringdata/qvpelmoramonitoring/MonitoringFunctionPelmora.h"
#include "monitoringdata/qvproviderapi/CheckResult.h"

namespace qvpelmoramonitoring
{

// Called once per report with the result's CheckResultID and the outcome.
using CheckResultReportCompletion =
    std::function<void(const boost::uuids::uuid& checkResultID, const boost::system::error_code& error)>;

class ReportCheckResult : public MonitoringFunctionPelmora
{
public:
    ReportCheckResult(ReportRequestContext context, const qvproviderapi::MonitoringData::CheckResult& result,
                      const std::optional<qvproviderapi::MonitoringData::CheckResult>& previousResult,
                      qvproviderapi::MonitoringData::CheckResultReportOptions options,
                      CheckResultReportCompletion completion);
    ~ReportCheckResult() override;

    void Start();
    void HandleResponse(const boost::system::error_code& error, const qvbcommand::BCommand& answer);

private:
    const qvproviderapi::MonitoringData::CheckResult m_result;
    const std::optional<qvproviderapi::MonitoringData::CheckResult> m_previousResult;
    const qvproviderapi::MonitoringData::CheckResultReportOptions m_options;
    const CheckResultReportCompletion m_completion;
};

}  // namespace qvpelmoramonitoring
