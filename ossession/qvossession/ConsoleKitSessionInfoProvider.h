#pragma once

// ConsoleKit as a source of session information where logind cannot be
// trusted: follows ConsoleKit's seats and their sessions on the system bus
// and completes the X11 sessions of the X socket folder from them (user,
// tty and VT, active flag, greeter or user). With the GNOME display manager
// 3 on the bus everything it supplies is marked unreliable.
//
// Thread safety: Start and the manager's calls come from the manager's
// threads, the signal handlers from the bus's delivery thread; the seats
// and the session information each have a lock (seats first).

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "foundation/qvdbus/SignalFunctor.h"
#include "ossession/qvossession/ConsoleKitSeat.h"
#include "ossession/qvossession/ConsoleKitSessionInfo.h"
#include "ossession/qvossession/SysSessionInfoProvider.h"

namespace qvossession
{

class ConsoleKitSessionInfoProvider : public SysSessionInfoProvider
{
public:
    ConsoleKitSessionInfoProvider();
    ~ConsoleKitSessionInfoProvider() override;

    bool IsAvailable() override;
    bool IsReliable() override;
    int ApplySessionInformation(const std::shared_ptr<SysSession>& session) override;
    qvstd::SignalConnection RegisterSessionInformationAvailable(InfoCallback callback, bool replay) override;
    void Start() override;
    void Run() override {}
    void Stop() override {}

    void AddSeat(const std::string& path);
    void RemoveSeat(const std::string& path);
    void AddSessionInfo(const std::shared_ptr<ConsoleKitSessionInfo>& information);
    void RemoveSessionInfo(const std::string& path);

    void OnSeatAdded(const qvdbus::VariantList& arguments);
    void OnSeatRemoved(const qvdbus::VariantList& arguments);

    std::vector<std::string> GetSeatPaths();
    std::vector<std::shared_ptr<ConsoleKitSessionInfo>> GetSessionInfos();

private:
    bool InitializeSignalHandlers();
    void ReleaseSignalHandlers();
    std::shared_ptr<ConsoleKitSessionInfo> FindMatchingSessionInfo(const SysSession& session);
    std::shared_ptr<qvdbus::SystemBus> Bus();

    std::mutex m_busMutex;
    std::shared_ptr<qvdbus::SystemBus> m_bus;
    std::atomic<bool> m_gdm3{false};
    // Owned by the bus connection once attached.
    qvdbus::SignalFunctorBase* m_seatAdded = nullptr;
    qvdbus::SignalFunctorBase* m_seatRemoved = nullptr;
    std::mutex m_seatsMutex;
    std::map<std::string, std::shared_ptr<ConsoleKitSeat>> m_seats;
    std::recursive_mutex m_sessionsMutex;
    std::map<std::string, std::shared_ptr<ConsoleKitSessionInfo>> m_sessions;
    std::unordered_map<const ConsoleKitSessionInfo*, qvstd::SignalConnection> m_changeSubscriptions;
};

}  // namespace qvossession
