#pragma once

// The owner of every monitoring component; the start callback makes the one
// instance of the service and hands it the settings and, at Initialize, the
// IPC object. One strand of the process-wide I/O service serialises the
// controller, the check container, the stores' saves and the machine-online
// registration. The start callback calls Initialize, the stop callback
// Shutdown; in between the controller applies each new policy
// ("MonitoringCheckList"), runs the connect routine once for each link to
// the main daemon that is ready with "Is_Logged_In" set (looked at when the
// link becomes ready and when "Is_Logged_In" changes), runs check now, and
// forwards restart requests.
//
// Thread rule: lives on its strand. Initialize, Shutdown, TriggerCheckNow
// and the link-up entry post themselves there; the other state-changing
// operations run only there (checked in debug builds), so the members below
// the strand need no lock. RequestServiceRestart and GetRunningCheckTypes
// may be called from any thread: the restart callback has its own mutex, and
// WaitForShutdown waits on the shutdown mutex, the one state another thread
// reads (and the final-save progress with it; WaitForShutdown then waits
// on the collections' own ends). Whichever thread lets go of the controller
// last, its check container ends on the strand. Nothing on the strand runs
// a tool or waits for one: the inventory collections (asset tracking's and
// the start statistics') run on threads of their own, and the stop kills
// their tools instead of waiting for them.

#include <boost/asio/ip/address.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/qvasyncwrapper/IStrand.h"
#include "foundation/qvstd/ThreadAnnotations.h"
#include "foundation/qvversion/BuildVersion.h"
#include "monitoring/qvpelmoramonitoring/CheckContainer.h"
#include "monitoring/qvpelmoramonitoring/IAssetTracking.h"
#include "monitoring/qvpelmoramonitoring/IMonitoringController.h"
#include "monitoring/qvpelmoramonitoring/IStartStatisticsProvider.h"
#include "monitoring/qvpelmoramonitoring/MachineOnlineRegistration.h"
#include "monitoringdata/qvpelmoramonitoring/IMonitoringStores.h"
#include "settings/qvsettings/ISettings.h"
#include "settings/qvsettings/PropertyObserver.h"

namespace qvoptout
{
class OptOutManager;
}

namespace qvsettings
{
class SettingsAccessAdapter;
}

