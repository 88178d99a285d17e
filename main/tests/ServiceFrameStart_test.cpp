// The frame's start as the program runs it: the callback for the process
// that goes on, and a start that throws, which ends the run with status 1
// and its reason instead of an abort.

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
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

}  // namespace
