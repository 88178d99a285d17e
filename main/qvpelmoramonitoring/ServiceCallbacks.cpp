#include "main/qvpelmoramonitoring/ServiceCallbacks.h"

#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/path.hpp>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "devicemanagement/qvinterprocessbase/DeviceManagement/ControlCenterInstallation.h"
#include "foundation/qvapplog/Log.h"
#include "foundation/qvasyncwrapper/IOService.h"
#include "foundation/qvfileutils/StorageDirectory.h"
#include "foundation/qvlanguageutils/UserLanguage.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/ProcessControl.h"
#include "foundation/qvtimeutils/UsableTime.h"
#include "ipc/qvinterprocessbase/IpcRouterClock.h"
#include "ipc/qvinterprocessbase/SecureNetwork.h"
#include "main/qvclientbase/ProcessControl.h"
#include "main/qvpelmoraservicebase/ServiceWrapper.h"
#include "monitoring/qvpelmoramonitoring/ControlCenterCommandChannel.h"
#include "monitoring/qvpelmoramonitoring/InterProcessMonitoring.h"
#include "monitoring/qvpelmoramonitoring/MonitoringController.h"
#include "monitoring/qvpelmoramonitoring/PelmoraUpdate.h"
#include "monitoringdata/RemoteManagementHelper/AckWrapper.h"
#include "monitoringdata/qvmonitoringlayer/PolicyParser.h"
#include "ossession/qvossession/OwnSessionCache.h"
#include "settings/qvconfiguration/IConfigurationHub.h"
#include "settings/qvconfiguration/InterProcessConfigurationHub.h"
#include "settings/qvhelper/StorageConfigurationLin.h"
#include "settings/qvpelmoramonitoring/MonitoringSettings.h"
#include "settings/qvremotesettings/IpcRemoteSettingsHandler.h"
#include "settings/qvsettings/SettingsAccessAdapter.h"
#include "statistics/qvclientstatistics/GenericStatisticsWriter.h"
#include "statistics/qvclientstatistics/StatisticsConfiguration.h"

