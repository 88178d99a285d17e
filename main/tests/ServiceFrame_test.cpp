// The service frame's decisions: the detach switches, which signals end the
// service, the termination flag and the shutdown watchdog.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/qvapplog/Log.h"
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
        qvpelmoraservicebase::ServiceWrapper::SetWatchdogReport(
            [] { QV_LOG(qvapplog::LogLevel::Critical, L"1 of 3 stores not saved (inventory)"); });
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
    EXPECT_TRUE(
        log.Contains(qvapplog::LogLevel::Critical, L"Shutdown watchdog: the report of what is lost did not finish"));
}

}  // namespace
