/*
 * Sends one IP address as text in a single command and passes the error of that exchange to the
 * completion. Start refuses an unspecified address; otherwise it sends, and HandleResponse runs
 * when the answer comes.
 */
#include "monitoringdata/qvpelmoramonitoring/ReportIPAddress.h"

#include "foundation/qvapplog/Log.h"
#include "monitoringdata/qvproviderapi/RMMonitoringCommands.h"

namespace qvpelmoramonitoring
{

namespace
{
constexpr std::uint8_t kIpAddressReport = qvproviderapi::RMMonitoringCommands::CommandType::IpAddressReport;
}

ReportIPAddress::ReportIPAddress(ReportRequestContext context, const boost::asio::ip::address& address,
                                 CompletionCallback completion)
    : MonitoringFunctionPelmora(std::move(context)), m_address(address), m_completion(std::move(completion))
{
}

ReportIPAddress::~ReportIPAddress() = default;

void ReportIPAddress::Start()
{
    if (m_address.is_unspecified())
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"unspecified IP address");
        return;
    }
    qvbcommand::BCommand command(kIpAddressReport, qvproviderapi::RMMonitoringCommands::kMonitoringCommandClass,
                                 nullptr);
    command.SetParamUtf8String(qvproviderapi::RMMonitoringCommands::Param::IpAddressReport::kAddress,
                               m_address.to_string());
    // The handler shares ownership of the report, so the caller may drop its own pointer once
    // Start returns.
    auto self = std::static_pointer_cast<ReportIPAddress>(shared_from_this());
    SendBCommandToProvider(command, [self](const boost::system::error_code& error, const qvbcommand::BCommand&) {
        self->HandleResponse(error);
    });
}

void ReportIPAddress::HandleResponse(const boost::system::error_code& error)
{
    if (error)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"Reporting IP address failed, Error: %1%", ErrorCodeText(error));
    }
    else
    {
        QV_LOG_FN(qvapplog::LogLevel::Info, L"IP address succesfully reported");
    }
    // Called without a test for an empty function, so the constructor must be given a callable
    // completion.
    m_completion(error);
}

}  // namespace qvpelmoramonitoring
