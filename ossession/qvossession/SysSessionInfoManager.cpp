/*
 * Keeps the table of login sessions and records which provider describes each. Observers and
 * providers only queue events; the starting thread handles the first batch and one worker the
 * later ones, changing the table and then emitting signals with the session id. Queries read the
 * table on their callers' threads. A start after a Stop gets a new queue, whose running flag marks
 * the generation, and event handlers test that flag under the session lock before they change the
 * table. Locks nest in the order start, provider, session; information is applied to sessions with
 * neither of the last two held.
 */
#include "ossession/qvossession/SysSessionInfoManager.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvasyncwrapper/IRecurringTimerFactory.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/ProcessQueries.h"
#include "foundation/qvsystem/UnixVT.h"
#include "ossession/qvossession/ConsoleKitSessionInfoProvider.h"
#include "ossession/qvossession/FBSessionObserver.h"
#include "ossession/qvossession/ProcessScans.h"
#include "ossession/qvossession/SessionSourceOptions.h"
#include "ossession/qvossession/VTSessionInfoProvider.h"
#include "ossession/qvossession/XSocketSessionObserver.h"
#include "ossession/qvx11client/XClient.h"

namespace qvossession
{

namespace
{

// Guards g_instance alone and is released before Start, so other threads, and the starting thread
// itself, can reach Instance while the sources come up.
std::mutex g_instanceMutex;
// Weak, so the manager lives only as long as somebody holds it. After the last owner lets go, the
// next Instance call builds and starts a new one.
std::weak_ptr<SysSessionInfoManager> g_instance;

// ":%u": a colon, then a number. ":0" and ":0.0" name display 0, a name
// with a host before the colon names none; one parser for every source,
// so a process and its session agree.
int DisplayNumber(const std::string& name)
{
    return qvx11client::DisplayNumberFromName(name);
}

}  // namespace

// The first caller builds the manager and runs Start on its own thread; later callers find it in
// g_instance and wait for that start to end. An exception from Start reaches the first caller
// only.
std::shared_ptr<ISysSessionInfoManager> SysSessionInfoManager::Instance()
{
    std::shared_ptr<SysSessionInfoManager> created;
    std::shared_ptr<SysSessionInfoManager> live;
    {
        // Also the first look: a query may come while another thread stores
        // the manager it is starting.
        std::lock_guard<std::mutex> lock(g_instanceMutex);
        live = g_instance.lock();
        if (!live)
        {
            created.reset(new SysSessionInfoManager());
            // Both members are set before the pointer is published: the sources take their weak
            // references from m_self, and WaitForStart compares thread ids with m_starter.
            created->m_self = created;
            created->m_starter = std::this_thread::get_id();
            g_instance = created;
        }
    }
    if (live)
    {
        // Its table is filled only at the end of the start.
        live->WaitForStart();
        return live;
    }
    try
    {
        created->Start();
    }
    catch (...)
    {
        // A failed start has to release the waiters too, or they would sit out the whole of
        // kStartWait.
        created->FinishStart();
        throw;
    }
    created->FinishStart();
    return created;
}

void SysSessionInfoManager::FinishStart()
{
    {
        // Set under the mutex, so a waiter cannot test the flag, miss the notification and then
        // sleep until the timeout.
        std::lock_guard<std::mutex> lock(m_startedMutex);
        m_started = true;
    }
    m_startedCondition.notify_all();
}

void SysSessionInfoManager::WaitForStart()
{
    std::unique_lock<std::mutex> lock(m_startedMutex);
    // If the starting thread calls Instance again from within Start, waiting would mean waiting
    // for itself. It gets the manager at once, with a table that may not be filled yet.
    if (m_started || m_starter == std::this_thread::get_id())
    {
        return;
    }
    QV_LOG(qvapplog::LogLevel::Verbose, L"SysSessionInfoManager: waiting for the start of the session sources");
    // The predicate absorbs spurious wake-ups. After a timeout the caller goes on with the manager
    // as it is, while the start continues on its own thread.
    if (!m_startedCondition.wait_for(lock, kStartWait, [this] { return m_started; }))
    {
        QV_LOG(qvapplog::LogLevel::Warning, L"SysSessionInfoManager: the session sources are not started yet");
    }
}

// The queue exists from the beginning, so an event pushed before StartSources has a place to go.
// StartSources keeps this queue as long as it is still running.
SysSessionInfoManager::SysSessionInfoManager() : m_queue(std::make_shared<Queue>()) {}

// May run on the worker, when the reference it took for one batch is the last. Stop then detaches
// the thread, which goes on with its shared queue and an expired weak reference and touches no
// member of the destroyed manager.
SysSessionInfoManager::~SysSessionInfoManager()
{
    std::lock_guard<std::mutex> startLock(m_startMutex);
    Stop();
    std::lock_guard<std::recursive_mutex> lock(m_providerMutex);
    m_reliableSubscription.Disconnect();
    m_logindObserver.reset();
}

// --- queries --------------------------------------------------------------

SysSessionInfoManager::SessionPtr SysSessionInfoManager::GetSession(int id)
{
    std::lock_guard<std::recursive_mutex> lock(m_sessionMutex);
    // The cast brings back an unsigned id that travelled as an int: -2 becomes 4294967294 and
    // finds its entry.
    const auto found = m_sessions.find(static_cast<std::uint32_t>(id));
    return found != m_sessions.end() ? found->second : nullptr;
}

// Returns a snapshot with shared session objects: later changes to a session's fields show
// through, later changes to the table do not. The event handlers loop over such a copy so that
// they can call providers without the session lock.
std::vector<SysSessionInfoManager::SessionPtr> SysSessionInfoManager::GetSessions()
{
    std::lock_guard<std::recursive_mutex> lock(m_sessionMutex);
    std::vector<SessionPtr> sessions;
    sessions.reserve(m_sessions.size());
    for (const auto& entry : m_sessions)
    {
        sessions.push_back(entry.second);
    }
    return sessions;
}

// The function runs under the session lock, so it must not wait for a thread that needs the table.
// The lock is recursive, so it may call other table queries. True means that no call returned
// false, which also holds for an empty table; false means that the function ended the loop or is
// empty.
bool SysSessionInfoManager::ForEachSession(const std::function<bool(const SessionPtr&)>& function)
{
    if (!function)
    {
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(m_sessionMutex);
    for (const auto& entry : m_sessions)
    {
        if (!function(entry.second))
        {
            return false;
        }
    }
    return true;
}

bool SysSessionInfoManager::IsReliable()
{
    std::lock_guard<std::recursive_mutex> lock(m_providerMutex);
    return m_reliable;
}

SysSessionInfoManager::SessionPtr SysSessionInfoManager::GetOwnProcessSession()
{
    {
        // The cached session only while the table still holds it: once it
        // has left (its X server was replaced, say), this process's session
        // is another one or none, and is looked up again.
        std::lock_guard<std::recursive_mutex> lock(m_sessionMutex);
        if (m_ownSession)
        {
            if (const SessionPtr cached = m_ownSession->lock())
            {
                const auto found = m_sessions.find(cached->GetUnsignedId());
                // The id alone is not enough: a session that left may have been replaced by a new
                // object with the same id, and the cached one would then be out of date.
                if (found != m_sessions.end() && found->second == cached)
                {
                    return cached;
                }
            }
            m_ownSession.reset();
        }
    }
    // Called after the session lock is released. GetProcessSession takes the provider lock and
    // then the session lock, so holding the session lock here would reverse that order and could
    // deadlock with another query.
    SessionPtr result = GetProcessSession(static_cast<int>(::getpid()));
    if (!result)
    {
        QV_LOG_FN_BARE(qvapplog::LogLevel::Error, L"No session found!");
    }
    else if (result->GetUnsignedId() == kUndefinedId)
    {
        // Such a session is returned but not cached. A failed lookup is not cached either, so the
        // next call searches again.
        QV_LOG_FN_BARE(qvapplog::LogLevel::Error, L"Session ID undefined for session %1%",
                       qvstd::Utf8ToWide(result->ToString()));
    }
    else
    {
        {
            std::lock_guard<std::recursive_mutex> lock(m_sessionMutex);
            m_ownSession = std::weak_ptr<SysSession>(result);
        }
        QV_LOG_FN_BARE(qvapplog::LogLevel::Info, L"own session cache set to '%1%'", result->GetUnsignedId());
    }
    return result;
}

// Asks the logind observer, then the other observers if it has no answer, and last compares the
// environment of the process with the table. An id that an observer knows but the table does not
// hold leaves the result empty, so it leads to the comparison as well.
SysSessionInfoManager::SessionPtr SysSessionInfoManager::GetProcessSession(int pid)
{
    SessionPtr result;
    {
        std::lock_guard<std::recursive_mutex> lock(m_providerMutex);
        if (m_logindObserver)
        {
            const int id = m_logindObserver->GetSessionIdOfProcess(pid);
            if (id != -1)
            {
                result = GetSession(id);
            }
            else
            {
                for (const auto& observer : m_observers)
                {
                    const int answer = observer->GetSessionIdOfProcess(pid);
                    if (answer != -1)
                    {
                        result = GetSession(answer);
                    }
                }
            }
        }
    }
    if (result)
    {
        return result;
    }

    qvsystem::Environment environment;
    // The call also fills environment, from which DISPLAY is read below.
    const SysSessionType kind = GetSessionTypeFromEnvironment(pid, environment);
    int display = -1;
    int uid = -1;
    if (kind == kSessionTypeX11)
    {
        // A process with DISPLAY=:1.0 gets display 1 and matches the X11 session with that number.
        // The match below excludes -1, so a process without a usable display does not pair with a
        // session that has none.
        display = DisplayNumber(environment.Get("DISPLAY"));
    }
    else if (kind == kSessionTypeWayland)
    {
        // The real user: a setuid program a user started is not root's.
        const qvsystem::SysUser namer = NamerOf(pid, GetSessionSourceOptions().procRoot);
        if (namer.IsValid())
        {
            uid = static_cast<int>(namer.GetUid());
        }
    }
    // The first fitting session is taken, because returning false ends the loop. A kind without a
    // case of its own, such as a terminal, matches nothing and gives null.
    ForEachSession([&](const SessionPtr& session) {
        if (!session->IsType(kind))
        {
            return true;
        }
        bool match = false;
        switch (kind)
        {
            // A framebuffer session has no display or user to compare here, so the first one in
            // the table is the answer.
            case kSessionTypeFramebuffer:
                match = true;
                break;
            case kSessionTypeWayland:
                match = uid != -1 && session->GetUser().GetUid() == uid;
                break;
            case kSessionTypeX11:
                match = display != -1 && session->GetDisplayNumber() == display;
                break;
            default:
                break;
        }
        if (match)
        {
            result = session;
        }
        return !match;
    });
    return result;
}

SysSessionInfoManager::SessionPtr SysSessionInfoManager::GetForegroundSession()
{
    const SessionSourceOptions options = GetSessionSourceOptions();
    const int active =
        qvsystem::UnixVT(options.activeTtyFile, options.consoleDevice, options.ttyDevicePrefix).GetActiveVT(false);
    if (active <= 0)
    {
        // VT 0 is no terminal: nothing is in front.
        return nullptr;
    }
    SessionPtr result;
    // An X11 or Wayland session ends the search, while a framebuffer session is only kept as a
    // fallback. If VT 2 is active and carries both a framebuffer and an X11 session, the X11 one
    // is returned whichever comes first: it either stops the loop or replaces the fallback.
    ForEachSession([&](const SessionPtr& session) {
        // The active flag alone is not enough. It is updated through queued events and may lag
        // behind the VT number read just above, so the two are compared.
        if (!session->IsActive() || !session->HasInfo() || session->GetVT() != static_cast<std::uint32_t>(active))
        {
            return true;
        }
        if (session->IsType(kSessionTypeX11) || session->IsType(kSessionTypeWayland))
        {
            result = session;
            return false;
        }
        if (session->IsType(kSessionTypeFramebuffer) && !result)
        {
            result = session;
        }
        return true;
    });
    return result;
}

// An empty result and kProviderNone differ. Empty means that no assignment was recorded, as for a
// session that was not offered to providers; kProviderNone means that they were asked and none
// could describe it, or that the one in charge released it. SessionUpdated retries only in the
// second case.
std::optional<int> SysSessionInfoManager::GetAssignment(const SessionPtr& session)
{
    std::lock_guard<std::recursive_mutex> lock(m_sessionMutex);
    const auto found = m_assignments.find(session.get());
    if (found == m_assignments.end())
    {
        return std::nullopt;
    }
    return found->second;
}

// The retry timer reads this to decide whether another attempt is worth queueing.
std::vector<int> SysSessionInfoManager::GetPendingProviders()
{
    std::lock_guard<std::recursive_mutex> lock(m_providerMutex);
    return m_candidates;
}

// --- signals --------------------------------------------------------------

std::array<qvstd::SignalConnection, 4> SysSessionInfoManager::RegisterSessionCallbacks(IdCallback added,
                                                                                       IdCallback updated,
                                                                                       IdCallback removed,
                                                                                       std::function<void()> reset)
{
    std::lock_guard<std::recursive_mutex> lock(m_sessionMutex);
    // The connections come back in the order added, updated, removed, reset. Signals are emitted
    // after the manager's own session lock scope has ended, so a callback may query the table.
    return {m_added.Connect(std::move(added)), m_updated.Connect(std::move(updated)),
            m_removed.Connect(std::move(removed)), m_reset.Connect(std::move(reset))};
}

qvstd::SignalConnection SysSessionInfoManager::RegisterSessionAdded(IdCallback callback)
{
    std::lock_guard<std::recursive_mutex> lock(m_sessionMutex);
    return m_added.Connect(std::move(callback));
}

qvstd::SignalConnection SysSessionInfoManager::RegisterSessionRemoved(IdCallback callback)
{
    std::lock_guard<std::recursive_mutex> lock(m_sessionMutex);
    return m_removed.Connect(std::move(callback));
}

qvstd::SignalConnection SysSessionInfoManager::RegisterSessionUpdated(IdCallback callback)
{
    std::lock_guard<std::recursive_mutex> lock(m_sessionMutex);
    return m_updated.Connect(std::move(callback));
}

qvstd::SignalConnection SysSessionInfoManager::RegisterSessionsReset(std::function<void()> callback)
{
    std::lock_guard<std::recursive_mutex> lock(m_sessionMutex);
    return m_reset.Connect(std::move(callback));
}

// --- the queue and the worker -----------------------------------------------

void SysSessionInfoManager::AddSession(const SessionPtr& session)
{
    // Only queues the session: it is usually not in the table when this returns. Events are
    // handled in the order they were pushed, so an add followed by a remove of the same session
    // ends without it.
    PushEvent({EventSessionAdded, session, nullptr, {}});
}

void SysSessionInfoManager::RemoveSession(const SessionPtr& session)
{
    PushEvent({EventSessionRemoved, session, nullptr, {}});
}

void SysSessionInfoManager::UpdateSession(const SessionPtr& session)
{
    PushEvent({EventSessionUpdated, session, nullptr, {}});
}

// The lock covers the copy of the pointer only. The copy keeps the queue alive even if
// StartSources puts a new one into m_queue meanwhile.
std::shared_ptr<SysSessionInfoManager::Queue> SysSessionInfoManager::CurrentQueue()
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_queue;
}

void SysSessionInfoManager::PushEvent(QueuedEvent event)
{
    PushEventTo(*CurrentQueue(), std::move(event));
}

// Handlers pass their own generation here instead of using PushEvent, so the follow-up events of a
// worker left behind stay in its old queue and do not reach the new table.
void SysSessionInfoManager::PushEventTo(Queue& queue, QueuedEvent event)
{
    boost::lock_guard<boost::mutex> lock(queue.mutex);
    queue.events.push_back(std::move(event));
    // After a Stop there is no worker to wake. The event is stored all the same and goes away with
    // the queue, which StartSources replaces.
    if (queue.running)
    {
        queue.condition.notify_one();
    }
}

// Works with the queue and a weak reference only, so a waiting worker does not keep the manager
// alive.
void SysSessionInfoManager::ThreadMain(const std::shared_ptr<Queue>& queue,
                                       const std::weak_ptr<SysSessionInfoManager>& self)
{
    qvsystem::SetCurrentThreadName(L"SysSession");
    try
    {
        while (queue->running)
        {
            std::deque<QueuedEvent> local;
            {
                boost::unique_lock<boost::mutex> lock(queue->mutex);
                if (queue->events.empty())
                {
                    // One wait without a loop is enough: after a spurious wake-up the batch is
                    // empty, and the outer loop tests running and comes back here.
                    queue->condition.wait(lock);
                }
                // The swap takes the whole batch in one step, so threads that push are held up
                // only briefly and the events are processed without the queue lock.
                local.swap(queue->events);
            }
            if (local.empty())
            {
                continue;
            }
            // Holding the manager only while processing: its release here
            // may be the last one, which stops (and detaches) this thread.
            if (const auto manager = self.lock())
            {
                manager->ProcessEvents(local, *queue);
            }
        }
    }
    catch (const boost::thread_interrupted&)
    {
        // Its own generation's flag: a worker Stop gave up on must not stop
        // the one that replaced it.
        queue->running = false;
    }
}

// StartSources calls this for the first batch before its worker exists, so the events of one
// generation are handled by one thread at a time.
void SysSessionInfoManager::ProcessEvents(std::deque<QueuedEvent>& events, Queue& generation)
{
    // The flag is tested between events, so after a Stop at most the current event is finished.
    // The rest of the batch is dropped.
    while (!events.empty() && generation.running)
    {
        QueuedEvent event = std::move(events.front());
        events.pop_front();
        switch (event.kind)
        {
            case EventSessionAdded:
                SessionAdded(event.session, generation);
                break;
            case EventSessionRemoved:
                SessionRemoved(event.session, generation);
                break;
            case EventSessionUpdated:
                SessionUpdated(event.session, generation);
                break;
            case EventStartProviders:
                StartProvider(&generation);
                break;
            case EventInfoAvailable:
                HandleSysSessionInfoAvailable(event.info, event.provider, generation);
                break;
            case EventInfoRemoved:
                HandleSysSessionInfoRemoved(event.info, event.provider, generation);
                break;
            default:
                break;
        }
    }
}

void SysSessionInfoManager::SessionAdded(const SessionPtr& session, Queue& generation)
{
    if (!session)
    {
        return;
    }
    if (session->GetUnsignedId() == kUndefinedId)
    {
        QV_LOG_FN_BARE(qvapplog::LogLevel::Warning, L"Session ID undefined %1%",
                       qvstd::Utf8ToWide(session->ToString()));
        return;
    }
    const std::uint32_t id = session->GetUnsignedId();
    {
        std::lock_guard<std::recursive_mutex> lock(m_sessionMutex);
        // This check can be apart from the store below because a generation handles its adds one
        // after another. On a duplicate id the object already in the table stays and the new one
        // is dropped.
        if (m_sessions.count(id) != 0)
        {
            QV_LOG_FN_BARE(qvapplog::LogLevel::Info, L"session %1% already exists", id);
            return;
        }
    }
    QV_LOG_FN_BARE(qvapplog::LogLevel::Info, L"adding session %1%", qvstd::Utf8ToWide(session->ToString()));
    // Providers are asked without the session lock: they take locks of
    // their own sources, which those sources hold while reading the table.
    // Nor under the provider lock: the VT provider may ask an X server,
    // and every query takes that lock.
    std::optional<int> chosen;
    // With an info source of 1 the providers are not asked and chosen stays empty, so no
    // assignment is recorded for the session.
    if (session->GetInfoSource() != 1)
    {
        chosen = ChooseProvider(session);
    }
    {
        // A restart clears the table after it stopped this generation, so
        // the check and the store under one lock keep a session from
        // before the restart out of the new table.
        std::lock_guard<std::recursive_mutex> lock(m_sessionMutex);
        if (!generation.running)
        {
            return;
        }
        if (chosen)
        {
            // AssignSessionInfo takes the session lock again, which works because it is recursive.
            // A query therefore sees the session and its assignment appear together.
            AssignSessionInfo(session, *chosen, generation);
        }
        m_sessions[id] = session;
    }
    // Emitted after the store, so a callback that looks up the id finds the session.
    m_added.Emit(id);
}

// Asks the providers by ascending number, and the first non-zero answer wins: if 1 and 2 both know
// the session, 1 gets it and 2 is not asked. That answer also means that the information has been
// applied to the session. The map is a copy whose shared pointers keep the providers alive if Stop
// clears the original meanwhile.
int SysSessionInfoManager::ChooseProvider(const SessionPtr& session)
{
    std::map<int, std::shared_ptr<SysSessionInfoProvider>> providers;
    {
        std::lock_guard<std::recursive_mutex> providerLock(m_providerMutex);
        providers = m_providers;
    }
    for (const auto& [number, provider] : providers)
    {
        // The VT provider would ask the X server itself, and wait for it;
        // the session is offered again once its observer knows the VT.
        if (number == kProviderVT && session->IsVTPending())
        {
            continue;
        }
        if (provider->ApplySessionInformation(session) != 0)
        {
            return number;
        }
    }
    return kProviderNone;
}

void SysSessionInfoManager::SessionRemoved(const SessionPtr& session, Queue& generation)
{
    if (!session)
    {
        return;
    }
    const std::uint32_t id = session->GetUnsignedId();
    {
        std::lock_guard<std::recursive_mutex> lock(m_sessionMutex);
        if (!generation.running)
        {
            return;
        }
        const auto found = m_sessions.find(id);
        if (found == m_sessions.end())
        {
            QV_LOG_FN_BARE(qvapplog::LogLevel::Info, L"session %1% does not exist", id);
        }
        else
        {
            QV_LOG_FN_BARE(qvapplog::LogLevel::Info, L"removing session %1%", qvstd::Utf8ToWide(session->ToString()));
            // Assignments are keyed by address. The event may carry another object with the same
            // id than the table holds, so both addresses are dropped; a leftover entry could be
            // taken for a later session allocated at the same place.
            m_assignments.erase(session.get());
            m_assignments.erase(found->second.get());
            m_sessions.erase(found);
        }
    }
    m_removed.Emit(id);
}

void SysSessionInfoManager::SessionUpdated(const SessionPtr& session, Queue& generation)
{
    if (!session)
    {
        return;
    }
    const std::uint32_t id = session->GetUnsignedId();
    bool exists = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_sessionMutex);
        if (!generation.running)
        {
            return;
        }
        exists = m_sessions.count(id) != 0;
    }
    if (!exists)
    {
        QV_LOG_FN_BARE(qvapplog::LogLevel::Info, L"session %1% does not exist", id);
        return;
    }
    // An X session that no provider could describe as it came (its VT was
    // not known yet) is offered to them again: what it lacked may be known
    // now.
    if (session->IsType(kSessionTypeX11) && session->GetInfoSource() != 1 &&
        GetAssignment(session) == std::optional<int>(kProviderNone))
    {
        const int chosen = ChooseProvider(session);
        // If there is still no provider, the entry stays kProviderNone and the next update tries
        // again.
        if (chosen != kProviderNone)
        {
            AssignSessionInfo(session, chosen, generation);
        }
    }
    QV_LOG(qvapplog::LogLevel::Info, L"SysSession updated: %1%", qvstd::Utf8ToWide(session->ToString()));
    // The update is announced whether or not a provider was found just now, since the session
    // itself changed.
    m_updated.Emit(id);
}

