#pragma once

// Asks the main daemon (1/54, destination 47, through the secure-network
// channel) for the device's external IP address. The completion callback
// gets the address, or the unspecified address when there is none: not
// logged in (then inside Start), a failure, a time-out, or an answer without
// a usable address. It runs exactly once per Start.
//
// Thread safety: Start once from one thread; the answer arrives on another.

#include <boost/asio/ip/address.hpp>
#include <functional>
#include <memory>

#include "ipc/qvinterprocessbase/IIpcSettingsReader.h"
#include "ipc/qvsecurenetwork/ISecureNetwork.h"
#include "monitoringdata/qvpelmoramonitoring/MonitoringFunctionPelmora.h"

namespace qvpelmoramonitoring
{

class RequestIPAddress : public std::enable_shared_from_this<RequestIPAddress>
{
public:
    using CompletionCallback = std::function<void(const boost::asio::ip::address&)>;

    // `timers` null: no time-out of its own.
    RequestIPAddress(CompletionCallback completion, std::shared_ptr<qvsecurenetwork::ISecureNetwork> secureNetwork,
                     std::shared_ptr<qvinterprocessbase::IIpcSettingsReader> settings,
                     std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> timers = nullptr,
                     boost::posix_time::time_duration timeout = kDefaultReportTimeout);
    virtual ~RequestIPAddress();

    void Start();
    void HandleResponse(const boost::system::error_code& error, const qvbcommand::BCommand& answer);

private:
    const CompletionCallback m_completion;
    const std::shared_ptr<qvsecurenetwork::ISecureNetwork> m_secureNetwork;
    const std::shared_ptr<qvinterprocessbase::IIpcSettingsReader> m_settings;
    const std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> m_timers;
    const boost::posix_time::time_duration m_timeout;
};

}  // namespace qvpelmoramonitoring
