#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <climits>
#include <string>

#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/CurrentProcess.h"
#include "foundation/qvsystem/Daemonizer.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/tests/OsTestSupport.h"

namespace
{

using qvostest::ChildResult;
using qvostest::Report;
using qvostest::RunInChild;
using qvostest::TempDir;
using qvsystem::Daemonizer;

std::string CurrentDirectory()
{
    char buffer[PATH_MAX] = {};
    return ::getcwd(buffer, sizeof(buffer)) != nullptr ? std::string(buffer) : std::string();
}

std::string LinkTarget(const std::string& link)
{
    char buffer[PATH_MAX] = {};
    const ssize_t length = ::readlink(link.c_str(), buffer, sizeof(buffer) - 1);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

// What the process that goes on after Daemonize looks like.
std::string DescribeSelf()
{
    const mode_t mask = ::umask(0);
    return "cwd=" + CurrentDirectory() + " umask=" + std::to_string(mask) +
           " leader=" + std::to_string(::getsid(0) == ::getpid()) + " sid=" + std::to_string(::getsid(0)) +
           " stdin=" + LinkTarget("/proc/self/fd/0") + " stdout=" + LinkTarget("/proc/self/fd/1") +
           " stderr=" + LinkTarget("/proc/self/fd/2");
}

TEST(DaemonizeTest, WithoutDetachingFailuresPrintTheirMessageAndExitWithOne)
{
    TempDir dir;
    struct Case
    {
        const char* name;
        std::string directory;
        int status;
        std::string standardError;
        std::string report;
    };
    const Case cases[] = {
        {"no executable directory", "", 1, "Error: Executable directory could not be found\n", ""},
        {"missing directory", dir / "missing", 1, "Error: chdir failed\n", ""},
        {"a file, not a directory", __FILE__, 1, "Error: chdir failed\n", ""},
        {"existing directory", dir.Path(), 0, "", "cwd=" + dir.Path() + " umask=18"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const ChildResult child = RunInChild([&](int reportFd) {
            ::umask(077);
            Daemonizer(c.directory, false).Daemonize();
            const mode_t mask = ::umask(0);
            Report(reportFd, "cwd=" + CurrentDirectory() + " umask=" + std::to_string(mask));
            return 0;
        });
        EXPECT_TRUE(child.Exited(c.status)) << child.Describe();
        EXPECT_EQ(c.standardError, child.standardError);
        EXPECT_EQ(c.report, child.report);
    }
}

TEST(DaemonizeTest, DetachingLeavesAGrandchildInANewSessionOnTheNullDevice)
{
    TempDir dir;
    const ChildResult child = RunInChild([&](int reportFd) {
        Report(reportFd, "before sid=" + std::to_string(::getsid(0)) + "\n");
        Daemonizer(dir.Path(), true).Daemonize();
        Report(reportFd, DescribeSelf());
        return 0;
    });
    // The first parent ends with 0 as soon as it has forked; the report
    // arrives once the last process holding the pipe ends.
    ASSERT_TRUE(child.Exited(0)) << child.Describe();
    EXPECT_EQ("", child.standardError);
    const auto newline = child.report.find('\n');
    ASSERT_NE(std::string::npos, newline) << child.report;
    const std::string before = child.report.substr(0, newline);
    const std::string after = child.report.substr(newline + 1);
    EXPECT_EQ("cwd=" + dir.Path() + " umask=18 leader=0", after.substr(0, after.find(" sid=")));
    EXPECT_NE(std::string::npos, after.find(" stdin=/dev/null stdout=/dev/null stderr=/dev/null")) << after;
    EXPECT_EQ(std::string::npos, after.find(before.substr(7) + " ")) << before << " / " << after;
}

TEST(DaemonizeTest, DetachingWithoutANullDeviceExitsWithOneAndPrintsNothing)
{
    TempDir dir;
    const ChildResult child = RunInChild([&](int reportFd) {
        Daemonizer(dir.Path(), true, dir / "no-null-device").Daemonize();
        Report(reportFd, "went on");
        return 0;
    });
    EXPECT_TRUE(child.Exited(1)) << child.Describe();
    EXPECT_EQ("", child.standardError);
    EXPECT_EQ("", child.report);
}

TEST(DaemonizeTest, DetachingWithAMissingDirectoryFailsSilentlyAfterTheStreamsAreGone)
{
    TempDir dir;
    int status = -1;
    // The failing grandchild is not our child; it reports its end through
    // the pipe it closes.
    const ChildResult child = RunInChild([&](int reportFd) {
        Report(reportFd, "start;");
        Daemonizer(dir / "missing", true).Daemonize();
        Report(reportFd, "went on");
        return 0;
    });
    status = child.status;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.Describe();
    EXPECT_EQ("start;", child.report);
    EXPECT_EQ("", child.standardError);
}

TEST(ExecutablePathTest, DirectoryRuleForQvBin)
{
    struct Case
    {
        const char* path;
        const wchar_t* directory;
    };
    const Case cases[] = {
        {"/opt/product/qv_bin/daemon", L"/opt/product/"},
        {"/opt/product/bin/daemon", L"/opt/product/bin/"},
        {"/opt/product/qv_bin2/daemon", L"/opt/product/qv_bin2/"},
        {"/opt/qv_bin/product/daemon", L"/opt/qv_bin/product/"},
        {"/qv_bin/daemon", L"/"},
        {"/daemon", L"/"},
        {"", L""},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.directory, qvsystem::ExecutableDirectoryOf(c.path)) << c.path;
    }
}

TEST(ExecutablePathTest, ReadsTheLinkOfTheRunningExecutable)
{
    TempDir dir;
    boost::filesystem::create_directories(dir / "install/qv_bin");
    qvostest::WriteText(dir / "install/qv_bin/daemon", "");
    ASSERT_EQ(0, ::symlink((dir / "install/qv_bin/daemon").c_str(), (dir / "exe").c_str()));
    EXPECT_EQ(dir / "install/qv_bin/daemon", qvsystem::GetExecutablePath(dir / "exe"));
    EXPECT_EQ(qvstd::Utf8ToWide(dir / "install/"), qvsystem::GetExecutableDirectory(dir / "exe"));

    // This test program itself.
    const std::string self = LinkTarget("/proc/self/exe");
    EXPECT_EQ(self, qvsystem::GetExecutablePath());
    EXPECT_EQ(qvstd::Utf8ToWide(self), qvsystem::GetExecutablePathW());
    EXPECT_EQ(qvstd::Utf8ToWide(boost::filesystem::path(self).parent_path().string() + "/"),
              qvsystem::GetExecutableDirectory());

    qvtesting::CapturingLogSink sink;
    EXPECT_EQ("", qvsystem::GetExecutablePath(dir / "no-link"));
    EXPECT_EQ(L"", qvsystem::GetExecutableDirectory(dir / "no-link"));
    EXPECT_TRUE(sink.Contains(300, L"GetExecutablePath: cannot get app dir")) << sink.Dump();
}

TEST(ExecutablePathTest, ProcessIdentityWrappers)
{
    EXPECT_EQ(::getpid(), qvsystem::GetCurrentProcessId());
    EXPECT_EQ(::getuid() == 0, qvsystem::IsRootUser());
    EXPECT_EQ(static_cast<std::int64_t>(::getpid()), qvsystem::GetCurrentThreadId());  // gtest's main thread
}

}  // namespace
