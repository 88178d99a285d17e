#pragma once

// The Linux service frame: signal handling (unless the program installed it
// already), the "-d" / "-f" switches, daemonizing (the starter returns once
// the start is done, having seen what it said on standard error), the main daemon's runtime
// information, the start callback, the one-second termination poll, and the
// stop callback under a ten-second watchdog that kills the process when the
// stop hangs (after the watchdog report, which says what the stop has not
// saved, bounded in time; a report that finds every save done ends the
// process with the stop's own status instead). The watchdog exists before
// the start callback runs and is armed by the stop request itself, before
// any log line of the stop: a stop requested while the start waits (on a
// frozen disk) is bounded as well. After "Shutdown complete" the exit is
// bounded too (kExitLimit), with the stop's status. A start callback that
// throws is logged and said on standard error; the stop callback then ends
// what it started and Run returns 1. A stop callback that reports a loss
// makes Run return kExitStopLostData.
//
// Thread safety: the main thread runs everything but the watchdog.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/qvsystem/InheritedDescriptors.h"
#include "main/qvpelmoraservicebase/ServiceWrapper.h"
#include "main/qvpelmoraservicebase/StopWatchdog.h"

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
    // How long the end waits for the expiry's line when there is no report.
    static constexpr std::chrono::seconds kWatchdogLineLimit{2};
    // From "Shutdown complete" to the end of the process: the last log
    // lines, the I/O service's stop and joins, the static destructors.
    static constexpr std::chrono::seconds kExitLimit{5};

    // What the command line asks for. "-h"/"--help" and "--version" are
    // answered without starting anything; "-d"/"-f" as below; everything
    // else is ignored (and said to be).
    struct CommandLine
    {
        enum class Action
        {
            Run,
            Usage,
            Version
        };
        Action action = Action::Run;
        bool daemonize = true;
        std::vector<std::wstring> ignored;
    };

    // `programName` begins each line the frame says on standard error.
    // `inherited`: the descriptors the program was started with, which a
    // detached run lets go of (see qvsystem::Daemonizer).
    explicit ServiceWrapperLin(std::string programName,
                               std::vector<qvsystem::InheritedDescriptors::Descriptor> inherited = {});
    ~ServiceWrapperLin() override;

    void RequestStop(bool restart) override;
    void OnLogFilesNamed() override;

    // Runs in the process that goes on after the daemonizing, before the
    // process that was started may end (see qvsystem::Daemonizer).
    void SetDaemonizedCallback(Callback callback);
    // The watchdog that watched the start so far: it watches on until the
    // frame's own exists (in the detached process, which its thread does not
    // follow, the frame's is made first thing).
    void SetStartWatchdog(std::unique_ptr<StopWatchdog> watchdog);

    // The detach decision of the switches after the program name: "-d"
    // detaches, "-f" stays, the last one wins, detaching without either.
    static bool ParseDaemonizeSwitches(const std::vector<std::wstring>& args, bool initial = true);
    static CommandLine ParseCommandLine(const std::vector<std::wstring>& args, bool initial = true);
    // The text of "--help".
    static std::string Usage(const std::string& program);

    // Runs `stop` while a watchdog waits `limit`; on expiry the watchdog
    // calls `expired` on its own thread (in the service: ReportAndEnd).
    // "Shutdown complete" when the stop returned in time.
    static void RunUnderWatchdog(const std::function<void()>& stop, std::chrono::milliseconds limit,
                                 const std::function<void()>& expired);
    // The service's expiry action: "Shutdown watchdog expired!" and the
    // watchdog report (what the stop has not saved), both on a thread of
    // their own that is waited for at most `reportLimit` (kWatchdogLineLimit
    // without a report), then `end` (SIGKILL in the service). No log write
    // stands between the expiry and `end`. A report that finished in time
    // and found every save done gives its status: then "Shutdown complete"
    // is said (on that thread, under the same limit) and `endWithStatus`
    // (_exit in the service) ends the process instead of `end`, when given.
    static void ReportAndEnd(const std::function<void()>& end,
                             std::chrono::milliseconds reportLimit = kWatchdogReportLimit,
                             const std::function<void(int)>& endWithStatus = {});
    // From now on the process ends with `status` within `limit` at the
    // latest, whatever its exit waits for; `end` (_exit in the service) is
    // called on a thread of its own at the deadline.
    static void BoundTheExit(int status, std::chrono::milliseconds limit,
                             const std::function<void(int)>& end = DefaultExit);
    static void DefaultExit(int status);

protected:
    static void RunArmed(StopWatchdog& watchdog, const std::function<void()>& stop);
    int RunInternal(std::vector<std::wstring>& args) override;

private:
    const std::string m_ProgramName;
    const std::vector<qvsystem::InheritedDescriptors::Descriptor> m_Inherited;
    bool m_Daemonize = true;
    Callback m_DaemonizedCallback;
    std::unique_ptr<StopWatchdog> m_StartWatchdog;
    std::shared_ptr<qvhelper::DaemonRuntimeInfo::Provider> m_RuntimeInfoProvider;
};

}  // namespace qvpelmoraservicebase
