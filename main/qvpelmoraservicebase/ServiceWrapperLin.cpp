#include "main/qvpelmoraservicebase/ServiceWrapperLin.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvlogging/Logging.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/CrashHandler.h"
#include "foundation/qvsystem/CurrentProcess.h"
#include "foundation/qvsystem/Daemonizer.h"
#include "foundation/qvsystem/SignalHandler.h"
#include "ipc/qvdaemonruntime/DaemonRuntimeInfoReader.h"
#include "ipc/qvhelper/DaemonRuntimeInfo.h"
#include "main/qvclientbase/ProcessControl.h"

namespace qvpelmoraservicebase
{

namespace
{

// Crash files go to the log folder, next to the log lines that name them.
// Called again as soon as the start callback has named the log files
// (before then the crash path has no log file to write its lines to), and
// once more after the start.
void PrepareCrashHandling()
{
    qvsystem::CrashHandler::Settings settings;
    settings.folder = qvstd::WideToUtf8(qvlogging::GetLogDirectory());
    const qvlogging::LoggingHookTable hooks = qvlogging::GetLoggingHooks();
    if (hooks.getCurrentLogFilePath != nullptr)
    {
        settings.logFile = qvstd::WideToUtf8(hooks.getCurrentLogFilePath());
    }
    qvsystem::CrashHandler::Prepare(settings);
}

}  // namespace

ServiceWrapperLin::ServiceWrapperLin() = default;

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

bool ServiceWrapperLin::ParseDaemonizeSwitches(const std::vector<std::wstring>& args, bool initial)
{
    bool daemonize = initial;
    for (std::size_t i = 1; i < args.size(); ++i)
    {
        if (args[i] == L"-d")
        {
            daemonize = true;
        }
        else if (args[i] == L"-f")
        {
            daemonize = false;
        }
    }
    return daemonize;
}

void ServiceWrapperLin::RunUnderWatchdog(const std::function<void()>& stop, std::chrono::milliseconds limit,
                                         const std::function<void()>& expired)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool interrupted = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (changed.wait_for(lock, limit, [&] { return interrupted; }))
        {
            QV_LOG(qvapplog::LogLevel::Info, L"Shutdown complete");
            return;
        }
        lock.unlock();
        QV_LOG(qvapplog::LogLevel::Info, L"Shutdown watchdog expired!");
        expired();
    });
    stop();
    {
        const std::lock_guard<std::mutex> lock(mutex);
        interrupted = true;
    }
    changed.notify_all();
    watchdog.join();
}

void ServiceWrapperLin::ReportAndEnd(const std::function<void()>& end, std::chrono::milliseconds reportLimit)
{
    // What the stop has not saved is lost with the end: say so first. The
    // report asks the stores, whose locks a thread stuck on a frozen disk
    // might hold after all: the end never waits for it past its limit.
    if (const Callback report = GetWatchdogReport())
    {
        struct Shared
        {
            std::mutex mutex;
            std::condition_variable changed;
            bool done = false;
        };
        const auto shared = std::make_shared<Shared>();
        std::thread reporter([report, shared] {
            report();
            {
                const std::lock_guard<std::mutex> lock(shared->mutex);
                shared->done = true;
            }
            shared->changed.notify_all();
        });
        std::unique_lock<std::mutex> lock(shared->mutex);
        if (shared->changed.wait_for(lock, reportLimit, [&] { return shared->done; }))
        {
            lock.unlock();
            reporter.join();
        }
        else
        {
            lock.unlock();
            QV_LOG(qvapplog::LogLevel::Critical, L"Shutdown watchdog: the report of what is lost did not finish");
            reporter.detach();
        }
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

    auto daemonizer =
        std::make_unique<qvsystem::Daemonizer>(qvstd::WideToUtf8(qvsystem::GetExecutableDirectory()), detach);
    daemonizer->Daemonize(m_DaemonizedCallback);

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
            // (standard error, until the frame detached) and in the log; the
            // stop callback ends whatever the start got to.
            started = false;
            const std::string who =
                ::geteuid() == 0 ? "" : "; it needs root (running as user " + std::to_string(::geteuid()) + ")";
            std::fprintf(stderr, "%s: the start failed: %s%s; exiting\n", qvstd::WideToUtf8(s_ServiceName).c_str(),
                         e.what(), who.c_str());
            std::fflush(stderr);
            QV_LOG(qvapplog::LogLevel::Critical, L"ServiceWrapperLin::StartInternal(): the start failed: %1%%2%",
                   qvstd::Utf8ToWide(e.what()), qvstd::Utf8ToWide(who));
        }
    }
    PrepareCrashHandling();

    while (started && !qvclientbase::ProcessControl::IsTerminationRequested())
    {
        qvsystem::SignalHandler::WaitForSignal();
    }

    bool kept = true;
    RunUnderWatchdog(
        [&kept] {
            if (s_StopCallback)
            {
                QV_LOG(qvapplog::LogLevel::Info,
                       L"ServiceWrapperLin::StartInternal(): Performing service specific cleanup");
                kept = s_StopCallback();
            }
        },
        kWatchdogTime, [] { ReportAndEnd([] { ::kill(::getpid(), SIGKILL); }); });

    daemonizer.reset();
    if (!started)
    {
        return 1;
    }
    return kept ? 0 : kExitStopLostData;
}

}  // namespace qvpelmoraservicebase
