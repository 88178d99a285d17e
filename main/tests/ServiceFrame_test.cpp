// The service frame's decisions: the detach switches, which signals end the
// service, the termination flag and the shutdown watchdog.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvlogging/Logging.h"
#include "foundation/qvsystem/SignalHandler.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/tests/OsTestSupport.h"
#include "main/qvclientbase/ProcessControl.h"
#include "main/qvpelmoraservicebase/ServiceWrapperLin.h"
#include "main/qvpelmoraservicebase/StopWatchdog.h"

namespace
{

using qvpelmoraservicebase::ServiceWrapperLin;

TEST(ServiceFrameTest, DaemonizeSwitchesLastOneWins)
{
    struct Case
    {
        const char* name;
        std::vector<std::wstring> args;
        bool initial;
        bool expected;
    };
    const Case cases[] = {
        {"no switch detaches", {L"PelmoraMonitoring"}, true, true},
        {"-d then -f stays", {L"PelmoraMonitoring", L"-d", L"-f"}, true, false},
        {"-f then -d detaches", {L"PelmoraMonitoring", L"-f", L"-d"}, true, true},
        {"other arguments are ignored", {L"PelmoraMonitoring", L"-x", L"--foreground", L"f"}, true, true},
        {"the program name is no switch", {L"-f"}, true, true},
        {"-f among others", {L"PelmoraMonitoring", L"x", L"-f", L"y"}, true, false},
        {"an empty command line keeps the initial value", {}, false, false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(ServiceWrapperLin::ParseDaemonizeSwitches(c.args, c.initial), c.expected) << c.name;
    }
}

// "-h"/"--help" and "--version" start nothing, wherever they stand; "-d"
// and "-f" as ever; everything else is ignored, and named so that the
// program can say so.
TEST(ServiceFrameTest, CommandLineAsksForUsageVersionOrARun)
{
    using Action = ServiceWrapperLin::CommandLine::Action;
    struct Case
    {
        const char* name;
        std::vector<std::wstring> args;
        Action action;
        bool daemonize;
        std::vector<std::wstring> ignored;
    };
    const Case cases[] = {
        {"nothing", {L"PelmoraMonitoring"}, Action::Run, true, {}},
        {"--help", {L"PelmoraMonitoring", L"--help"}, Action::Usage, true, {}},
        {"-h after -f", {L"PelmoraMonitoring", L"-f", L"-h"}, Action::Usage, false, {}},
        {"--version", {L"PelmoraMonitoring", L"--version"}, Action::Version, true, {}},
        {"--version and --help", {L"PelmoraMonitoring", L"--help", L"--version"}, Action::Usage, true, {}},
        {"a mistyped -f", {L"PelmoraMonitoring", L"--f"}, Action::Run, true, {L"--f"}},
        {"others around -f", {L"PelmoraMonitoring", L"-x", L"-f", L"help"}, Action::Run, false, {L"-x", L"help"}},
        {"the program name is no switch", {L"--help"}, Action::Run, true, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const ServiceWrapperLin::CommandLine line = ServiceWrapperLin::ParseCommandLine(c.args);
        EXPECT_EQ(line.action, c.action);
        EXPECT_EQ(line.daemonize, c.daemonize);
        EXPECT_EQ(line.ignored, c.ignored);
    }
    const std::string usage = ServiceWrapperLin::Usage("PelmoraMonitoring");
    EXPECT_EQ(usage.rfind("Usage: PelmoraMonitoring [-d | -f]\n", 0), 0u) << usage;
    // What a newcomer needs before a start: that it runs as root, where its
    // files go, and how a detached daemon is stopped.
    for (const char* named :
         {"  -d ", "  -f ", "--help", "--version", "root", "/opt/quorvantis/config/global.conf", "logfiles/",
          "/var/opt/quorvantis-rm/", "SIGTERM", "/var/opt/quorvantis-rm/PelmoraMonitoring.lock"})
    {
        EXPECT_NE(usage.find(named), std::string::npos) << named;
    }
}

TEST(ServiceFrameTest, OnlyPoliteSignalsTerminate)
{
    struct Case
    {
        int signalNumber;
        bool terminates;
    };
    const Case cases[] = {
        {SIGHUP, true},   {SIGINT, true},   {SIGQUIT, true}, {SIGTERM, true}, {SIGUSR1, false}, {SIGPIPE, false},
        {SIGSEGV, false}, {SIGABRT, false}, {SIGILL, false}, {SIGFPE, false}, {0, false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(qvclientbase::ProcessControl::IsTerminationSignal(c.signalNumber), c.terminates)
            << "signal " << c.signalNumber;
    }
}

TEST(ServiceFrameTest, TerminationCallbackRunsOnceAndTheFlagStays)
{
    int calls = 0;
    qvclientbase::ProcessControl::SetTerminationCallback([&] { ++calls; });
    qvclientbase::ProcessControl::RequestTermination();
    qvclientbase::ProcessControl::RequestTermination();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(qvclientbase::ProcessControl::IsTerminationRequested());
    EXPECT_TRUE(qvclientbase::ProcessControl::IsTerminationRequested());
    qvclientbase::ProcessControl::SetTerminationCallback([] {});
}

TEST(ServiceFrameTest, WatchdogStaysQuietWhenTheStopReturns)
{
    qvtesting::CapturingLogSink log;
    bool expired = false;
    bool stopped = false;
    ServiceWrapperLin::RunUnderWatchdog([&] { stopped = true; }, std::chrono::seconds(10), [&] { expired = true; });
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(expired);
    EXPECT_TRUE(log.Contains(L"Shutdown complete"));
    EXPECT_FALSE(log.Contains(L"Shutdown watchdog expired!"));
}

TEST(ServiceFrameTest, WatchdogEndsAStopThatBlocks)
{
    qvtesting::CapturingLogSink log;
    std::mutex mutex;
    std::condition_variable changed;
    bool expired = false;
    // The stop blocks until the watchdog acts, as a hanging stop would; in
    // the service the watchdog's action kills the process.
    ServiceWrapperLin::RunUnderWatchdog(
        [&] {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return expired; });
        },
        std::chrono::milliseconds(20),
        [&] {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                expired = true;
            }
            changed.notify_all();
        });
    EXPECT_TRUE(expired);
    EXPECT_FALSE(log.Contains(L"Shutdown complete"));
}

// A stop that the watchdog ends: the report the stop set (what it has not
// saved) is logged after "Shutdown watchdog expired!" and before the end;
// a stop that returns in time leaves it unsaid.
TEST(ServiceFrameTest, AnExpiredWatchdogSaysWhatIsNotSavedBeforeTheEnd)
{
    struct Case
    {
        const char* name;
        bool stopHangs;
    };
    const Case cases[] = {{"the stop hangs", true}, {"the stop returns", false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        qvtesting::CapturingLogSink log;
        std::mutex mutex;
        std::condition_variable changed;
        bool ended = false;
        bool reportBeforeEnd = false;
        qvpelmoraservicebase::ServiceWrapper::SetWatchdogReport([] {
            QV_LOG(qvapplog::LogLevel::Critical, L"1 of 3 stores not saved (inventory)");
            return std::optional<int>();
        });
        ServiceWrapperLin::RunUnderWatchdog(
            [&] {
                if (c.stopHangs)
                {
                    // Until the watchdog's action has ended the "process".
                    std::unique_lock<std::mutex> lock(mutex);
                    changed.wait(lock, [&] { return ended; });
                }
            },
            c.stopHangs ? std::chrono::milliseconds(20) : std::chrono::milliseconds(std::chrono::seconds(60)),
            [&] {
                ServiceWrapperLin::ReportAndEnd([&] {
                    reportBeforeEnd = log.Contains(L"1 of 3 stores not saved (inventory)");
                    {
                        const std::lock_guard<std::mutex> lock(mutex);
                        ended = true;
                    }
                    changed.notify_all();
                });
            });
        qvpelmoraservicebase::ServiceWrapper::SetWatchdogReport({});

        const std::vector<std::wstring> texts = log.Texts();
        const auto at = [&](std::wstring_view fragment) {
            return std::find_if(texts.begin(), texts.end(),
                                [&](const std::wstring& text) { return text.find(fragment) != std::wstring::npos; }) -
                   texts.begin();
        };
        const auto none = static_cast<std::ptrdiff_t>(texts.size());
        EXPECT_EQ(ended, c.stopHangs);
        if (c.stopHangs)
        {
            ASSERT_LT(at(L"Shutdown watchdog expired!"), none);
            ASSERT_LT(at(L"1 of 3 stores not saved (inventory)"), none);
            EXPECT_LT(at(L"Shutdown watchdog expired!"), at(L"1 of 3 stores not saved (inventory)"));
            EXPECT_TRUE(reportBeforeEnd);
        }
        else
        {
            EXPECT_EQ(at(L"1 of 3 stores not saved"), none);
            EXPECT_LT(at(L"Shutdown complete"), none);
        }
    }
}

// The watchdog expires while the final saves are under way and they end
// inside the report's wait: a report that finds every save done gives the
// stop's own status, so the stop is complete ("Shutdown complete") and ends
// with that status instead of being killed; one that finds a save not done
// gives none, and the end kills as before.
TEST(ServiceFrameTest, AReportThatFindsEverySaveDoneEndsWithTheStopsOwnStatus)
{
    struct Case
    {
        const char* name;
        std::optional<int> status;
    };
    const Case cases[] = {
        {"every save done", 0},
        {"every save done, one failed", qvpelmoraservicebase::kExitStopLostData},
        {"a save not done", std::nullopt},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        qvtesting::CapturingLogSink log;
        qvpelmoraservicebase::ServiceWrapper::SetWatchdogReport([&c] { return c.status; });
        bool killed = false;
        std::optional<int> endedWith;
        ServiceWrapperLin::ReportAndEnd([&] { killed = true; }, std::chrono::seconds(60),
                                        [&](int status) { endedWith = status; });
        qvpelmoraservicebase::ServiceWrapper::SetWatchdogReport({});
        EXPECT_EQ(endedWith, c.status);
        EXPECT_EQ(killed, !c.status.has_value());
        EXPECT_EQ(log.Contains(L"Shutdown complete"), c.status.has_value());
        EXPECT_TRUE(log.Contains(L"Shutdown watchdog expired!"));
    }
}

// The report asks the stores, and one of them may be stuck behind a frozen
// disk after all: the end comes all the same, once the report's limit has
// passed, and says the report did not finish.
TEST(ServiceFrameTest, AReportThatHangsDoesNotHoldOffTheEnd)
{
    qvtesting::CapturingLogSink log;
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    bool reportEnded = false;
    qvpelmoraservicebase::ServiceWrapper::SetWatchdogReport([&] {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return release; });
        reportEnded = true;
        changed.notify_all();
        return std::optional<int>(0);
    });
    bool ended = false;
    ServiceWrapperLin::ReportAndEnd([&] { ended = true; }, std::chrono::milliseconds(50));
    qvpelmoraservicebase::ServiceWrapper::SetWatchdogReport({});
    bool endedWhileTheReportHung = false;
    {
        // The report's thread goes on; it must be done before what it uses goes.
        std::unique_lock<std::mutex> lock(mutex);
        endedWhileTheReportHung = ended && !reportEnded;
        release = true;
        changed.notify_all();
        changed.wait(lock, [&] { return reportEnded; });
    }
    EXPECT_TRUE(endedWhileTheReportHung);
    EXPECT_TRUE(log.Contains(L"Shutdown watchdog expired!"));
}

