#pragma once

// The Linux service frame: signal handling (unless the program installed it
// already), the "-d" / "-f" switches, daemonizing, the main daemon's runtime
// information, the start callback, the one-second termination poll, and the
// stop callback under a ten-second watchdog that kills the process when the
// stop hangs (after the watchdog report, which says what the stop has not
// saved). A start callback that throws is logged and said on standard
// error; the stop callback then ends what it started and Run returns 1. A
// stop callback that reports a loss makes Run return kExitStopLostData.
//
// Thread safety: the main thread runs everything but the watchdog.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "main/qvpelmoraservicebase/ServiceWrapper.h"

namespace qvhelper::DaemonRuntimeInfo
{
class Provider;
}

namespace qvpelmoraservicebase
{

class ServiceWrapperLin : public ServiceWrapper
{
public:
    static constexpr std::chrono::seconds kWatchdogTime{10};
    // Covers the report's own wait for saves under way (kFinalSaveGrace of
    // the service) and a few seconds to count what is lost.
    static constexpr std::chrono::seconds kWatchdogReportLimit{30};

    ServiceWrapperLin();
    ~ServiceWrapperLin() override;

    void RequestStop(bool restart) override;
    void OnLogFilesNamed() override;

    // Runs in the process that goes on after the daemonizing, before the
    // process that was started may end (see qvsystem::Daemonizer).
    void SetDaemonizedCallback(Callback callback);

    // The detach decision of the switches after the program name: "-d"
    // detaches, "-f" stays, the last one wins, detaching without either.
    static bool ParseDaemonizeSwitches(const std::vector<std::wstring>& args, bool initial = true);

    // Runs `stop` while a watchdog waits `limit`; on expiry the watchdog
    // calls `expired` (by default: log and SIGKILL the process).
    static void RunUnderWatchdog(const std::function<void()>& stop, std::chrono::milliseconds limit,
                                 const std::function<void()>& expired);
    // The service's expiry action: the watchdog report (what the stop has
    // not saved; waited for at most `reportLimit`), then `end` (SIGKILL in
    // the service).
    static void ReportAndEnd(const std::function<void()>& end,
                             std::chrono::milliseconds reportLimit = kWatchdogReportLimit);

protected:
    int RunInternal(std::vector<std::wstring>& args) override;

private:
    bool m_Daemonize = true;
    Callback m_DaemonizedCallback;
    std::shared_ptr<qvhelper::DaemonRuntimeInfo::Provider> m_RuntimeInfoProvider;
};

}  // namespace qvpelmoraservicebase