// Records which provider is in charge; the information itself reaches the session through
// ApplySessionInformation. Restart empties the assignments after stopping the generation, so a
// store by a stopped one is refused: it would leave an entry for a session that is no longer in
// the table.
bool SysSessionInfoManager::AssignSessionInfo(const SessionPtr& session, int number, Queue& generation)
{
    {
        std::lock_guard<std::recursive_mutex> lock(m_sessionMutex);
        if (!generation.running)
        {
            return false;
        }
        m_assignments[session.get()] = number;
    }
    QV_LOG(qvapplog::LogLevel::Info, L"SysSessionInfoManager: assigned session %1% to info provider '%2%'",
           session->GetUnsignedId(), qvstd::Utf8ToWide(ProviderTypeToString(number)));
    return true;
}

// --- information from providers ----------------------------------------------

int SysSessionInfoManager::ProviderNumber(const std::shared_ptr<SysSessionInfoProvider>& provider)
{
    // The caller must hold the provider lock. The search goes by object, not by kind, so a
    // provider from before a restart is not found even if a new one runs under the same number,
    // and its late news is ignored.
    for (const auto& [number, running] : m_providers)
    {
        if (running == provider)
        {
            return number;
        }
    }
    return kProviderNone;
}

void SysSessionInfoManager::HandleSysSessionInfoAvailable(const std::shared_ptr<SysSessionInfo>& info,
                                                          const std::weak_ptr<SysSessionInfoProvider>& weakProvider,
                                                          Queue& generation)
{
    // The event holds its provider weakly, so a waiting event does not keep a stopped provider
    // alive. News whose provider is gone is dropped.
    const auto provider = weakProvider.lock();
    if (!provider || !info)
    {
        return;
    }
    // The provider lock only for the lookup: applying the information may
    // ask an X server (the VT provider).
    int number = kProviderNone;
    {
        std::lock_guard<std::recursive_mutex> providerLock(m_providerMutex);
        if (!generation.running)
        {
            return;
        }
        number = ProviderNumber(provider);
    }
    if (number == kProviderNone)
    {
        return;
    }
    const std::vector<SessionPtr> sessions = GetSessions();
    if (number == kProviderVT)
    {
        // The news of a switch names the terminal now in front only: the
        // sessions of this provider on the one left behind are in front no
        // more. Only those with a known VT, so no X server is asked here.
        for (const auto& session : sessions)
        {
            // On a switch from VT 1 to VT 2 the news matches the session on 2, while the one on 1
            // is still flagged active and is applied again here so that it can lose the flag.
            // Applying stands last in the chain because it changes the session and must happen
            // only after the other tests have passed. An answer of 2 means that something changed.
            if (session->GetInfoSource() != 1 && session->IsActive() && session->GetVT() != kNoVT &&
                !info->Matches(*session) && GetAssignment(session) == std::optional<int>(kProviderVT) &&
                provider->ApplySessionInformation(session) == 2)
            {
                PushEventTo(generation, {EventSessionUpdated, session, nullptr, {}});
            }
        }
    }
    for (const auto& session : sessions)
    {
        if (session->GetInfoSource() == 1 || !info->Matches(*session))
        {
            continue;
        }
        // A session no provider could describe when it came (its logind
        // session was announced after it) is bound now too.
        const std::optional<int> current = GetAssignment(session);
        // A lower number takes a session over from a higher one, but not the reverse. If provider
        // 2 holds it, news from 1 rebinds it, news from 2 refreshes it and news from 3 is ignored.
        // kProviderNone is tested by itself, so the rule does not depend on its value.
        const bool bind = !current || *current == kProviderNone || *current == number || *current > number;
        if (bind)
        {
            if (!current || *current != number)
            {
                AssignSessionInfo(session, number, generation);
            }
            if (provider->ApplySessionInformation(session) == 2)
            {
                // Queued rather than emitted, so that SessionUpdated checks that the session is
                // still in the table and the update keeps its place behind the events already
                // waiting.
                PushEventTo(generation, {EventSessionUpdated, session, nullptr, {}});
            }
        }
        // A piece of information is used for one session at most. The first match ends the loop
        // even when another provider keeps that session.
        break;
    }
}

