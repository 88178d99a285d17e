/*
 * Relays what a logind agent reports about its sessions as two signals, one for information that
 * is new or changed and one for information that is gone, and fills in a model session from the
 * logind session that fits it. Start subscribes to the agent, and from then on the agent's
 * callbacks lead through OnSessionAdded and OnSessionRemoved to the signals. Availability checks,
 * registration and lookups first pass through FollowAgent, which may swap the agent and its
 * subscriptions. The agent pointer, the started flag and both sets of subscriptions are changed
 * under the one recursive mutex.
 */
#include "ossession/qvossession/LogindSessionInfoProvider.h"

#include "foundation/qvsystem/ProcessQueries.h"
#include "ossession/qvossession/SessionSourceOptions.h"

namespace qvossession
{

LogindSessionInfoProvider::LogindSessionInfoProvider(std::shared_ptr<LogindAgent> agent, AgentSource currentAgent)
    : m_currentAgent(std::move(currentAgent)), m_agent(std::move(agent))
{
}

bool LogindSessionInfoProvider::IsAvailable()
{
    const auto agent = FollowAgent();
    return agent && agent->IsAvailable();
}

std::shared_ptr<LogindAgent> LogindSessionInfoProvider::FollowAgent()
{
    // Asked without the provider's lock: the source takes the observer's.
    const std::shared_ptr<LogindAgent> next = m_currentAgent ? m_currentAgent() : nullptr;
    // Filled under the lock but emitted after it is released, so receivers of these removals do
    // not run inside this function's hold of the mutex.
    std::vector<std::shared_ptr<LogindSessionInfo>> withdrawn;
    std::shared_ptr<LogindAgent> agent;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // An empty, unchanged or unavailable answer leaves the present agent and its subscriptions
        // as they are.
        if (next && next != m_agent && next->IsAvailable())
        {
            const auto old = std::move(m_agent);
            m_agent = next;
            // Before Start and after Stop only the pointer moves; there are no subscriptions to
            // carry over and nobody is told of a removal.
            if (m_started)
            {
                for (auto& [information, subscription] : m_changeSubscriptions)
                {
                    subscription.Disconnect();
                }
                m_changeSubscriptions.clear();
                if (old)
                {
                    old->ForEachSession([&](const std::shared_ptr<LogindSessionInfo>& information) {
                        withdrawn.push_back(information);
                        return true;
                    });
                }
                Subscribe();
            }
        }
        agent = m_agent;
    }
    // The manager re-binds what the old agent described: to the new one's
    // matching session, or to none.
    for (const auto& information : withdrawn)
    {
        m_infoRemoved.Emit(information);
    }
    return agent;
}

void LogindSessionInfoProvider::Start()
{
    FollowAgent();
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_agent || !m_agent->IsAvailable())
    {
        // Nothing is subscribed without a usable agent; FollowAgent can still adopt one from the
        // source later.
        m_agent.reset();
        return;
    }
    m_started = true;
    Subscribe();
}

// Needs a non-null m_agent and a provider owned by a shared_ptr, since shared_from_this is used.
// Earlier subscriptions are cut first, so a second Start does not deliver each event twice. The
// callbacks hold the provider weakly and so do not extend its life.
void LogindSessionInfoProvider::Subscribe()
{
    for (auto& subscription : m_subscriptions)
    {
        subscription.Disconnect();
    }
    m_subscriptions.clear();
    const std::weak_ptr<LogindSessionInfoProvider> weak =
        std::static_pointer_cast<LogindSessionInfoProvider>(shared_from_this());
    m_subscriptions.push_back(m_agent->RegisterSessionAdded(
        [weak](const std::weak_ptr<LogindSessionInfo>& information) {
            if (const auto self = weak.lock())
            {
                self->OnSessionAdded(information);
            }
        },
        true));
    m_subscriptions.push_back(
        m_agent->RegisterSessionRemoved([weak](const std::weak_ptr<LogindSessionInfo>& information) {
            if (const auto self = weak.lock())
            {
                self->OnSessionRemoved(information);
            }
        }));
}

void LogindSessionInfoProvider::Stop()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Cleared under the lock, so a later FollowAgent may still change agents but no longer
    // subscribes. m_agent itself is kept, and ApplySessionInformation goes on working after Stop.
    m_started = false;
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
}

