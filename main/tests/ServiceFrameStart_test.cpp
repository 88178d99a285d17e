// The frame's start as the program runs it: the callback for the process
// that goes on, and a start that throws, which ends the run with status 1
// and its reason instead of an abort. The stop's watchdog bounds a stop
// requested while the start waits, ends a stop whose saves are done with
// the stop's own status, and the exit after "Shutdown complete" is bounded.

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/qvapplog/LogFormat.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/tests/OsTestSupport.h"
#include "main/qvpelmoraservicebase/ServiceWrapperLin.h"

namespace
{

using qvostest::ChildResult;
using qvostest::Report;
using qvostest::RunInChild;
using qvpelmoraservicebase::ServiceWrapper;
using qvpelmoraservicebase::ServiceWrapperLin;

// Runs the frame in the foreground in a forked child (it changes the
// process's directory, signal handling and process-wide services) as
// `user` (and the group of the same number) with a start that does `start`
// and a stop that answers `kept`; the child reports what ran, in order, and
// the log lines of level 500 and up, and ends with Run's status.
// A stop callback of the frame: answers whether everything was kept.
using StopFunction = std::function<bool(int reportFd)>;

// As RunFrame below, with a stop that does `stop` and, after Run has
// returned, `afterRun` before the child ends with Run's status. A child
// still running after `bound` (a failure bound only) is killed with SIGKILL.
ChildResult RunFrameWithin(std::chrono::seconds bound, const std::function<void(int reportFd)>& start,
                           const StopFunction& stop, const std::function<void()>& afterRun = {})
{
    std::mutex mutex;
    std::condition_variable changed;
    bool over = false;
    std::thread killer;
    const ChildResult result = RunInChild(
        [&](int reportFd) {
            const qvtesting::CapturingLogSink log;
            ServiceWrapper::s_ServiceName = L"PelmoraMonitoringService";
            ServiceWrapper::s_ServiceDisplayName = L"PelmoraMonitoring";
            ServiceWrapper::s_StatisticsAlias = 77;
            ServiceWrapper::s_StartCallback = [&] {
                Report(reportFd, "start;");
                start(reportFd);
            };
            ServiceWrapper::s_StopCallback = [&] {
                Report(reportFd, "stop;");
                return stop(reportFd);
            };
            auto frame = std::make_shared<ServiceWrapperLin>("PelmoraMonitoring");
            std::vector<std::wstring> args{L"PelmoraMonitoring", L"-f"};
            const int status = frame->Run(args);
            Report(reportFd, "returned;");
            if (afterRun)
            {
                afterRun();
            }
            return status;
        },
        [&](pid_t child) {
            killer = std::thread([&, child] {
                std::unique_lock<std::mutex> lock(mutex);
                if (!changed.wait_for(lock, bound, [&] { return over; }))
                {
                    ::kill(child, SIGKILL);
                }
            });
        });
    {
        const std::lock_guard<std::mutex> lock(mutex);
        over = true;
    }
    changed.notify_all();
    killer.join();
    return result;
}

// What the main daemon's disk does to a write while it is frozen: it never
// returns.
[[noreturn]] void WaitForever()
{
    for (;;)
    {
        ::pause();
    }
}

ChildResult RunFrame(uid_t user, const std::function<void()>& start, bool kept = true)
{
    return RunInChild([&](int reportFd) {
        if (user != ::geteuid() &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0))
        {
            return 3;
        }
        const qvtesting::CapturingLogSink log;
        ServiceWrapper::s_ServiceName = L"PelmoraMonitoringService";
        ServiceWrapper::s_ServiceDisplayName = L"PelmoraMonitoring";
        ServiceWrapper::s_StatisticsAlias = 77;
        ServiceWrapper::s_StartCallback = [&] {
            Report(reportFd, "start;");
            start();
        };
        ServiceWrapper::s_StopCallback = [&] {
            Report(reportFd, "stop;");
            return kept;
        };
        auto frame = std::make_shared<ServiceWrapperLin>("PelmoraMonitoring");
        frame->SetDaemonizedCallback([&] { Report(reportFd, "daemonized;"); });
        std::vector<std::wstring> args{L"PelmoraMonitoring", L"-f"};
        const int status = frame->Run(args);
        for (const qvtesting::CapturedLogLine& line : log.Lines())
        {
            if (line.level >= qvapplog::LogLevel::Critical)
            {
                Report(reportFd, "log:" + qvstd::WideToUtf8(line.text) + ";");
            }
        }
        return status;
    });
}