// The log's disk frozen: every log write waits, as a line written on a
// frozen file system does, and holds the logger for every other thread.
// Installed process-wide like a logger; Thaw lets the waiting writes end.
class FrozenLog
{
public:
    FrozenLog() : previous_(qvlogging::GetLoggingHooks())
    {
        {
            const std::lock_guard<std::mutex> lock(State().mutex);
            State().frozen = true;
            State().waiting = 0;
        }
        qvlogging::LoggingHookTable table;
        table.writeLine = [](const std::wstring&, int) { Wait(); };
        table.writeLineWithTime = [](const std::wstring&, int, const std::wstring&, std::uint64_t) { Wait(); };
        table.writeSiteLine = [](int, const qvlogging::LogSite&, std::uint64_t, const std::wstring&) { Wait(); };
        table.getLogLevel = [] { return 0; };
        qvlogging::InstallLoggingHooks(table);
    }
    ~FrozenLog()
    {
        Thaw();
        // The writes that waited end before the hooks go.
        std::unique_lock<std::mutex> lock(State().mutex);
        State().changed.wait(lock, [] { return State().waiting == 0; });
        lock.unlock();
        qvlogging::InstallLoggingHooks(previous_);
    }
    FrozenLog(const FrozenLog&) = delete;
    FrozenLog& operator=(const FrozenLog&) = delete;

