#pragma once

// logind as a source of session information: announces logind sessions to
// the manager and completes sessions of other sources from the best
// matching logind session. Given the observer's current agent as a source,
// it follows that agent: after the system bus restarted, the observer holds
// a new one, and the provider moves to it at its next use (the old agent's
// sessions are withdrawn, the new one's announced).

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "ossession/qvossession/LogindAgent.h"
#include "ossession/qvossession/SysSessionInfoProvider.h"

namespace qvossession
{

class LogindSessionInfoProvider : public SysSessionInfoProvider
{
public:
    using AgentSource = std::function<std::shared_ptr<LogindAgent>()>;

    // currentAgent, when given, names the agent to follow; an empty answer
    // keeps the one the provider has.
    explicit LogindSessionInfoProvider(std::shared_ptr<LogindAgent> agent, AgentSource currentAgent = {});

    bool IsAvailable() override;
    bool IsReliable() override { return IsAvailable(); }
    int ApplySessionInformation(const std::shared_ptr<SysSession>& session) override;
    qvstd::SignalConnection RegisterSessionInformationAvailable(InfoCallback callback, bool replay) override;
    void Start() override;
    void Run() override {}
    void Stop() override;

private:
    // The agent to use now, after moving to the source's agent where that
    // is another one that reaches logind.
    std::shared_ptr<LogindAgent> FollowAgent();
    // Under m_mutex.
    void Subscribe();
    void OnSessionAdded(const std::weak_ptr<LogindSessionInfo>& information);
    void OnSessionRemoved(const std::weak_ptr<LogindSessionInfo>& information);

    const AgentSource m_currentAgent;
    std::shared_ptr<LogindAgent> m_agent;
    std::recursive_mutex m_mutex;
    bool m_started = false;
    std::vector<qvstd::SignalConnection> m_subscriptions;
    std::map<const LogindSessionInfo*, qvstd::SignalConnection> m_changeSubscriptions;
};

// The logind session that describes a session of the model best: active
// first, then not idle, then the larger id; none when nothing matches.
std::shared_ptr<LogindSessionInfo> FindMatchingSessionInfo(LogindAgent& agent, const SysSession& session);

}  // namespace qvossession