void SysSessionInfoManager::HandleSysSessionInfoRemoved(const std::shared_ptr<SysSessionInfo>& info,
                                                        const std::weak_ptr<SysSessionInfoProvider>& weakProvider,
                                                        Queue& generation)
{
    const auto provider = weakProvider.lock();
    if (!provider || !info)
    {
        return;
    }
    // As above; a released X session re-reads its VT from the server.
    int number = kProviderNone;
    {
        std::lock_guard<std::recursive_mutex> providerLock(m_providerMutex);
        if (!generation.running)
        {
            return;
        }
        number = ProviderNumber(provider);
    }
    for (const auto& session : GetSessions())
    {
        if (session->GetInfoSource() == 1 || !info->Matches(*session))
        {
            continue;
        }
        const std::optional<int> current = GetAssignment(session);
        // Only the provider in charge can release a session; a loss reported by another one leaves
        // it untouched.
        if (current && number != kProviderNone && *current == number)
        {
            // The provider is asked again because it may still have other information for the
            // session. 0 means that nothing is left and the session is released, 2 that it
            // changed, and other answers need no announcement.
            const int result = provider->ApplySessionInformation(session);
            if (result == 0)
            {
                // The base Reset puts the state to kSessionStateUndef, so kSessionStateUnknown has
                // to be set after it.
                session->Reset();
                session->SetReliable(false);
                session->SetState(kSessionStateUnknown);
                // With kProviderNone the session is free for any provider that later has news of
                // it. For an X11 session the update queued next already makes SessionUpdated offer
                // it again.
                AssignSessionInfo(session, kProviderNone, generation);
                PushEventTo(generation, {EventSessionUpdated, session, nullptr, {}});
            }
            else if (result == 2)
            {
                PushEventTo(generation, {EventSessionUpdated, session, nullptr, {}});
            }
        }
        break;
    }
}

