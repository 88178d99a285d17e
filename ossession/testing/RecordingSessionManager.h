/*
 * AddSession and RemoveSession write to two lists: the log that Calls returns, and a queue that
 * ApplyQueue plays into the table. The lookups by id and the session list read that table, so a
 * queued add is in the log before GetSession can find it. Updates go to the log alone. The
 * callback registrations keep nothing, so no source hears back from this manager.
 */
#pragma once

// A session manager that records what sources announce, for tests of a
// single source without the worker. Added sessions are in the table at
// once, or, when it queues like the real manager, only once the test
// applies the queue (the worker's turn): adds and removals in their order,
// a removal of an absent session doing nothing.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ossession/qvossession/ISysSessionInfoManager.h"

namespace qvossessiontest
{

class RecordingSessionManager : public qvossession::ISysSessionInfoManager
{
public:
    struct Call
    {
        // ApplyQueue takes whatever is not "add" for a removal; "update" stays out of the queue.
        std::string what;  // "add", "remove", "update"
        SessionPtr session;
    };

    explicit RecordingSessionManager(bool queues = false) : m_queues(queues) {}

    SessionPtr GetSession(int id) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // The table is keyed by the unsigned id, so a negative argument wraps: -1 looks up
        // 4294967295.
        const auto found = m_sessions.find(static_cast<std::uint32_t>(id));
        return found != m_sessions.end() ? found->second : nullptr;
    }
    SessionPtr GetOwnProcessSession() override { return nullptr; }
    SessionPtr GetProcessSession(int) override { return nullptr; }
    SessionPtr GetForegroundSession() override { return nullptr; }
    std::vector<SessionPtr> GetSessions() override
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        std::vector<SessionPtr> sessions;
        for (const auto& entry : m_sessions)
        {
            sessions.push_back(entry.second);
        }
        return sessions;
    }
    void AddSession(const SessionPtr& session) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // Logged before the table is touched, so the log also shows calls that change nothing
        // there.
        m_calls.push_back({"add", session});
        m_queued.push_back(m_calls.back());
        if (!m_queues)
        {
            // ApplyQueue locks again on the same thread, which is why the mutex is recursive.
            ApplyQueue();
        }
    }
    void RemoveSession(const SessionPtr& session) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_calls.push_back({"remove", session});
        m_queued.push_back(m_calls.back());
        if (!m_queues)
        {
            ApplyQueue();
        }
    }
    // Applies the queued adds and removals to the table, in order.
    void ApplyQueue()
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        for (const Call& call : m_queued)
        {
            if (call.what == "add")
            {
                // An add with a known id replaces the entry. Order matters: add 5 then remove 5
                // leaves no session 5, while remove 5 then add 5 leaves the new one.
                m_sessions[call.session->GetUnsignedId()] = call.session;
            }
            else
            {
                // Erased by id, so a different object with the same id removes the entry too.
                m_sessions.erase(call.session->GetUnsignedId());
            }
        }
        // Without this a second ApplyQueue would play the same calls again.
        m_queued.clear();
    }
    void UpdateSession(const SessionPtr& session) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // An update of a session that is not in the table is logged but does not add it.
        m_calls.push_back({"update", session});
    }
    bool IsReliable() override { return false; }
    bool ForEachSession(const std::function<bool(const SessionPtr&)>& function) override
    {
        // Walks a copy of the table taken under the lock and released before the first call, so
        // `function` may add or remove sessions; such changes don't affect this walk.
        for (const auto& session : GetSessions())
        {
            if (!function(session))
            {
                return false;
            }
        }
        // Reached when no call returned false; for an empty table the result tells whether a
        // function was given.
        return static_cast<bool>(function);
    }
    std::array<qvstd::SignalConnection, 4> RegisterSessionCallbacks(IdCallback, IdCallback, IdCallback,
                                                                    std::function<void()>) override
    {
        return {};
    }
    qvstd::SignalConnection RegisterSessionAdded(IdCallback) override { return {}; }
    qvstd::SignalConnection RegisterSessionRemoved(IdCallback) override { return {}; }
    qvstd::SignalConnection RegisterSessionUpdated(IdCallback) override { return {}; }
    qvstd::SignalConnection RegisterSessionsReset(std::function<void()>) override { return {}; }

    std::vector<Call> Calls()
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // Returned by value, so a test can go through it while sources go on recording.
        return m_calls;
    }
    void ClearCalls()
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // The queue and the table stay as they are: an add queued before this still takes effect
        // at the next ApplyQueue.
        m_calls.clear();
    }

private:
    const bool m_queues;
    std::recursive_mutex m_mutex;
    std::map<std::uint32_t, SessionPtr> m_sessions;
    std::vector<Call> m_queued;
    std::vector<Call> m_calls;
};

}  // namespace qvossessiontest
