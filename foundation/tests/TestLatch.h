#pragma once

// Bounded waits for tests of asynchronous code: nothing here sleeps for a
// fixed time and then asserts; every wait ends as soon as its condition
// holds, or fails after a generous time-out.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace qvtesting
{

// Long enough for a sanitizer build on a loaded 2-core machine; a pass returns
// at once, so only a failure pays for it.
inline constexpr std::chrono::seconds kGenerousTimeout{60};

// Counts events; waiters block until a count is reached.
class TestLatch
{
public:
    // Notifies under the lock: a waiter that returns may destroy the latch
    // at once, and must not find this thread still inside it.
    void CountUp()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_count;
        m_condition.notify_all();
    }

    std::uint64_t Count() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }

    bool WaitFor(std::uint64_t count, std::chrono::milliseconds timeout = kGenerousTimeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_condition.wait_for(lock, timeout, [&] { return m_count >= count; });
    }

    // For long runs of events on a loaded machine: fails only when the count
    // stands still for the whole time-out, however long the run takes.
    bool WaitForWhileCounting(std::uint64_t count, std::chrono::milliseconds stall = kGenerousTimeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (m_count < count)
        {
            const std::uint64_t before = m_count;
            if (!m_condition.wait_for(lock, stall, [&] { return m_count != before; }))
            {
                return false;
            }
        }
        return true;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_condition;
    std::uint64_t m_count = 0;
};

// A gate that handlers wait at until the test opens it.
class TestGate
{
public:
    void Open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_condition.notify_all();
    }

    bool WaitOpen(std::chrono::milliseconds timeout = kGenerousTimeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_condition.wait_for(lock, timeout, [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_open = false;
};

// For state that has no notification of its own; polls briefly.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kGenerousTimeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= deadline)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace qvtesting
