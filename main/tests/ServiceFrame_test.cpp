// The service frame's decisions: the detach switches, which signals end the
// service, the termination flag and the shutdown watchdog.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>

#include "foundation/testing/CapturingLogSink.h"
#include "main/qvclientbase/ProcessControl.h"
#include "main/qvpelmoraservicebase/ServiceWrapperLin.h"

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
    EXPECT_TRUE(log.Contains(L"Shutdown watchdog expired!"));
    EXPECT_FALSE(log.Contains(L"Shutdown complete"));
}

}  // namespace
