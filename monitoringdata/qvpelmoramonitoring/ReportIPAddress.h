#pragma once

// Reports the device's external IP address (119/18) to the monitoring
// service. An unspecified address is refused at Start: nothing is sent and
// the completion callback is not called.
//
// Thread safety: see MonitoringFunctionPelmora.

#include <boost/asio/ip/address.hpp>
#include <functional>

#include "monitoringdata/qvpelmoramonitoring/MonitoringFunctionPelmora.h"

namespace qvpelmoramonitoring
{

class ReportIPAddress final : public MonitoringFunctionPelmora
{
public:
    using CompletionCallback = std::function<void(const boost::system::error_code&)>;

    ReportIPAddress(ReportRequestContext context, const boost::asio::ip::address& address,
                    CompletionCallback completion);
    ~ReportIPAddress() override;

    void Start();
    void HandleResponse(const boost::system::error_code& error);

private:
    const boost::asio::ip::address m_address;
    const CompletionCallback m_completion;
};

}  // namespace qvpelmoramonitoring
