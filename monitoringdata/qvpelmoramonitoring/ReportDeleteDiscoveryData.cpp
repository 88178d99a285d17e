/*
 * Sends a delete command that carries no parameters and turns the answer into an error and a
 * result code for the completion. Start stores the completion and sends; HandleResponse checks
 * that the answer is of the expected kind, reads the code from it and calls the completion. One
 * object can serve several reports in turn, as each Start replaces the stored completion.
 */
#include "monitoringdata/qvpelmoramonitoring/ReportDeleteDiscoveryData.h"

#include "foundation/qvapplog/Log.h"
#include "monitoringdata/qvmonitoringlayer/ErrorCategory.h"
#include "monitoringdata/qvproviderapi/RMMonitoringCommands.h"

namespace qvpelmoramonitoring
{

namespace
{
constexpr std::uint8_t kDeleteDiscoveryData = qvproviderapi::RMMonitoringCommands::CommandType::DeleteDiscoveryData;
// An answer must carry this type together with the monitoring command class, otherwise
// HandleResponse rejects it as an invalid payload.
constexpr std::uint8_t kDeleteResult = 172;
}  // namespace

ReportDeleteDiscoveryData::ReportDeleteDiscoveryData(ReportRequestContext context)
    : MonitoringFunctionPelmora(std::move(context))
{
}

ReportDeleteDiscoveryData::~ReportDeleteDiscoveryData() = default;

void ReportDeleteDiscoveryData::Start(DeleteDiscoveryDataCompletion completion)
{
    m_completion = std::move(completion);
    const qvbcommand::BCommand command(kDeleteDiscoveryData,
                                       qvproviderapi::RMMonitoringCommands::kMonitoringCommandClass, nullptr);
    QV_LOG_FN(qvapplog::LogLevel::Verbose, L"Sending report: %1%", command.ToString());
    auto self = std::static_pointer_cast<ReportDeleteDiscoveryData>(shared_from_this());
    SendBCommandToProvider(command, [self](const boost::system::error_code& error, const qvbcommand::BCommand& answer) {
        self->HandleResponse(error, answer);
    });
}

void ReportDeleteDiscoveryData::HandleResponse(const boost::system::error_code& receivedError,
                                               const qvbcommand::BCommand& answer)
{
    // A copy, because an answer that arrived without error but is of the wrong kind still has to
    // reach the completion as a failure.
    boost::system::error_code error = receivedError;
    qvproviderapi::RMMonitoringCommands::DeleteNetworkNodes::ResultCode resultCode = 0;
    if (!error)
    {
        QV_LOG_FN_OUTCOME(qvapplog::LogLevel::Info, L"Successfully reported.");
        if (answer.GetCommandType() == kDeleteResult &&
            answer.GetCommandClass() == qvproviderapi::RMMonitoringCommands::kMonitoringCommandClass)
        {
            const auto [size, value] =
                answer.GetParamUInt32(qvproviderapi::RMMonitoringCommands::Param::DeleteDiscoveryDataAnswer::kResult);
            // Only a four-byte value is taken as the code; with another size the code stays 0 and
            // the error stays clear.
            if (size == 4)
            {
                resultCode = value;
                QV_LOG_FN_OUTCOME(qvapplog::LogLevel::Info, L"ResultCode: %1%", resultCode);
            }
        }
        else
        {
            QV_LOG_FN(qvapplog::LogLevel::Error, L"Invalid payload: %1%", answer.ToString());
            error = qvmonitoringlayer::make_error_code(qvmonitoringlayer::kInvalidPayload);
        }
    }
    else
    {
        QV_LOG_FN_OUTCOME(qvapplog::LogLevel::Error, L"Reporting failed, Error: %1%", ErrorCodeText(error));
    }
    // Copied: the owner may start the next report from inside the callback.
    const DeleteDiscoveryDataCompletion completion = m_completion;
    // An empty completion is allowed; the outcome is then only logged.
    if (completion)
    {
        completion(error, resultCode);
    }
}

}  // namespace qvpelmoramonitoring
