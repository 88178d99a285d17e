#include "main/qvpelmoraservicebase/ServiceWrapperLin.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvapplog/PrivateLogFolder.h"
#include "foundation/qvlogging/Logging.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/CrashHandler.h"
#include "foundation/qvsystem/CurrentProcess.h"
#include "foundation/qvsystem/Daemonizer.h"
#include "foundation/qvsystem/SignalHandler.h"
#include "ipc/qvdaemonruntime/DaemonRuntimeInfoReader.h"
#include "ipc/qvhelper/DaemonRuntimeInfo.h"
#include "main/qvclientbase/ProcessControl.h"
#include "main/qvpelmoraservicebase/StopWatchdog.h"

namespace qvpelmoraservicebase
{

namespace
{

// Crash files go to the log folder, next to the log lines that name them;
// where others may write that folder (the log at "/tmp/"), to the log's own
// folder there, which no one else can take first. (The crash lines follow
// the log file by descriptor: the logger hands each file it opens over.)
// Called again as soon as the start callback has named the log files
// (before then the log's folder is not known), and once more after the
// start; the folder is held open from then on.
void PrepareCrashHandling()
{
    qvsystem::CrashHandler::Settings settings;
    const qvlogging::LoggingHookTable hooks = qvlogging::GetLoggingHooks();
    std::string logFile;
    if (hooks.getCurrentLogFilePath != nullptr)
    {
        logFile = qvstd::WideToUtf8(hooks.getCurrentLogFilePath());
    }
    // On the main thread only.
    static std::string previous;
    settings.folder = qvapplog::CrashFolderFor(qvstd::WideToUtf8(qvlogging::GetLogDirectory()), logFile, previous);
    previous = settings.folder;
    qvsystem::CrashHandler::Prepare(settings);
}

}  // namespace

ServiceWrapperLin::ServiceWrapperLin(std::string programName,
                                     std::vector<qvsystem::InheritedDescriptors::Descriptor> inherited)
    : m_ProgramName(std::move(programName)), m_Inherited(std::move(inherited))
{
}

ServiceWrapperLin::~ServiceWrapperLin()
{
    if (m_RuntimeInfoProvider && qvhelper::DaemonRuntimeInfo::GetProvider() == m_RuntimeInfoProvider)
    {
        qvhelper::DaemonRuntimeInfo::SetProvider(nullptr);
    }
}

void ServiceWrapperLin::RequestStop(bool)
{
    // A restart needs an outside supervisor on this platform.
}

void ServiceWrapperLin::OnLogFilesNamed()
{
    PrepareCrashHandling();
}

void ServiceWrapperLin::SetDaemonizedCallback(Callback callback)
{
    m_DaemonizedCallback = std::move(callback);
}

void ServiceWrapperLin::SetStartWatchdog(std::unique_ptr<StopWatchdog> watchdog)
{
    m_StartWatchdog = std::move(watchdog);
}

ServiceWrapperLin::CommandLine ServiceWrapperLin::ParseCommandLine(const std::vector<std::wstring>& args, bool initial)
{
    CommandLine line;
    line.daemonize = initial;
    for (std::size_t i = 1; i < args.size(); ++i)
    {
        const std::wstring& arg = args[i];
        if (arg == L"-d")
        {
            line.daemonize = true;
        }
        else if (arg == L"-f")
        {
            line.daemonize = false;
        }
        else if (arg == L"-h" || arg == L"--help")
        {
            line.action = CommandLine::Action::Usage;
        }
        else if (arg == L"--version")
        {
            // Asked for both: the usage, which names --version too.
            if (line.action != CommandLine::Action::Usage)
            {
                line.action = CommandLine::Action::Version;
            }
        }
        else
        {
            line.ignored.push_back(arg);
        }
    }
    return line;
}

bool ServiceWrapperLin::ParseDaemonizeSwitches(const std::vector<std::wstring>& args, bool initial)
{
    return ParseCommandLine(args, initial).daemonize;
}

std::string ServiceWrapperLin::Usage(const std::string& program)
{
    return "Usage: " + program +
           " [-d | -f]\n"
           "Runs the monitoring service until SIGTERM, SIGINT, SIGHUP or SIGQUIT.\n"
           "  -d         detach into the background (the default)\n"
           "  -f         stay in the foreground\n"
           "  -h, --help print this help and exit\n"
           "  --version  print the version and exit\n"
           "Of -d and -f the last one given counts. Other arguments are ignored.\n"
           "Run it as root: another user needs a store folder in its home.\n"
           "Its files: settings in config/global.conf of its installation (the folder\n"
           "above bin/: /opt/quorvantis/config/global.conf, shared with the main daemon),\n"
           "its log in logfiles/ beside this program (else /tmp; the start names it),\n"
           "stores and the instance lock in /var/opt/quorvantis-rm/.\n"
           "A detached daemon stops on SIGTERM to the process that\n"
           "/var/opt/quorvantis-rm/PelmoraMonitoring.lock names while it is locked\n"
           "(as root; README.md has a recipe that checks the process is the daemon).\n";
}

void ServiceWrapperLin::RunUnderWatchdog(const std::function<void()>& stop, std::chrono::milliseconds limit,
                                         const std::function<void()>& expired)
{
    StopWatchdog watchdog(limit, expired, -1);
    watchdog.Arm();
    RunArmed(watchdog, stop);
}

void ServiceWrapperLin::RunArmed(StopWatchdog& watchdog, const std::function<void()>& stop)
{
    stop();
    // A wait on a disk the watchdog found is said before the last line,
    // whoever says it.
    watchdog.SayDiskWaitBeforeTheEnd();
    // Still under the watchdog: this line may wait on the disk as well.
    if (!watchdog.HasExpired())
    {
        QV_LOG_UNLIMITED(qvapplog::LogLevel::Info, L"Shutdown complete");
    }
    watchdog.Finish();
}

void ServiceWrapperLin::DefaultExit(int status)
{
    ::_exit(status);
}

void ServiceWrapperLin::BoundTheExit(int status, std::chrono::milliseconds limit, const std::function<void(int)>& end)
{
    // Never joined: it ends with the process, or ends the process.
    std::thread([status, limit, end] {
        std::this_thread::sleep_for(limit);
        end(status);
    }).detach();
}

void ServiceWrapperLin::ReportAndEnd(const std::function<void()>& end, std::chrono::milliseconds reportLimit,
                                     const std::function<void(int)>& endWithStatus)
{
    // What the stop has not saved is lost with the end: say so first. Both
    // the lines and the report (which asks the stores) may wait on a frozen
    // disk, on a thread stuck there with the logger's lock: they are said on
    // a thread of their own, and the end never waits for it past its limit.
    // Without a report only the line is waited for, briefly.
    const WatchdogReport report = GetWatchdogReport();
    struct Shared
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
        std::optional<int> status;
    };
    const auto shared = std::make_shared<Shared>();
    std::thread reporter([report, shared] {
        QV_LOG_UNLIMITED(qvapplog::LogLevel::Info, L"Shutdown watchdog expired!");
        std::optional<int> status;
        if (report)
        {
            status = report();
        }
        if (status)
        {
            // Every save is done (the saves ended inside the report's
            // wait): the stop is complete, nothing is lost by ending now.
            QV_LOG_UNLIMITED(qvapplog::LogLevel::Info, L"Shutdown complete");
        }
        {
            const std::lock_guard<std::mutex> lock(shared->mutex);
            shared->done = true;
            shared->status = status;
        }
        shared->changed.notify_all();
    });
    const std::chrono::milliseconds limit =
        report ? reportLimit : std::min(reportLimit, std::chrono::milliseconds(kWatchdogLineLimit));
    std::optional<int> status;
    std::unique_lock<std::mutex> lock(shared->mutex);
    if (shared->changed.wait_for(lock, limit, [&] { return shared->done; }))
    {
        status = shared->status;
        lock.unlock();
        reporter.join();
    }
    else
    {
        lock.unlock();
        reporter.detach();
    }
    if (status && endWithStatus)
    {
        endWithStatus(*status);
        return;
    }
    end();
}

