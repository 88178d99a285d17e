#include "foundation/qvasyncwrapper/RecurringTimer.h"

#include <exception>
#include <utility>

#include "foundation/qvasyncwrapper/IOService.h"

namespace qvasyncwrapper
{

RecurringTimer::RecurringTimer(Callback callback, const boost::posix_time::time_duration& interval, bool repeat,
                               bool fixedRate)
    : RecurringTimer(std::move(callback), interval, repeat, fixedRate, RecurringTimerRegistry::Global(), GetIOContext())
{
}

RecurringTimer::RecurringTimer(Callback callback, const boost::posix_time::time_duration& interval, bool repeat,
                               bool fixedRate, RecurringTimerRegistry& registry, boost::asio::io_context& ioContext)
    : m_timer(ioContext),
      m_callback(std::move(callback)),
      m_interval(interval),
      m_repeat(repeat),
      m_fixedRate(fixedRate),
      m_registry(registry)
{
}

std::shared_ptr<RecurringTimer> RecurringTimer::Create(Callback callback,
                                                       const boost::posix_time::time_duration& interval, bool repeat,
                                                       bool fixedRate)
{
    return std::make_shared<RecurringTimer>(std::move(callback), interval, repeat, fixedRate);
}

void RecurringTimer::StopAllTimers()
{
    RecurringTimerRegistry::Global().StopAll();
}

void RecurringTimer::Start()
{
    // Registering, clearing the stop and arming happen under the registry's
    // mutex as one step. A completion of an earlier wait leaves the registry
    // under the same mutex, so it sees either the timer before this start
    // (and may leave) or armed again (and stays): never cleared but not yet
    // armed, which would leave a single-shot timer armed outside the
    // registry, or keep a timer that StopAll then stops in it for good.
    std::unique_lock<std::mutex> registryLock(m_registry.m_mutex);
    if (m_registry.m_allStopped)
    {
        // Stopped without clearing the flag first: a completion running now
        // must still find the timer stopped and leave.
        registryLock.unlock();
        Stop();
        return;
    }
    const auto self = shared_from_this();
    const bool inserted = m_registry.m_timers.insert(self).second;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = false;
    try
    {
        StartTimerInternal();
    }
    catch (...)
    {
        if (inserted && m_pendingWaits == 0)
        {
            m_registry.m_timers.erase(self);
        }
        throw;
    }
}

bool RecurringTimer::StartTimerInternal()
{
    if (m_stopped)
    {
        return false;
    }
    if (m_fixedRate)
    {
        // Keeps to the grid of the first arming; once the next point of the
        // grid has passed (a callback longer than the interval, a machine
        // that slept), the grid starts again from now, so missed calls are
        // not made up in a burst.
        const auto now = AsioDeadlineTimer::SteadyClock::now();
        const auto next = AsioDeadlineTimer::Add(m_timer.IsSet() ? m_timer.SteadyExpiry() : now, m_interval);
        m_timer.ExpiresAtSteady(next <= now ? AsioDeadlineTimer::Add(now, m_interval) : next);
    }
    else
    {
        m_timer.ExpiresFromNow(m_interval);
    }
    m_timer.AsyncWait(
        [self = shared_from_this()](const boost::system::error_code& error) { self->OnWaitComplete(error); });
    ++m_pendingWaits;
    return true;
}

void RecurringTimer::OnWaitComplete(const boost::system::error_code& error)
{
    // A throwing callback still leaves the schedule and the registry right;
    // the exception goes on to the worker, which logs it.
    std::exception_ptr failure;
    if (!error)
    {
        Callback callback;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            callback = m_callback;
        }
        if (callback)
        {
            try
            {
                callback();
            }
            catch (...)
            {
                failure = std::current_exception();
            }
        }
        if (m_repeat)
        {
            try
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                StartTimerInternal();
            }
            catch (...)
            {
                if (!failure)
                {
                    failure = std::current_exception();
                }
            }
        }
    }
    LeaveRegistryWhenIdle(true);
    if (failure)
    {
        std::rethrow_exception(failure);
    }
}

void RecurringTimer::LeaveRegistryWhenIdle(bool waitCompleted)
{
    std::shared_ptr<RecurringTimer> leaving;
    {
        std::lock_guard<std::mutex> registryLock(m_registry.m_mutex);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (waitCompleted)
        {
            --m_pendingWaits;
        }
        if (m_pendingWaits == 0 && (m_stopped || !m_repeat))
        {
            auto found = m_registry.m_timers.find(shared_from_this());
            if (found != m_registry.m_timers.end())
            {
                leaving = *found;
                m_registry.m_timers.erase(found);
            }
        }
    }
    // `leaving` may hold the last reference: released with no lock held.
}

void RecurringTimer::Stop()
{
    std::function<void()> stopHandler;
    Callback callback;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        stopHandler = std::move(m_stopHandler);
        m_stopHandler = nullptr;
        callback = std::move(m_callback);
        m_callback = nullptr;
        m_stopped = true;
        m_timer.Cancel();
    }
    // The callback's captures are released here, outside the lock.
    callback = nullptr;
    if (stopHandler)
    {
        stopHandler();
    }
}

void RecurringTimer::Pause()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = true;
    m_timer.Cancel();
}

void RecurringTimer::SetInterval(const boost::posix_time::time_duration& interval)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_interval = interval;
}

boost::posix_time::time_duration RecurringTimer::GetInterval() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_interval;
}

void RecurringTimer::SetStopHandler(std::function<void()> handler)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::swap(m_stopHandler, handler);
    }
    // The old handler is released here, outside the lock.
}

}  // namespace qvasyncwrapper
