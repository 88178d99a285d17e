#pragma once

// The process-wide table of login sessions. Sources (observers and
// information providers) only queue changes; one worker thread applies them
// in order and emits the signals. The manager lives while somebody holds
// it: Instance creates and starts it, the last holder's release stops it.
//
// Lock order, never reversed: start lock, provider lock, session lock,
// queue lock. The session lock is never held while a source is called, and
// information that providers publish is queued to the worker like every
// other change, so no source lock is ever taken under the session lock.
// Nor is the provider lock, which every query takes, held while a provider
// applies its information or the X socket observer starts: both may ask an
// X server, which can take until the deadline of each question.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "foundation/qvasyncwrapper/IRecurringTimer.h"
#include "foundation/qvstd/Signal.h"
#include "foundation/qvsystem/CThread.h"
#include "foundation/qvsystem/Environment.h"
#include "ossession/qvossession/ISysSessionInfoManager.h"
#include "ossession/qvossession/SysSessionInfoProvider.h"
#include "ossession/qvossession/SysSessionObserver.h"

namespace qvossession
{

class LogindAgent;
class LogindObserver;

class SysSessionInfoManager : public ISysSessionInfoManager
{
public:
    enum Event : int
    {
        EventSessionAdded = 0,
        EventSessionRemoved = 1,
        EventSessionUpdated = 2,
        EventStartProviders = 3,
        EventInfoAvailable = 4,
        EventInfoRemoved = 5,
    };

    // The live manager, or a new one, started on the calling thread.
    // Exceptions from starting the sources pass to the caller. A manager
    // that another thread is still starting is handed out once its start
    // is over (or after kStartWait at the latest): before, its table is
    // not filled yet.
    static std::shared_ptr<ISysSessionInfoManager> Instance();
    static constexpr std::chrono::seconds kStartWait{20};

    ~SysSessionInfoManager() override;

    SessionPtr GetSession(int id) override;
    SessionPtr GetOwnProcessSession() override;
    SessionPtr GetProcessSession(int pid) override;
    SessionPtr GetForegroundSession() override;
    std::vector<SessionPtr> GetSessions() override;
    void AddSession(const SessionPtr& session) override;
    void RemoveSession(const SessionPtr& session) override;
    void UpdateSession(const SessionPtr& session) override;
    bool IsReliable() override;
    bool ForEachSession(const std::function<bool(const SessionPtr&)>& function) override;
    std::array<qvstd::SignalConnection, 4> RegisterSessionCallbacks(IdCallback added, IdCallback updated,
                                                                    IdCallback removed,
                                                                    std::function<void()> reset) override;
    qvstd::SignalConnection RegisterSessionAdded(IdCallback callback) override;
    qvstd::SignalConnection RegisterSessionRemoved(IdCallback callback) override;
    qvstd::SignalConnection RegisterSessionUpdated(IdCallback callback) override;
    qvstd::SignalConnection RegisterSessionsReset(std::function<void()> callback) override;

    // The provider bound to a session: its number, -1 for none recorded,
    // no value when the session was never bound.
    std::optional<int> GetAssignment(const SessionPtr& session);
    // The numbers of the providers still waiting to start.
    std::vector<int> GetPendingProviders();

private:
    struct QueuedEvent
    {
        int kind = 0;
        SessionPtr session;
        std::shared_ptr<SysSessionInfo> info;
        std::weak_ptr<SysSessionInfoProvider> provider;
    };
    // One per worker generation, shared with its worker, which may outlive
    // the manager when the manager is released on the worker itself. A
    // worker that Stop could not join in time keeps its own queue and flag:
    // once its generation is stopped, it changes nothing the next one owns.
    struct Queue
    {
        boost::mutex mutex;
        boost::condition_variable condition;
        std::deque<QueuedEvent> events;
        std::atomic<bool> running{true};
    };

    SysSessionInfoManager();

    void Start();
    // Marks the start over and wakes the callers waiting for it.
    void FinishStart();
    void WaitForStart();
    void StartSources();
    // From the queue: only while `generation` runs. Without one: the
    // caller holds the start lock.
    void StartProvider(Queue* generation = nullptr);
    bool TryStartProvider(const std::shared_ptr<SysSessionInfoProvider>& provider, int number);
    std::shared_ptr<SysSessionInfoProvider> MakeProvider(int number);
    // The logind agent, observer and reliable-flag subscription.
    void StartLogind();
    std::shared_ptr<SysSessionInfoProvider> MakeLogindProvider();
    void Stop();
    void Restart(bool newReliable);