// --- sources ------------------------------------------------------------------

void SysSessionInfoManager::Start()
{
    // Held for the whole start, so a Restart cannot take down sources that are still coming up.
    std::lock_guard<std::mutex> startLock(m_startMutex);
    if (!m_self.lock())
    {
        return;
    }
    // StartSources branches on m_reliable and uses m_logindObserver, so the logind step has to
    // come before it.
    StartLogind();
    StartSources();
}

// Serves both Start and Restart, which hold the start lock around it.
void SysSessionInfoManager::StartSources()
{
    const auto self = m_self.lock();
    if (!self)
    {
        return;
    }
    // A new generation after a Stop: what the sources queue from here on
    // is the new table's; a worker of the old one that Stop had to leave
    // behind keeps the old queue to itself.
    std::shared_ptr<Queue> queue;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (!m_queue->running)
        {
            m_queue = std::make_shared<Queue>();
        }
        queue = m_queue;
    }
    std::shared_ptr<XSocketSessionObserver> xSockets;
    {
        std::lock_guard<std::recursive_mutex> providerLock(m_providerMutex);
        if (m_reliable)
        {
            QV_LOG(qvapplog::LogLevel::Info,
                   L"SysSessionInfoManager: observing sessions from logind is marked as reliable");
            if (m_logindObserver)
            {
                m_logindObserver->StartThread();
            }
            m_candidates = {kProviderVT};
            StartProvider();
        }
        else
        {
            QV_LOG(qvapplog::LogLevel::Info,
                   L"SysSessionInfoManager: observing sessions from logind is marked as unreliable");
            // StartProvider takes those that come up off this list; the others stay on it for the
            // retry timer.
            m_candidates = {kProviderLogind, kProviderConsoleKit, kProviderVT};
            StartProvider();
            xSockets = std::make_shared<XSocketSessionObserver>(m_self, GetSessionSourceOptions().xSocketFolder);
        }
    }
    // The X socket observer asks every X server for its VT as it starts,
    // which may take until the deadline of each question: not under the
    // provider lock, which every query takes. The start lock keeps Stop
    // and Restart out meanwhile.
    if (xSockets)
    {
        xSockets->StartThread();
    }
    {
        std::lock_guard<std::recursive_mutex> providerLock(m_providerMutex);
        if (xSockets)
        {
            // Listed only after its start has returned, so a query that goes through m_observers
            // does not meet it half started.
            m_observers.push_back(std::move(xSockets));
        }
        auto framebuffer = std::make_shared<FBSessionObserver>(m_self);
        framebuffer->StartThread();
        m_observers.push_back(std::move(framebuffer));
    }
    // The sessions the observers added are in the table when the start
    // returns; binding them asks the providers, the VT provider an X
    // server, so this runs without the provider lock as on the worker.
    std::deque<QueuedEvent> local;
    {
        boost::lock_guard<boost::mutex> lock(queue->mutex);
        local.swap(queue->events);
    }
    // Signals for these sessions are emitted on this thread with the start lock held. That lock is
    // not recursive, so a callback must not call Restart.
    ProcessEvents(local, *queue);
    const std::weak_ptr<SysSessionInfoManager> weakSelf = m_self;
    // The thread owns the queue but holds the manager weakly; a strong reference would keep the
    // manager alive through its own worker. Events pushed since the swap had nobody to notify, but
    // they are not missed, because the worker looks into the queue before it waits.
    m_worker = std::make_unique<qvsystem::CThread>([queue, weakSelf]() { ThreadMain(queue, weakSelf); });
    m_worker->RunThread();
}

