/*
 * Runs the monitoring service's life on one strand: it starts the stores and the check container,
 * reacts to settings and to the link with the main daemon, and saves everything at the stop. The
 * check list setting feeds the container, whose results go to the result store; a link that is
 * ready and logged in triggers the registrations and pending reports. Stop progress and the
 * restart callback are shared with other threads under their own mutexes. A shared_ptr must own
 * the controller before Initialize. Shutdown comes next, and its waits belong on a thread other
 * than the strand's, which they would otherwise block.
 */
#include "monitoring/qvpelmoramonitoring/MonitoringController.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <string>
#include <utility>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvasyncwrapper/AsioDeadlineTimerFactory.h"
#include "foundation/qvasyncwrapper/AsioStrand.h"
#include "foundation/qvasyncwrapper/DcheckOn.h"
#include "foundation/qvasyncwrapper/IOService.h"
#include "foundation/qvfileutils/StorageDirectory.h"
#include "foundation/qvlanguageutils/UserLanguage.h"
#include "foundation/qvstd/StringConversion.h"
#include "ipc/qvinterprocessbase/InterProcessBase.h"
#include "ipc/qvinterprocessbase/IpcProperties.h"
#include "ipc/qvinterprocessbase/SecureNetwork.h"
#include "monitoring/qvoptout/NoStatisticsOptOutSink.h"
#include "monitoring/qvoptout/OptOutManager.h"
#include "monitoring/qvoptout/StatisticsConfigurationOptOutSink.h"
#include "monitoring/qvpelmoramonitoring/ExecutableCheckFactoryLin.h"
#include "monitoring/qvpelmoramonitoring/InterProcessKeepaliveLink.h"
#include "monitoring/qvpelmoramonitoring/InterProcessMonitoring.h"
#include "monitoring/qvpelmoramonitoring/PelmoraMonitoringStartStatistics.h"
#include "monitoring/qvpelmoramonitoring/ProviderRegistrationProtocol.h"
#include "monitoring/qvpelmoramonitoring/ServiceStores.h"
#include "monitoringdata/qvmonitoringlayer/MonitoringOnlineState.h"
#include "monitoringdata/qvpelmoramonitoring/CheckResultStorage.h"
#include "monitoringdata/qvpelmoramonitoring/ReportIPAddress.h"
#include "monitoringdata/qvpelmoramonitoring/ReportUpdateResult.h"
#include "monitoringdata/qvpelmoramonitoring/RequestIPAddress.h"
#include "settings/qvpelmoramonitoring/MonitoringSettings.h"
#include "settings/qvsettings/SettingsAccessAdapter.h"
#include "statistics/qvclientstatistics/StatisticsConfiguration.h"
#include "statistics/qvpelmoraservicebase/PelmoraStatisticsEvent.h"

