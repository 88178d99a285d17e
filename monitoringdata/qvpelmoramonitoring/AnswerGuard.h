#pragma once

// Makes sure a request's answer callback runs exactly once: with the answer
// of the channel, or, when no answer came within the time-out, with
// "RCommand" 1 (Timeout) and an empty command. A channel that loses its link
// may never call back; without the time-out its owner would wait for ever
// with a report in flight.
//
// Thread safety: the guarded callback may be called from any thread, also
// concurrently with the time-out; only the first call gets through.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>

#include "foundation/qvasyncwrapper/IDeadlineTimerFactory.h"
#include "ipc/qvbcommand/BCommand.h"

namespace qvpelmoramonitoring
{

class AnswerGuard
{
public:
    using Callback = std::function<void(const boost::system::error_code&, const qvbcommand::BCommand&)>;

    // The callback to hand to the channel. With a null timer factory or a
    // time-out that is not positive, only the exactly-once part applies.
    static Callback Guard(Callback handler, const std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory>& timers,
                          const boost::posix_time::time_duration& timeout);
};

}  // namespace qvpelmoramonitoring
