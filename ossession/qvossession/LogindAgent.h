#pragma once

// The service's client of systemd-logind: decides once whether logind can
// be used, keeps logind's seats and sessions, follows its signals for
// seats and sessions that come and go, and answers which logind session a
// process belongs to. Signals are taken only from the owner of logind's
// name (the D-Bus client checks every sender).

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "foundation/qvdbus/SignalFunctor.h"
#include "foundation/qvstd/Signal.h"
#include "ossession/qvossession/LogindConnection.h"
#include "ossession/qvossession/LogindSeat.h"
#include "ossession/qvossession/LogindSessionInfo.h"

namespace qvossession
{

class LogindAgent
{
public:
    using SessionCallback = std::function<void(const std::weak_ptr<LogindSessionInfo>&)>;
    using SessionPtr = std::shared_ptr<LogindSessionInfo>;
    using Comparator = std::function<bool(const SessionPtr&, const SessionPtr&)>;
    using SessionSet = std::set<SessionPtr, Comparator>;

    // Builds the agent (the availability test) and starts it.
    static std::shared_ptr<LogindAgent> Create();
    virtual ~LogindAgent();

    bool IsAvailable() const;
    void Start();
    // The logind session of a process, from the session table.
    SessionPtr GetSessionByPID(int pid);
    qvstd::SignalConnection RegisterSessionAdded(SessionCallback callback, bool replay);
    qvstd::SignalConnection RegisterSessionRemoved(SessionCallback callback);
    bool ForEachSession(const std::function<bool(const SessionPtr&)>& predicate);
    SessionSet FindSessions(const Comparator& comparator, const std::function<bool(const SessionPtr&)>& filter);
    std::recursive_mutex& SessionLock() { return m_sessionMutex; }
    std::size_t SeatCount();

    void OnSessionNew(const qvdbus::VariantList& arguments);
    void OnSessionRemoved(const qvdbus::VariantList& arguments);
    void OnSeatNew(const qvdbus::VariantList& arguments);
    void OnSeatRemoved(const qvdbus::VariantList& arguments);

private:
    LogindAgent();
    void Initialize();
    bool InitializeSignalHandlers();
    void ReleaseSignalHandlers();

    std::shared_ptr<LogindConnection> m_connection;
    std::weak_ptr<LogindAgent> m_self;
    qvstd::DirectSignal<void(const std::weak_ptr<LogindSessionInfo>&)> m_sessionAdded;
    qvstd::DirectSignal<void(const std::weak_ptr<LogindSessionInfo>&)> m_sessionRemoved;
    qvstd::DirectSignal<void(const std::weak_ptr<LogindSeat>&)> m_seatAdded;
    qvstd::DirectSignal<void(const std::weak_ptr<LogindSeat>&)> m_seatRemoved;
    // Owned by the bus connection once attached.
    qvdbus::SignalFunctorBase* m_sessionNew = nullptr;
    qvdbus::SignalFunctorBase* m_sessionRemovedSignal = nullptr;
    qvdbus::SignalFunctorBase* m_seatNew = nullptr;
    qvdbus::SignalFunctorBase* m_seatRemovedSignal = nullptr;
    std::recursive_mutex m_seatMutex;
    std::unordered_map<std::string, std::shared_ptr<LogindSeat>> m_seats;
    std::recursive_mutex m_sessionMutex;
    std::unordered_map<std::string, SessionPtr> m_sessions;
};

}  // namespace qvossession
