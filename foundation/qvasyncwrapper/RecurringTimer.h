#pragma once

// The recurring timer: a deadline timer on a worker pool plus the callback,
// its interval and the registry entry. Exists only as the object of a
// shared pointer (use Create, or the factory).
//
// A started timer stays in its registry while it is running or a wait of it
// is pending, also when a single-shot timer is started again before the
// completion of its previous wait has run; so StopAll always reaches it.
//
// Thread safety: see IRecurringTimer.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>

#include "foundation/qvasyncwrapper/AsioDeadlineTimer.h"
#include "foundation/qvasyncwrapper/IRecurringTimer.h"
#include "foundation/qvasyncwrapper/RecurringTimerOptions.h"
#include "foundation/qvasyncwrapper/RecurringTimerRegistry.h"

namespace qvasyncwrapper
{

class RecurringTimer : public std::enable_shared_from_this<RecurringTimer>, public IRecurringTimer
{
public:
    using Callback = std::function<void()>;

    // On the process-wide pool, in the process-wide registry.
    RecurringTimer(Callback callback, const boost::posix_time::time_duration& interval, bool repeat, bool fixedRate);
    // On the given io_context and registry, which must outlive the timer.
    RecurringTimer(Callback callback, const boost::posix_time::time_duration& interval, bool repeat, bool fixedRate,
                   RecurringTimerRegistry& registry, boost::asio::io_context& ioContext);
    ~RecurringTimer() override = default;
    RecurringTimer(const RecurringTimer&) = delete;
    RecurringTimer& operator=(const RecurringTimer&) = delete;

    static std::shared_ptr<RecurringTimer> Create(Callback callback, const boost::posix_time::time_duration& interval,
                                                  bool repeat, bool fixedRate);
    // The same with named flags.
    static std::shared_ptr<RecurringTimer> Create(Callback callback, const boost::posix_time::time_duration& interval,
                                                  TimerRepeat repeat, TimerPace pace)
    {
        return Create(std::move(callback), interval, repeat == TimerRepeat::kRepeat, pace == TimerPace::kFixedRate);
    }

    void Start() override;
    void Stop() override;
    void Pause() override;
    void SetInterval(const boost::posix_time::time_duration& interval) override;
    boost::posix_time::time_duration GetInterval() const override;
    void SetStopHandler(std::function<void()> handler) override;

    // Stops every timer of the process-wide registry; every later Start
    // stops its timer at once.
    static void StopAllTimers();

private:
    // Under m_mutex; false when the timer is stopped and nothing was armed.
    bool StartTimerInternal();
    void OnWaitComplete(const boost::system::error_code& error);
    // Leaves the registry when no wait is pending and no further arming follows.
    void LeaveRegistryWhenIdle(bool waitCompleted);

    std::function<void()> m_stopHandler;
    AsioDeadlineTimer m_timer;
    mutable std::mutex m_mutex;
    Callback m_callback;
    bool m_stopped = false;
    boost::posix_time::time_duration m_interval;
    const bool m_repeat;
    const bool m_fixedRate;
    // Waits started whose completion has not yet updated the registry.
    std::uint64_t m_pendingWaits = 0;
    RecurringTimerRegistry& m_registry;
};

}  // namespace qvasyncwrapper