namespace qvpelmoramonitoring
{

namespace
{

constexpr std::uint32_t kThisPlatform = 3;
constexpr std::uint32_t kMainDaemon = 1;
constexpr std::uint32_t kRegistrationTimeoutSeconds = 10;
// The stores, in the order of their final saves.
constexpr const wchar_t* kStoreNames[] = {L"check results", L"network nodes", L"inventory"};

}  // namespace

// One match is enough: a platform list of {1, 3} passes, {1, 2} and an empty list do not. The
// check container gets this function as its filter.
bool IsCheckForCurrentPlatform(const std::shared_ptr<qvmonitoringlayer::Check>& check)
{
    if (!check)
    {
        return false;
    }
    for (const std::uint32_t platform : check->Platform)
    {
        if (platform == kThisPlatform)
        {
            return true;
        }
    }
    return false;
}

bool IsNetworkDiscoveryActive()
{
    return false;
}

// Gives a positive duration as long as the fallback is one. "01:30:00" becomes 90 minutes;
// "00:00:00" and "-00:05:00" are logged and replaced by the fallback. An absent value is the
// normal case and falls back without a log line.
boost::posix_time::time_duration ParseStorageLifetime(const std::optional<std::wstring>& text,
                                                      const boost::posix_time::time_duration& fallback,
                                                      const wchar_t* name)
{
    if (!text)
    {
        return fallback;
    }
    boost::posix_time::time_duration parsed;
    try
    {
        parsed = boost::posix_time::duration_from_string(qvstd::WideToUtf8(*text));
    }
    catch (const std::exception& e)
    {
        QV_LOG(qvapplog::LogLevel::Error,
               L"MonitoringController::Initialize(): Couldn't parse %1% reg value to duration: %2%, Exception: %3%",
               name, *text, qvstd::Utf8ToWide(e.what()));
        return fallback;
    }
    // Special values are tested separately because positive infinity would pass the comparison
    // with zero.
    if (parsed.is_special() || parsed <= boost::posix_time::seconds(0))
    {
        QV_LOG(qvapplog::LogLevel::Error,
               L"MonitoringController::Initialize(): %1% registry value must represent positive time_duration", name);
        return fallback;
    }
    return parsed;
}

// Builds the parts but starts none of the stores: their callbacks need weak_from_this, which works
// only once a shared_ptr owns the controller. A component that is handed in wins over the
// service's own. Without settings access m_Settings is null, so later code tests it before use.
MonitoringController::MonitoringController(Components components)
    : m_Strand(components.strand ? components.strand
                                 : std::make_shared<qvasyncwrapper::AsioStrand>(*qvasyncwrapper::GetIOService())),
      m_SettingsAccess(std::move(components.settings)),
      m_Settings(m_SettingsAccess ? m_SettingsAccess->GetSettings() : nullptr),
      m_StorageDirectory(components.storageDirectory.empty() ? qvfileutils::GetStorageDirectory()
                                                             : std::move(components.storageDirectory))
{
    const auto storage = qvclientbase::GetMonitoringStorage(true);
    m_CheckContainer = std::make_unique<CheckContainer>(m_Strand, components.checkTimerFactory, components.checkUptime,
                                                        CheckContainer::StorageDelayOverride(storage));
    // The service's own stores are given the controller's strand, so they must be made after it
    // has been chosen.
    m_CheckResultStore = components.checkResultStore
                             ? components.checkResultStore
                             : MakeServiceCheckResultStore(m_Strand, m_SettingsAccess, m_StorageDirectory);
    m_NetworkNodeStore = components.networkNodeStore
                             ? components.networkNodeStore
                             : MakeServiceNetworkNodeStore(m_Strand, m_SettingsAccess, m_StorageDirectory);
    m_AssetTracking = components.assetTracking ? components.assetTracking
                                               : MakeServiceAssetTracking(m_Strand, m_Settings, m_StorageDirectory);
    // The service's own start statistics need the controller as their
    // provider; they are made in Initialize.
    m_StartStatistics = components.startStatistics;
    m_CheckFactory = components.checkFactory;
    // The registration asks for the IPC object on every use (on the
    // strand), so it follows the one Initialize hands over.
    m_MachineOnlineRegistration = std::make_shared<MachineOnlineRegistration>(
        m_Strand, InstallationKind(),
        std::make_shared<InterProcessKeepaliveLink>(
            [slot = m_InterProcess]() -> std::shared_ptr<qvinterprocessbase::IInterProcessBase> {
                // The lambda shares the slot, not the pointer in it. The slot is still empty here
                // and is filled in Initialize; a copied weak pointer would stay empty for good.
                return slot->lock();
            },
            m_SettingsAccess),
        std::make_unique<qvasyncwrapper::AsioDeadlineTimerFactory>(m_Strand->GetIOContext()));
}

MonitoringController::~MonitoringController()
{
    // The last reference may go on any thread while a timer tick of the
    // check container runs on the strand: the container ends on the strand,
    // after that tick.
    if (m_CheckContainer && !m_Strand->RunningInThisThread())
    {
        // The posted function captures the container alone, since the controller is gone by the
        // time it runs. Turning the unique_ptr into a shared_ptr keeps the lambda copyable. On the
        // strand itself no detour is needed, and the member is destroyed as usual.
        std::shared_ptr<CheckContainer> container = std::move(m_CheckContainer);
        m_Strand->Post([container]() mutable { container.reset(); });
    }
}

// Gives 0 without settings, 2 for a stored 2, and 1 for every other stored value, so a stored 0 or
// 7 also becomes 1.
std::int32_t MonitoringController::InstallationKind() const
{
    if (!m_Settings)
    {
        return 0;
    }
    return m_Settings->GetInt(L"MonitoringInstallationType") == 2 ? 2 : 1;
}

// The IPC object is only held weakly, so one that has ended counts as not logged in, as does a
// controller without settings access.
bool MonitoringController::LinkLoggedIn() const
{
    const auto ipc = m_InterProcess->lock();
    return ipc && m_SettingsAccess && ipc->IsLoggedIn(*m_SettingsAccess);
}

// On the strand the function has finished when this returns; from any other thread it is merely
// queued. Callers must not rely on the effect being visible afterwards unless they are on the
// strand.
template <typename F>
void MonitoringController::OnStrand(F&& function)
{
    if (m_Strand->RunningInThisThread())
    {
        function();
        return;
    }
    m_Strand->Post(std::forward<F>(function));
}

void MonitoringController::Initialize(Clock clock, const qvversion::BuildVersion& version, RestartCallback restart,
                                      std::weak_ptr<InterProcessMonitoring> ipc)
{
    // The strong reference keeps the controller alive until the queued start has run. It throws
    // std::bad_weak_ptr if no shared_ptr owns the controller.
    const auto self = shared_from_this();
    // The IPC slot is filled on the strand, before the start routine reads it, so users of the
    // slot on the strand need no lock.
    OnStrand([self, clock = std::move(clock), version, restart = std::move(restart), ipc = std::move(ipc)]() mutable {
        *self->m_InterProcess = std::move(ipc);
        self->InitializeOnStrand(std::move(clock), version, std::move(restart));
    });
}

// The order matters: the stores start before the container that delivers to them, the observers
// come before the first look at the check list, and the connect routine comes last because it uses
// all of these.
void MonitoringController::InitializeOnStrand(Clock clock, const qvversion::BuildVersion& version,
                                              RestartCallback restart)
{
    QV_DCHECK_ON(*m_Strand);
    QV_LOG(qvapplog::LogLevel::Info, L"MonitoringController::Initialize(): start Monitoring initialization");
    m_BuildVersion = version;

    const boost::posix_time::time_duration& reportedDefault = CheckResultStorage::kDefaultReportedLifetime;
    const boost::posix_time::time_duration& failedDefault = CheckResultStorage::kDefaultFailedLifetime;
    boost::posix_time::time_duration reported = reportedDefault;
    boost::posix_time::time_duration failed = failedDefault;
    // Both lifetimes already hold their defaults. If reading the second value throws, the first
    // keeps what was parsed and the second stays at its default.
    try
    {
        const auto storage = qvclientbase::GetMonitoringStorage(true);
        reported = ParseStorageLifetime(storage->LoadString(L"ReportedStorageItemsLifetime"), reportedDefault,
                                        L"ReportedStorageItemsLifetime");
        failed = ParseStorageLifetime(storage->LoadString(L"FailedStorageItemsLifetime"), failedDefault,
                                      L"FailedStorageItemsLifetime");
    }
    catch (const std::exception& e)
    {
        QV_LOG_EXCEPTION(L"MonitoringController::Initialize()", e);
    }
    QV_LOG(qvapplog::LogLevel::Info,
           L"MonitoringController::Initialize(): reported storage items lifetime %1%, failed storage items lifetime "
           L"%2%",
           qvstd::Utf8ToWide(boost::posix_time::to_simple_string(reported)),
           qvstd::Utf8ToWide(boost::posix_time::to_simple_string(failed)));

    const auto& settings = m_Settings;
    // Each store on its own: one that fails to start stops neither the
    // others nor the checks.
    const auto start = [](const wchar_t* store, const std::function<void()>& startStore) {
        try
        {
            startStore();
        }
        catch (const std::exception& e)
        {
            QV_LOG_EXCEPTION(
                std::wstring(L"MonitoringController::Initialize(): the ") + store + L" store did not start", e);
        }
    };
    // Loading may end after the stop has begun or after the controller is gone, hence the weak
    // pointer and the test of m_ShuttingDown. Until this callback has run, SetFunMonitoringChecks
    // only notes that a list is waiting.
    start(kStoreNames[0], [&] {
        m_CheckResultStore->Initialize(reported, failed);
        const std::weak_ptr<MonitoringController> weakController = weak_from_this();
        m_CheckResultStore->WhenLoaded([weakController] {
            const auto self = weakController.lock();
            if (self && !self->m_ShuttingDown)
            {
                self->OnResultStoreLoaded();
            }
        });
    });
    // The limit is read once at the start; without settings 0 is passed.
    start(kStoreNames[1], [&] {
        m_NetworkNodeStore->Initialize(
            settings ? static_cast<std::uint32_t>(settings->GetInt(L"MaxNetworkNodesToReport")) : 0u);
    });
    start(kStoreNames[2],
          [&] { m_AssetTracking->Start(qvstd::WideToUtf8(m_StorageDirectory), reported, failed, clock); });

    // A factory from the components is kept. The default one gets the same online registration
    // that ConnectRoutine renews, so the checks and the controller work on one object.
    if (!m_CheckFactory)
    {
        m_CheckFactory = std::make_shared<ExecutableCheckFactoryLin>(settings, m_MachineOnlineRegistration);
    }
    // Weak, so the container's callbacks do not prolong the store's life and a result that comes
    // after its end is dropped. The second callback writes the policy data that
    // SetFunMonitoringChecks later reads back with GetLastPolicyData.
    const std::weak_ptr<ICheckResultStore> weakStore = m_CheckResultStore;
    m_CheckContainer->Initialize(
        m_CheckFactory,
        [weakStore](const qvproviderapi::MonitoringData::CheckResult& result, bool force,
                    qvproviderapi::MonitoringData::CheckResultReportOptions options) {
            if (const auto store = weakStore.lock())
            {
                store->HandleCheckResult(result, force, options);
            }
        },
        clock,
        [weakStore](const BasicPolicyData& data) {
            if (const auto store = weakStore.lock())
            {
                store->SetLastPolicyData(data);
            }
        },
        &IsCheckForCurrentPlatform);

    if (settings)
    {
        const std::weak_ptr<MonitoringController> weakSelf = weak_from_this();
        const auto strand = m_Strand;
        // Brings an observer's work onto the strand, whichever thread reports the change. It holds
        // the strand and not the controller, so it still works when the controller is gone; the
        // weak pointer inside the work then finds nothing.
        const auto wrap = [strand](std::function<void()> work) {
            if (strand->RunningInThisThread())
            {
                work();
            }
            else
            {
                strand->Post(std::move(work));
            }
        };
        // The new value is ignored on purpose: HandleIpcConnected asks for the login state itself.
        // A logout therefore goes the same way and clears m_ConnectedLink, which lets the next
        // login run the connect routine again.
        m_LoginSubscription = settings->RegisterObserverForBoolProperty(
            qvinterprocessbase::IpcSettingKeys::kIsLoggedIn,
            [weakSelf, wrap](const std::wstring&, bool) {
                wrap([weakSelf] {
                    const auto self = weakSelf.lock();
                    if (self && !self->m_ShuttingDown)
                    {
                        self->HandleIpcConnected(self->m_BuildVersion);
                    }
                });
            },
            qvsettings::TriggerOnChange);
        // Needs no test for the stop here, because SetFunMonitoringChecks makes it on the strand.
        m_CheckListSubscription = settings->RegisterObserverForStringProperty(
            L"MonitoringCheckList",
            [weakSelf, wrap](const std::wstring& key, const std::wstring& previous) {
                wrap([weakSelf, key, previous] {
                    if (const auto self = weakSelf.lock())
                    {
                        self->SetFunMonitoringChecks(key, previous);
                    }
                });
            },
            qvsettings::TriggerOnChange);

        const std::wstring stored = settings->GetString(L"MonitoringCheckList");
        // A stored list is applied at once. An empty one is applied only while no remote
        // management policy is set; with such a policy, the start leaves the checks alone and the
        // observer above brings the list when it changes.
        if (!stored.empty() || !IsRemoteManagementPolicySet())
        {
            SetFunMonitoringChecks(L"MonitoringCheckList", stored);
        }
    }

    {
        const auto ipc = m_InterProcess->lock();
        // Null when the IPC object is gone or its hub has another type. The statistics
        // configuration is then not set up from a hub, and the opt-out manager is created with a
        // null one.
        const auto hub =
            ipc ? std::dynamic_pointer_cast<qvconfiguration::IConfigurationHub>(ipc->GetConfigurationHub()) : nullptr;
        if (hub)
        {
            qvclientstatistics::StatisticsConfiguration::InitializeFromHub(hub, settings);
        }
        if (!m_StartStatistics)
        {
            // The statistics object is owned by the controller, so it gets only weak pointers back
            // to the controller and the IPC object; strong ones would form a cycle or keep the
            // link alive. Without an IPC object the main daemon's version is reported as absent.
            qvpelmoraservicebase::PelmoraGenericCoreDataCollector::Sources sources;
            sources.settings = settings;
            const std::weak_ptr<InterProcessMonitoring> weakIpc = ipc;
            sources.mainDaemonVersion = [weakIpc]() -> std::optional<qvversion::VersionString> {
                if (const auto current = weakIpc.lock())
                {
                    return current->GetQVVersion();
                }
                return std::nullopt;
            };
            m_StartStatistics = std::make_shared<PelmoraMonitoringStartStatistics>(
                weak_from_this(), qvpelmoraservicebase::GetPelmoraStatisticsEvents().monitoringStart, version,
                qvlanguageutils::CreateUserLanguage(), std::move(sources));
        }
        m_StartStatistics->Start();
        m_OptOutManager = qvoptout::OptOutManager::Create(
            std::make_shared<qvoptout::StatisticsConfigurationOptOutSink>(),
            qvinterprocessbase::SecureNetwork::GetInstance().as_nullable(), settings, hub);
    }

    {
        // RequestServiceRestart may read the callback on another thread, hence the mutex. A
        // request that comes before this point is logged and has no further effect.
        const qvstd::MutexLock lock(m_RestartMutex);
        m_RestartCallback = std::move(restart);
    }
    // The link may have come up, and "Is_Logged_In" may have been set,
    // before the observer above existed: catch up with the connect routine
    // (it does nothing unless the link is up and logged in).
    HandleIpcConnected(m_BuildVersion);
}

void MonitoringController::Shutdown()
{
    {
        // Progress is reset before the work is handed to the strand, so a wait that begins after
        // this call cannot take the flags of an earlier stop for its own.
        const std::lock_guard<std::mutex> lock(m_ShutdownMutex);
        m_SavesStarted = false;
        m_StoresSaved = 0;
        m_SavedBacklogs.clear();
        m_SavesDone = false;
        m_ShutdownFinished = false;
    }
    const auto self = shared_from_this();
    OnStrand([self] { self->ShutdownOnStrand(); });
}

// True means that all three final saves have been attempted, not that they succeeded: m_SavesDone
// is set after the last one either way. GetFinalSaveProgress tells whether one failed. On a
// timeout the result is false and the stop goes on.
bool MonitoringController::WaitForFinalSaves(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_ShutdownMutex);
    return m_ShutdownDone.wait_for(lock, timeout, [this] { return m_SavesDone; });
}