int ServiceWrapperLin::RunInternal(std::vector<std::wstring>& args)
{
    PrepareCrashHandling();
    if (!qvsystem::SignalHandler::IsInstalled())
    {
        qvsystem::SignalHandler::Install(&qvsystem::CrashHandler::OnFatalSignal);
    }

    m_Daemonize = ParseDaemonizeSwitches(args, m_Daemonize);
    const bool detach = s_DaemonizeAllowed ? m_Daemonize : false;

    // The watchdog exists before the start's first write and is armed by
    // the stop request itself: a stop requested while the start waits (on
    // a frozen disk) is bounded as well, and no log line of the stop (the
    // signal's, which may wait on that disk) comes before its deadline. The
    // start's watchdog watches until this one exists, so the stop requests
    // always have a thread to take them.
    std::unique_ptr<StopWatchdog> watchdog;
    const auto watch = [&watchdog] {
        watchdog = std::make_unique<StopWatchdog>(
            kWatchdogTime,
            [] { ReportAndEnd([] { ::kill(::getpid(), SIGKILL); }, kWatchdogReportLimit, &DefaultExit); },
            qvsystem::SignalHandler::StopRequestDescriptor());
    };
    if (!detach)
    {
        watch();
        m_StartWatchdog.reset();
    }

    // The starter waits until the start is done: what the start says on
    // standard error (where the log goes, that no log file opens, why the
    // start failed) reaches it before the streams go to the null device.
    auto daemonizer = std::make_unique<qvsystem::Daemonizer>(
        m_ProgramName, qvstd::WideToUtf8(qvsystem::GetExecutableDirectory()), detach, "/dev/null", m_Inherited);
    daemonizer->DaemonizeAndHold(m_DaemonizedCallback, [this, &watch] {
        // The start's watchdog has no thread here: it is left as it is (its
        // destructor would join a thread the fork did not copy), and this
        // process's own is made before anything touches a disk.
        [[maybe_unused]] static StopWatchdog* left = nullptr;
        left = m_StartWatchdog.release();
        watch();
    });

    m_RuntimeInfoProvider = std::make_shared<qvhelper::DaemonRuntimeInfo::Provider>(
        qvdaemonruntime::DaemonRuntimeInfo::CreateReader(true, 0));
    qvhelper::DaemonRuntimeInfo::SetProvider(m_RuntimeInfoProvider);

    bool started = true;
    if (s_StartCallback)
    {
        QV_LOG(qvapplog::LogLevel::Info, L"ServiceWrapperLin::StartInternal(): Performing service specific init");
        try
        {
            s_StartCallback();
        }
        catch (const std::exception& e)
        {
            // Something the service cannot run without (a folder it cannot
            // make, a file it cannot read). Said where the starter sees it
            // (standard error, which stays the starter's until the start is
            // done; a detached start that fails ends its starter with 1) and
            // in the log; the stop callback ends whatever the start got to.
            started = false;
            const std::string who =
                ::geteuid() == 0 ? "" : "; it needs root (running as user " + std::to_string(::geteuid()) + ")";
            qvapplog::WriteStderrLine(m_ProgramName + ": the start failed: " + e.what() + who + "; exiting");
            QV_LOG(qvapplog::LogLevel::Critical, L"ServiceWrapperLin::StartInternal(): the start failed: %1%%2%",
                   qvstd::Utf8ToWide(e.what()), qvstd::Utf8ToWide(who));
        }
    }
    PrepareCrashHandling();
    if (started)
    {
        daemonizer->Release();
    }

    while (started && !qvclientbase::ProcessControl::IsTerminationPending())
    {
        // Takes (and logs) what is no stop request, such as SIGUSR1.
        if (qvclientbase::ProcessControl::IsTerminationRequested())
        {
            break;
        }
        qvsystem::SignalHandler::WaitForSignal();
    }
    watchdog->Arm();
    qvclientbase::ProcessControl::IsTerminationRequested();

    bool kept = true;
    RunArmed(*watchdog, [&kept] {
        if (s_StopCallback)
        {
            QV_LOG(qvapplog::LogLevel::Info,
                   L"ServiceWrapperLin::StartInternal(): Performing service specific cleanup");
            kept = s_StopCallback();
        }
    });

    const int status = !started ? 1 : (kept ? 0 : kExitStopLostData);
    // Nothing is left to save: whatever the exit waits for from here on
    // (the last lines, the I/O service's joins) ends within its bound.
    BoundTheExit(status, kExitLimit);
    daemonizer.reset();
    return status;
}

}  // namespace qvpelmoraservicebase
