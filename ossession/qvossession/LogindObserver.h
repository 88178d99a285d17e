#pragma once

// Turns logind sessions into sessions of the model and keeps them current;
// owns the reliable flag (logind available and no greeter of the kinds
// that fool it running), re-evaluated every 15 seconds. An agent that lost
// its bus connection (the system bus restarted) is replaced by a new one at
// that check once logind can be reached again. It has no thread:
// it works in the agent's signals, the sessions' change signals and two
// recurring timers.

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/qvasyncwrapper/IRecurringTimer.h"
#include "ossession/qvossession/LogindAgent.h"
#include "ossession/qvossession/SysSessionObserver.h"

namespace qvossession
{

// The session kinds that logind sessions become. An empty maker means the
// kind cannot be made in this process (for X11: the X client library is
// incomplete, so the session is tried again later).
struct LogindSessionKinds
{
    std::function<std::shared_ptr<SysSession>(const LogindSessionInfo&, int display)> x11;
    std::function<std::shared_ptr<SysSession>(const LogindSessionInfo&, const std::weak_ptr<LogindAgent>&)> wayland;
    std::function<std::shared_ptr<SysSession>(const LogindSessionInfo&)> terminal;
};
LogindSessionKinds GetLogindSessionKinds();
// The X11, Wayland and terminal sessions of this subsystem.
LogindSessionKinds DefaultLogindSessionKinds();
void SetLogindSessionKinds(LogindSessionKinds kinds);

class LogindObserver : public SysSessionObserver
{
public:
    static std::shared_ptr<LogindObserver> Create(std::shared_ptr<LogindAgent> agent,
                                                  std::weak_ptr<ISysSessionInfoManager> manager);
    ~LogindObserver() override;

    int GetSessionIdOfProcess(int pid) override;
    bool Initialize() override;
    void Run() override {}
    void Stop() override;

    // The reliability check of the 15-second timer.
    void CheckReliability();
    // The agent the observer follows now; empty once dropped.
    std::shared_ptr<LogindAgent> Agent();

private:
    LogindObserver(std::shared_ptr<LogindAgent> agent, std::weak_ptr<ISysSessionInfoManager> manager);

    bool ReliableValue();
    void HandleSessionAdded(const std::weak_ptr<LogindSessionInfo>& information, int attempt);
    void HandleSessionRemoved(const std::weak_ptr<LogindSessionInfo>& information);
    void HandleSessionChanged(const std::weak_ptr<LogindSessionInfo>& information);
    void ScheduleRecheck(const std::weak_ptr<LogindSessionInfo>& information, int attempt);
    void RecheckTick();
    int ResolveDisplay(const std::shared_ptr<LogindSessionInfo>& information);
    // After logind was reachable once: a new agent in place of one whose
    // connection is gone, when the new one reaches logind.
    void ReplaceLostAgent();

    std::shared_ptr<LogindAgent> m_agent;
    std::mutex m_agentMutex;
    // Set once the agent was found available: only then is a lost one
    // replaced (without logind at the start, it stays unused for good).
    std::atomic<bool> m_hadLogind{false};
    // Reconnection attempts back off while the bus stays away (each one
    // builds a connection and logs its failure): after the n-th failure in
    // a row, 2^n - 1 checks pass without one, at most 7 (two minutes).
    // Touched by the reliability check alone.
    int m_failedReconnects = 0;
    int m_checksBeforeReconnect = 0;
    std::shared_ptr<qvasyncwrapper::IRecurringTimer> m_reliabilityTimer;
    std::mutex m_recheckMutex;
    std::shared_ptr<qvasyncwrapper::IRecurringTimer> m_recheckTimer;
    std::list<std::pair<std::weak_ptr<LogindSessionInfo>, int>> m_pendingRechecks;
    // Taken after the agent's session lock where both are held.
    std::recursive_mutex m_mutex;
    std::vector<qvstd::SignalConnection> m_subscriptions;
    std::map<const LogindSessionInfo*, qvstd::SignalConnection> m_changeSubscriptions;
    // The sessions handed to the manager, by id: an add is only queued, so
    // a removal cannot rely on finding its session in the table yet.
    std::map<int, std::shared_ptr<SysSession>> m_announced;
};

}  // namespace qvossession
