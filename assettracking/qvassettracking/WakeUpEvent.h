#pragma once

// Wakes the collection worker: Signal requests a run (and tells whether one
// was requested already), Terminate ends the worker; termination wins over
// a pending request.
//
// Thread safety: every operation takes the event's mutex.

#include <condition_variable>
#include <mutex>

namespace qvassettracking
{

class WakeUpEvent
{
public:
    // The old value of the signalled flag.
    bool Signal()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const bool old = m_signalled;
        m_signalled = true;
        m_changed.notify_one();
        return old;
    }

    void Terminate()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_terminated = true;
        m_changed.notify_one();
    }

    // Blocks until signalled or terminated; false when terminated.
    bool Wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_signalled || m_terminated; });
        return !m_terminated;
    }

    void Reset()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_signalled = false;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_signalled = false;
    bool m_terminated = false;
};

}  // namespace qvassettracking