    // The queue of the generation now running.
    std::shared_ptr<Queue> CurrentQueue();
    void PushEvent(QueuedEvent event);
    static void PushEventTo(Queue& queue, QueuedEvent event);
    static void ThreadMain(const std::shared_ptr<Queue>& queue, const std::weak_ptr<SysSessionInfoManager>& self);
    // Each takes the generation whose queue the work came from; the table,
    // the bindings and the providers change only while it runs (checked
    // under the lock of what is changed), and what it queues stays in it.
    void ProcessEvents(std::deque<QueuedEvent>& events, Queue& generation);
    void SessionAdded(const SessionPtr& session, Queue& generation);
    void SessionRemoved(const SessionPtr& session, Queue& generation);
    void SessionUpdated(const SessionPtr& session, Queue& generation);
    // The first provider, in their order, that describes the session;
    // kProviderNone when none does. Asks them without the manager's locks.
    int ChooseProvider(const SessionPtr& session);
    // False, changing nothing, when the generation has stopped.
    bool AssignSessionInfo(const SessionPtr& session, int number, Queue& generation);
    void HandleSysSessionInfoAvailable(const std::shared_ptr<SysSessionInfo>& info,
                                       const std::weak_ptr<SysSessionInfoProvider>& provider, Queue& generation);
    void HandleSysSessionInfoRemoved(const std::shared_ptr<SysSessionInfo>& info,
                                     const std::weak_ptr<SysSessionInfoProvider>& provider, Queue& generation);
    int ProviderNumber(const std::shared_ptr<SysSessionInfoProvider>& provider);

    std::weak_ptr<SysSessionInfoManager> m_self;

    std::mutex m_startMutex;

    // Whether Instance's start of this manager is over; the starting
    // thread does not wait for itself.
    std::mutex m_startedMutex;
    std::condition_variable m_startedCondition;
    bool m_started = false;
    std::thread::id m_starter;

    std::recursive_mutex m_sessionMutex;
    std::map<std::uint32_t, SessionPtr> m_sessions;
    std::optional<std::weak_ptr<SysSession>> m_ownSession;
    std::map<const SysSession*, int> m_assignments;

    std::recursive_mutex m_providerMutex;
    bool m_reliable = false;
    std::shared_ptr<SysSessionObserver> m_logindObserver;
    std::map<int, std::shared_ptr<SysSessionInfoProvider>> m_providers;
    std::vector<qvstd::SignalConnection> m_providerConnections;
    std::vector<std::shared_ptr<SysSessionObserver>> m_observers;
    std::vector<int> m_candidates;
    std::shared_ptr<qvasyncwrapper::IRecurringTimer> m_retryTimer;
    qvstd::SignalConnection m_reliableSubscription;
    std::weak_ptr<LogindAgent> m_logindAgent;
    std::uint32_t m_counter = 0;

    qvstd::DirectSignal<void(unsigned int)> m_added;
    qvstd::DirectSignal<void(unsigned int)> m_removed;
    qvstd::DirectSignal<void(unsigned int)> m_updated;
    qvstd::DirectSignal<void()> m_reset;

    // Replaced by each StartSources; the old generation keeps its own.
    std::mutex m_queueMutex;
    std::shared_ptr<Queue> m_queue;
    std::unique_ptr<qvsystem::CThread> m_worker;
};

// The kind of session a process belongs to, from its environment: F or T
// from QV_SESSIONTYPE, else Wayland, else X11, else -1.
SysSessionType GetSessionTypeFromEnvironment(int pid, qvsystem::Environment& environment);
// The id of the session of a process; -1 without a manager or a session.
int GetProcessSessionId(int pid);
// The id of this process's session; -1 without a manager or a session.
int GetOwnProcessSessionId();
// The id of the first session of the table (the lowest); -1 without a
// manager or any session.
int GetFirstSessionId();

}  // namespace qvossession