bool MonitoringController::WaitForShutdown(std::chrono::milliseconds timeout)
{
    // One deadline covers all the waits. With a timeout of 5000 ms and 3000 ms spent on the
    // strand's part, 2000 ms remain for both collections together.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    {
        std::unique_lock<std::mutex> lock(m_ShutdownMutex);
        if (!m_ShutdownDone.wait_until(lock, deadline, [this] { return m_ShutdownFinished; }))
        {
            return false;
        }
    }
    // The strand's part has killed the collections' tools; their threads
    // end once the tools are reaped. Members the strand set before it
    // finished are read here after the mutex above.
    bool ended = true;
    // A collection that is late does not end the function: the other one is still asked, so the
    // log names each that did not end.
    if (m_StartStatistics && !m_StartStatistics->WaitUntilStopped(deadline))
    {
        QV_LOG(qvapplog::LogLevel::Error, L"MonitoringController::Shutdown(): the statistics collection did not end");
        ended = false;
    }
    if (!m_AssetTracking->WaitUntilStopped(deadline))
    {
        QV_LOG(qvapplog::LogLevel::Error, L"MonitoringController::Shutdown(): the inventory collection did not end");
        ended = false;
    }
    return ended;
}

// Can be called while the stop is running. It copies the counters under the mutex and asks the
// stores afterwards, so a slow answer never holds up the strand's bookkeeping.
MonitoringController::FinalSaveProgress MonitoringController::GetFinalSaveProgress() const
{
    FinalSaveProgress progress;
    std::vector<StoreBacklog> saved;
    {
        const std::lock_guard<std::mutex> lock(m_ShutdownMutex);
        progress.started = m_SavesStarted;
        progress.saved = m_StoresSaved;
        saved = m_SavedBacklogs;
    }
    progress.total = std::size(kStoreNames);
    // With one store saved, the text becomes "network nodes, inventory". In the loop after it, the
    // check results' backlog then comes from the copy taken after their save, and the other two
    // stores are asked directly.
    for (std::size_t i = progress.saved; i < std::size(kStoreNames); ++i)
    {
        progress.unsaved += (progress.unsaved.empty() ? L"" : L", ") + std::wstring(kStoreNames[i]);
    }
    // The stores not saved yet are asked now, outside the stop's lock: they
    // answer from their own locks, which no write holds.
    for (std::size_t i = 0; i < std::size(kStoreNames); ++i)
    {
        StoreBacklog backlog;
        if (i < saved.size())
        {
            backlog = saved[i];
            // Only a store whose final save is over can count as failed. For one still waiting its
            // turn, a file that is behind is no failure yet.
            progress.saveFailed = progress.saveFailed || backlog.fileBehind;
        }
        else if (i == 0)
        {
            backlog = m_CheckResultStore->GetBacklog();
        }
        else if (i == 1)
        {
            backlog = m_NetworkNodeStore->GetBacklog();
        }
        else
        {
            backlog = m_AssetTracking->GetBacklog();
        }
        progress.pendingResults += backlog.pendingResults;
        progress.backlogs.emplace_back(kStoreNames[i], backlog);
    }
    return progress;
}

