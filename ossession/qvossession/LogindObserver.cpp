/*
 * Turns the agent's logind sessions into SysSession objects in the manager's table and keeps them
 * current. Create starts a timer that re-evaluates whether logind is reliable and replaces an
 * agent whose bus was lost; Initialize subscribes to the agent and has its known sessions
 * replayed. Where both locks are needed, the agent's session mutex comes before m_mutex, and the
 * handlers release their own hold on it before they queue work on the manager. An x11 session that
 * cannot be made yet is retried from a second timer. m_announced records what was handed over,
 * because the manager's table lags behind its queue.
 */
#include "ossession/qvossession/LogindObserver.h"

#include <algorithm>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvasyncwrapper/IRecurringTimerFactory.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/Environment.h"
#include "foundation/qvsystem/ProcessQueries.h"
#include "ossession/qvossession/ProcessScans.h"
#include "ossession/qvossession/SessionSourceOptions.h"
#include "ossession/qvx11client/XClient.h"

namespace qvossession
{

namespace
{

std::mutex g_kindsMutex;
// Built on first use, not during static initialization. Callers must hold g_kindsMutex for as long
// as they use the reference.
LogindSessionKinds& Kinds()
{
    static LogindSessionKinds kinds = DefaultLogindSessionKinds();
    return kinds;
}

}  // namespace

// Gives a copy, so the session factories run without the mutex held, and a handler that has its
// copy is not affected by a later SetLogindSessionKinds.
LogindSessionKinds GetLogindSessionKinds()
{
    std::lock_guard<std::mutex> lock(g_kindsMutex);
    return Kinds();
}

void SetLogindSessionKinds(LogindSessionKinds kinds)
{
    std::lock_guard<std::mutex> lock(g_kindsMutex);
    Kinds() = std::move(kinds);
}

std::shared_ptr<LogindObserver> LogindObserver::Create(std::shared_ptr<LogindAgent> agent,
                                                       std::weak_ptr<ISysSessionInfoManager> manager)
{
    std::shared_ptr<LogindObserver> observer(new LogindObserver(std::move(agent), std::move(manager)));
    // Set before the timer exists, so the first check compares against a real value. The timer
    // gets a weak pointer and so does not keep the observer alive.
    observer->m_reliable.Set(observer->ReliableValue());
    const std::weak_ptr<LogindObserver> weak = observer;
    observer->m_reliabilityTimer = SessionTimerFactory()->CreateRecurringTimer(
        [weak]() {
            if (const auto self = weak.lock())
            {
                self->CheckReliability();
            }
        },
        boost::posix_time::seconds(15), true, true, false);
    return observer;
}

LogindObserver::LogindObserver(std::shared_ptr<LogindAgent> agent, std::weak_ptr<ISysSessionInfoManager> manager)
    : SysSessionObserver(std::move(manager)), m_agent(std::move(agent))
{
}

// A tick holds a strong reference while it runs. If that is the last one, this destructor runs
// inside the timer's callback.
LogindObserver::~LogindObserver()
{
    if (m_reliabilityTimer)
    {
        m_reliabilityTimer->Stop();
    }
    std::lock_guard<std::mutex> lock(m_recheckMutex);
    if (m_recheckTimer)
    {
        m_recheckTimer->Stop();
    }
}

// Returns a copy because ReplaceLostAgent may swap the agent meanwhile; the copy keeps the old
// agent alive until its user is done.
std::shared_ptr<LogindAgent> LogindObserver::Agent()
{
    std::lock_guard<std::mutex> lock(m_agentMutex);
    return m_agent;
}

bool LogindObserver::ReliableValue()
{
    const auto agent = Agent();
    if (!agent || !agent->IsAvailable())
    {
        return false;
    }
    // Noted before the greeter scan, so a running greeter makes logind unreliable but does not
    // stop a later reconnect.
    m_hadLogind = true;
    return FindGreeterProcess(GetSessionSourceOptions().procRoot) == 0;
}

void LogindObserver::ReplaceLostAgent()
{
    const auto lost = Agent();
    // Goes on only if logind was available at some time and is not now, so a machine without
    // logind is not probed again at each check.
    if (!m_hadLogind || (lost && lost->IsAvailable()))
    {
        return;
    }
    if (m_checksBeforeReconnect > 0)
    {
        --m_checksBeforeReconnect;
        return;
    }
    // The agent's connection never comes back: its holder is the one whose
    // bus hung up. A new agent takes a new connection.
    const auto agent = LogindAgent::Create();
    if (!agent->IsAvailable())
    {
        // Backs off by skipping checks. Counting from zero, the first failure skips 1 check, the
        // second 3, the third and later ones 7 (1 << 3, less 1). With checks 15 seconds apart, the
        // attempts are about 30, 60 and then 120 seconds apart.
        m_failedReconnects = std::min(m_failedReconnects + 1, 3);
        m_checksBeforeReconnect = (1 << m_failedReconnects) - 1;
        return;
    }
    m_failedReconnects = 0;
    QV_LOG(qvapplog::LogLevel::Info, L"logind: reconnected after losing the system bus");
    bool started = false;
    std::map<int, std::shared_ptr<SysSession>> announced;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // Live subscriptions mean that Initialize has run and Stop has not followed. An observer
        // that is not started gets the new agent but no sessions.
        started = !m_subscriptions.empty();
        for (auto& subscription : m_subscriptions)
        {
            subscription.Disconnect();
        }
        m_subscriptions.clear();
        for (auto& [information, subscription] : m_changeSubscriptions)
        {
            subscription.Disconnect();
        }
        m_changeSubscriptions.clear();
        // Emptied together with the subscriptions, so the replay from the new agent starts with a
        // clean record; the local map keeps the old sessions for their removal.
        announced.swap(m_announced);
    }
    {
        // Swapped before Initialize runs, since Initialize and the handlers it triggers fetch the
        // agent through Agent().
        std::lock_guard<std::mutex> lock(m_agentMutex);
        m_agent = agent;
    }
    // Still reliable (the bus came back within one check): the flag does
    // not change, so the manager does not restart. The sessions of the old
    // agent go, the new agent's come.
    if (started && m_reliable.Get())
    {
        if (const auto manager = LockManager())
        {
            // Queued ahead of the additions that Initialize causes, so for an id known to both
            // agents the old session goes before the new one comes.
            for (const auto& [id, session] : announced)
            {
                manager->RemoveSession(session);
            }
        }
        Initialize();
    }
}