std::shared_ptr<SysSessionInfoProvider> SysSessionInfoManager::MakeProvider(int number)
{
    switch (number)
    {
        case kProviderLogind:
            return MakeLogindProvider();
        case kProviderConsoleKit:
            return std::make_shared<ConsoleKitSessionInfoProvider>();
        case kProviderVT:
            return std::make_shared<VTSessionInfoProvider>();
        // StartProvider treats null like a provider that did not start, so the number stays
        // pending.
        default:
            return nullptr;
    }
}

// Gives each candidate one try and leaves those that fail to the timer. The worker passes its
// generation, because a Stop may have overtaken the queued event. The starting thread passes none:
// it holds the start lock, which keeps Stop out.
void SysSessionInfoManager::StartProvider(Queue* generation)
{
    bool pending = false;
    {
        std::lock_guard<std::recursive_mutex> providerLock(m_providerMutex);
        // Stop stops the generation before it takes the providers down.
        if (generation != nullptr && !generation->running)
        {
            return;
        }
        for (auto it = m_candidates.begin(); it != m_candidates.end();)
        {
            const int number = *it;
            // A number that already runs counts as started, so it leaves the list without a second
            // instance.
            bool started = m_providers.count(number) != 0;
            if (!started)
            {
                if (const auto provider = MakeProvider(number))
                {
                    started = TryStartProvider(provider, number);
                }
            }
            // The erase returns the next position, so no candidate is skipped. With 1, 2 and 3
            // pending and only 2 starting, the loop goes on at 3 and leaves 1 and 3.
            it = started ? m_candidates.erase(it) : it + 1;
        }
        pending = !m_candidates.empty();
    }
    std::lock_guard<std::recursive_mutex> providerLock(m_providerMutex);
    if (pending)
    {
        if (!m_retryTimer)
        {
            const std::weak_ptr<SysSessionInfoManager> weakSelf = m_self;
            // The callback only queues an event, so the providers are started on the worker and
            // not on the timer's thread. It holds the manager weakly, so the timer does not
            // prolong its life.
            m_retryTimer = SessionTimerFactory()->CreateRecurringTimer(
                [weakSelf]() {
                    if (const auto self = weakSelf.lock())
                    {
                        if (!self->GetPendingProviders().empty())
                        {
                            self->PushEvent({EventStartProviders, nullptr, nullptr, {}});
                        }
                    }
                },
                boost::posix_time::seconds(60), true, true, false);
        }
        // Counts the rounds that left a candidate pending. At one a minute this limit lies about
        // 8,000 years away, so in practice the retries go on until the list is empty or Stop ends
        // them.
        if (++m_counter == 0xFFFFFFFFu)
        {
            QV_LOG(qvapplog::LogLevel::Error, L"SysSessionInfoManager: No session information mechanism available");
            m_counter = 0;
            m_retryTimer->Stop();
            m_retryTimer.reset();
        }
    }
    else
    {
        m_counter = 0;
        if (m_retryTimer)
        {
            m_retryTimer->Stop();
            m_retryTimer.reset();
        }
    }
}

