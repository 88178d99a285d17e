/*
 * Sends one command over the secure-network channel and turns the answer into an address for the
 * completion callback. Start checks the login setting, then wraps HandleResponse in an
 * AnswerGuard; the channel's answer, a missing channel and a send that throws go through that one
 * guarded handler. HandleResponse looks at the error, then the status, then the address text, and
 * calls the callback at its end whatever it found.
 */
#include "monitoringdata/qvpelmoramonitoring/RequestIPAddress.h"

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"
#include "ipc/qvinterprocessbase/IpcProperties.h"
#include "ipc/qvrcmd/ErrorCategory.h"
#include "monitoringdata/qvpelmoramonitoring/AnswerGuard.h"
#include "monitoringdata/qvproviderapi/IpAddressText.h"
#include "monitoringdata/qvproviderapi/RMMonitoringCommands.h"

namespace qvpelmoramonitoring
{

namespace
{
constexpr std::uint8_t kExternalIpRequestType = 1;
constexpr std::uint8_t kExternalIpRequestClass = 54;
// The one status for which the answer's address text is read.
constexpr std::uint32_t kAddressFound = 1;
}  // namespace

// `completion` must hold a callable, as it is called without a check. A null `settings` or
// `secureNetwork` is accepted and makes Start end without sending.
RequestIPAddress::RequestIPAddress(CompletionCallback completion,
                                   std::shared_ptr<qvsecurenetwork::ISecureNetwork> secureNetwork,
                                   std::shared_ptr<qvinterprocessbase::IIpcSettingsReader> settings,
                                   std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> timers,
                                   boost::posix_time::time_duration timeout)
    : m_completion(std::move(completion)),
      m_secureNetwork(std::move(secureNetwork)),
      m_settings(std::move(settings)),
      m_timers(std::move(timers)),
      m_timeout(timeout)
{
}

RequestIPAddress::~RequestIPAddress() = default;

void RequestIPAddress::Start()
{
    // Without a settings reader the login state is unknown and counts as logged out.
    if (!m_settings || !m_settings->GetBool(qvinterprocessbase::IpcSettingKeys::kIsLoggedIn))
    {
        m_completion(boost::asio::ip::address());
        return;
    }
    const qvbcommand::BCommand command(kExternalIpRequestType, kExternalIpRequestClass, nullptr);
    // The handler owns the object, so the caller may let go of it after Start. It must already be
    // held by a shared_ptr, or shared_from_this throws std::bad_weak_ptr.
    auto self = shared_from_this();
    auto guarded =
        AnswerGuard::Guard([self](const boost::system::error_code& error,
                                  const qvbcommand::BCommand& answer) { self->HandleResponse(error, answer); },
                           m_timers, m_timeout);
    if (!m_secureNetwork)
    {
        // The empty command is never read, because HandleResponse stops at the error.
        guarded(qvrcmd::MakeErrorCode(qvrcmd::ErrorCategory::NoRoute), qvbcommand::BCommand());
        return;
    }
    try
    {
        m_secureNetwork->SendCommand(qvbrumletid::MagicBrumletID::ExternalIpAddress, command, guarded);
    }
    catch (const std::exception& e)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"%1%", e.what());
        // The send may have passed the handler on before it threw, so the failure goes through the
        // guard and not straight to HandleResponse.
        guarded(qvrcmd::MakeErrorCode(qvrcmd::ErrorCategory::UnknownError), qvbcommand::BCommand());
    }
}

void RequestIPAddress::HandleResponse(const boost::system::error_code& error, const qvbcommand::BCommand& answer)
{
    boost::asio::ip::address result;
    if (error)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"Requesting IP failed, Error: %1%", ErrorCodeText(error));
    }
    else
    {
        const auto [statusSize, statusValue] =
            answer.GetParamUInt32(qvproviderapi::RMMonitoringCommands::Param::ExternalIpAnswer::kStatus);
        // An answer without the status parameter counts as status 0 and is logged as a failure
        // below.
        const std::uint32_t status = statusSize != 0 ? statusValue : 0;
        if (status == kAddressFound)
        {
            const auto [textSize, text] =
                answer.GetParamUtf8String(qvproviderapi::RMMonitoringCommands::Param::ExternalIpAnswer::kAddress);
            (void)textSize;
            boost::system::error_code parseError;
            // The text's size is not checked; the parser alone decides whether it is usable.
            const auto address = qvproviderapi::MonitoringData::ParseIpAddress(text, parseError);
            if (parseError)
            {
                QV_LOG_FN(qvapplog::LogLevel::Error, L"Unable to parse ip address, Error: %1%",
                          qvstd::Utf8ToWide(parseError.message()));
            }
            else
            {
                result = address;
            }
        }
        else if (status == 0 || status == 2 || status == 3)
        {
            QV_LOG_FN(qvapplog::LogLevel::Error, L"Unable to obtain external ip address, Error: %1%", status);
        }
        else
        {
            // Differs from the branch above only in the log text: status 2 and status 7 both leave
            // the result unspecified.
            QV_LOG_FN(qvapplog::LogLevel::Error, L"Unexpected error code, Error: %1%", status);
        }
    }
    m_completion(result);
}

}  // namespace qvpelmoramonitoring
