/*
 * Blocks threads until the state, guarded by one mutex, leaves 0. The public waits all end in
 * WaitUntil, which takes a steady-clock deadline or null for no limit. Notify stores its value
 * under that mutex before waking anyone, so a woken waiter that rechecks the state sees it.
 */
#include "foundation/qvstd/ConditionEvent.h"

namespace qvstd
{

void ConditionEvent::Notify(std::int32_t value, bool all)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_state = value;
    }
    if (all)
    {
        m_condition.notify_all();
    }
    else
    {
        m_condition.notify_one();
    }
}

void ConditionEvent::Reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state = kNotSignalled;
}

std::int32_t ConditionEvent::GetState() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

std::int32_t ConditionEvent::WaitFor(const boost::posix_time::time_duration& timeout)
{
    if (timeout.is_pos_infinity() || timeout.is_not_a_date_time())
    {
        return WaitUntil(nullptr);
    }
    if (timeout.is_neg_infinity())
    {
        // Gives a deadline already past: a state of 0 times out at once, while a signalled one is
        // still returned.
        return WaitFor(std::chrono::microseconds(-1));
    }
    return WaitFor(std::chrono::microseconds(timeout.total_microseconds()));
}

std::int32_t ConditionEvent::WaitFor(std::chrono::microseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    return WaitUntil(&deadline);
}

std::int32_t ConditionEvent::Wait()
{
    return WaitUntil(nullptr);
}

std::int32_t ConditionEvent::WaitUntil(const std::chrono::steady_clock::time_point* deadline)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Rechecked after each wake-up, which may be spurious or come after another auto-reset waiter
    // took the value.
    while (m_state == kNotSignalled)
    {
        if (deadline == nullptr)
        {
            m_condition.wait(lock);
        }
        else if (m_condition.wait_until(lock, *deadline) == std::cv_status::timeout && m_state == kNotSignalled)
        {
            // Kept as the state, so without auto-reset later waits return 2 at once until Reset or
            // Notify changes it.
            m_state = kTimedOut;
        }
    }
    const std::int32_t seen = m_state;
    if (m_autoReset)
    {
        m_state = kNotSignalled;
    }
    return seen;
}

}  // namespace qvstd