    void Thaw()
    {
        const std::lock_guard<std::mutex> lock(State().mutex);
        State().frozen = false;
        State().changed.notify_all();
    }

private:
    struct Shared
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool frozen = false;
        int waiting = 0;
    };
    static Shared& State()
    {
        static Shared shared;
        return shared;
    }
    static void Wait()
    {
        std::unique_lock<std::mutex> lock(State().mutex);
        ++State().waiting;
        State().changed.wait(lock, [] { return !State().frozen; });
        --State().waiting;
        State().changed.notify_all();
    }

    qvlogging::LoggingHookTable previous_;
};

// With every log write waiting on a frozen disk, a stop that hangs (on its
// own log line) still ends: the watchdog's expiry line and its report wait
// on a thread of their own, and the end comes within the report's limit,
// with or without a report.
TEST(ServiceFrameTest, NoLogWriteStandsBetweenTheWatchdogAndItsEnd)
{
    for (const bool withReport : {false, true})
    {
        SCOPED_TRACE(withReport ? "with a report" : "without a report");
        FrozenLog frozen;
        if (withReport)
        {
            qvpelmoraservicebase::ServiceWrapper::SetWatchdogReport([] {
                QV_LOG(qvapplog::LogLevel::Critical, L"1 of 3 stores not saved");
                return std::optional<int>();
            });
        }
        std::mutex mutex;
        std::condition_variable changed;
        bool ended = false;
        std::thread stopping([&] {
            ServiceWrapperLin::RunUnderWatchdog(
                [] { QV_LOG(qvapplog::LogLevel::Info, L"Process received SIGTERM from process: 1"); },
                std::chrono::milliseconds(20),
                [&] {
                    ServiceWrapperLin::ReportAndEnd(
                        [&] {
                            const std::lock_guard<std::mutex> lock(mutex);
                            ended = true;
                            changed.notify_all();
                        },
                        std::chrono::milliseconds(50));
                });
        });
        {
            std::unique_lock<std::mutex> lock(mutex);
            // A failure bound only: the end comes after some 70 ms.
            EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return ended; }))
                << "the end waited on the log";
        }
        // The log thaws only now, after the end.
        frozen.Thaw();
        stopping.join();
        qvpelmoraservicebase::ServiceWrapper::SetWatchdogReport({});
    }
}