void LogindObserver::CheckReliability()
{
    // Done before the value is computed: a bus that was lost and regained between two checks then
    // gives true again, and m_reliable is left untouched.
    ReplaceLostAgent();
    const bool value = ReliableValue();
    if (value != m_reliable.Get())
    {
        m_reliable.Set(value);
    }
}

int LogindObserver::GetSessionIdOfProcess(int pid)
{
    const auto agent = Agent();
    if (!agent || !agent->IsAvailable())
    {
        return -1;
    }
    const auto information = agent->GetSessionByPID(pid);
    return information ? information->GetId() : -1;
}

// Can be called again, since it disconnects the earlier subscriptions first and a session is then
// not handled once per call. It returns false on success too, so the result does not tell whether
// logind is in use.
bool LogindObserver::Initialize()
{
    const auto agent = Agent();
    if (!agent || !agent->IsAvailable())
    {
        std::lock_guard<std::mutex> lock(m_agentMutex);
        m_agent.reset();
        return false;
    }
    // The agent's session lock before ours, the order of the session
    // handlers (the replay below runs them, and so does the D-Bus thread).
    std::lock_guard<std::recursive_mutex> agentLock(agent->SessionLock());
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (auto& subscription : m_subscriptions)
    {
        subscription.Disconnect();
    }
    m_subscriptions.clear();
    const std::weak_ptr<LogindObserver> weak = std::static_pointer_cast<LogindObserver>(shared_from_this());
    // The replay runs HandleSessionAdded for the known sessions inside this call, with both
    // mutexes already held by this thread; it relies on their being recursive.
    m_subscriptions.push_back(agent->RegisterSessionAdded(
        [weak](const std::weak_ptr<LogindSessionInfo>& information) {
            if (const auto self = weak.lock())
            {
                self->HandleSessionAdded(information, 0);
            }
        },
        true));
    m_subscriptions.push_back(
        agent->RegisterSessionRemoved([weak](const std::weak_ptr<LogindSessionInfo>& information) {
            if (const auto self = weak.lock())
            {
                self->HandleSessionRemoved(information);
            }
        }));
    return false;
}

// Forgets the announced sessions without removing them from the manager. The agent and the
// reliability timer stay, so reliability is still checked and Initialize can start the observer
// again.
void LogindObserver::Stop()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (auto& subscription : m_subscriptions)
    {
        subscription.Disconnect();
    }
    m_subscriptions.clear();
    for (auto& [information, subscription] : m_changeSubscriptions)
    {
        subscription.Disconnect();
    }
    m_changeSubscriptions.clear();
    m_announced.clear();
}