// Must be called once per store in the order of kStoreNames, because the count alone picks the
// name: the first call makes it 1 and logs kStoreNames[0]. A failed save counts too.
void MonitoringController::MarkStoreSaved(StoreBacklog backlog, bool last)
{
    std::size_t saved = 0;
    {
        const std::lock_guard<std::mutex> lock(m_ShutdownMutex);
        m_SavedBacklogs.push_back(backlog);
        // The new count is kept in a local variable so that the log lines below can use it without
        // holding the mutex.
        saved = ++m_StoresSaved;
        m_SavesDone = last;
    }
    if (backlog.fileBehind)
    {
        QV_LOG_UNLIMITED(
            qvapplog::LogLevel::Error,
            L"MonitoringController::Shutdown(): the final save of the %1% failed (%2% results not reported yet "
            L"are not in its file)",
            kStoreNames[saved - 1], backlog.pendingResults);
    }
    else
    {
        QV_LOG_UNLIMITED(qvapplog::LogLevel::Verbose, L"MonitoringController::Shutdown(): %1% saved",
                         kStoreNames[saved - 1]);
    }
    // Wakes those waiting for the saves. A thread in WaitForShutdown shares the condition
    // variable, finds m_ShutdownFinished still false and goes on waiting.
    if (last)
    {
        m_ShutdownDone.notify_all();
    }
}