bool SysSessionInfoManager::TryStartProvider(const std::shared_ptr<SysSessionInfoProvider>& provider, int number)
{
    provider->Start();
    // Nothing is registered or stored yet at this point, so an unavailable provider needs no
    // undoing and can be built again in the next round.
    if (!provider->IsAvailable())
    {
        return false;
    }
    // The event handlers find a provider's number through this map and ignore news from one that
    // is not in it.
    m_providers[number] = provider;
    QV_LOG(qvapplog::LogLevel::Info, L"SysSessionInfoManager: Session Information provided by %1% [priority: %2%]",
           qvstd::Utf8ToWide(ProviderTypeToString(number)), number);
    // The provider keeps the callbacks below, so a strong reference to it inside them would be a
    // cycle that never frees it.
    const std::weak_ptr<SysSessionInfoProvider> weakProvider = provider;
    const std::weak_ptr<SysSessionInfoManager> weakSelf = m_self;
    // Information is queued to the worker: it is bound there under the
    // manager's locks, never under the locks of the emitting source.
    m_providerConnections.push_back(provider->RegisterSessionInformationAvailable(
        [weakSelf, weakProvider](const std::shared_ptr<SysSessionInfo>& info) {
            if (const auto self = weakSelf.lock())
            {
                self->PushEvent({EventInfoAvailable, nullptr, info, weakProvider});
            }
        },
        true));
    m_providerConnections.push_back(provider->RegisterSessionInformationRemoved(
        [weakSelf, weakProvider](const std::shared_ptr<SysSessionInfo>& info) {
            if (const auto self = weakSelf.lock())
            {
                self->PushEvent({EventInfoRemoved, nullptr, info, weakProvider});
            }
        }));
    if (!m_reliable)
    {
        // One reliable provider is enough: once the flag is true, a less reliable one started
        // later does not lower it.
        m_reliable = provider->IsReliable();
    }
    // The thread starts last, with both callbacks connected, so its first news is not lost.
    provider->StartThread();
    return true;
}

