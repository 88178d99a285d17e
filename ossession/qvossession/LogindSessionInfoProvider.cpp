#include "ossession/qvossession/LogindSessionInfoProvider.h"

#include "foundation/qvsystem/ProcessQueries.h"
#include "ossession/qvossession/SessionSourceOptions.h"

namespace qvossession
{

LogindSessionInfoProvider::LogindSessionInfoProvider(std::shared_ptr<LogindAgent> agent) : m_agent(std::move(agent)) {}

bool LogindSessionInfoProvider::IsAvailable()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_agent && m_agent->IsAvailable();
}

void LogindSessionInfoProvider::Start()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_agent || !m_agent->IsAvailable())
    {
        m_agent.reset();
        return;
    }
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
    qvstd::SignalConnection connection = m_infoAvailable.Connect(callback);
    std::shared_ptr<LogindAgent> agent;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        agent = m_agent;
    }
    if (replay && agent)
    {
        agent->ForEachSession([&](const std::shared_ptr<LogindSessionInfo>& information) {
            callback(information);
            return true;
        });
    }
    return connection;
}

int LogindSessionInfoProvider::ApplySessionInformation(const std::shared_ptr<SysSession>& session)
{
    std::shared_ptr<LogindAgent> agent;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        agent = m_agent;
    }
    if (!agent || !session)
    {
        return 0;
    }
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
            return information->GetSessionType() == type && information->GetLogindState() != "closing" &&
                   qvsystem::IsProcessRunning(static_cast<pid_t>(information->GetLeader()), procRoot) &&
                   information->Matches(session);
        });
    return found.empty() ? nullptr : *found.begin();
}

}  // namespace qvossession