// As root, and as a user other than root (the case that throws in the
// daemon), which the reason names.
TEST(ServiceFrameStartTest, StartThatThrowsIsSaidAndStoppedAndEndsWithOne)
{
    std::vector<uid_t> users{::geteuid()};
    if (::geteuid() == 0)
    {
        users.push_back(65534);
    }
    for (const uid_t user : users)
    {
        SCOPED_TRACE("user " + std::to_string(user));
        const ChildResult child = RunFrame(user, [] {
            // What the store folder's creation throws for a user without a
            // home.
            throw boost::filesystem::filesystem_error(
                "cannot create the folder", boost::filesystem::path("/nonexistent"),
                boost::system::error_code(EACCES, boost::system::system_category()));
        });
        ASSERT_TRUE(child.Exited(1)) << child.Describe();
        const std::string reason = "cannot create the folder: Permission denied: \"/nonexistent\"";
        const std::string who = user == 0 ? "" : "; it needs root (running as user " + std::to_string(user) + ")";
        EXPECT_EQ("PelmoraMonitoring: the start failed: " + reason + who + "; exiting\n", child.standardError);
        EXPECT_EQ(
            "daemonized;start;stop;log:ServiceWrapperLin::StartInternal(): the start failed: " + reason + who + ";",
            child.report);
    }
}

// The stop runs after a termination request; a stop that could not keep
// everything (a final save failed) is no success for whoever watches the
// exit status, one that kept everything is.
TEST(ServiceFrameStartTest, TheStopDecidesTheExitStatusOfARunThatStarted)
{
    struct Case
    {
        bool kept;
        int status;
    };
    for (const Case& c : {Case{true, 0}, Case{false, qvpelmoraservicebase::kExitStopLostData}})
    {
        SCOPED_TRACE(c.kept ? "kept" : "lost");
        const ChildResult child = RunFrame(
            ::geteuid(), [] { ::kill(::getpid(), SIGTERM); }, c.kept);
        ASSERT_TRUE(child.Exited(c.status)) << child.Describe();
        EXPECT_EQ("daemonized;start;stop;", child.report);
    }
}

// Far beyond the watchdog's ten seconds and the exit's bound; a child that
// outlives it failed.
constexpr std::chrono::seconds kChildBound{120};

// The store disk is frozen before the start, whose first write never
// returns, and SIGTERM comes meanwhile: the watchdog, armed by that request,
// ends the process (after its report) instead of leaving it to the thaw.
TEST(ServiceFrameStartTest, AStopRequestedWhileTheStartWaitsIsBoundedByTheWatchdog)
{
    const ChildResult child = RunFrameWithin(
        kChildBound,
        [](int reportFd) {
            ServiceWrapper::SetWatchdogReport([reportFd] {
                Report(reportFd, "report;");
                return std::optional<int>();
            });
            ::kill(::getpid(), SIGTERM);
            WaitForever();
        },
        [](int) { return true; });
    EXPECT_TRUE(child.KilledBy(SIGKILL)) << child.Describe();
    EXPECT_EQ("start;report;", child.report) << "the watchdog never expired during the start";
}

// The watchdog expires while the final saves are under way, and they end
// inside its report's wait; the rest of the stop is still held. The stop
// kept everything: the process ends with the stop's own status (0, or
// kExitStopLostData when a save failed), not by SIGKILL.
TEST(ServiceFrameStartTest, AWatchdogWhoseReportFindsEverySaveDoneEndsWithTheStopsStatus)
{
    for (const int status : {0, qvpelmoraservicebase::kExitStopLostData})
    {
        SCOPED_TRACE("status " + std::to_string(status));
        const ChildResult child = RunFrameWithin(
            kChildBound,
            [status](int reportFd) {
                // The saves end as the report waits for them.
                ServiceWrapper::SetWatchdogReport([reportFd, status] {
                    Report(reportFd, "saved;");
                    return std::optional<int>(status);
                });
                ::kill(::getpid(), SIGTERM);
            },
            [](int) -> bool { WaitForever(); });
        EXPECT_TRUE(child.Exited(status)) << child.Describe();
        EXPECT_EQ("start;stop;saved;", child.report);
    }
}

// After "Shutdown complete" the exit still waits for something (the I/O
// service's joins, a last line on a frozen disk): it ends all the same,
// within its bound, with the stop's status.
TEST(ServiceFrameStartTest, TheExitAfterShutdownCompleteIsBounded)
{
    for (const bool kept : {true, false})
    {
        SCOPED_TRACE(kept ? "kept" : "lost");
        const ChildResult child = RunFrameWithin(
            kChildBound, [](int) { ::kill(::getpid(), SIGTERM); }, [kept](int) { return kept; }, [] { WaitForever(); });
        EXPECT_TRUE(child.Exited(kept ? 0 : qvpelmoraservicebase::kExitStopLostData)) << child.Describe();
        EXPECT_EQ("start;stop;returned;", child.report);
    }
}

}  // namespace
