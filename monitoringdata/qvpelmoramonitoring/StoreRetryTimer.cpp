/*
 * Posts a callback to an executor once an interval has passed, with at most one wait pending. Arm
 * creates the timer on first use and starts the wait; the wait's handler clears m_armed before it
 * posts, so the tick can arm again. m_mutex guards the timer and the flag.
 */
#include "monitoringdata/qvpelmoramonitoring/StoreRetryTimer.h"

#include "foundation/qvapplog/Log.h"

namespace qvpelmoramonitoring
{

std::shared_ptr<StoreRetryTimer> StoreRetryTimer::Create(std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> timers,
                                                         boost::posix_time::time_duration interval,
                                                         std::shared_ptr<qvasyncwrapper::IDispatcher> executor,
                                                         std::wstring owner)
{
    // The constructor is private, which rules out make_shared and ensures the shared ownership
    // weak_from_this needs.
    return std::shared_ptr<StoreRetryTimer>(
        new StoreRetryTimer(std::move(timers), interval, std::move(executor), std::move(owner)));
}

StoreRetryTimer::StoreRetryTimer(std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> timers,
                                 boost::posix_time::time_duration interval,
                                 std::shared_ptr<qvasyncwrapper::IDispatcher> executor, std::wstring owner)
    : m_timers(std::move(timers)), m_interval(interval), m_executor(std::move(executor)), m_owner(std::move(owner))
{
}

StoreRetryTimer::~StoreRetryTimer()
{
    Cancel();
}

void StoreRetryTimer::Arm(std::function<void()> onTick)
{
    if (!m_timers)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_armed)
    {
        // The pending wait keeps its expiry and its callback; the new `onTick` is dropped.
        return;
    }
    try
    {
        if (!m_timer)
        {
            m_timer = m_timers->CreateSharedTimer();
        }
        m_timer->ExpiresFromNow(m_interval);
        // Held weakly, so a pending wait does not keep the object alive.
        std::weak_ptr<StoreRetryTimer> weak = weak_from_this();
        m_timer->AsyncWait([weak, onTick = std::move(onTick)](const boost::system::error_code& error) {
            auto self = weak.lock();
            if (!self)
            {
                return;
            }
            {
                // Cleared after a cancelled wait too, and unlocked before Post, so an executor
                // that runs the tick at once can call Arm without a deadlock.
                std::lock_guard<std::mutex> retryLock(self->m_mutex);
                self->m_armed = false;
            }
            if (!error)
            {
                self->m_executor->Post(onTick);
            }
        });
        // Set last, so a throw above leaves the timer free to be armed again. The handler needs
        // the same mutex and cannot clear the flag before this.
        m_armed = true;
    }
    catch (const std::exception& e)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"%1%::ArmRetry(): %2%", m_owner, e.what());
    }
}

void StoreRetryTimer::Cancel()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_timer)
    {
        // The overload with an error code does not throw, which matters as the destructor calls
        // this.
        boost::system::error_code ignored;
        m_timer->Cancel(ignored);
    }
}

}  // namespace qvpelmoramonitoring