// Takes things down in the order worker, timer, sources. Callers hold the start lock. Sources that
// are still running may push events meanwhile; these stay in the stopped queue and are not carried
// over to the next generation.
void SysSessionInfoManager::Stop()
{
    const std::shared_ptr<Queue> queue = CurrentQueue();
    // Cleared before anything else, so the handlers refuse further table changes even if the join
    // below gives up.
    queue->running = false;
    if (m_worker)
    {
        boost::thread& handle = m_worker->GetThread();
        // This is the case when the worker released the last reference to the manager. Joining
        // would mean waiting for itself.
        if (handle.get_id() == boost::this_thread::get_id())
        {
            handle.detach();
        }
        else
        {
            {
                boost::lock_guard<boost::mutex> lock(queue->mutex);
                queue->condition.notify_all();
            }
            // The notification alone could be missed: a worker that tested running before it was
            // cleared may start to wait after it. The Boost wait is an interruption point, so the
            // interrupt ends that wait too, and ThreadMain catches the exception.
            m_worker->Interrupt();
            // The worker only waits on the queue; a join that takes longer
            // means it is stuck in a callback. Left behind, it finds its
            // generation stopped and changes nothing of the next one.
            if (handle.joinable() &&
                !qvsystem::JoinUninterrupted(handle,
                                             boost::chrono::steady_clock::now() +
                                                 boost::chrono::milliseconds(GetSessionSourceOptions().workerJoinMs)))
            {
                QV_LOG(qvapplog::LogLevel::Error, L"SysSessionInfoManager: Failed to join worker thread in time");
                handle.detach();
            }
        }
        // handle refers to the thread inside m_worker, so the reset has to follow its last use.
        m_worker.reset();
    }
    {
        boost::lock_guard<boost::mutex> lock(queue->mutex);
        queue->events.clear();
    }
    std::shared_ptr<qvasyncwrapper::IRecurringTimer> timer;
    {
        std::lock_guard<std::recursive_mutex> providerLock(m_providerMutex);
        // Taken out under the lock but stopped outside it: the timer's callback takes this lock in
        // GetPendingProviders, and a stop that waited for the callback would hang.
        timer.swap(m_retryTimer);
    }
    if (timer)
    {
        timer->Stop();
    }
    std::lock_guard<std::recursive_mutex> providerLock(m_providerMutex);
    if (m_logindObserver)
    {
        // Only its thread stops. The observer itself is kept, so that StartSources can start it
        // again after a Restart; the destructor releases it.
        m_logindObserver->StopThread();
    }
    for (auto& [number, provider] : m_providers)
    {
        provider->StopThread();
    }
    m_providers.clear();
    for (auto& connection : m_providerConnections)
    {
        connection.Disconnect();
    }
    m_providerConnections.clear();
    while (!m_observers.empty())
    {
        // Stopped in the reverse order of their start, so the framebuffer observer goes before the
        // X socket observer.
        m_observers.back()->StopThread();
        m_observers.pop_back();
    }
}

