/*
 * Holds the parts of a report request that do not depend on the payload type: sending the finished
 * command and reducing the reply to one error code. The request template's Start calls
 * SendAssetReport with a callback that keeps the request alive. That callback passes the reply to
 * AssetReportOutcome, whose result goes to the completion. Neither function keeps state of its own
 * between calls.
 */
#include "assettracking/qvassettracking/ReportAssetTracking.h"

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"
#include "ipc/qvinterprocessbase/SecureNetwork.h"
#include "ipc/qvrcmd/ErrorCategory.h"
#include "ipc/qvsecurenetwork/ContextKey.h"
#include "monitoringdata/qvmonitoringlayer/ErrorCategory.h"
#include "monitoringdata/qvpelmoramonitoring/MonitoringFunctionPelmora.h"

namespace qvassettracking
{

namespace PM = qvproviderapi::PatchManagementCommands;

boost::system::error_code AssetReportOutcome(const std::wstring& typeName, const boost::uuids::uuid& entryId,
                                             const boost::system::error_code& error, const qvbcommand::BCommand& answer)
{
    const std::wstring id = qvstd::UuidToWString(entryId, qvstd::UuidStyleDashes);
    if (!error && answer.GetCommandClass() == PM::kCommandClass &&
        answer.GetCommandType() == PM::CommandType::AssetReportAnswer)
    {
        // The size tells a present result from an absent one: an answer 94 without a four-byte
        // result falls through to the error below instead of passing as success.
        const auto [size, result] = answer.GetParamUInt32(PM::AssetReportAnswer::Result);
        if (size == 4)
        {
            if (result != 0)
            {
                QV_LOG_OUTCOME(qvapplog::LogLevel::Error,
                               L"ReportAssetTrackingResult<%1%>::HandleResponse(): Report Asset Tracking for PM %2% "
                               L"failed, "
                               L"Result: %3%",
                               typeName, id, result);
                // The value itself becomes the code, so result 47 reaches the completion as 47 and
                // can be told from a transport error by its category.
                return qvmonitoringlayer::make_error_code(static_cast<int>(result));
            }
            QV_LOG_OUTCOME(qvapplog::LogLevel::Info,
                           L"ReportAssetTrackingResult<%1%>::HandleResponse(): Report Asset Tracking for PM %2% "
                           L"successfully "
                           L"reported.",
                           typeName, id);
            return {};
        }
    }
    // An answer that says nothing is no outcome: the entry is tried again.
    const boost::system::error_code outcome =
        error ? error : qvrcmd::MakeErrorCode(qvrcmd::ErrorCategory::UnknownError);
    QV_LOG_OUTCOME(qvapplog::LogLevel::Error,
                   L"ReportAssetTrackingResult<%1%>::HandleResponse(): Report Asset Tracking for PM %2% failed, "
                   L"Error: %3%",
                   typeName, id, qvpelmoramonitoring::ErrorCodeText(outcome));
    return outcome;
}

void SendAssetReport(const SecureNetworkSource& network, const qvbcommand::BCommand& report,
                     qvsecurenetwork::ISecureNetwork::Callback callback)
{
    // Only an empty source falls back to the process-wide relay; a source that is set but returns
    // null ends in NoRoute.
    std::shared_ptr<qvsecurenetwork::ISecureNetwork> relay =
        network ? network() : qvinterprocessbase::SecureNetwork::GetInstance().as_nullable();
    if (!relay)
    {
        // Runs on the caller's thread before this function returns, so a completion can fire while
        // Create is still running.
        callback(qvrcmd::MakeErrorCode(qvrcmd::ErrorCategory::NoRoute), qvbcommand::BCommand());
        return;
    }
    qvsecurenetwork::ContextMap context;
    context.Set(qvsecurenetwork::GetTimeoutContextKey(), kAssetReportTimeout);
    relay->Send(qvbrumletid::ToUInt32(qvbrumletid::MagicBrumletID::PatchManagement),
                qvsecurenetwork::ISecureNetwork::kPayloadKindCommand, report.Serialize(), std::move(callback), context);
}

}  // namespace qvassettracking