void MonitoringController::ShutdownOnStrand()
{
    QV_DCHECK_ON(*m_Strand);
    QV_LOG_UNLIMITED(qvapplog::LogLevel::Info, L"MonitoringController::Shutdown(): begin");
    // Set before anything is taken down: work queued earlier on the strand finds it and returns
    // instead of using parts that have already stopped.
    m_ShuttingDown = true;
    if (m_LoginSubscription)
    {
        m_LoginSubscription->Disconnect();
    }
    if (m_CheckListSubscription)
    {
        m_CheckListSubscription->Disconnect();
    }
    // The container stops ahead of the stores, so the source of new results ends before their
    // final saves.
    m_CheckContainer->Shutdown();
    // The final saves first: they wait on nothing but the disk, and what
    // comes after them may wait on others. The stop says it is done only
    // once they are.
    {
        const std::lock_guard<std::mutex> lock(m_ShutdownMutex);
        m_SavesStarted = true;
    }
    // The backlog is read after the store's Shutdown, so that it shows what the final save left
    // behind. The three stores follow the order of kStoreNames, on which MarkStoreSaved relies.
    m_CheckResultStore->Shutdown();
    MarkStoreSaved(m_CheckResultStore->GetBacklog(), false);
    m_NetworkNodeStore->Shutdown();
    MarkStoreSaved(m_NetworkNodeStore->GetBacklog(), false);
    // Ends the collection before its store's last write.
    m_AssetTracking->Shutdown();
    MarkStoreSaved(m_AssetTracking->GetBacklog(), true);
    // Takes m_ShutdownMutex itself and so must be called without it. All three saves are over
    // here, which means the answer rests on the saved backlogs alone.
    if (!GetFinalSaveProgress().saveFailed)
    {
        QV_LOG_UNLIMITED(qvapplog::LogLevel::Info, L"MonitoringController::Shutdown(): the stores are saved");
    }
    if (m_StartStatistics)
    {
        m_StartStatistics->Shutdown();
    }
    m_MachineOnlineRegistration->Shutdown();
    m_OptOutManager.reset();
    QV_LOG_UNLIMITED(qvapplog::LogLevel::Info, L"MonitoringController::Shutdown(): finish");
    {
        const std::lock_guard<std::mutex> lock(m_ShutdownMutex);
        // Kept apart from m_SavesDone: a thread that waits only for the saves is let go earlier,
        // before the statistics and the online registration are stopped.
        m_ShutdownFinished = true;
    }
    m_ShutdownDone.notify_all();
}

