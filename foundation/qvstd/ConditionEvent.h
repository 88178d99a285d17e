#pragma once

// A small wait/notify event holding a signed state; 0 means "not signalled".
// WaitFor returns the notified value, or kTimedOut after a time-out. With
// auto-reset the state goes back to 0 whenever a wait returns.
//
// Thread safety: all operations may be called from any thread.

#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qvstd
{

class ConditionEvent
{
public:
    static constexpr std::int32_t kNotSignalled = 0;
    static constexpr std::int32_t kTimedOut = 2;

    explicit ConditionEvent(bool autoReset = false) : m_autoReset(autoReset) {}
    ConditionEvent(const ConditionEvent&) = delete;
    ConditionEvent& operator=(const ConditionEvent&) = delete;

    // Stores `value` as the state and wakes one waiter, or all when `all`.
    void Notify(std::int32_t value, bool all = false);
    void Reset();
    std::int32_t GetState() const;

    // Waits while the state is 0; without limit when `timeout` is +infinity
    // or not-a-date-time.
    std::int32_t WaitFor(const boost::posix_time::time_duration& timeout);
    std::int32_t WaitFor(std::chrono::microseconds timeout);
    std::int32_t Wait();

    bool IsAutoReset() const noexcept { return m_autoReset; }

private:
    std::int32_t WaitUntil(const std::chrono::steady_clock::time_point* deadline);

    mutable std::mutex m_mutex;
    std::condition_variable m_condition;
    std::int32_t m_state = kNotSignalled;
    const bool m_autoReset;
};

}  // namespace qvstd