// The watchdog of the service is armed by the stop request itself, as the
// signal handling records it, whatever the thread that would take the
// request does (here: nothing, as if stuck on a log write); a signal that
// is no stop request does not arm it. In a child process: the signal
// handling is process-wide.
TEST(ServiceFrameTest, TheStopRequestArmsTheWatchdogWithoutTheMainThread)
{
    const qvostest::ChildResult child = qvostest::RunInChild([](int reportFd) {
        qvsystem::SignalHandler::Install([](int, siginfo_t*, void*) {});
        const int requests = qvsystem::SignalHandler::StopRequestDescriptor();
        if (requests < 0)
        {
            return 3;
        }
        const auto readable = [requests] {
            pollfd wait{requests, POLLIN, 0};
            return ::poll(&wait, 1, 0) == 1;
        };
        std::mutex mutex;
        std::condition_variable changed;
        bool expired = false;
        qvpelmoraservicebase::StopWatchdog watchdog(
            std::chrono::milliseconds(20),
            [&] {
                const std::lock_guard<std::mutex> lock(mutex);
                expired = true;
                changed.notify_all();
            },
            requests);
        // Handled on this thread before raise returns.
        ::raise(SIGUSR1);
        qvostest::Report(reportFd, readable() ? "usr1 arms;" : "usr1 does not arm;");
        ::raise(SIGTERM);
        qvostest::Report(reportFd, readable() ? "term arms;" : "term does not arm;");
        std::unique_lock<std::mutex> lock(mutex);
        // A failure bound only.
        if (changed.wait_for(lock, std::chrono::seconds(60), [&] { return expired; }))
        {
            qvostest::Report(reportFd, "expired;");
        }
        lock.unlock();
        qvostest::Report(reportFd, watchdog.Finish() ? "finished in time;" : "not in time;");
        return 0;
    });
    ASSERT_TRUE(child.Exited(0)) << child.Describe();
    EXPECT_EQ(child.report, "usr1 does not arm;term arms;expired;not in time;");
}

