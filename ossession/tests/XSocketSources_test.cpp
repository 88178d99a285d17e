#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "foundation/qvsystem/ProcessQueries.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/tests/OsTestSupport.h"
#include "ossession/qvossession/SysSessionInfoManager.h"
#include "ossession/qvossession/XSession.h"
#include "ossession/testing/ConsoleFixture.h"
#include "ossession/testing/DesktopProcess.h"
#include "ossession/testing/ManualTimerFactory.h"
#include "ossession/testing/WaitFor.h"
#include "ossession/testing/XvfbServer.h"

namespace qvossession
{
namespace
{

using qvossessiontest::ConsoleFixture;
using qvossessiontest::DesktopProcess;
using qvossessiontest::WaitFor;
using qvossessiontest::XvfbServer;

std::size_t ThreadCount()
{
    std::size_t count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task"))
    {
        while (const dirent* entry = ::readdir(tasks))
        {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(tasks);
    }
    return count;
}

std::string LinkTarget(const std::string& path)
{
    char target[4096];
    const ssize_t length = ::readlink(path.c_str(), target, sizeof(target));
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// A child of this process that runs this program (a fork that did not
// exec) other than `known`; 0 when there is none.
pid_t ForkedChild(pid_t known)
{
    const std::string self = LinkTarget("/proc/self/exe");
    const std::string parent = std::to_string(::getpid());
    for (const std::int32_t pid : qvsystem::GetProcessList())
    {
        const auto stat = qvsystem::ReadProcessStat(pid);
        if (pid != known && stat && stat->parentId == ::getpid() && stat->state != 'Z' &&
            LinkTarget("/proc/" + std::to_string(pid) + "/exe") == self)
        {
            return pid;
        }
    }
    return 0;
}

// Sends SIGCONT to a stopped server when the test leaves, however it does.
class ContinueOnExit
{
public:
    explicit ContinueOnExit(pid_t pid) : m_pid(pid) {}
    ~ContinueOnExit() { ::kill(m_pid, SIGCONT); }
    ContinueOnExit(const ContinueOnExit&) = delete;
    ContinueOnExit& operator=(const ContinueOnExit&) = delete;

private:
    pid_t m_pid;
};

// An X server that accepts connections but never answers (stopped), with a
// program of this user on its display naming the server's XAuthority file:
// the session table is built from the X socket and the virtual terminals
// (no system bus, so no logind). The start lists the display without asking
// the server; the observer then asks it for its VT, in a child that is
// killed at the question's deadline. Queries while that question waits get
// the table, and no thread stays behind once the manager is let go.
// Only an X server's own socket name names a display: another spelling of
// the same number, which any user may make and remove in the folder, must
// not end or replace that display's session.
TEST(XSocketSourcesTest, OnlyTheServersOwnSpellingNamesADisplay)
{
    const struct
    {
        const char* name;
        int display;
    } cases[] = {
        {"X0", 0},   {"X7", 7},           {"X10", 10},  {"X123456789", 123456789},
        {"X00", -1}, {"X07", -1},         {"X000", -1}, {"X0123", -1},
        {"X", -1},   {"x0", -1},          {"X1a", -1},  {"X-1", -1},
        {"X 1", -1}, {"X1234567890", -1},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(DisplayOfXSocketName(c.name), c.display) << c.name;
    }
}

TEST(XSocketSourcesTest, QueriesDuringAStartAtAFrozenServerGetItsTableAndLeaveNoThread)
{
    if (!XvfbServer::IsInstalled())
    {
        GTEST_SKIP() << "Xvfb and xauth are not installed (scripts/install-deps installs them)";
    }
    qvostest::TempDir dir;
    ConsoleFixture console;
    // The server's socket in the watched folder itself: the observer takes
    // no link there for a server.
    XvfbServer server(dir / "server.auth", console.Path("x11-unix"));
    ASSERT_TRUE(server.IsRunning());

    SessionSourceOptions options;
    options.timerFactory = std::make_shared<qvossessiontest::ManualTimerFactory>();
    // Long enough that the question is still open when the test looks for
    // it on a busy machine.
    options.xProbeTimeoutMs = 10000;
    options.xLookupMs = 10000;
    console.Apply(options);
    // The processes are the machine's: the program below is a real one.
    SessionSourceOptions applied = GetSessionSourceOptions();
    applied.procRoot = "/proc";
    SetSessionSourceOptions(applied);
    DesktopProcess desktop(
        DesktopProcess::Ids{::getuid(), ::geteuid(), ::getgid()},
        {"DISPLAY=" + server.DisplayName(), "XAUTHORITY=" + server.AuthFile(), "PATH=/usr/bin:/bin"});

    qvtesting::CapturingLogSink log(100);
    // A sanitizer's own thread starts with the first thread of the process.
    std::thread([]() {}).join();
    const std::size_t before = ThreadCount();
    ASSERT_EQ(::kill(server.Pid(), SIGSTOP), 0);
    const ContinueOnExit resume(server.Pid());

    // Queries that come while the manager starts wait for its table.
    std::shared_ptr<ISysSessionInfoManager> manager;
    std::atomic<int> first{-2};
    std::thread starting([&manager, &first]() {
        manager = SysSessionInfoManager::Instance();
        const auto sessions = manager ? manager->GetSessions() : std::vector<std::shared_ptr<SysSession>>();
        first = sessions.empty() ? -1 : sessions.front()->GetId();
    });
    std::atomic<int> during{-2};
    std::thread querying([&during]() { during = GetFirstSessionId(); });
    starting.join();
    querying.join();
    ASSERT_TRUE(manager);
    EXPECT_EQ(during.load(), first.load());
    // The start itself ends: its table has the framebuffer and the X session.
    EXPECT_NE(first.load(), -1);
    EXPECT_TRUE(log.Contains(L"XSocket observer: adding XSession"));

    // While the manager lives, its observer asks the frozen server.
    ASSERT_TRUE(WaitFor([]() { return ForkedChild(0) != 0; }, std::chrono::seconds(30)))
        << "no question to the server came; the log:\n"
        << log.Dump();
    // Queries meanwhile are answered from the table, not held by the server.
    EXPECT_EQ(GetFirstSessionId(), first.load());
    GetOwnProcessSessionId();
    EXPECT_FALSE(manager->IsReliable());
    EXPECT_FALSE(log.Contains(L"SysSessionInfoManager: own session not found in time"));
    EXPECT_FALSE(log.Contains(L"SysSessionInfoManager: sessions not listed in time"));

    // Let go while the question waits: the stop ends at its deadline at the
    // latest.
    manager.reset();
    // Every query's thread and the manager's threads are gone again while
    // the server stays stopped.
    EXPECT_TRUE(WaitFor([before]() { return ThreadCount() <= before; }, std::chrono::seconds(60)))
        << ThreadCount() << " threads, " << before << " before";
}

}  // namespace
}  // namespace qvossession
