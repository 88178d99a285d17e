#pragma once

// The process-wide table of the machine's login sessions, as sources and
// the rest of the service see it.

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/qvstd/SignalConnection.h"
#include "ossession/qvossession/SysSession.h"

namespace qvossession
{

class ISysSessionInfoManager
{
public:
    using SessionPtr = std::shared_ptr<SysSession>;
    using IdCallback = std::function<void(unsigned int)>;

    virtual ~ISysSessionInfoManager() = default;

    virtual SessionPtr GetSession(int id) = 0;
    virtual SessionPtr GetOwnProcessSession() = 0;
    virtual SessionPtr GetProcessSession(int pid) = 0;
    virtual SessionPtr GetForegroundSession() = 0;
    // In ascending id order.
    virtual std::vector<SessionPtr> GetSessions() = 0;
    // These only queue: the table changes on the manager's worker.
    virtual void AddSession(const SessionPtr& session) = 0;
    virtual void RemoveSession(const SessionPtr& session) = 0;
    virtual void UpdateSession(const SessionPtr& session) = 0;
    virtual bool IsReliable() = 0;
    // In ascending id order while the function returns true; true when
    // every session was visited.
    virtual bool ForEachSession(const std::function<bool(const SessionPtr&)>& function) = 0;
    virtual std::array<qvstd::SignalConnection, 4> RegisterSessionCallbacks(IdCallback added, IdCallback updated,
                                                                            IdCallback removed,
                                                                            std::function<void()> reset) = 0;
    virtual qvstd::SignalConnection RegisterSessionAdded(IdCallback callback) = 0;
    virtual qvstd::SignalConnection RegisterSessionRemoved(IdCallback callback) = 0;
    virtual qvstd::SignalConnection RegisterSessionUpdated(IdCallback callback) = 0;
    virtual qvstd::SignalConnection RegisterSessionsReset(std::function<void()> callback) = 0;
};

}  // namespace qvossession
