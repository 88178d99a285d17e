/*
 * Keeps the last known session ids ready for readers while one background thread per object does
 * the slow asking. Start launches Run, which sleeps on the shared condition variable, asks the
 * manager when the dirty flag is set, stores both ids and notifies; the readers only lock and
 * copy. Stop sets a flag, wakes the thread and then joins or detaches it, depending on whether Run
 * reported its end in time. A process-wide count, kept apart from the objects, lets
 * WaitForAllThreads also see threads that were detached.
 */
#include "ossession/qvossession/OwnSessionCache.h"

#include <array>
#include <exception>
#include <memory>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/Signal.h"
#include "foundation/qvstd/StringConversion.h"
#include "ossession/qvossession/SysSession.h"
#include "ossession/qvossession/SysSessionInfoManager.h"
#include "ossession/qvx11client/XClient.h"

namespace qvossession
{

namespace
{

// The threads of all caches. Never destroyed: a thread may end while the
// process destroys its statics.
struct RunningThreads
{
    std::mutex mutex;
    std::condition_variable ended;
    int count = 0;
};

RunningThreads& Running()
{
    static RunningThreads* const running = new RunningThreads();
    return *running;
}

}  // namespace

bool OwnSessionCache::WaitForAllThreads(std::chrono::milliseconds limit)
{
    RunningThreads& running = Running();
    std::unique_lock<std::mutex> lock(running.mutex);
    // The count is tested before sleeping, so with no thread running this returns true at once,
    // even for a limit of zero.
    return running.ended.wait_for(lock, limit, [&] { return running.count == 0; });
}

OwnSessionCache::OwnSessionCache(ManagerSource source)
    : m_source(source ? std::move(source) : ManagerSource(&SysSessionInfoManager::Instance)),
      m_shared(std::make_shared<Shared>())
{
}

OwnSessionCache::~OwnSessionCache()
{
    Stop(kStopWait);
}

void OwnSessionCache::Start()
{
    const std::lock_guard<std::mutex> threadLock(m_threadMutex);
    {
        const std::lock_guard<std::mutex> lock(m_shared->mutex);
        // A thread that was started stays joinable until Stop joins or detaches it, and stopping
        // is never set back to false. A cache can therefore be started once, and not at all after
        // a Stop.
        if (m_thread.joinable() || m_shared->stopping)
        {
            return;
        }
    }
    {
        const std::lock_guard<std::mutex> lock(Running().mutex);
        // Counted before the thread exists: otherwise WaitForAllThreads could see zero while a new
        // thread is about to run. If std::thread throws, the catch block takes the count back.
        ++Running().count;
    }
    const auto ended = [] {
        RunningThreads& running = Running();
        const std::lock_guard<std::mutex> lock(running.mutex);
        --running.count;
        running.ended.notify_all();
    };
    try
    {
        // Captures copies of the state pointer and the source, not this, because a detached thread
        // goes on after the object is destroyed.
        m_thread = std::thread([shared = m_shared, source = m_source, ended] {
            Run(shared, source);
            ended();
        });
    }
    catch (...)
    {
        ended();
        throw;
    }
}

void OwnSessionCache::Stop(std::chrono::milliseconds wait)
{
    // Held for the whole wait, so a second Stop or a Start queues behind this one. Run never takes
    // this mutex and cannot be blocked by it. Where both are needed, this one is locked before the
    // shared one.
    const std::lock_guard<std::mutex> threadLock(m_threadMutex);
    bool finished = false;
    {
        std::unique_lock<std::mutex> lock(m_shared->mutex);
        // Set even when no thread was ever started, which makes a later Start return without doing
        // anything.
        m_shared->stopping = true;
        m_shared->changed.notify_all();
        if (!m_thread.joinable())
        {
            return;
        }
        // Not made once Run has finished: Run takes the refusal out in its last block, so one
        // stored later would stay as long as the shared state does.
        if (!m_shared->finished && !m_shared->probeRefusal)
        {
            // The thread, or a session source it started, may wait on an X
            // server that stopped answering; the refusal ends that wait and
            // the probe child with it.
            m_shared->probeRefusal = std::make_shared<qvx11client::XClient::ProbeRefusal>();
        }
        // Waiting releases the shared mutex, which Run needs in order to set finished.
        finished = m_shared->changed.wait_for(lock, wait, [this] { return m_shared->finished; });
    }
    if (finished)
    {
        // Run sets finished in its last block, so the join only waits for the thread's few
        // remaining steps.
        m_thread.join();
        return;
    }
    // Held by a session source that waits for an outside party (an X server
    // that does not answer); it holds only what it shares with this object
    // and lets the manager go when it comes back.
    QV_LOG(qvapplog::LogLevel::Warning, L"OwnSessionCache: the session lookup is still running, not waiting for it");
    m_thread.detach();
}

std::optional<int> OwnSessionCache::OwnSessionId() const
{
    const std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->own;
}

std::optional<int> OwnSessionCache::FirstSessionId() const
{
    const std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->first;
}

std::uint32_t OwnSessionCache::OwnSessionIdOrNone() const
{
    const std::optional<int> own = OwnSessionId();
    // Both "not known yet" and -1 become kNoSession, while an id such as 3 is returned as 3.
    // Callers that must tell the two apart need OwnSessionId.
    return own && *own != -1 ? static_cast<std::uint32_t>(*own) : kNoSession;
}

bool OwnSessionCache::WaitForAnswer(std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> lock(m_shared->mutex);
    // The end of the thread counts too: a thread stopped before its first answer will never set
    // own, and the caller would otherwise sleep out the full limit. The result is then false.
    m_shared->changed.wait_for(lock, limit, [this] { return m_shared->own.has_value() || m_shared->finished; });
    return m_shared->own.has_value();
}

void OwnSessionCache::Run(const std::shared_ptr<Shared>& shared, const ManagerSource& source)
{
    std::shared_ptr<ISysSessionInfoManager> manager;
    // When the source throws a standard exception the manager stays empty. The loop then publishes
    // -1 for both ids once and waits for the stop.
    try
    {
        manager = source();
    }
    catch (const std::exception& e)
    {
        QV_LOG_EXCEPTION(L"OwnSessionCache: starting the session manager", e);
    }
    std::array<qvstd::SignalConnection, 4> connections;
    if (manager)
    {
        // Weakly: a slot that runs after the cache is gone does nothing.
        const std::weak_ptr<Shared> weak = shared;
        // The slot ignores which session changed, since both ids are asked for again in any case.
        // It only sets the flag and wakes the thread, so the questions stay on the cache's thread.
        const auto changed = [weak](unsigned int) {
            if (const auto live = weak.lock())
            {
                const std::lock_guard<std::mutex> lock(live->mutex);
                live->dirty = true;
                live->changed.notify_all();
            }
        };
        // Registered before the first question, so a change between the two still sets dirty. The
        // fourth callback takes no argument and is wrapped with a dummy id.
        connections = manager->RegisterSessionCallbacks(changed, changed, changed, [changed] { changed(0); });
    }
    for (;;)
    {
        {
            std::unique_lock<std::mutex> lock(shared->mutex);
            // dirty starts as true, so the first pass asks without waiting. When both flags are
            // set, stopping wins and no further question is asked.
            shared->changed.wait(lock, [&] { return shared->stopping || shared->dirty; });
            if (shared->stopping)
            {
                break;
            }
            // Cleared before asking, not after: a change that arrives during the questions sets it
            // again and causes another pass. Several changes in a row merge into one.
            shared->dirty = false;
        }
        int own = -1;
        int first = -1;
        if (manager)
        {
            // Asked without holding the mutex, so readers still get the previous answers while the
            // manager is slow. If the second question throws, the own id already found is kept and
            // first stays -1.
            try
            {
                if (const auto session = manager->GetOwnProcessSession())
                {
                    own = session->GetId();
                }
                const auto sessions = manager->GetSessions();
                if (!sessions.empty() && sessions.front())
                {
                    first = sessions.front()->GetId();
                }
            }
            catch (const std::exception& e)
            {
                QV_LOG_EXCEPTION(L"OwnSessionCache: asking the session manager", e);
            }
        }
        std::optional<int> before;
        {
            const std::lock_guard<std::mutex> lock(shared->mutex);
            before = shared->own;
            shared->own = own;
            shared->first = first;
            shared->changed.notify_all();
        }
        // An empty optional differs from -1, so the first answer is logged even when there is no
        // session. Later passes log only a changed own id.
        if (before != own)
        {
            if (own == -1)
            {
                QV_LOG(qvapplog::LogLevel::Info, L"OwnSessionCache: this process runs in no session");
            }
            else
            {
                QV_LOG(qvapplog::LogLevel::Info, L"OwnSessionCache: own session %1%", static_cast<std::uint32_t>(own));
            }
        }
        if (!manager)
        {
            // Nothing will tell of a change.
            std::unique_lock<std::mutex> lock(shared->mutex);
            shared->changed.wait(lock, [&] { return shared->stopping; });
            break;
        }
    }
    for (auto& connection : connections)
    {
        connection.Disconnect();
    }
    // Let go here, not on the stop path: the last holder stops the sources.
    manager.reset();
    // Declared outside the locked block so that the refusal is released after the mutex is free.
    // Taking it out only after manager.reset() keeps it in force while the manager is being let
    // go.
    std::shared_ptr<void> probeRefusal;
    {
        const std::lock_guard<std::mutex> lock(shared->mutex);
        shared->finished = true;
        probeRefusal.swap(shared->probeRefusal);
        shared->changed.notify_all();
    }
}

}  // namespace qvossession