// The arguments are ignored and the setting is read afresh. If the list changes to A and then to B
// before the strand gets to either call, both calls read B, and no outdated list is applied late.
void MonitoringController::SetFunMonitoringChecks(const std::wstring&, const std::wstring&)
{
    QV_DCHECK_ON(*m_Strand);
    if (m_ShuttingDown)
    {
        return;
    }
    if (!m_ResultStoreLoaded)
    {
        // The store's file is read off the strand; the policy it names
        // decides which checks are new and which vanished.
        m_CheckListWaiting = true;
        QV_LOG_FN(qvapplog::LogLevel::Verbose, L"the check list waits for the stored check results");
        return;
    }
    const std::wstring text = m_Settings ? m_Settings->GetString(L"MonitoringCheckList") : std::wstring();
    QV_LOG_FN(qvapplog::LogLevel::Info, L"CheckListAndPolicyVersionID: \"%1%\"", text);
    // A copy, taken before the call: the container can write new policy data into the same store
    // through the callback given to it in InitializeOnStrand.
    const BasicPolicyData stored = m_CheckResultStore->GetLastPolicyData();
    m_CheckContainer->SetChecks(qvstd::WideToUtf8(text), stored);
}

void MonitoringController::OnResultStoreLoaded()
{
    QV_DCHECK_ON(*m_Strand);
    // Must be set before the waiting list is taken up, or SetFunMonitoringChecks would just put it
    // back to waiting. Clearing the waiting flag in the same step as testing it makes the list run
    // once.
    m_ResultStoreLoaded = true;
    if (std::exchange(m_CheckListWaiting, false))
    {
        // It reads the current list.
        SetFunMonitoringChecks(L"MonitoringCheckList", {});
    }
}

