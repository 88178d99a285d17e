// The session of this process when it runs on an X display, found by the
// real session manager from the X sockets of a console folder that shows
// real servers (Xvfb, and listeners that never answer): it follows the
// display to a server that replaced its own, and is known at once however
// many displays do not answer.

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/qvencrypt/Crc32.h"
#include "foundation/qvsystem/UniqueFd.h"
#include "foundation/tests/OsTestSupport.h"
#include "ossession/qvossession/OwnSessionCache.h"
#include "ossession/qvossession/SysSessionInfoManager.h"
#include "ossession/testing/ConsoleFixture.h"
#include "ossession/testing/ManualTimerFactory.h"
#include "ossession/testing/SilentXServer.h"
#include "ossession/testing/WaitFor.h"
#include "ossession/testing/XvfbServer.h"

namespace qvossession
{
namespace
{

using namespace std::chrono_literals;
using qvossessiontest::ConsoleFixture;
using qvossessiontest::SilentXServer;
using qvossessiontest::WaitFor;
using qvossessiontest::XvfbServer;

std::string SocketLink(const ConsoleFixture& console, int display)
{
    return console.Path("x11-unix") + "/X" + std::to_string(display);
}

// Shows a real X socket in the console's socket folder as display
// `display`: the socket node itself under a second name. With a holder, /proc shows it holding the socket there: its
// process entry is the real one, and the kernel's lines of its socket are
// in the console's net/unix under the folder's path.
::testing::AssertionResult LinkServer(const ConsoleFixture& console, pid_t holder, const std::string& socket,
                                      int display)
{
    const std::string link = SocketLink(console, display);
    if (holder > 0)
    {
        const std::string entry = console.Path("proc") + "/" + std::to_string(holder);
        if (::symlink(("/proc/" + std::to_string(holder)).c_str(), entry.c_str()) != 0)
        {
            return ::testing::AssertionFailure() << "no process entry " << entry;
        }
        std::ifstream kernel("/proc/net/unix");
        std::string header;
        std::getline(kernel, header);
        std::string lines;
        const std::string ending = " " + socket;
        for (std::string line; std::getline(kernel, line);)
        {
            if (line.size() > ending.size() && line.compare(line.size() - ending.size(), ending.size(), ending) == 0)
            {
                lines += line.substr(0, line.size() - socket.size()) + link + "\n";
            }
        }
        if (lines.empty())
        {
            return ::testing::AssertionFailure() << "the kernel lists no socket at " << socket;
        }
        const std::string table = console.Path("proc") + "/net/unix";
        const bool fresh = ::access(table.c_str(), F_OK) != 0;
        ::mkdir(console.Path("proc/net").c_str(), 0755);
        std::ofstream out(table, std::ios::app);
        out << (fresh ? header + "\n" : std::string()) << lines;
        if (!out.flush())
        {
            return ::testing::AssertionFailure() << "cannot write " << table;
        }
    }
    // The socket node itself (a second name of it, on the same /tmp), as a
    // server's folder holds it: a symbolic link there is no display.
    if (::link(socket.c_str(), link.c_str()) != 0)
    {
        return ::testing::AssertionFailure() << "no link " << link << " (errno " << errno << ")";
    }
    return ::testing::AssertionSuccess();
}

// A program of a display whose environment names an XAuthority file, as
// /proc shows it: its environment and its ids (root's).
void AddDesktopProgram(const ConsoleFixture& console, int pid, const std::string& displayName,
                       const std::string& authFile)
{
    const std::string entry = console.Path("proc") + "/" + std::to_string(pid);
    ::mkdir(entry.c_str(), 0755);
    std::ofstream(entry + "/environ", std::ios::binary | std::ios::trunc)
        << "DISPLAY=" << displayName << '\0' << "XAUTHORITY=" << authFile << '\0' << "PATH=/usr/bin:/bin" << '\0';
    std::ofstream(entry + "/status", std::ios::trunc)
        << "Name:\tsleep\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t" << pid << "\nNgid:\t0\nPid:\t" << pid
        << "\nPPid:\t1\nTracerPid:\t0\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nFDSize:\t64\nGroups:\t \n";
}

int XSocketSessionId(pid_t server, int display)
{
    return static_cast<int>(qvencrypt::ComputeCrc32(std::to_string(server) + "::" + std::to_string(display)));
}

void ApplyOptions(ConsoleFixture& console, int xLookupMs)
{
    SessionSourceOptions options;
    options.timerFactory = std::make_shared<qvossessiontest::ManualTimerFactory>();
    options.xProbeTimeoutMs = xLookupMs;
    options.xLookupMs = xLookupMs;
    console.Apply(options);
}

// The X server of this process's display is replaced (the old one ends, a
// new one takes the display): the own session is the new server's, not
// "none" because the old session object is gone.
TEST(OwnXSession, FollowsTheDisplayToTheServerThatReplacedItsOwn)
{
    if (!XvfbServer::IsInstalled())
    {
        GTEST_SKIP() << "Xvfb and xauth are not installed (scripts/install-deps installs them)";
    }
    qvostest::TempDir dir;
    XvfbServer first(dir / "first.auth");
    ASSERT_TRUE(first.IsRunning());
    const int display = first.Display();
    const int firstId = XSocketSessionId(first.Pid(), display);

    ConsoleFixture console;
    ApplyOptions(console, 5000);
    ASSERT_TRUE(LinkServer(console, first.Pid(), first.Socket(), display));
    console.AddProcess(static_cast<int>(::getpid()), "DISPLAY=:" + std::to_string(display) + std::string(1, '\0'));

    OwnSessionCache cache;
    cache.Start();
    ASSERT_TRUE(WaitFor([&] { return cache.OwnSessionId() == firstId; }, 2min)) << cache.OwnSessionId().value_or(-2);

    // The server ends and its socket goes with it.
    const pid_t firstPid = first.Pid();
    first.Stop();
    ASSERT_EQ(::unlink(SocketLink(console, display).c_str()), 0);
    ASSERT_EQ(::unlink((console.Path("proc") + "/" + std::to_string(firstPid)).c_str()), 0);
    ASSERT_TRUE(WaitFor([&] { return cache.OwnSessionId() == -1; }, 2min)) << cache.OwnSessionId().value_or(-2);

    // Another server takes the display.
    XvfbServer second(dir / "second.auth");
    ASSERT_TRUE(second.IsRunning());
    const int secondId = XSocketSessionId(second.Pid(), display);
    ASSERT_NE(secondId, firstId);
    ASSERT_TRUE(LinkServer(console, second.Pid(), second.Socket(), display));
    EXPECT_TRUE(WaitFor([&] { return cache.OwnSessionId() == secondId; }, 2min))
        << cache.OwnSessionId().value_or(-2) << ", the new server's session is " << secondId;
    EXPECT_EQ(cache.OwnSessionIdOrNone(), static_cast<std::uint32_t>(secondId));
    cache.Stop();
}

// This process runs on a display that answers, beside three whose
// listeners never do (each named by a program with its own cookie file).
// The own session's id needs no answer: it is known while the questions
// to the silent displays still wait. Those questions are asked side by
// side, and the answering display's VT is learned meanwhile, so its session
// is bound and in front without waiting for them either.
TEST(OwnXSession, KnownAtOnceBesideDisplaysThatNeverAnswer)
{
    if (!XvfbServer::IsInstalled())
    {
        GTEST_SKIP() << "Xvfb and xauth are not installed (scripts/install-deps installs them)";
    }
    qvostest::TempDir dir;
    XvfbServer live(dir / "live.auth");
    ASSERT_TRUE(live.IsRunning());
    ASSERT_TRUE(XvfbServer::SetVTProperty(live.DisplayName(), live.AuthFile(), 7, 32, dir / "setvt.py"));
    std::vector<std::unique_ptr<SilentXServer>> silent;
    for (int i = 0; i < 3; ++i)
    {
        silent.push_back(std::make_unique<SilentXServer>(800, 849));
        ASSERT_TRUE(silent.back()->IsListening());
    }

    ConsoleFixture console;
    // Each question may take this long: far longer than anything here needs
    // on any machine, so a wait for one of them shows.
    ApplyOptions(console, 90000);
    console.SetActiveVT("tty7\n");
    ASSERT_TRUE(LinkServer(console, live.Pid(), live.Socket(), live.Display()));
    int program = 3999000;
    for (const auto& server : silent)
    {
        const std::string cookie = dir / ("cookie" + std::to_string(server->Display()));
        ASSERT_TRUE(server->WriteAuthFile(cookie));
        AddDesktopProgram(console, ++program, server->DisplayName(), cookie);
        ASSERT_TRUE(LinkServer(console, 0, SilentXServer::SocketPath(server->Display()), server->Display()));
    }
    console.AddProcess(static_cast<int>(::getpid()), "DISPLAY=" + live.DisplayName() + std::string(1, '\0'));
    const int expected = XSocketSessionId(live.Pid(), live.Display());

    // The question to each silent display: the probe child that connected.
    std::vector<qvsystem::UniqueFd> questions(silent.size());
    const auto collect = [&] {
        for (std::size_t i = 0; i < silent.size(); ++i)
        {
            if (!questions[i].IsValid())
            {
                const pid_t child = silent[i]->NextClient([] { return true; });
                if (child > 0)
                {
                    questions[i] = qvsystem::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
                }
            }
        }
    };
    const auto aQuestionEnded = [&] {
        for (const auto& question : questions)
        {
            pollfd entry{question.Get(), POLLIN, 0};
            if (question.IsValid() && ::poll(&entry, 1, 0) == 1)
            {
                return true;
            }
        }
        return false;
    };
    // Until the condition holds, or until a question to a silent display
    // has ended (at its deadline): what comes after that came too late.
    const auto beforeAnyDeadline = [&](const std::function<bool()>& condition) {
        const auto hung = std::chrono::steady_clock::now() + 10min;
        for (;;)
        {
            collect();
            if (condition())
            {
                return true;
            }
            if (aQuestionEnded() || std::chrono::steady_clock::now() > hung)
            {
                return false;
            }
        }
    };

    OwnSessionCache cache;
    cache.Start();
    EXPECT_TRUE(beforeAnyDeadline([&] { return cache.OwnSessionId() == expected; }))
        << "own session " << cache.OwnSessionId().value_or(-2) << ", expected " << expected;
    EXPECT_TRUE(beforeAnyDeadline([&] {
        for (const auto& question : questions)
        {
            if (!question.IsValid())
            {
                return false;
            }
        }
        return true;
    })) << "the silent displays were not all asked within one deadline";

    auto manager = std::dynamic_pointer_cast<SysSessionInfoManager>(SysSessionInfoManager::Instance());
    ASSERT_TRUE(manager);
    EXPECT_TRUE(beforeAnyDeadline([&] {
        const auto session = manager->GetSession(expected);
        return session && session->GetVT() == 7 && manager->GetAssignment(session) == std::optional<int>(kProviderVT);
    })) << "the answering display's VT was not learned beside the silent ones";
    if (const auto session = manager->GetSession(expected))
    {
        EXPECT_TRUE(session->HasInfo());
        EXPECT_TRUE(session->IsActive());
        EXPECT_FALSE(session->IsVTPending());
        EXPECT_EQ(manager->GetForegroundSession(), session);
    }
    EXPECT_FALSE(aQuestionEnded());
    // The cache lets the manager go last, while its stop ends the questions.
    manager.reset();
    cache.Stop(1min);
    ASSERT_TRUE(OwnSessionCache::WaitForAllThreads(2min));
}

}  // namespace
}  // namespace qvossession
