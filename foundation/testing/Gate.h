#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qvtesting
{

// Holds the thread that arrives at it until the test opens it, so another
// event can be made to happen at exactly that point. Passes once opened.
class Gate
{
public:
    void Arrive()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_arrived = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this]() { return m_open; });
    }
    // False when nothing arrived within the bound (a hung test, not a speed
    // check).
    bool WaitForArrival()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [this]() { return m_arrived; });
    }
    void Open()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_arrived = false;
    bool m_open = false;
};

}  // namespace qvtesting