// Can be called from any thread. Off the strand it returns before any check has started, and the
// strong reference keeps the controller alive until then.
void MonitoringController::TriggerCheckNow()
{
    const auto self = shared_from_this();
    OnStrand([self] {
        if (self->m_CheckContainer)
        {
            self->m_CheckContainer->ExecuteAllChecks();
        }
        else
        {
            QV_LOG_FN(qvapplog::LogLevel::Error, L"No check container");
        }
    });
}

void MonitoringController::RequestServiceRestart() const
{
    QV_LOG(qvapplog::LogLevel::Info,
           L"virtual void qvpelmoramonitoring::MonitoringController::RequestServiceRestart() const: Service restart "
           L"was requested");
    // The callback is copied under the mutex and called after it is released, so it may take its
    // time or call back into this class without a deadlock.
    RestartCallback restart;
    {
        const qvstd::MutexLock lock(m_RestartMutex);
        restart = m_RestartCallback;
    }
    if (restart)
    {
        restart();
    }
}

void MonitoringController::OnIpcConnected(const qvversion::BuildVersion& version)
{
    const std::weak_ptr<MonitoringController> weakSelf = weak_from_this();
    // Posts even when already on the strand, unlike OnStrand, so the link-up handling of the
    // caller ends before the connect routine begins. The weak pointer lets a queued entry lapse
    // with the controller.
    m_Strand->Post([weakSelf, version] {
        const auto self = weakSelf.lock();
        if (self && !self->m_ShuttingDown)
        {
            self->HandleIpcConnected(version);
        }
    });
}

void MonitoringController::HandleIpcConnected(const qvversion::BuildVersion&)
{
    QV_DCHECK_ON(*m_Strand);
    if (m_ShuttingDown)
    {
        return;
    }
    if (!LinkLoggedIn())
    {
        // A login that follows on the same link runs the routine again.
        m_ConnectedLink = 0;
        return;
    }
    // The link-up entry, the login observer and the catch-up of Initialize
    // all come at a start: the routine runs once per ready link. A link that
    // is not ready yet runs it from its own link-up entry. The command
    // registrations it renews are those of a handler that has none for this
    // link: the link-up registered them, and the main daemon relays a
    // manager's command to the callback it heard of first.
    const auto ipc = m_InterProcess->lock();
    const std::optional<std::uint64_t> link = ipc ? ipc->ReadyLink() : std::nullopt;
    // If link 4 is ready and three triggers arrive, the first stores 4 and runs the routine, and
    // the other two stop here. A logout resets the stored number to 0, so a new login on link 4
    // runs it again.
    if (!link || *link == m_ConnectedLink)
    {
        return;
    }
    // Stored before the routine runs: a login change reported on the strand meanwhile comes
    // straight back into this function and must find the link already taken.
    m_ConnectedLink = *link;
    // The routine of that link: everything it sends leaves on it or is
    // dropped with it (the next link runs its own), never queued for the
    // next one; and it runs only while that link is the current ready one.
    ipc->RunForReadyLink(*link, [this, &ipc] { ConnectRoutine(*ipc); });
}

// Runs on the strand by way of HandleIpcConnected. What the main daemon knows of this service is
// renewed first; then the pending results and nodes are reported. The IP address comes last, in
// two steps: its answer arrives later and is what starts the report.
void MonitoringController::ConnectRoutine(InterProcessMonitoring& ipc)
{
    ipc.RenewCommandRegistrations();
    std::make_shared<ReportUpdateResult>(MakeReportRequestContext(m_Strand, m_SettingsAccess),
                                         m_BuildVersion.ToString())
        ->Start();
    UpdateRegistration();
    m_MachineOnlineRegistration->RenewRegistration();
    m_CheckResultStore->ReportNextPendingResult();
    m_NetworkNodeStore->ReportPendingNodes();
    // The answer may arrive after the controller has ended; it is then dropped.
    const std::weak_ptr<MonitoringController> weakSelf = weak_from_this();
    std::make_shared<RequestIPAddress>(
        [weakSelf](const boost::asio::ip::address& address) {
            if (const auto self = weakSelf.lock())
            {
                self->HandleRequestIpAddressResponse(address);
            }
        },
        qvinterprocessbase::SecureNetwork::GetInstance().as_nullable(), m_SettingsAccess,
        std::make_shared<qvasyncwrapper::AsioDeadlineTimerFactory>(m_Strand->GetIOContext()))
        ->Start();
}