// With the stop requests blocked from the start (as main does before any
// thread), a stop request sent to the process is taken on the watchdog's
// thread, whatever the others do: here the main thread waits in a poll that
// the signal never reaches, as if asleep on a disk. In a child process: the signal
// handling and the mask are process-wide.
TEST(ServiceFrameTest, AStopRequestIsTakenByTheWatchdogsThreadAlone)
{
    const qvostest::ChildResult child = qvostest::RunInChild([](int reportFd) {
        qvsystem::SignalHandler::BlockStopRequests();
        qvsystem::SignalHandler::Install([](int, siginfo_t*, void*) {});
        const int requests = qvsystem::SignalHandler::StopRequestDescriptor();
        if (requests < 0)
        {
            return 3;
        }
        sigset_t mask;
        ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        qvostest::Report(reportFd, sigismember(&mask, SIGTERM) == 1 ? "blocked here;" : "taken here;");
        int hold[2];
        if (::pipe(hold) != 0)
        {
            return 4;
        }
        std::mutex mutex;
        std::condition_variable changed;
        bool expired = false;
        qvpelmoraservicebase::StopWatchdog watchdog(
            std::chrono::milliseconds(20),
            [&] {
                {
                    const std::lock_guard<std::mutex> lock(mutex);
                    expired = true;
                }
                changed.notify_all();
                // Lets the main thread go.
                [[maybe_unused]] const ssize_t written = ::write(hold[1], "x", 1);
            },
            requests);
        // Sent to the process: the kernel hands it to a thread that does not
        // block it, while this one waits in a poll that no signal reaches.
        ::kill(::getpid(), SIGTERM);
        // A failure bound only.
        pollfd wait{hold[0], POLLIN, 0};
        [[maybe_unused]] const int ready = ::poll(&wait, 1, 60000);
        std::unique_lock<std::mutex> lock(mutex);
        // A failure bound only.
        if (changed.wait_for(lock, std::chrono::seconds(60), [&] { return expired; }))
        {
            qvostest::Report(reportFd, "armed and expired;");
        }
        lock.unlock();
        qvostest::Report(reportFd, qvsystem::SignalHandler::PeekPendingSignal() == SIGTERM ? "recorded;" : "lost;");
        return 0;
    });
    ASSERT_TRUE(child.Exited(0)) << child.Describe();
    EXPECT_EQ(child.report, "blocked here;armed and expired;recorded;");
}

}  // namespace