// The order matters. The tables are emptied after Stop, so a worker left behind finds its
// generation ended and puts nothing back. The flag is set before StartSources, which chooses the
// sources by it.
void SysSessionInfoManager::Restart(bool newReliable)
{
    std::lock_guard<std::mutex> startLock(m_startMutex);
    Stop();
    {
        std::lock_guard<std::recursive_mutex> lock(m_sessionMutex);
        m_sessions.clear();
        m_assignments.clear();
        m_ownSession.reset();
    }
    {
        std::lock_guard<std::recursive_mutex> providerLock(m_providerMutex);
        m_reliable = newReliable;
    }
    // Sent before the sources start, so listeners forget the old sessions before the new ones are
    // announced as added. The start lock is held here, so a callback must not call Restart.
    m_reset.Emit();
    StartSources();
}

// --- free functions -------------------------------------------------------------

SysSessionType GetSessionTypeFromEnvironment(int pid, qvsystem::Environment& environment)
{
    environment.ReadFromProcess(pid, true, GetSessionSourceOptions().procRoot);
    if (environment.Contains("QV_SESSIONTYPE"))
    {
        const std::string& letter = environment.Get("QV_SESSIONTYPE");
        // The variable decides only when it is one letter for a framebuffer or terminal session.
        // Any other value is passed over, and the display variables below decide.
        if (letter.size() == 1)
        {
            const SysSessionType type = SessionTypeFromLetter(letter);
            if (type == kSessionTypeFramebuffer || type == kSessionTypeTerminal)
            {
                return type;
            }
        }
    }
    // Tested before DISPLAY because programs in a Wayland session often have both, the second one
    // for Xwayland; the other order would take them for X11 programs.
    if (environment.Contains("WAYLAND_DISPLAY"))
    {
        return kSessionTypeWayland;
    }
    if (environment.Contains("DISPLAY"))
    {
        return kSessionTypeX11;
    }
    return kSessionTypeNone;
}

int GetProcessSessionId(int pid)
{
    // The local pointer keeps the manager alive for this call. If nobody else holds one, the call
    // starts the sources and takes them down again at its end, so a frequent caller should keep an
    // instance of its own.
    const auto manager = SysSessionInfoManager::Instance();
    if (!manager)
    {
        return -1;
    }
    const auto session = manager->GetProcessSession(pid);
    return session ? session->GetId() : -1;
}

}  // namespace qvossession