void MonitoringController::UpdateRegistration() const
{
    QV_DCHECK_ON(*m_Strand);
    // Checked here as well, so the function can be called on its own and sends nothing during a
    // stop or without a login.
    if (m_ShuttingDown || !LinkLoggedIn())
    {
        return;
    }
    const auto ipc = m_InterProcess->lock();
    if (!ipc)
    {
        return;
    }
    const qvmonitoringlayer::MonitoringOnlineState state{true, 0};
    QV_LOG_FN(qvapplog::LogLevel::Info, L"%1%", qvstd::Utf8ToWide(qvmonitoringlayer::ToString(state)));
    namespace registration = provider_registration;
    namespace container = registration::online_state_container;
    // Two commands, one inside the other: the inner one carries the online state and travels as a
    // byte array in the outer one. It must be complete before Serialize is called, as parameters
    // set later would not be in the payload.
    qvbcommand::BCommand inner(container::kType, registration::kMonitoringClass, nullptr);
    inner.SetParamByteArray(container::kState, qvmonitoringlayer::ToByteArray(state));
    inner.SetParamUInt32(container::kUnknown2, container::kUnknownValue);
    inner.SetParamUInt32(container::kUnknown3, container::kUnknownValue);
    qvbcommand::BCommand outer(registration::kCommandType, registration::kCommandClass, nullptr);
    outer.SetParamInt32(registration::kFunction, registration::kRegister);
    outer.SetParamInt32(registration::kProvider, registration::kUnknownProvider11);
    outer.SetParamByteArray(registration::kPayload, inner.Serialize());
    // The callback captures nothing, so it may run after the controller is gone. It only logs: a
    // failed registration is not repeated here but sent again by the next run of the connect
    // routine.
    ipc->SendCommand(
        outer, kMainDaemon,
        [](const qvbcommand::BCommand& answer, qvclientbase::BCommandCallback::CallbackResult result) {
            // Says whether an answer came at all. Only then is the result inside it read, where 1
            // means success and any other value is logged as an error.
            if (result != qvclientbase::BCommandCallback::OK)
            {
                QV_LOG_FN(qvapplog::LogLevel::Error, L"Failed to register Monitoring as online: %1%.",
                          static_cast<int>(result));
                return;
            }
            const std::int32_t value = answer.GetParamInt32(provider_registration::answer::kResult).second;
            if (value == 1)
            {
                QV_LOG_FN(qvapplog::LogLevel::Info, L"success");
            }
            else
            {
                QV_LOG_FN(qvapplog::LogLevel::Error, L"result = %1%", value);
            }
        },
        kRegistrationTimeoutSeconds, true, qvinterprocessbase::IInterProcessBase::AdminVerification_None);
}

void MonitoringController::HandleRequestIpAddressResponse(const boost::asio::ip::address& address)
{
    if (address.is_unspecified())
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"unspecified IP address");
        return;
    }
    // The report ends later and may outlive the controller, so its callback holds a weak pointer.
    const std::weak_ptr<MonitoringController> weakSelf = weak_from_this();
    std::make_shared<ReportIPAddress>(MakeReportRequestContext(m_Strand, m_SettingsAccess), address,
                                      [weakSelf](const boost::system::error_code& error) {
                                          if (const auto self = weakSelf.lock())
                                          {
                                              self->HandleReportIpAddressResponse(error);
                                          }
                                      })
        ->Start();
}

// The outcome is only logged. After an error the address is asked for and reported again with the
// next run of ConnectRoutine.
void MonitoringController::HandleReportIpAddressResponse(const boost::system::error_code& error)
{
    if (error)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"reporting failed, Error %1%", qvstd::Utf8ToWide(error.message()));
        return;
    }
    QV_LOG_FN(qvapplog::LogLevel::Verbose, L"reporting successful");
}

// The caller passes the number of a NodeType, which is converted as it stands. The store is asked
// on the caller's thread, without the strand.
std::size_t MonitoringController::GetNetworkNodeCount(std::int32_t nodeType) const
{
    return m_NetworkNodeStore->GetNumberOfNodes(static_cast<INetworkNodeStore::NodeType>(nodeType));
}

// Asks the container directly on the caller's thread. The container exists from the constructor to
// the destructor, so this also works before Initialize and after Shutdown.
std::set<std::int32_t> MonitoringController::GetRunningCheckTypes() const
{
    return m_CheckContainer->GetRunningCheckTypes();
}

}  // namespace qvpelmoramonitoring
