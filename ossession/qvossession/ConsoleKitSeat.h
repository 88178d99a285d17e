#pragma once

// One ConsoleKit seat: its sessions (announced to every live provider
// that asked for the seat) and its active session, kept current through
// the seat's signals. Seats are shared through a process-wide cache of
// weak references by object path: a bus connection hands each signal to
// one subscriber only, so two providers (a new manager while the last one
// is still being torn down) must share one seat.
//
// Thread safety: the session list and the active path have a lock of their
// own; the signal handlers run on the bus's delivery thread.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/qvdbus/SignalFunctor.h"
#include "ossession/qvossession/ConsoleKitSessionInfo.h"

namespace qvossession
{

class ConsoleKitSessionInfoProvider;

class ConsoleKitSeat : public std::enable_shared_from_this<ConsoleKitSeat>
{
public:
    static std::shared_ptr<ConsoleKitSeat> Create(const std::shared_ptr<ConsoleKitSessionInfoProvider>& provider,
                                                  const std::string& path);

    ConsoleKitSeat(std::shared_ptr<qvdbus::SystemBus> bus, std::weak_ptr<ConsoleKitSessionInfoProvider> provider,
                   std::string path);
    virtual ~ConsoleKitSeat();

    virtual std::string GetId() const { return m_path; }
    virtual std::shared_ptr<ConsoleKitSessionInfo> GetActiveSession();
    virtual std::vector<std::shared_ptr<ConsoleKitSessionInfo>> GetSessions();

    bool CanActivateSessions() const;
    std::string GetActiveSessionPath() const;
    std::vector<std::string> GetSessionPaths() const;

    // Announces the seat's sessions to one more provider and every later
    // change too.
    void AddProvider(const std::shared_ptr<ConsoleKitSessionInfoProvider>& provider);
    std::shared_ptr<ConsoleKitSessionInfo> AddSession(const std::string& path);
    void RemoveSession(const std::string& path);

    void OnSessionAdded(const qvdbus::VariantList& arguments);
    void OnSessionRemoved(const qvdbus::VariantList& arguments);
    void OnActiveSessionChanged(const std::string& path);

private:
    bool Initialize();
    void Subscribe(std::unique_ptr<qvdbus::SignalFunctorBase> subscription, qvdbus::SignalFunctorBase*& slot);
    std::vector<std::shared_ptr<ConsoleKitSessionInfoProvider>> LiveProviders();

    std::shared_ptr<qvdbus::SystemBus> m_bus;
    const std::string m_path;
    // Owned by the bus connection once attached.
    qvdbus::SignalFunctorBase* m_sessionAdded = nullptr;
    qvdbus::SignalFunctorBase* m_sessionRemoved = nullptr;
    qvdbus::SignalFunctorBase* m_activeSessionChanged = nullptr;
    mutable std::mutex m_mutex;
    bool m_canActivateSessions = false;
    std::string m_activeSession;
    std::vector<std::string> m_sessions;
    std::vector<std::weak_ptr<ConsoleKitSessionInfoProvider>> m_providers;
};

}  // namespace qvossession
