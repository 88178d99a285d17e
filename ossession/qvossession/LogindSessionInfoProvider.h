#pragma once

// logind as a source of session information: announces logind sessions to
// the manager and completes sessions of other sources from the best
// matching logind session.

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
    explicit LogindSessionInfoProvider(std::shared_ptr<LogindAgent> agent);

    bool IsAvailable() override;
    bool IsReliable() override { return IsAvailable(); }
    int ApplySessionInformation(const std::shared_ptr<SysSession>& session) override;
    qvstd::SignalConnection RegisterSessionInformationAvailable(InfoCallback callback, bool replay) override;
    void Start() override;
    void Run() override {}
    void Stop() override;

private:
    void OnSessionAdded(const std::weak_ptr<LogindSessionInfo>& information);
    void OnSessionRemoved(const std::weak_ptr<LogindSessionInfo>& information);

    std::shared_ptr<LogindAgent> m_agent;
    std::recursive_mutex m_mutex;
    std::vector<qvstd::SignalConnection> m_subscriptions;
    std::map<const LogindSessionInfo*, qvstd::SignalConnection> m_changeSubscriptions;
};

// The logind session that describes a session of the model best: active
// first, then not idle, then the larger id; none when nothing matches.
std::shared_ptr<LogindSessionInfo> FindMatchingSessionInfo(LogindAgent& agent, const SysSession& session);

}  // namespace qvossession