void LogindSessionInfoProvider::OnSessionAdded(const std::weak_ptr<LogindSessionInfo>& weakInformation)
{
    const auto information = weakInformation.lock();
    if (!information)
    {
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        const std::weak_ptr<LogindSessionInfoProvider> weak =
            std::static_pointer_cast<LogindSessionInfoProvider>(shared_from_this());
        // Both captures are weak: a strong one of the information would let the object keep itself
        // alive through its own signal. A change is announced through the same signal as a new
        // session.
        qvstd::SignalConnection connection = information->RegisterChanged([weak, weakInformation]() {
            const auto self = weak.lock();
            const auto changed = weakInformation.lock();
            if (self && changed)
            {
                self->m_infoAvailable.Emit(changed);
            }
        });
        if (connection.IsConnected())
        {
            // When a session is announced again, the earlier connection is cut before it is
            // replaced, so one change leads to one announcement.
            m_changeSubscriptions[information.get()].Disconnect();
            m_changeSubscriptions[information.get()] = std::move(connection);
        }
    }
    m_infoAvailable.Emit(information);
}

void LogindSessionInfoProvider::OnSessionRemoved(const std::weak_ptr<LogindSessionInfo>& weakInformation)
{
    const auto information = weakInformation.lock();
    if (!information)
    {
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // The raw pointer serves only as a key for lookup and is never dereferenced.
        const auto found = m_changeSubscriptions.find(information.get());
        if (found != m_changeSubscriptions.end())
        {
            found->second.Disconnect();
            m_changeSubscriptions.erase(found);
        }
    }
    m_infoRemoved.Emit(information);
}

qvstd::SignalConnection LogindSessionInfoProvider::RegisterSessionInformationAvailable(InfoCallback callback,
                                                                                       bool replay)
{
    // Connected before the replay, so a session added meanwhile is not missed. The callback may
    // therefore get the same session twice and must bear that.
    qvstd::SignalConnection connection = m_infoAvailable.Connect(callback);
    const auto agent = FollowAgent();
    if (replay && agent)
    {
        agent->ForEachSession([&](const std::shared_ptr<LogindSessionInfo>& information) {
            callback(information);
            return true;
        });
    }
    return connection;
}

// Gives 0 when there is no agent, session or match, 1 when a match was found but the update
// reported no change, and 2 when it changed the session.
int LogindSessionInfoProvider::ApplySessionInformation(const std::shared_ptr<SysSession>& session)
{
    const auto agent = FollowAgent();
    if (!agent || !session)
    {
        return 0;
    }
    // Held across both the search and the copy, so the two run under a single hold of the agent's
    // lock.
    std::lock_guard<std::recursive_mutex> agentLock(agent->SessionLock());
    const auto information = FindMatchingSessionInfo(*agent, *session);
    if (!information)
    {
        return 0;
    }
    return UpdateSessionFromLogindInfo(session, *information) ? 2 : 1;
}

std::shared_ptr<LogindSessionInfo> FindMatchingSessionInfo(LogindAgent& agent, const SysSession& session)
{
    std::string type;
    if (session.IsType(kSessionTypeX11))
    {
        type = "x11";
    }
    else if (session.IsType(kSessionTypeTerminal))
    {
        type = "tty";
    }
    else
    {
        return nullptr;
    }
    const std::string procRoot = GetSessionSourceOptions().procRoot;
    // The best candidate sorts first. With 3 active but idle, 5 active and not idle, and 9
    // inactive, the order is 5, 3, 9: the id decides only between equals in both flags.
    const auto found = agent.FindSessions(
        [](const LogindAgent::SessionPtr& a, const LogindAgent::SessionPtr& b) {
            if (a->IsActive() != b->IsActive())
            {
                return a->IsActive();
            }
            if (a->IsIdle() != b->IsIdle())
            {
                return !a->IsIdle();
            }
            return a->GetInfoId() > b->GetInfoId();
        },
        [&](const LogindAgent::SessionPtr& information) {
            // The plain property tests come first, so the process lookup is made only for sessions
            // of the right type that are not closing.
            return information->GetSessionType() == type && information->GetLogindState() != "closing" &&
                   qvsystem::IsProcessRunning(static_cast<pid_t>(information->GetLeader()), procRoot) &&
                   information->Matches(session);
        });
    return found.empty() ? nullptr : *found.begin();
}

}  // namespace qvossession
