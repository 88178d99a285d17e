/*
 * Turns a check result, together with the one before it if there is one, into a command and sends
 * it to the provider. Start builds and sends; HandleResponse runs when the answer comes, logs the
 * outcome under the result's ID and passes ID and error to the completion.
 */
#include "monitoringdata/qvpelmoramonitoring/ReportCheckResult.h"

#include <boost/uuid/uuid_io.hpp>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvpelmoramonitoring
{

// Keeps its own copies of both results, because the answer may arrive after the caller's objects
// are gone.
ReportCheckResult::ReportCheckResult(ReportRequestContext context,
                                     const qvproviderapi::MonitoringData::CheckResult& result,
                                     const std::optional<qvproviderapi::MonitoringData::CheckResult>& previousResult,
                                     qvproviderapi::MonitoringData::CheckResultReportOptions options,
                                     CheckResultReportCompletion completion)
    : MonitoringFunctionPelmora(std::move(context)),
      m_result(result),
      m_previousResult(previousResult),
      m_options(options),
      m_completion(std::move(completion))
{
}

ReportCheckResult::~ReportCheckResult() = default;

void ReportCheckResult::Start()
{
    const qvbcommand::BCommand command =
        qvproviderapi::MonitoringData::ToReportBCommand(m_result, m_previousResult, m_options);
    // The handler holds a shared pointer to the report, so a shared pointer must already own the
    // report when Start is called. Without this copy nothing here would keep the object alive
    // until the answer.
    auto self = std::static_pointer_cast<ReportCheckResult>(shared_from_this());
    SendBCommandToProvider(command, [self](const boost::system::error_code& error, const qvbcommand::BCommand& answer) {
        self->HandleResponse(error, answer);
    });
}

void ReportCheckResult::HandleResponse(const boost::system::error_code& error, const qvbcommand::BCommand&)
{
    const std::wstring id = qvstd::Utf8ToWide(boost::uuids::to_string(m_result.GetCheckResultID()));
    if (error)
    {
        QV_LOG_OUTCOME(qvapplog::LogLevel::Error,
                       L"void qvpelmoramonitoring::ReportCheckResult::HandleResponse(const boost::system::error_code&, "
                       L"const qvbcommand::BCommand&): Reporting CheckResult %1% failed, Error: %2%",
                       id, ErrorCodeText(error));
    }
    else
    {
        QV_LOG_OUTCOME(qvapplog::LogLevel::Info,
                       L"void qvpelmoramonitoring::ReportCheckResult::HandleResponse(const boost::system::error_code&, "
                       L"const qvbcommand::BCommand&): CheckResult %1% successfully reported.",
                       id);
    }
    // Runs after success and failure alike, with the error unchanged, so the receiver decides what
    // a failure means.
    m_completion(m_result.GetCheckResultID(), error);
}

}  // namespace qvpelmoramonitoring