namespace qvpelmoramonitoring
{

namespace
{
const wchar_t* const kLogfile = L"PelmoraMonitoring_Logfile.log";
const wchar_t* const kSecondLogfile = L"PelmoraMonitoring_Logfile2.log";
const wchar_t* const kOldLogfile = L"PelmoraMonitoring_Logfile_old.log";
}  // namespace

void RaiseDescriptorLimit()
{
    const qvsystem::DescriptorLimit limit = qvsystem::RaiseDescriptorLimit();
    if (limit.error != 0)
    {
        errno = limit.error;
        QV_LOG(qvapplog::LogLevel::Warning,
               L"CommonMain: cannot raise the limit of open files from %1% to %2%; staying at %1%", limit.before,
               limit.hard);
    }
    else if (limit.after != limit.before)
    {
        QV_LOG(qvapplog::LogLevel::Info, L"CommonMain: raised the limit of open files from %1% to %2%", limit.before,
               limit.after);
    }
    else
    {
        QV_LOG(qvapplog::LogLevel::Info, L"CommonMain: the limit of open files is %1%", limit.after);
    }
}

namespace
{

// The end of a process that does not start: its reason goes to the log, set
// up from a read-only view of the settings so that this process writes no
// file another instance may own. The log may be out of reach (a user other
// than root cannot write it), so the reason is on standard error already.
void LogAndEndWithoutStarting(qvpelmorasetup::PelmoraLogging& logging, const qvversion::BuildVersion& version,
                              const std::wstring& line)
{
    try
    {
        const std::shared_ptr<MonitoringSettings> settings =
            CreateMonitoringSettings(version.ToString(), true).as_nullable();
        const std::shared_ptr<qvsettings::ISettings> base = settings;
        logging.SetEndingSoon();
        logging.InitLogging(version, std::make_shared<qvsettings::SettingsAccessAdapter>(settings),
                            qvstd::nn<std::shared_ptr<qvsettings::ISettings>>(base), kLogfile, kSecondLogfile,
                            kOldLogfile, qvpelmorasetup::PelmoraLogging::kProcessTag, std::nullopt);
        QV_LOG_UNLIMITED(qvapplog::LogLevel::Error, L"%1%", line);
    }
    catch (const std::exception& e)
    {
        qvapplog::WriteStderrLine(std::string("PelmoraMonitoring: no log either: ") + e.what());
    }
    logging.Shutdown();
    // As at the end of a run: no pool thread may outlive main.
    qvasyncwrapper::StopIOService();
    qvasyncwrapper::DestroyIOService();
}

}  // namespace

bool LockOutOtherInstances(qvpelmorasetup::PelmoraLogging& logging, const qvversion::BuildVersion& version,
                           std::unique_ptr<qvfileutils::InstanceLock>& lock)
{
    boost::filesystem::path path;
    qvfileutils::InstanceLock::Refusal refusal;
    try
    {
        path = boost::filesystem::path(qvstd::WideToUtf8(qvfileutils::GetStorageDirectory())) / kInstanceLockFileName;
        lock = qvfileutils::InstanceLock::TryAcquire(path, refusal);
    }
    catch (const std::exception& e)
    {
        // Without its store folder the service can keep no result; as a user
        // other than root that is the folder in the user's home.
        const std::string folder = qvstd::WideToUtf8(qvfileutils::GetSystemDataDirectory()) + "quorvantis-rm";
        const bool root = ::geteuid() == 0;
        const std::string who = root ? "" : "; it needs root (running as user " + std::to_string(::geteuid()) + ")";
        qvapplog::WriteStderrLine("PelmoraMonitoring: cannot make the store folder " + folder + " (" + e.what() + ")" +
                                  who + "; exiting");
        LogAndEndWithoutStarting(logging, version,
                                 L"CommonMain: cannot make the store folder " + qvstd::Utf8ToWide(folder) + L" (" +
                                     qvstd::Utf8ToWide(e.what()) + L")" + qvstd::Utf8ToWide(who) +
                                     L"; this one exits without starting");
        return false;
    }
    if (refusal.replacedEntries > 0)
    {
        QV_LOG(qvapplog::LogLevel::Error,
               L"CommonMain: %1% was no lock file of the service's own (planted while its folder was open to others, "
               L"or a file with a second name, as a hard-link copy of the folder gives it, that no instance held); "
               L"replaced",
               qvstd::Utf8ToWide(path.string()));
    }
    if (lock)
    {
        return true;
    }
    if (refusal.folderHeldByOther)
    {
        // Every start takes the folder's lock before its lock file (a
        // running instance puts its lock back at the name under it), and it
        // stayed held: whether another instance runs on these stores is not
        // known, and two daemons on one set of stores overwrite each other's
        // files and report results twice or never. Refusing is the safe
        // side; the next start tries again.
        qvapplog::WriteStderrLine("PelmoraMonitoring: the store folder " + path.parent_path().string() +
                                  " is locked by another process (a start takes that lock before its lock file " +
                                  path.string() + "); not starting beside a possible second instance; exiting");
        LogAndEndWithoutStarting(logging, version,
                                 L"CommonMain: the store folder " + qvstd::Utf8ToWide(path.parent_path().string()) +
                                     L" is locked by another process, so its lock file " +
                                     qvstd::Utf8ToWide(path.string()) +
                                     L" cannot be taken; this one exits without starting");
        return false;
    }
    if (!refusal.heldByOther)
    {
        errno = refusal.errorNumber;
        // No other instance holds it (that would have refused this start):
        // the file cannot be made or locked at all (a read-only or full
        // file system). Without it, a second instance started meanwhile is
        // not kept off the same stores.
        QV_LOG_UNLIMITED(
            qvapplog::LogLevel::Error,
            L"CommonMain: cannot take the instance lock %1%, running without it (a second instance would not be "
            L"kept off the same stores)",
            qvstd::Utf8ToWide(path.string()));
        return true;
    }
    qvapplog::WriteStderrLine("PelmoraMonitoring: another instance (process " + std::to_string(refusal.holder) +
                              ") is running on the same stores (lock " + path.string() + " held); exiting");
    LogAndEndWithoutStarting(logging, version,
                             L"CommonMain: another instance of the service (process " +
                                 std::to_wstring(refusal.holder) + L") holds " + qvstd::Utf8ToWide(path.string()) +
                                 L"; this one exits without starting");
    return false;
}

namespace
{

// What kept the lock from being put back, for the log.
std::wstring Why(const qvfileutils::InstanceLock::Kept& kept)
{
    if (kept.folderHeldByOther)
    {
        return L" (another process holds the store folder's lock)";
    }
    if (kept.errorNumber == EWOULDBLOCK)
    {
        return L" (another process holds the lock of the file there" +
               (kept.holder != 0 ? L", which names process " + std::to_wstring(kept.holder) : std::wstring()) + L")";
    }
    return L"";
}

}  // namespace

void KeepInstanceLock(qvfileutils::InstanceLock& lock)
{
    const std::wstring path = qvstd::Utf8ToWide(lock.Path().string());
    lock.KeepAtNameEvery(
        boost::posix_time::seconds(kInstanceLockCheck.count()), [path](const qvfileutils::InstanceLock::Kept& kept) {
            using Outcome = qvfileutils::InstanceLock::Kept::Outcome;
            switch (kept.outcome)
            {
                case Outcome::AtTheName:
                    break;
                case Outcome::PutBack:
                    QV_LOG_UNLIMITED(
                        qvapplog::LogLevel::Warning,
                        L"CommonMain: the instance lock %1% no longer stood at its name (the file replaced "
                        L"or removed, or its folder moved or removed%2%); put back, a second instance is "
                        L"kept off again",
                        path, kept.folderMade ? L"; the folder is made again" : L"");
                    break;
                case Outcome::TakenByOther:
                    QV_LOG_UNLIMITED(qvapplog::LogLevel::Critical,
                                     L"CommonMain: the instance lock %1% was replaced while this instance ran, and "
                                     L"another process (%2%) holds it now: two instances would write the same "
                                     L"stores; this one stops",
                                     path, kept.holder);
                    qvclientbase::ProcessControl::RequestTermination();
                    break;
                case Outcome::Failed:
                    errno = kept.errorNumber;
                    QV_LOG_UNLIMITED(
                        qvapplog::LogLevel::Error,
                        L"CommonMain: the instance lock %1% no longer stands at its name and cannot be put "
                        L"back%2%; a second instance is not kept off until it is; tried again every %3% s",
                        path, Why(kept), kInstanceLockCheck.count());
                    break;
            }
        });
}

std::function<void()> MakeRestartCallback(std::weak_ptr<qvpelmoraservicebase::ServiceWrapper> frame)
{
    return [frame] {
        if (const auto locked = frame.lock())
        {
            QV_LOG(qvapplog::LogLevel::Verbose,
                   L"CommonMain(std::vector<std::__cxx11::basic_string<wchar_t> >&)::<lambda()>::<lambda()>: "
                   L"RequestServiceRestartCb invoked - calling serviceWrapper->RequestStop() and request restart");
            locked->RequestStop(true);
        }
    };
}

void InstallPolicyValueBounds(qvsettings::Settings& settings)
{
    using Verdict = qvsettings::Settings::PolicyValueVerdict;
    settings.SetPolicyValueBound(L"MonitoringCheckList", [](const qvsettings::PropertyValue& value) {
        const std::wstring* text = value.GetIf<std::wstring>();
        if (text == nullptr)
        {
            // Of another kind: the key's kind check refuses it.
            return Verdict::kTaken;
        }
        // Taken, a text without checks, or checks none of which can be read,
        // would end every check that runs.
        switch (qvmonitoringlayer::JudgeCheckList(qvstd::WideToUtf8(*text)))
        {
            case qvmonitoringlayer::CheckListVerdict::kEmpty:
            case qvmonitoringlayer::CheckListVerdict::kReadable:
                return Verdict::kTaken;
            case qvmonitoringlayer::CheckListVerdict::kBeyondBound:
                return Verdict::kBeyondBound;
            case qvmonitoringlayer::CheckListVerdict::kNotAPolicy:
            case qvmonitoringlayer::CheckListVerdict::kNoneReadable:
                break;
        }
        return Verdict::kUnreadable;
    });
    // The entry the check list comes from: one the converter cannot read
    // would leave the policy without a check list, which ends every check.
    settings.SetPolicyEntryMustConvert(L"Checks");
}

std::function<void()> MakeStartCallback(qvpelmorasetup::PelmoraLogging* logging,
                                        std::weak_ptr<qvpelmoraservicebase::ServiceWrapper> frame,
                                        const qvversion::BuildVersion& version, std::shared_ptr<ServiceObjects> objects)
{
    return [logging, frame, version, objects] {
        const std::wstring versionText = version.ToString();
        const auto settings = CreateMonitoringSettings(versionText, false);
        objects->settings = settings.as_nullable();
        objects->settingsAccess = std::make_shared<qvsettings::SettingsAccessAdapter>(settings.as_nullable());
        const std::shared_ptr<qvsettings::ISettings> baseSettings = objects->settings;

        logging->InitLogging(version, objects->settingsAccess,
                             qvstd::nn<std::shared_ptr<qvsettings::ISettings>>(baseSettings), kLogfile, kSecondLogfile,
                             kOldLogfile, qvpelmorasetup::PelmoraLogging::kProcessTag, std::nullopt);
        if (const auto locked = frame.lock())
        {
            locked->OnLogFilesNamed();
        }

        MonitoringController::Components components;
        components.settings = objects->settingsAccess;
        const auto controller = std::make_shared<MonitoringController>(std::move(components));
        objects->controller = controller;

        RemoteManagementHelper::RegisterIpcHooks();
        // The OS session is looked up in the background from the start: the
        // registration and the stop take what is known, and never wait for
        // the session sources (an X server may not answer).
        const auto sessions = std::make_shared<qvossession::OwnSessionCache>();
        sessions->Start();
        objects->sessions = sessions;
        // The IPC object makes its configuration hub on first use (the
        // statistics configuration, the opt-out); the hub names the OS
        // session this process runs in.
        const std::weak_ptr<const qvossession::OwnSessionCache> weakSessions = sessions;
        qvconfiguration::InstallConfigurationHubFactory([weakSessions] {
            const auto live = weakSessions.lock();
            return live ? live->OwnSessionIdOrNone() : qvossession::OwnSessionCache::kNoSession;
        });
        qvinterprocessbase::DeviceManagement::InstallControlCenter();
        const auto ipc = std::make_shared<InterProcessMonitoring>(
            controller, version, objects->settingsAccess,
            [] {
                return std::vector<std::shared_ptr<IManagerCommandChannel>>{
                    std::make_shared<ControlCenterCommandChannel>()};
            },
            nullptr, qvinterprocessbase::InterProcessOptions{}, qvhelper::kMainDaemonGlobalConfigPath, sessions);
        objects->interProcess = ipc;
        qvinterprocessbase::SetProcessIpc(ipc);
        qvinterprocessbase::DeviceManagement::CompleteSendCallbacksOnLinkDrop(*ipc);

        const std::shared_ptr<qvsettings::Settings> base = settings.as_nullable();
        // The link is not started yet, so no policy is being received.
        InstallPolicyValueBounds(*base);
        ipc->SetRemoteSettingsHandler(
            qvhelper::CreateSettingsReception(qvstd::nn_shared_ptr<qvsettings::Settings>(base), ipc));

        // The attempts run on the link's own thread, so that this thread
        // sees a stop request at once whatever the main daemon does; the
        // first waits there a while for the OS session (the registration
        // itself never waits).
        const std::weak_ptr<InterProcessMonitoring> weakIpc = ipc;
        ipc->StartConnection(kFirstSessionWait, [weakIpc](bool) {
            const auto live = weakIpc.lock();
            if (live && !live->IsServiceRunningAsRoot())
            {
                QV_LOG(qvapplog::LogLevel::Error, L"Unable to establish a connection to the Quorvantis service.");
            }
        });

        const std::shared_ptr<qvinterprocessbase::IpcRouterClock> routerClock = ipc->SubscribeToRouterClock();
        MonitoringController::Clock clock = [routerClock] {
            const boost::posix_time::ptime now = routerClock ? routerClock->Now() : boost::posix_time::ptime();
            if (qvtimeutils::IsUsableTime(now))
            {
                return now;
            }
            return boost::posix_time::microsec_clock::universal_time();
        };
        controller->Initialize(std::move(clock), version, MakeRestartCallback(frame), ipc);
        objects->update = std::make_shared<PelmoraUpdate>(baseSettings);
        objects->update->StartUpdateCheck(version);

        // The statistics pipeline; the configuration takes its lists from
        // the configuration hub.
        objects->statistics = qvclientstatistics::GenericStatisticsWriter::Initialize(
            static_cast<char>(qvpelmoraservicebase::ServiceWrapper::s_StatisticsAlias), version, baseSettings,
            qvinterprocessbase::SecureNetwork::GetInstance().as_nullable(), routerClock, {},
            qvlanguageutils::CreateUserLanguage(),
            std::dynamic_pointer_cast<qvconfiguration::IConfigurationHub>(ipc->GetConfigurationHub()));
    };
}

namespace
{

// "16 results not reported yet (check results 16)": what the stores' files
// lack, by store, as the stores' own stop says it.
std::wstring DescribeBacklogs(const MonitoringController::FinalSaveProgress& progress)
{
    std::wstring stores;
    for (const auto& [name, backlog] : progress.backlogs)
    {
        if (backlog.fileBehind || backlog.pendingResults > 0)
        {
            stores += (stores.empty() ? L"" : L", ") + name + L" " + std::to_wstring(backlog.pendingResults);
        }
    }
    return std::to_wstring(progress.pendingResults) + L" results not reported yet" +
           (stores.empty() ? L"" : L" (" + stores + L")");
}

}  // namespace

bool StopServiceObjects(ServiceObjects& objects)
{
    bool kept = true;
    // Before any final save: a settings change or a policy taken after it
    // would be answered as applied and then not be saved.
    if (const auto ipc = objects.interProcess)
    {
        ipc->StopTakingCommands(kReceivedCommandWait);
    }
    const std::shared_ptr<MonitoringController> controller = objects.controller;
    if (controller)
    {
        // First: the checks end and the stores make their final saves on
        // the controller's strand, while the rest of the stop goes on
        // here. Should the watchdog end the stop, it lets saves that are
        // under way end first, and says what is not saved.
        qvpelmoraservicebase::ServiceWrapper::SetWatchdogReport([controller] {
            MonitoringController::FinalSaveProgress progress = controller->GetFinalSaveProgress();
            if (progress.started && progress.saved < progress.total)
            {
                QV_LOG(qvapplog::LogLevel::Warning,
                       L"CommonMain::StopCallback(): the final saves are under way (%1% not saved yet); the end "
                       L"waits for them",
                       progress.unsaved);
                controller->WaitForFinalSaves(kFinalSaveGrace);
                progress = controller->GetFinalSaveProgress();
            }
            if (progress.saved < progress.total)
            {
                QV_LOG_UNLIMITED(
                    qvapplog::LogLevel::Critical,
                    L"CommonMain::StopCallback(): %1% of %2% stores not saved (%3%)%4%; what they took since "
                    L"their last write is lost: %5%",
                    progress.total - progress.saved, progress.total, progress.unsaved,
                    progress.started ? L"" : L", their saves never started", DescribeBacklogs(progress));
                return std::optional<int>();
            }
            // Every save is done: the stop ends as it would have, with a
            // failure status only when a save failed.
            if (progress.saveFailed)
            {
                QV_LOG_UNLIMITED(qvapplog::LogLevel::Critical,
                                 L"CommonMain::StopCallback(): a final save failed; lost: %1%; the stop ends with a "
                                 L"failure status",
                                 DescribeBacklogs(progress));
                return std::optional<int>(qvpelmoraservicebase::kExitStopLostData);
            }
            return std::optional<int>(0);
        });
        controller->Shutdown();
    }
    // No session lookup starts from here on, and whoever still asks gets
    // what is known.
    if (objects.sessions)
    {
        objects.sessions->Stop();
    }
    // Events sent from here on are dropped; the writer sends its last
    // batch as it goes.
    objects.statistics.Reset();
    qvclientstatistics::StatisticsConfiguration::ResetInstance();
    if (objects.update)
    {
        objects.update->Stop();
    }
    if (controller)
    {
        // The saves wait on nothing but the disk: the stop waits for them
        // as long as they take (the watchdog bounds it), and says it is
        // done only after them. What follows on the strand holds no data.
        while (!controller->WaitForFinalSaves(kFinalSaveNotice))
        {
            QV_LOG(qvapplog::LogLevel::Warning, L"CommonMain::StopCallback(): waiting for the final saves (%1%)",
                   controller->GetFinalSaveProgress().unsaved);
        }
        // A save that failed is not retried: a supervisor learns of it from
        // the exit status, not only from the log.
        const MonitoringController::FinalSaveProgress progress = controller->GetFinalSaveProgress();
        if (progress.saveFailed)
        {
            kept = false;
            QV_LOG_UNLIMITED(
                qvapplog::LogLevel::Critical,
                L"CommonMain::StopCallback(): a final save failed; lost: %1%; the stop ends with a failure "
                L"status",
                DescribeBacklogs(progress));
        }
        if (!controller->WaitForShutdown(kControllerShutdownWait))
        {
            QV_LOG(qvapplog::LogLevel::Error,
                   L"CommonMain::StopCallback(): the stores are saved, the rest of the monitoring stop did not "
                   L"finish in time");
        }
    }
    if (const auto ipc = objects.interProcess)
    {
        ipc->SetReadyToProcessCommands(false);
        qvinterprocessbase::ShutdownIpc(qvinterprocessbase::UserEnd, true);
    }
    qvpelmoraservicebase::ServiceWrapper::SetWatchdogReport({});
    // Let go while the I/O pool still runs: whatever a pending handler
    // still holds ends when that handler has run, before the pool stops.
    objects = ServiceObjects{};
    return kept;
}

qvpelmoraservicebase::ServiceWrapper::StopCallback MakeStopCallback(qvpelmorasetup::PelmoraLogging* logging,
                                                                    std::shared_ptr<ServiceObjects> objects)
{
    return [logging, objects] {
        const bool kept = StopServiceObjects(*objects);
        logging->Shutdown();
        return kept;
    };
}

}  // namespace qvpelmoramonitoring
