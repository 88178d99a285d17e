#pragma once

// A one-shot timer that wakes a JSON store: after a failed write or a report
// that did not get a definite outcome, so the store saves and reports again
// without waiting for new data, or to write what a drain recorded.
//
// Thread safety: Arm and Cancel may be called from any thread. The tick runs
// on the executor given at creation.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/qvasyncwrapper/IDeadlineTimerFactory.h"
#include "foundation/qvasyncwrapper/IDispatcher.h"

namespace qvpelmoramonitoring
{

class StoreRetryTimer : public std::enable_shared_from_this<StoreRetryTimer>
{
public:
    // Without a timer factory Arm does nothing (stores used without retries).
    static std::shared_ptr<StoreRetryTimer> Create(std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> timers,
                                                   boost::posix_time::time_duration interval,
                                                   std::shared_ptr<qvasyncwrapper::IDispatcher> executor,
                                                   std::wstring owner);
    ~StoreRetryTimer();

    // Arms the timer unless it is armed already. When it expires, `onTick`
    // runs on the executor; it must hold its store weakly.
    void Arm(std::function<void()> onTick);
    void Cancel();

private:
    StoreRetryTimer(std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> timers,
                    boost::posix_time::time_duration interval, std::shared_ptr<qvasyncwrapper::IDispatcher> executor,
                    std::wstring owner);

    const std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> m_timers;
    const boost::posix_time::time_duration m_interval;
    const std::shared_ptr<qvasyncwrapper::IDispatcher> m_executor;
    // Class name for the log line of a timer that cannot be armed.
    const std::wstring m_owner;

    std::mutex m_mutex;
    std::shared_ptr<qvasyncwrapper::IDeadlineTimer> m_timer;
    bool m_armed = false;
};

}  // namespace qvpelmoramonitoring