namespace qvpelmoramonitoring
{

class InterProcessMonitoring;

// True when the check's Platform list holds 3, the number of this platform.
bool IsCheckForCurrentPlatform(const std::shared_ptr<qvmonitoringlayer::Check>& check);
// Network discovery does not run on this platform.
bool IsNetworkDiscoveryActive();

// Parses a stored lifetime text ("48:00:00"); the default with a logged
// reason when it does not parse or is not positive.
boost::posix_time::time_duration ParseStorageLifetime(const std::optional<std::wstring>& text,
                                                      const boost::posix_time::time_duration& fallback,
                                                      const wchar_t* name);

class MonitoringController : public std::enable_shared_from_this<MonitoringController>,
                             public IMonitoringController,
                             public IStartStatisticsProvider
{
public:
    using Clock = std::function<boost::posix_time::ptime()>;
    using RestartCallback = std::function<void()>;

    // What the controller is built from; the defaults are the service's
    // own components.
    struct Components
    {
        // The service's settings object; null (tests): no settings, no
        // policy, no registration.
        std::shared_ptr<qvsettings::SettingsAccessAdapter> settings;
        std::shared_ptr<qvasyncwrapper::IStrand> strand;
        std::shared_ptr<ICheckResultStore> checkResultStore;
        std::shared_ptr<INetworkNodeStore> networkNodeStore;
        std::shared_ptr<IAssetTracking> assetTracking;
        std::shared_ptr<IStartStatistics> startStatistics;
        std::shared_ptr<IExecutableCheckFactory> checkFactory;
        // Override the check container's timer factory and uptime (tests).
        std::shared_ptr<qvasyncwrapper::IRecurringTimerFactory> checkTimerFactory;
        std::shared_ptr<qvtimeutils::ITickCount64> checkUptime;
        // The folder of the stores; empty: the service's own (created
        // when missing).
        std::wstring storageDirectory;
    };

    explicit MonitoringController(Components components = {});
    ~MonitoringController() override;

    // `ipc`: the service's IPC object, through which the controller sends
    // and registers; empty (tests): the controller works without a link.
    void Initialize(Clock clock, const qvversion::BuildVersion& version, RestartCallback restart = {},
                    std::weak_ptr<InterProcessMonitoring> ipc = {});
    // Posts the stop. On the strand the checks end first, then the stores
    // make their final saves (which wait on nothing but the disk), then the
    // rest stops: the start statistics, the machine-online registration,
    // the opt-out.
    void Shutdown();
    // Wait (bounded) until the stores' final saves of a posted Shutdown are
    // done, or the whole Shutdown has finished on the strand.
    bool WaitForFinalSaves(std::chrono::milliseconds timeout);
    // Waits (bounded) until a posted Shutdown has finished on the strand
    // and the inventory collections it ended (their tools killed there)
    // have ended too; false when the time ran out first.
    bool WaitForShutdown(std::chrono::milliseconds timeout);

    // How far the final saves of a posted Shutdown have come; any thread.
    struct FinalSaveProgress
    {
        bool started = false;
        std::size_t saved = 0;
        std::size_t total = 0;
        // The stores not saved yet, by name ("check results, inventory").
        std::wstring unsaved;
        // Per store, in the order of the saves: what its file lacks. For a
        // store saved, what its final save could not write; for one not
        // saved yet, what it holds that its file lacks now.
        std::vector<std::pair<std::wstring, StoreBacklog>> backlogs;
        // Their results not reported yet, in all.
        std::size_t pendingResults = 0;
        // A store's final save left its file behind.
        bool saveFailed = false;
    };
    FinalSaveProgress GetFinalSaveProgress() const;
    void SetFunMonitoringChecks(const std::wstring& key, const std::wstring& value);
    void TriggerCheckNow();
    void RequestServiceRestart() const override;
    // The link-up entry of the IPC object: posted.
    void OnIpcConnected(const qvversion::BuildVersion& version);
    void HandleIpcConnected(const qvversion::BuildVersion& version);
    // What the connect routine does, as a routine of the ready link.
    void ConnectRoutine(InterProcessMonitoring& ipc);
    void UpdateRegistration() const;
    void HandleRequestIpAddressResponse(const boost::asio::ip::address& address);
    void HandleReportIpAddressResponse(const boost::system::error_code& error);
    // Network discovery does not run here: its state is never known.
    std::optional<bool> IsNetworkDiscoveryActiveState() const override { return std::nullopt; }
    std::size_t GetNetworkNodeCount(std::int32_t nodeType) const override;
    std::set<std::int32_t> GetRunningCheckTypes() const override;

    // For the owner and tests.
    const std::shared_ptr<qvasyncwrapper::IStrand>& GetStrand() const { return m_Strand; }
    CheckContainer& GetCheckContainer() { return *m_CheckContainer; }
    bool IsShuttingDown() const { return m_ShuttingDown; }

private:
    void InitializeOnStrand(Clock clock, const qvversion::BuildVersion& version, RestartCallback restart);
    std::int32_t InstallationKind() const;
    bool LinkLoggedIn() const;
    void ShutdownOnStrand();
    // The policy waits for this: it is compared with the last one stored.
    void OnResultStoreLoaded();
    void MarkStoreSaved(StoreBacklog backlog, bool last);
    template <typename F>
    void OnStrand(F&& function);

    const std::shared_ptr<qvasyncwrapper::IStrand> m_Strand;
    const std::shared_ptr<qvsettings::SettingsAccessAdapter> m_SettingsAccess;
    const std::shared_ptr<qvsettings::ISettings> m_Settings;
    const std::wstring m_StorageDirectory;
    // Written by Initialize and read on the strand only; shared with the
    // machine-online registration's link, which may outlive the controller.
    const std::shared_ptr<std::weak_ptr<InterProcessMonitoring>> m_InterProcess =
        std::make_shared<std::weak_ptr<InterProcessMonitoring>>();
    std::unique_ptr<CheckContainer> m_CheckContainer;
    bool m_ShuttingDown = false;
    bool m_ResultStoreLoaded = false;
    // A policy came before the check-result store was loaded.
    bool m_CheckListWaiting = false;
    // The ready link (InterProcessMonitoring::ReadyLink) the connect routine
    // last ran for; 0: none since the last run that found no logged-in link.
    std::uint64_t m_ConnectedLink = 0;
    qvversion::BuildVersion m_BuildVersion;
    qvsettings::ObserverConnection m_LoginSubscription;
    qvsettings::ObserverConnection m_CheckListSubscription;
    std::shared_ptr<ICheckResultStore> m_CheckResultStore;
    std::shared_ptr<INetworkNodeStore> m_NetworkNodeStore;
    std::shared_ptr<IAssetTracking> m_AssetTracking;
    std::shared_ptr<MachineOnlineRegistration> m_MachineOnlineRegistration;
    std::shared_ptr<IStartStatistics> m_StartStatistics;
    std::shared_ptr<qvoptout::OptOutManager> m_OptOutManager;
    std::shared_ptr<IExecutableCheckFactory> m_CheckFactory;

    mutable qvstd::Mutex m_RestartMutex;
    RestartCallback m_RestartCallback QV_GUARDED_BY(m_RestartMutex);

    // The stop's progress, read by other threads.
    mutable std::mutex m_ShutdownMutex;
    std::condition_variable m_ShutdownDone;
    bool m_SavesStarted = false;
    std::size_t m_StoresSaved = 0;
    bool m_SavesDone = false;
    bool m_ShutdownFinished = false;
    // What each store's file lacked right after its final save.
    std::vector<StoreBacklog> m_SavedBacklogs;
};

}  // namespace qvpelmoramonitoring