// Prefers the display logind reports. If that does not parse, it takes DISPLAY from the
// environment of the first process found that belongs to the session; -1 means neither gave a
// number.
int LogindObserver::ResolveDisplay(const std::shared_ptr<LogindSessionInfo>& information)
{
    const std::string property = information->GetDisplay();
    const int display = qvx11client::DisplayNumberFromName(property);
    if (display != -1)
    {
        return display;
    }
    const auto agent = Agent();
    const std::string procRoot = GetSessionSourceOptions().procRoot;
    for (const int pid : qvsystem::GetProcessList(procRoot))
    {
        qvsystem::Environment environment;
        environment.ReadFromProcess(pid, true, procRoot);
        const std::string value = environment.Contains("DISPLAY") ? environment.Get("DISPLAY") : std::string();
        const int number = qvx11client::DisplayNumberFromName(value);
        // The order matters for cost: GetSessionByPID opens a bus connection and waits for an
        // answer, so it is asked only about processes with a usable DISPLAY.
        if (number != -1 && agent && agent->GetSessionByPID(pid) == information)
        {
            QV_LOG(qvapplog::LogLevel::Verbose,
                   L"logind: resolved x11-display for session '%1%' using fallback: '%2%' (invalid x11-display "
                   L"supplied '%3%')",
                   qvstd::Utf8ToWide(information->GetSessionId()), qvstd::Utf8ToWide(value),
                   qvstd::Utf8ToWide(property));
            return number;
        }
    }
    QV_LOG(qvapplog::LogLevel::Verbose, L"logind: unable to create session - invalid x11-display supplied '%1%'",
           qvstd::Utf8ToWide(property));
    return -1;
}

// `attempt` is 0 when the agent announces the session and counts up with each recheck. A session
// that is made replaces an earlier one of the same id.
void LogindObserver::HandleSessionAdded(const std::weak_ptr<LogindSessionInfo>& weakInformation, int attempt)
{
    const auto agent = Agent();
    if (!agent)
    {
        return;
    }
    // Held until the session is recorded. HandleSessionRemoved takes the same mutex first, so a
    // removal on another thread cannot slip in between and leave a stale entry in m_announced.
    std::unique_lock<std::recursive_mutex> agentLock(agent->SessionLock());
    const auto information = weakInformation.lock();
    // This also ends a chain of rechecks: when the session has gone or logind has become
    // unreliable, nothing is scheduled again.
    if (!information || !m_reliable.Get() || information->IsStale())
    {
        return;
    }
    const LogindSessionKinds kinds = GetLogindSessionKinds();
    const std::string type = information->GetSessionType();
    std::shared_ptr<SysSession> session;
    if (type == "x11")
    {
        if (kinds.x11)
        {
            const int display = ResolveDisplay(information);
            if (display != -1)
            {
                session = kinds.x11(*information, display);
            }
        }
    }
    else if (type == "wayland")
    {
        if (kinds.wayland)
        {
            session = kinds.wayland(*information, agent);
        }
    }
    else if (type == "tty")
    {
        // A tty session with a VT number gets no object here and, not being x11, is not retried
        // either.
        if (information->GetVTNr() != -1)
        {
            QV_LOG(qvapplog::LogLevel::Verbose, L"logind: session info '%1%' is for VT %2%, skipping.",
                   qvstd::Utf8ToWide(information->GetSessionId()), information->GetVTNr());
        }
        else if (kinds.terminal)
        {
            session = kinds.terminal(*information);
        }
    }
    else
    {
        return;
    }
    if (session && !UpdateSessionFromLogindInfo(session, *information))
    {
        session.reset();
    }
    if (session)
    {
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            const std::weak_ptr<LogindObserver> weak = std::static_pointer_cast<LogindObserver>(shared_from_this());
            // The callback captures weak pointers: a strong one to the information, kept in that
            // object's own callback, would hold it alive for good.
            qvstd::SignalConnection connection = information->RegisterChanged([weak, weakInformation]() {
                if (const auto self = weak.lock())
                {
                    self->HandleSessionChanged(weakInformation);
                }
            });
            if (connection.IsConnected())
            {
                // A repeated add of the same information finds its earlier subscription here and
                // ends it, so one change is not handled twice.
                m_changeSubscriptions[information.get()].Disconnect();
                m_changeSubscriptions[information.get()] = std::move(connection);
            }
        }
        std::shared_ptr<SysSession> previous;
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            // operator[] makes an empty entry for a new id, so `previous` is null on the first
            // add.
            auto& announced = m_announced[session->GetId()];
            previous = announced;
            announced = session;
        }
        agentLock.unlock();
        if (const auto manager = LockManager())
        {
            if (!previous)
            {
                // The table is asked second, as it may not show an add that is still queued. It
                // covers a session of this id that is not in m_announced.
                previous = manager->GetSession(session->GetId());
            }
            if (previous)
            {
                manager->RemoveSession(previous);
            }
            manager->AddSession(session);
        }
        return;
    }
    if (type == "x11")
    {
        agentLock.unlock();
        // Attempts 0 to 19 each schedule the next one and attempt 20 gives up. With ticks two
        // seconds apart, an X session has about 40 seconds to become usable.
        if (attempt <= 19)
        {
            if (attempt == 0)
            {
                QV_LOG(qvapplog::LogLevel::Warning, L"logind: failed to add session %1%, scheduling for recheck",
                       qvstd::Utf8ToWide(information->GetSessionId()));
            }
            ScheduleRecheck(weakInformation, attempt + 1);
        }
        else
        {
            QV_LOG(qvapplog::LogLevel::Warning, L"logind: tried to add session '%1%' %2% times, giving up",
                   qvstd::Utf8ToWide(information->GetSessionId()), attempt);
        }
    }
}

