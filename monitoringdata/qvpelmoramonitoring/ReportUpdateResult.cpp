/*
 * Reports the result of an update and removes it from storage once the report got through. One
 * Start reads the result from storage, the other takes it from the caller; both go on to
 * StartInternal, which builds and sends the command. HandleResponse deletes the stored result on
 * success, and FinishFlight ends the flight. Two flags let one report run at a time and turn
 * requests made meanwhile into one rerun from storage.
 */
#include "monitoringdata/qvpelmoramonitoring/ReportUpdateResult.h"

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/CException.h"
#include "foundation/qvstd/StringConversion.h"
#include "monitoringdata/qvproviderapi/RMMonitoringCommands.h"
#include "settings/qvpelmoramonitoring/MonitoringSettings.h"

namespace qvpelmoramonitoring
{

namespace
{
constexpr std::uint8_t kUpdateResultReport = qvproviderapi::RMMonitoringCommands::CommandType::UpdateResultReport;
constexpr const wchar_t* kUpdateResultKey = L"UpdateResult";
constexpr const wchar_t* kAdditionalInformationKey = L"AdditionalUpdateInformation";

// Shared by all instances, so separate ReportUpdateResult objects also wait for each other. Once
// this is set, FinishFlight must be reached, or later requests are only noted and not sent.
std::atomic<bool> s_reportInFlight{false};
std::atomic<bool> s_reportRequestedAgain{false};
}  // namespace

void MonitoringUpdater::Stop()
{
    m_stop = true;
}

// An empty storage provider is replaced by one that opens the client's monitoring storage; passing
// one lets the caller choose where the values live.
ReportUpdateResult::ReportUpdateResult(ReportRequestContext context, std::wstring buildVersion,
                                       MonitoringStorageProvider storage)
    : MonitoringFunctionPelmora(std::move(context)),
      m_buildVersion(std::move(buildVersion)),
      m_storage(storage ? std::move(storage) : MonitoringStorageProvider([](bool readOnly) {
          return qvclientbase::GetMonitoringStorage(readOnly);
      }))
{
}

ReportUpdateResult::~ReportUpdateResult() = default;

std::shared_ptr<MonitoringUpdater> ReportUpdateResult::CheckForUpdates()
{
    return nullptr;
}

void ReportUpdateResult::Start()
{
    std::shared_ptr<qvsettings::IStorage> storage;
    try
    {
        storage = m_storage(true);
    }
    catch (const std::exception& e)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"%1%", e.what());
    }
    // Also reached after a caught exception, which leaves the pointer null.
    if (!storage)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"qvclientbase::GetMonitoringStorage(true) returned null");
        return;
    }
    const auto result = storage->LoadInt(kUpdateResultKey);
    const auto additional = storage->LoadString(kAdditionalInformationKey);
    // Without a stored result nothing is sent and the flight flags stay untouched.
    if (result)
    {
        StartInternal(*result, additional.value_or(std::wstring()), std::wstring());
    }
}

// The result comes from the caller here and storage supplies only the additional text, yet a null
// storage still ends the call without a report.
void ReportUpdateResult::Start(qvproviderapi::RMMonitoringCommands::EnumTypes::InstallResult result,
                               const std::wstring& errorMessage)
{
    std::shared_ptr<qvsettings::IStorage> storage;
    try
    {
        storage = m_storage(true);
    }
    catch (const std::exception& e)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"%1%", e.what());
    }
    if (!storage)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"qvclientbase::GetMonitoringStorage(bool) returned null");
        return;
    }
    const auto additional = storage->LoadString(kAdditionalInformationKey);
    StartInternal(result, additional.value_or(std::wstring()), errorMessage);
}

void ReportUpdateResult::StartInternal(qvproviderapi::RMMonitoringCommands::EnumTypes::InstallResult result,
                                       const std::wstring& additionalInformation, const std::wstring& errorMessage)
{
    // The exchange tests and sets in one step, so of two threads arriving together only one sees
    // false and goes on. The other leaves a note and returns; its arguments are not kept.
    if (s_reportInFlight.exchange(true))
    {
        s_reportRequestedAgain = true;
        return;
    }
    QV_LOG_FN(qvapplog::LogLevel::Info, L"UpdateResult: %1%, BuildVersion: %2%, ErrorMessage: %3%", result,
              m_buildVersion, errorMessage);
    if (result == 0)
    {
        // Nothing is sent, so no answer would ever end the flight.
        FinishFlight();
        return;
    }
    qvbcommand::BCommand command(kUpdateResultReport, qvproviderapi::RMMonitoringCommands::kMonitoringCommandClass,
                                 nullptr);
    command.SetParamUInt32(qvproviderapi::RMMonitoringCommands::Param::UpdateResultReport::kResult,
                           static_cast<std::uint32_t>(result));
    command.SetParamString(qvproviderapi::RMMonitoringCommands::Param::UpdateResultReport::kBuildVersion,
                           m_buildVersion);
    command.SetParamString(qvproviderapi::RMMonitoringCommands::Param::UpdateResultReport::kErrorMessage, errorMessage);
    // This text is optional: if it is empty or cannot be converted to UTF-8, the report goes out
    // without it.
    if (!additionalInformation.empty())
    {
        boost::system::error_code conversionError;
        const std::string utf8 = qvstd::WideToUtf8Checked(additionalInformation, conversionError);
        if (!conversionError && !utf8.empty())
        {
            command.SetParamUtf8String(qvproviderapi::RMMonitoringCommands::Param::UpdateResultReport::kUtf8Text, utf8);
        }
    }
    auto self = std::static_pointer_cast<ReportUpdateResult>(shared_from_this());
    SendBCommandToProvider(command, [self](const boost::system::error_code& error, const qvbcommand::BCommand&) {
        self->HandleResponse(error);
    });
}

void ReportUpdateResult::HandleResponse(const boost::system::error_code& error)
{
    if (!error)
    {
        QV_LOG_FN_OUTCOME(qvapplog::LogLevel::Info, L"RemoteMonitoring update successfully reported");
        // The exceptions caught here are only logged, so that FinishFlight below still runs.
        try
        {
            auto storage = m_storage(false);
            // If the value stayed, a later Start would find the same result and report it again.
            // After a failed report it is left in place and can be sent later.
            if (!storage || !storage->DeleteValue(kUpdateResultKey))
            {
                QV_LOG_FN(qvapplog::LogLevel::Error,
                          L"Trying to delete UpdateResult although it "
                          L"doesn't exist");
            }
        }
        catch (const qvstd::CException& e)
        {
            QV_LOG_FN(qvapplog::LogLevel::Error,
                      L"Trying to delete UpdateResult although it doesn't "
                      L"exist %1%",
                      e.what());
        }
        catch (const std::exception& e)
        {
            QV_LOG_FN(qvapplog::LogLevel::Error, L"%1%", e.what());
        }
    }
    else
    {
        QV_LOG_FN_OUTCOME(qvapplog::LogLevel::Error, L"Reporting RemoteMonitoring update failed: %1%",
                          ErrorCodeText(error));
    }
    FinishFlight();
}

void ReportUpdateResult::FinishFlight()
{
    // Cleared before Start is called below, as StartInternal would otherwise see a flight under
    // way and only set the other flag again.
    s_reportInFlight = false;
    // Reading and clearing in one step folds the waiting requests into one rerun: three calls
    // during a flight lead to a single Start.
    if (s_reportRequestedAgain.exchange(false))
    {
        Start();
    }
}

}  // namespace qvpelmoramonitoring
