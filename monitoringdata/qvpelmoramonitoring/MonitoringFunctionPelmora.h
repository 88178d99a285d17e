#pragma once

// Base of the one-shot requests that report monitoring data to the
// monitoring provider behind the main daemon (destination 11). A request
// builds one command, sends it and hands the outcome to its owner's
// completion callback exactly once; the answer callback holds a strong
// reference, so a request lives until its answer (or its time-out) has been
// handled even when its owner dropped it.
//
// Every request object must be owned by a std::shared_ptr before it is
// started (starting takes a reference from the weak self-reference and
// throws std::bad_weak_ptr otherwise).
//
// Thread safety: a request is started once from one thread; its answer
// arrives on another. Its data are written before the start and only read
// afterwards.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>

#include "foundation/qvasyncwrapper/IDeadlineTimerFactory.h"
#include "ipc/qvbcommand/BCommand.h"
#include "ipc/qvpelmoracommon/ErrorCodeText.h"
#include "ipc/qvpelmoracommon/IIPCCommandSender.h"

namespace qvpelmoramonitoring
{

// How long a request waits for its answer before it completes with
// "RCommand" 1 (Timeout).
inline const boost::posix_time::time_duration kDefaultReportTimeout = boost::posix_time::minutes(3);

// What a request needs to reach the provider: the command sender (the
// product's is IPCCommandSender over the service's settings), and the
// timers of its time-out (null: no time-out of its own).
struct ReportRequestContext
{
    std::shared_ptr<qvpelmoracommon::InterProcess::IIPCCommandSender> sender;
    std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> timers;
    boost::posix_time::time_duration timeout = kDefaultReportTimeout;
};

using qvpelmoracommon::ErrorCodeText;

class MonitoringFunctionPelmora : public std::enable_shared_from_this<MonitoringFunctionPelmora>
{
public:
    using AnswerHandler = std::function<void(const boost::system::error_code&, const qvbcommand::BCommand&)>;

    explicit MonitoringFunctionPelmora(ReportRequestContext context);
    virtual ~MonitoringFunctionPelmora();

    MonitoringFunctionPelmora(const MonitoringFunctionPelmora&) = delete;
    MonitoringFunctionPelmora& operator=(const MonitoringFunctionPelmora&) = delete;

protected:
    // Sends `command` to destination 11. `handler` runs exactly once: with
    // the unwrapped answer, with the time-out, or with "RCommand" 5 when the
    // sender is missing or throws (then inside this call).
    void SendBCommandToProvider(const qvbcommand::BCommand& command, AnswerHandler handler);

    const ReportRequestContext m_context;
};

}  // namespace qvpelmoramonitoring