// One timer serves all waiting sessions. It is made for the first entry; later ones join its next
// tick and may wait less than two seconds.
void LogindObserver::ScheduleRecheck(const std::weak_ptr<LogindSessionInfo>& information, int attempt)
{
    std::lock_guard<std::mutex> lock(m_recheckMutex);
    m_pendingRechecks.emplace_back(information, attempt);
    if (!m_recheckTimer)
    {
        const std::weak_ptr<LogindObserver> weak = std::static_pointer_cast<LogindObserver>(shared_from_this());
        m_recheckTimer = SessionTimerFactory()->CreateRecurringTimer(
            [weak]() {
                if (const auto self = weak.lock())
                {
                    self->RecheckTick();
                }
            },
            boost::posix_time::seconds(2), true, true, false);
    }
}

void LogindObserver::RecheckTick()
{
    std::list<std::pair<std::weak_ptr<LogindSessionInfo>, int>> taken;
    {
        std::lock_guard<std::mutex> lock(m_recheckMutex);
        // Taken out of the shared list because HandleSessionAdded may call ScheduleRecheck, which
        // locks this non-recursive mutex. Retries queued meanwhile land in the emptied list and
        // wait for the next tick.
        taken.swap(m_pendingRechecks);
    }
    for (const auto& [information, attempt] : taken)
    {
        HandleSessionAdded(information, attempt);
    }
    std::shared_ptr<qvasyncwrapper::IRecurringTimer> finished;
    {
        std::lock_guard<std::mutex> lock(m_recheckMutex);
        if (m_pendingRechecks.empty())
        {
            // Taken away under the mutex with which ScheduleRecheck looks for a timer, so a new
            // entry either keeps this timer running or creates another. Stop is called after the
            // mutex is released.
            finished.swap(m_recheckTimer);
        }
    }
    if (finished)
    {
        finished->Stop();
    }
}

void LogindObserver::HandleSessionRemoved(const std::weak_ptr<LogindSessionInfo>& weakInformation)
{
    const auto agent = Agent();
    if (!agent)
    {
        return;
    }
    std::unique_lock<std::recursive_mutex> agentLock(agent->SessionLock());
    // Works during a removal because the agent holds its own reference until the listeners have
    // been told.
    const auto information = weakInformation.lock();
    if (!information)
    {
        return;
    }
    const int id = information->GetId();
    std::shared_ptr<SysSession> session;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        const auto found = m_changeSubscriptions.find(information.get());
        if (found != m_changeSubscriptions.end())
        {
            found->second.Disconnect();
            m_changeSubscriptions.erase(found);
        }
        const auto announced = m_announced.find(id);
        if (announced != m_announced.end())
        {
            session = announced->second;
            m_announced.erase(announced);
        }
    }
    // The subscription and the record are dropped whatever the flag says; the manager is told only
    // while logind is reliable.
    if (!m_reliable.Get())
    {
        return;
    }
    agentLock.unlock();
    if (const auto manager = LockManager())
    {
        // The add may still wait in the manager's queue: the removal is
        // queued behind it whatever the table shows now.
        if (!session)
        {
            session = manager->GetSession(id);
        }
        if (session)
        {
            manager->RemoveSession(session);
        }
    }
}

void LogindObserver::HandleSessionChanged(const std::weak_ptr<LogindSessionInfo>& weakInformation)
{
    const auto agent = Agent();
    if (!agent)
    {
        return;
    }
    std::unique_lock<std::recursive_mutex> agentLock(agent->SessionLock());
    const auto information = weakInformation.lock();
    if (!information || information->IsStale())
    {
        // Released first because HandleSessionRemoved locks the mutex itself. With this outer hold
        // kept, its unlock would give back one level only, and the manager would be called with
        // the mutex still held.
        agentLock.unlock();
        HandleSessionRemoved(weakInformation);
        return;
    }
    const auto manager = LockManager();
    if (!m_reliable.Get() || !manager)
    {
        return;
    }
    const auto session = manager->GetSession(information->GetId());
    // The session is edited in place under the agent's lock. No update is queued when the table
    // has no session of this id or when UpdateSessionFromLogindInfo returns false.
    const bool changed = session && UpdateSessionFromLogindInfo(session, *information);
    agentLock.unlock();
    if (changed)
    {
        manager->UpdateSession(session);
    }
}

}  // namespace qvossession
