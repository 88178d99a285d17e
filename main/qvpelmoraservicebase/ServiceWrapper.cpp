#include "main/qvpelmoraservicebase/ServiceWrapper.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvasyncwrapper/IOService.h"
#include "foundation/qvasyncwrapper/RecurringTimer.h"
#include "ossession/qvossession/OwnSessionCache.h"

namespace qvpelmoraservicebase
{

std::wstring ServiceWrapper::s_ServiceName = kNotSet;
std::wstring ServiceWrapper::s_ServiceDisplayName = kNotSet;
std::uint8_t ServiceWrapper::s_StatisticsAlias = 0;
bool ServiceWrapper::s_DaemonizeAllowed = true;
ServiceWrapper::Callback ServiceWrapper::s_StartCallback;
ServiceWrapper::StopCallback ServiceWrapper::s_StopCallback;

namespace
{
std::mutex g_WatchdogReportMutex;
ServiceWrapper::WatchdogReport g_WatchdogReport;
}  // namespace

void ServiceWrapper::SetWatchdogReport(WatchdogReport report)
{
    WatchdogReport previous;
    const std::lock_guard<std::mutex> lock(g_WatchdogReportMutex);
    previous = std::exchange(g_WatchdogReport, std::move(report));
    // `previous` goes after the lock: what it holds may take locks of its own.
}

ServiceWrapper::WatchdogReport ServiceWrapper::GetWatchdogReport()
{
    const std::lock_guard<std::mutex> lock(g_WatchdogReportMutex);
    return g_WatchdogReport;
}

int ServiceWrapper::Run(std::vector<std::wstring>& args)
{
    if (s_ServiceName == kNotSet || s_ServiceDisplayName == kNotSet)
    {
        QV_LOG(qvapplog::LogLevel::Critical, L"ServiceWrapper::Start(): Service name(s) needs to be set!");
    }
    if (s_StatisticsAlias == 0)
    {
        QV_LOG(qvapplog::LogLevel::Critical, L"ServiceWrapper::Start(): Invalid statistics alias!");
    }
    const int exitStatus = RunInternal(args);
    QV_LOG_UNLIMITED(
        qvapplog::LogLevel::Info,
        L"int qvpelmoraservicebase::ServiceWrapper::Run(std::vector<std::__cxx11::basic_string<wchar_t> >&): "
        L"Service stopped with exit status %1% - Shutting down remaining RecurringTimers and "
        L"qvasyncwrapper::CIOService",
        exitStatus);
    // A session lookup that the stop did not wait for may still wait for an
    // outside party (an X server that stopped answering); it uses the
    // timers, the I/O service and the statics of this process, none of
    // which may go from under it. The stop is over and everything is saved:
    // past a short wait the process ends here.
    if (!qvossession::OwnSessionCache::WaitForAllThreads(kSessionLookupExitWait))
    {
        QV_LOG(qvapplog::LogLevel::Warning, L"ServiceWrapper::Run(): a session lookup still runs, ending without it");
        std::fflush(nullptr);
        std::_Exit(exitStatus);
    }
    qvasyncwrapper::RecurringTimer::StopAllTimers();
    qvasyncwrapper::StopIOService();
    qvasyncwrapper::DestroyIOService();
    return exitStatus;
}

}  // namespace qvpelmoraservicebase
