#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/qvencrypt/Crc32.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/Environment.h"
#include "foundation/qvsystem/ProcessQueries.h"
#include "foundation/qvsystem/UniqueFd.h"
#include "foundation/qvtimeutils/DurationClock.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/tests/OsTestSupport.h"
#include "ossession/qvossession/ISysSessionInfoManager.h"
#include "ossession/qvossession/OwnSessionCache.h"
#include "ossession/qvossession/SessionSourceOptions.h"
#include "ossession/qvossession/SysSessionInfoManager.h"
#include "ossession/qvossession/XSession.h"
#include "ossession/qvossession/XSocketSessionObserver.h"
#include "ossession/qvx11client/XClient.h"
#include "ossession/qvx11client/XLibraries.h"
#include "ossession/testing/ConsoleFixture.h"
#include "ossession/testing/DesktopProcess.h"
#include "ossession/testing/RecordingSessionManager.h"
#include "ossession/testing/RecordingXServer.h"
#include "ossession/testing/SilentXServer.h"
#include "ossession/testing/WaitFor.h"
#include "ossession/testing/XSocketFile.h"
#include "ossession/testing/XvfbServer.h"

namespace
{

using qvossession::XSession;
using qvossessiontest::BindSocket;
using qvossessiontest::DesktopProcess;
using qvossessiontest::RecordingSessionManager;
using qvossessiontest::WaitFor;
using qvossessiontest::XvfbServer;

TEST(XSocketNames, DisplayNumberOfSocketPaths)
{
    qvostest::TempDir folder;
    const int socket10 = BindSocket(folder / "X10");
    ASSERT_GE(socket10, 0);
    qvostest::WriteText(folder / "X5", "not a socket");
    const struct
    {
        std::string path;
        bool check;
        int display;
    } cases[] = {
        {folder / "X10", true, 10},   {folder / "X5", true, -1},   {folder / "X5", false, 5},
        {folder / "X7", true, -1},    {folder / "X7", false, 7},   {folder / "X10abc", false, 10},
        {folder / "Xabc", false, -1}, {folder / "X", false, -1},   {folder / "Y1", false, -1},
        {"/elsewhere/X1", false, -1}, {folder / "X-1", false, -1},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(qvossession::ParseXSocket(c.path, c.check, folder.Path()), c.display) << c.path;
    }
    // The enumeration takes the socket and skips the plain file.
    const auto sessions = qvossession::EnumerateXSockets("/proc", folder.Path());
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]->GetDisplayNumber(), 10);
    EXPECT_EQ(sessions[0]->GetXServerPid(), ::getpid());
    const std::string key = std::to_string(::getpid()) + "::10";
    EXPECT_EQ(sessions[0]->GetKey(), key);
    EXPECT_EQ(sessions[0]->GetUnsignedId(), qvencrypt::ComputeCrc32(key));
    EXPECT_EQ(sessions[0]->GetInfoSource(), 0);
    ::close(socket10);
}

// The kernel writes bound paths into net/unix raw: a user binds a socket
// under a folder whose name is a newline and a whole line of its own,
// naming the X socket's path with the user's socket. The X server is
// still the process that holds the socket bound to the X socket file.
TEST(XServerSocket, ForgedLineOfTheSocketTableNamesNoHolder)
{
    if (::geteuid() != 0)
    {
        GTEST_SKIP() << "needs root to bind a socket as another user";
    }
    qvostest::TempDir dir;
    ASSERT_EQ(::chmod(dir.Path().c_str(), 01777), 0);
    const std::string folder = dir.Path() + "/x11";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string real = folder + "/X7";

    // All the children need, made before they are forked.
    const int forgedSocket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(forgedSocket, 0);
    struct stat forgedRecord
    {
    };
    ASSERT_EQ(::fstat(forgedSocket, &forgedRecord), 0);
    const std::string forgedLine = "s\n0: 2 0 10000 1 1 " + std::to_string(forgedRecord.st_ino) + " ";
    std::vector<std::string> folders{forgedLine};
    for (std::size_t slash = real.find('/', 1); slash != std::string::npos; slash = real.find('/', slash + 1))
    {
        folders.push_back(forgedLine + real.substr(0, slash));
    }
    const auto address = [](const std::string& path) {
        sockaddr_un result{};
        result.sun_family = AF_UNIX;
        std::copy(path.begin(), path.end(), result.sun_path);
        return result;
    };
    const std::string forgedPath = forgedLine + real;
    ASSERT_LT(forgedPath.size(), sizeof(sockaddr_un{}.sun_path));
    const sockaddr_un forgedAddress = address(forgedPath);
    const sockaddr_un realAddress = address(real);
    const std::string cwd = dir.Path();
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);

    // The user's socket, bound (relative to its folder) as nobody.
    const pid_t forger = ::fork();
    ASSERT_GE(forger, 0);
    if (forger == 0)
    {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0 || ::chdir(cwd.c_str()) != 0)
        {
            ::_exit(1);
        }
        for (const std::string& made : folders)
        {
            ::mkdir(made.c_str(), 0755);
        }
        if (::bind(forgedSocket, reinterpret_cast<const sockaddr*>(&forgedAddress), sizeof(forgedAddress)) != 0 ||
            ::listen(forgedSocket, 1) != 0 || ::write(ready[1], "f", 1) != 1)
        {
            ::_exit(1);
        }
        ::pause();
        ::_exit(0);
    }
    ::close(forgedSocket);
    // The X server's socket, in a process started after the user's.
    const pid_t server = ::fork();
    ASSERT_GE(server, 0);
    if (server == 0)
    {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listening < 0 ||
            ::bind(listening, reinterpret_cast<const sockaddr*>(&realAddress), sizeof(realAddress)) != 0 ||
            ::listen(listening, 1) != 0 || ::write(ready[1], "s", 1) != 1)
        {
            ::_exit(1);
        }
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    const bool forgerReady = ::read(ready[0], &byte, 1) == 1;
    const bool serverReady = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);

    if (forgerReady && serverReady)
    {
        // The forgery is real: the text maps the X socket's path to the
        // user's socket as well.
        std::ifstream file("/proc/net/unix");
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const qvsystem::UnixSocketTable parsed = qvsystem::UnixSocketTable::Parse(text);
        const auto* byText = parsed.InodesOf(real);
        ASSERT_NE(byText, nullptr);
        EXPECT_NE(std::find(byText->begin(), byText->end(), static_cast<std::uint64_t>(forgedRecord.st_ino)),
                  byText->end());

        EXPECT_EQ(qvossession::FindXServerPid(7, "/proc", folder), server);
        EXPECT_FALSE(qvsystem::HasFileOpen(forger, real));
        EXPECT_TRUE(qvsystem::HasFileOpen(server, real));
        const qvsystem::UnixSocketTable table = qvsystem::UnixSocketTable::Read();
        EXPECT_FALSE(qvsystem::HasFileOpen(forger, real, table));
        EXPECT_TRUE(qvsystem::HasFileOpen(server, real, table));
    }
    for (const pid_t child : {forger, server})
    {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    ASSERT_TRUE(forgerReady);
    ASSERT_TRUE(serverReady);
}

// Puts the session source options back when the test leaves.
class OptionsRestorer
{
public:
    OptionsRestorer() : m_saved(qvossession::GetSessionSourceOptions()) {}
    ~OptionsRestorer() { qvossession::SetSessionSourceOptions(m_saved); }
    OptionsRestorer(const OptionsRestorer&) = delete;
    OptionsRestorer& operator=(const OptionsRestorer&) = delete;

private:
    qvossession::SessionSourceOptions m_saved;
};

// The ticks of the X socket observer, moved on by the test: each step lets
// one more round run (rounds come no sooner than kRoundGapMs apart).
class RoundClock : public qvtimeutils::IDurationClock
{
public:
    std::uint64_t GetCurrentTickMs() override { return m_ms.load(); }
    void Step() { m_ms += static_cast<std::uint64_t>(qvossession::XSocketSessionObserver::kRoundGapMs); }

private:
    std::atomic<std::uint64_t> m_ms{1000000};
};

// Puts in a clock of the test's for the observers made from now on.
std::shared_ptr<RoundClock> UseRoundClock()
{
    auto clock = std::make_shared<RoundClock>();
    qvossession::SessionSourceOptions options = qvossession::GetSessionSourceOptions();
    options.clock = clock;
    qvossession::SetSessionSourceOptions(options);
    return clock;
}

// Whether this process sees an X socket folder and abstract socket names
// of its own, as ossession/tests/private-tmp.sh (which ctest runs the tests
// through) gives it: its tmpfs on /tmp, and a network namespace with no
// device but its loopback.
bool HasPrivateXNames()
{
    const char* flag = std::getenv("QV_TEST_PRIVATE_TMP");
    if (flag == nullptr || std::string(flag) != "1")
    {
        return false;
    }
    bool privateTmp = false;
    std::istringstream mounts(qvostest::ReadText("/proc/self/mountinfo"));
    for (std::string line; std::getline(mounts, line);)
    {
        // id parent device root mountpoint options ... - type source ...
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        const std::size_t dash = line.find(" - ");
        privateTmp =
            point == "/tmp" && dash != std::string::npos && line.compare(dash, 24, " - tmpfs qv-test-tmp rw") == 0;
    }
    std::istringstream devices(qvostest::ReadText("/proc/self/net/dev"));
    int others = 0;
    int line = 0;
    for (std::string text; std::getline(devices, text);)
    {
        const std::size_t colon = text.find(':');
        if (++line > 2 && colon != std::string::npos &&
            text.substr(0, colon).find_first_not_of(' ') != std::string::npos &&
            text.substr(text.find_first_not_of(' '), colon - text.find_first_not_of(' ')) != "lo")
        {
            ++others;
        }
    }
    return privateTmp && line > 2 && others == 0;
}

// A local user listens on an X socket and never answers, and several of
// its programs name cookie files for that display. One lookup spends one
// deadline on it, not one per file, and later lookups leave the display
// alone for the back-off. The connections the listener queues count the
// questions, so no other program may reach the socket: the test needs the
// X socket folder and the abstract names of its own namespaces. The
// question's deadline leaves a loaded machine time to start the probe.
TEST(XSessionLookup, DisplayThatNeverAnswersCostsOneDeadline)
{
    if (!XvfbServer::IsInstalled())
    {
        GTEST_SKIP() << "xauth is not installed (scripts/install-deps installs it)";
    }
    if (!HasPrivateXNames())
    {
        GTEST_SKIP() << "needs an X socket folder of its own: ctest runs it through ossession/tests/private-tmp.sh, "
                        "which needs root";
    }
    ::mkdir("/tmp/.X11-unix", 01777);
    // Far above the numbers the servers of other tests take; a display
    // that an earlier run in this process made back off is not taken.
    static int firstFree = 640;
    int display = -1;
    int listener = -1;
    for (int number = firstFree; number < 740 && listener < 0; ++number)
    {
        if (::access(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), F_OK) == 0 ||
            ::access(XvfbServer::SocketPath(number).c_str(), F_OK) == 0)
        {
            continue;
        }
        listener = BindSocket(XvfbServer::SocketPath(number));
        display = number;
    }
    ASSERT_GE(listener, 0);
    firstFree = display + 1;
    ::listen(listener, 64);
    ASSERT_EQ(::fcntl(listener, F_SETFL, O_NONBLOCK), 0);
    // A question is a probe child: it connects once to check who listens,
    // and once more through Xlib.
    std::vector<int> accepted;
    std::set<pid_t> askers;
    const auto questions = [&]() {
        for (int connection; (connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
        {
            accepted.push_back(connection);
            ucred peer{};
            socklen_t length = sizeof(peer);
            if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0)
            {
                askers.insert(peer.pid);
            }
        }
        return askers.size();
    };

    const OptionsRestorer restorer;
    qvossession::SessionSourceOptions options = qvossession::GetSessionSourceOptions();
    options.procRoot = "/proc";
    options.xProbeTimeoutMs = 3000;
    options.xLookupMs = 20000;
    options.xBackoffMs = 600000;
    qvossession::SetSessionSourceOptions(options);

    qvostest::TempDir dir;
    const std::string name = ":" + std::to_string(display);
    std::vector<std::unique_ptr<DesktopProcess>> programs;
    for (int i = 0; i < 4; ++i)
    {
        const std::string file = dir / ("cookie" + std::to_string(i));
        ASSERT_EQ(std::system(("/usr/bin/xauth -q -f '" + file + "' add " + name + " MIT-MAGIC-COOKIE-1 " +
                               std::string(32, static_cast<char>('a' + i)) + " >/dev/null 2>&1")
                                  .c_str()),
                  0);
        programs.push_back(std::make_unique<DesktopProcess>(
            DesktopProcess::Ids{::getuid(), ::geteuid(), ::getgid()},
            std::vector<std::string>{"DISPLAY=" + name, "XAUTHORITY=" + file, "PATH=/usr/bin:/bin"}));
    }

    // This process holds the socket: the "server" runs on no VT, so its VT
    // is asked of the display.
    const XSession session(1, display, 0);
    EXPECT_EQ(session.QueryVT(), qvossession::kNoVT);
    EXPECT_EQ(questions(), 1u);
    EXPECT_EQ(session.GetXAuth(qvsystem::SysUser::Invalid()), XSession::XAuth());
    EXPECT_FALSE(session.IsAccessible(qvsystem::SysUser::Invalid()));
    EXPECT_EQ(XSession(2, display, 0).GetVTOfServer(), -1);
    EXPECT_EQ(questions(), 1u);

    for (const int connection : accepted)
    {
        ::close(connection);
    }
    ::close(listener);
    ::unlink(XvfbServer::SocketPath(display).c_str());
}

// The VT of a server queued behind servers that used up the round's
// deadline: its process's terminal is read all the same (a read of /proc,
// no question to anybody); a server on no terminal keeps its VT pending
// until a round with time left asks its display. The /proc entries are
// those of this machine's kernel: its tty drivers table and a stat line
// of a process, the terminal field set to tty3 (major 4, minor 3) or none.
TEST(XSessionLookup, VTOfAServerLeftWithoutTimeIsReadOrAskedLater)
{
    qvostest::TempDir dir;
    const std::string proc = dir / "proc";
    ::mkdir(proc.c_str(), 0755);
    ::mkdir((proc + "/tty").c_str(), 0755);
    const std::string drivers = qvostest::ReadText("/proc/tty/drivers");
    ASSERT_NE(drivers.find("/dev/tty        4 1-63 console"), std::string::npos) << drivers;
    qvostest::WriteText(proc + "/tty/drivers", drivers);
    const std::string stat = qvostest::ReadText("/proc/self/stat");
    ASSERT_NE(stat.rfind(')'), std::string::npos) << stat;
    const auto withTerminal = [&stat](const std::string& tty) {
        // pid (comm) state ppid pgrp session tty_nr ...
        std::string line = stat;
        std::size_t at = line.rfind(')') + 2;
        for (int field = 0; field < 4; ++field)
        {
            at = line.find(' ', at) + 1;
        }
        const std::size_t end = line.find(' ', at);
        return line.replace(at, end - at, tty);
    };
    const struct
    {
        const char* name;
        int pid;
        std::string ttyNumber;
        int vtPastTheDeadline;
        bool pendingPastTheDeadline;
    } cases[] = {
        {"server on tty3", 4101, "1027", 3, false},
        {"server on no terminal", 4102, "0", -1, true},
    };
    const OptionsRestorer restorer;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ::mkdir((proc + "/" + std::to_string(c.pid)).c_str(), 0755);
        qvostest::WriteText(proc + "/" + std::to_string(c.pid) + "/stat", withTerminal(c.ttyNumber));
        // Started by root: its terminal counts, whoever holds it.
        qvostest::WriteText(proc + "/" + std::to_string(c.pid) + "/status",
                            "Name:\tXorg\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n");
        // No socket, no cookie: a question to the display fails at once.
        XSession session(1, 790, 0, proc, dir / "x11-unix");
        session.RememberXServerPid(c.pid);
        session.DeferVT();
        const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
        EXPECT_EQ(session.LearnVT(past), c.vtPastTheDeadline != -1);
        EXPECT_EQ(session.GetVT(),
                  c.vtPastTheDeadline == -1 ? qvossession::kNoVT : static_cast<std::uint32_t>(c.vtPastTheDeadline));
        EXPECT_EQ(session.IsVTPending(), c.pendingPastTheDeadline);
        // A later round with time: the display is asked; a question that
        // got no answer (no cookie opens it) is asked again, later.
        session.LearnVT(XSession::LookupDeadline());
        EXPECT_EQ(session.IsVTPending(), c.pendingPastTheDeadline);
        if (c.pendingPastTheDeadline)
        {
            EXPECT_GT(session.VTAskDelayMs(), 0);
        }
    }
}

// The service stops while its session lookup waits on a display that never
// answers: the stop ends the probe child and the lookup with it, instead of
// leaving both behind (the child held the service's instance lock), and the
// lookup's thread has ended when the stop returns.
TEST(XSessionLookup, StopEndsTheProbeOfALookupThatWaits)
{
    qvossessiontest::SilentXServer server(740, 779);
    ASSERT_TRUE(server.IsListening());
    qvostest::TempDir dir;
    const std::string cookie = dir / "cookie";
    ASSERT_TRUE(server.WriteAuthFile(cookie));
    const OptionsRestorer restorer;
    qvossession::SessionSourceOptions options = qvossession::GetSessionSourceOptions();
    options.xProbeTimeoutMs = 10 * 60 * 1000;
    options.xLookupMs = 10 * 60 * 1000;
    qvossession::SetSessionSourceOptions(options);

    // The session manager's start is where the service's lookups wait: a
    // source whose start asks the display as an X session's lookup does.
    struct Outcome
    {
        std::atomic<bool> over{false};
        std::atomic<bool> opened{false};
    };
    const auto outcome = std::make_shared<Outcome>();
    const int display = server.Display();
    auto cache = std::make_unique<qvossession::OwnSessionCache>(
        [outcome, display, cookie]() -> std::shared_ptr<qvossession::ISysSessionInfoManager> {
            const XSession session(1, display, 0);
            outcome->opened =
                session.OpenWithXAuth({cookie, ""}, qvsystem::SysUser(static_cast<std::int32_t>(::geteuid())));
            outcome->over = true;
            return nullptr;
        });
    cache->Start();
    const pid_t child = server.NextClient([&] { return outcome->over.load(); });
    const qvsystem::UniqueFd childFd(child > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, child, 0)) : -1);
    // Long enough for any machine; a stop that does not end the probe
    // waits it out and leaves the lookup behind.
    cache->Stop(std::chrono::seconds(30));
    const bool lookupOver = outcome->over.load();
    pollfd entry{childFd.Get(), POLLIN, 0};
    const bool childGone = childFd.IsValid() && ::poll(&entry, 1, 0) == 1;
    if (!childGone && child > 0)
    {
        ::kill(child, SIGKILL);
    }
    // No thread of the cache may outlive the test.
    ASSERT_TRUE(qvossession::OwnSessionCache::WaitForAllThreads(std::chrono::minutes(2)));
    cache.reset();
    ASSERT_GT(child, 0) << "the lookup never asked the display";
    EXPECT_TRUE(lookupOver) << "the stop returned with the lookup still waiting";
    EXPECT_TRUE(childGone) << "the probe child outlived the stop";
    EXPECT_FALSE(outcome->opened.load());
    EXPECT_FALSE(qvx11client::XClient::AreProbesRefused());
}

// Real servers that freeze and are replaced on the same display. A
// question to a frozen server ends at a short deadline, which a loaded
// machine needs not reach for anything else here; a back-off outlasts the
// test.
class XDisplayBackoff : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!XvfbServer::IsInstalled())
        {
            GTEST_SKIP() << "Xvfb and xauth are not installed (scripts/install-deps installs them)";
        }
        if (!HasPrivateXNames())
        {
            GTEST_SKIP() << "needs an X socket folder of its own, so that the new server takes the display the old "
                            "one had: ctest runs it through ossession/tests/private-tmp.sh, which needs root";
        }
        qvossession::SessionSourceOptions options = qvossession::GetSessionSourceOptions();
        options.procRoot = "/proc";
        options.xProbeTimeoutMs = 3000;
        options.xLookupMs = 120000;
        options.xBackoffMs = 600000;
        qvossession::SetSessionSourceOptions(options);
    }

    // How many questions to the display timed out, as the log says.
    static int TimeOuts(const qvtesting::CapturingLogSink& log, int display)
    {
        const std::wstring line = L"XSession[" + std::to_wstring(display) + L"]: X server did not answer in time";
        const auto texts = log.Texts();
        return static_cast<int>(std::count_if(texts.begin(), texts.end(), [&line](const std::wstring& text) {
            return text.find(line) != std::wstring::npos;
        }));
    }

    const OptionsRestorer m_restorer;
};

// A frozen server made its display back off. It is ended and a new server
// takes the same display, as a restart of a hung display does: the new
// server is asked at once, and its session learns its VT. The frozen one
// itself stays left alone for its back-off.
TEST_F(XDisplayBackoff, ANewServerOnTheDisplayOfAFrozenOneIsAskedAtOnce)
{
    // The socket observer names a session's server; a session from
    // another source leaves it to be found by who holds the socket, and a
    // user's session asks with the cookie of the user's home first.
    enum class Source
    {
        Observer,
        Socket,
        Home
    };
    for (const Source source : {Source::Observer, Source::Socket, Source::Home})
    {
        SCOPED_TRACE(source == Source::Observer ? "server named by the observer"
                     : source == Source::Socket ? "server found through its socket"
                                                : "the user's own cookie asked first");
        if (source == Source::Home && !qvostest::TestUser::CanCreate())
        {
            continue;
        }
        qvostest::TempDir dir;
        ::chmod(dir.Path().c_str(), 0755);
        std::unique_ptr<qvostest::TestUser> user;
        if (source == Source::Home)
        {
            user = std::make_unique<qvostest::TestUser>(dir / "user");
        }
        const auto nameServer = [source, &user](XSession& session, const XvfbServer& server) {
            if (source == Source::Observer)
            {
                session.RememberXServerPid(server.Pid());
            }
            if (user)
            {
                const std::string home = user->Home() + "/.Xauthority";
                ASSERT_EQ(std::system(("cp '" + server.AuthFile() + "' '" + home + "'").c_str()), 0);
                ASSERT_EQ(::chown(home.c_str(), user->Uid(), user->Gid()), 0);
                session.SetUser(qvsystem::SysUser(static_cast<std::int32_t>(user->Uid())));
            }
        };
        auto frozen = std::make_unique<XvfbServer>(dir / "frozen.auth");
        ASSERT_TRUE(frozen->IsRunning());
        const int display = frozen->Display();
        const auto timeOuts = [display](const qvtesting::CapturingLogSink& log) { return TimeOuts(log, display); };

        qvtesting::CapturingLogSink log;
        ASSERT_EQ(::kill(frozen->Pid(), SIGSTOP), 0);
        XSession stuck(1, display, 0);
        nameServer(stuck, *frozen);
        stuck.DeferVT();
        if (user)
        {
            // Which cookie opens the display: the first question is the
            // one with the home's file, before the server is looked for.
            EXPECT_EQ(stuck.GetXAuth(stuck.GetUser()), XSession::XAuth());
        }
        else
        {
            EXPECT_FALSE(stuck.LearnVT(XSession::LookupDeadline()));
            EXPECT_EQ(stuck.GetVT(), qvossession::kNoVT);
        }
        const auto firstTimeOuts = timeOuts(log);
        EXPECT_GE(firstTimeOuts, 1) << "the frozen server's question did not time out";
        // The same server again: left alone, no second deadline.
        XSession again(2, display, 0);
        nameServer(again, *frozen);
        EXPECT_EQ(again.GetVTOfServer(), -1);
        EXPECT_EQ(timeOuts(log), firstTimeOuts) << "the frozen server was asked again within its back-off";

        ::kill(frozen->Pid(), SIGCONT);
        frozen->Stop();
        frozen.reset();
        XvfbServer restarted(dir / "restarted.auth");
        ASSERT_TRUE(restarted.IsRunning());
        ASSERT_EQ(restarted.Display(), display) << "the new server did not take the display of the one before it";
        ASSERT_TRUE(XvfbServer::SetVTProperty(restarted.DisplayName(), restarted.AuthFile(), 7, 32, dir / "setvt.py"));
        XSession session(3, display, 0);
        nameServer(session, restarted);
        session.DeferVT();
        EXPECT_TRUE(session.LearnVT(XSession::LookupDeadline())) << log.Dump();
        EXPECT_EQ(session.GetVT(), 7u);
        EXPECT_FALSE(session.IsVTPending());
    }
}

// The back-off is the frozen server's, whichever session asks: the
// question reaches the server that holds the display now. A session that
// found the server before it was replaced (a pid found once is kept), or
// one whose /proc shows no server at all, neither makes the replacement be
// asked again within its back-off nor keeps a new server from being asked.
// Here the replacement freezes as well: each frozen server costs one
// deadline, however the sessions that ask it name it.
TEST_F(XDisplayBackoff, TheBackOffIsTheFrozenServersWhicheverSessionAsks)
{
    const qvsystem::SysUser root(static_cast<std::int32_t>(::geteuid()));

    const struct
    {
        const char* name;
        bool procShowsServers;
    } cases[] = {
        {"sessions that find their server in /proc", true},
        {"sessions whose /proc shows no server", false},
    };
    // A display's back-off outlives its row: each row's last server keeps
    // its display, so that the next row's servers take another.
    qvostest::TempDir dir;
    std::vector<std::unique_ptr<XvfbServer>> kept;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string emptyProc = dir / "proc";
        ::mkdir(emptyProc.c_str(), 0755);
        const std::string proc = c.procShowsServers ? std::string("/proc") : emptyProc;

        const std::string row = std::to_string(kept.size());
        auto first = std::make_unique<XvfbServer>(dir / ("first" + row + ".auth"));
        ASSERT_TRUE(first->IsRunning());
        const int display = first->Display();
        const auto timeOuts = [display](const qvtesting::CapturingLogSink& log) { return TimeOuts(log, display); };
        qvtesting::CapturingLogSink log;
        // Made while the first server had the display: it finds that one.
        const XSession before(1, display, 0, proc);
        EXPECT_EQ(before.GetXServerPid(), c.procShowsServers ? first->Pid() : 0);
        ASSERT_EQ(::kill(first->Pid(), SIGSTOP), 0);
        EXPECT_FALSE(before.OpenWithXAuth({first->AuthFile(), ""}, root));
        EXPECT_EQ(timeOuts(log), 1) << "the frozen server's question did not time out";

        ::kill(first->Pid(), SIGCONT);
        first->Stop();
        first.reset();
        kept.push_back(std::make_unique<XvfbServer>(dir / ("second" + row + ".auth")));
        const XvfbServer& second = *kept.back();
        ASSERT_TRUE(second.IsRunning());
        ASSERT_EQ(second.Display(), display) << "the new server did not take the display of the one before it";
        ASSERT_EQ(::kill(second.Pid(), SIGSTOP), 0);
        // The new server is asked at once, and its deadline is its own.
        const XSession after(2, display, 0, proc);
        EXPECT_FALSE(after.OpenWithXAuth({second.AuthFile(), ""}, root));
        EXPECT_EQ(timeOuts(log), 2) << "the new server was not asked: the back-off of the one before kept it out";
        // Both sessions now reach the new, frozen server: left alone.
        EXPECT_FALSE(before.OpenWithXAuth({second.AuthFile(), ""}, root));
        EXPECT_FALSE(after.OpenWithXAuth({second.AuthFile(), ""}, root));
        EXPECT_FALSE(before.OpenWithXAuth({second.AuthFile(), ""}, root));
        EXPECT_EQ(timeOuts(log), 2) << "the frozen new server was asked again within its back-off";
        ::kill(second.Pid(), SIGCONT);
    }
}

// An XAuthority file of `bytes` (about) of entries for the display, none
// with the server's cookie, in the file's own format.
void WriteJunkAuthority(const std::string& path, int display, std::size_t bytes)
{
    std::string entry;
    const auto field = [&entry](const std::string& text) {
        entry += static_cast<char>((text.size() >> 8) & 0xFF);
        entry += static_cast<char>(text.size() & 0xFF);
        entry += text;
    };
    entry += std::string("\x01\x00", 2);
    field("qvtest");
    field(std::to_string(display));
    field("MIT-MAGIC-COOKIE-1");
    field(std::string(16, '\x33'));
    std::string all;
    while (all.size() + entry.size() <= bytes)
    {
        all += entry;
    }
    qvostest::WriteText(path, all);
}

// Root's display, whose own file is gone, is opened by the cookie of a
// root program; a local user's programs, started before it, name files of
// a MiB each of wrong cookies for that display. The user's files cost a
// connection each (the first entry, as the X library offers), the
// lookup's deadline is not spent on them and the display is not backed
// off for root: its VT is learned in one round.
TEST(XSessionLookup, RootsDisplayLearnsItsVTInOneRoundDespiteAUsersHugeFiles)
{
    if (!XvfbServer::IsInstalled() || ::geteuid() != 0)
    {
        GTEST_SKIP() << "needs Xvfb, xauth and root";
    }
    if (!HasPrivateXNames())
    {
        GTEST_SKIP() << "needs an X socket folder of its own: ctest runs it through ossession/tests/private-tmp.sh";
    }
    const OptionsRestorer restorer;
    qvossession::SessionSourceOptions options = qvossession::GetSessionSourceOptions();
    options.procRoot = "/proc";
    qvossession::SetSessionSourceOptions(options);
    qvostest::TempDir dir;
    ::chmod(dir.Path().c_str(), 0755);
    XvfbServer server(dir / "server.auth");
    ASSERT_TRUE(server.IsRunning());
    ASSERT_TRUE(XvfbServer::SetVTProperty(server.DisplayName(), server.AuthFile(), 7, 32, dir / "setvt.py"));
    const std::string rootCookie = dir / "root.cookie";
    ASSERT_EQ(::rename(server.AuthFile().c_str(), rootCookie.c_str()), 0);
    std::vector<std::unique_ptr<DesktopProcess>> programs;
    for (int i = 0; i < 4; ++i)
    {
        const std::string file = dir / ("user" + std::to_string(i) + ".cookie");
        WriteJunkAuthority(file, server.Display(), 1024 * 1024);
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        programs.push_back(std::make_unique<DesktopProcess>(
            65534, 65534,
            std::vector<std::string>{"DISPLAY=" + server.DisplayName(), "XAUTHORITY=" + file, "PATH=/usr/bin:/bin"}));
    }
    programs.push_back(std::make_unique<DesktopProcess>(
        0, 0,
        std::vector<std::string>{"DISPLAY=" + server.DisplayName(), "XAUTHORITY=" + rootCookie, "PATH=/usr/bin:/bin"}));
    const std::shared_ptr<XSession> session = qvossession::CreateXSocketSession(server.Display());
    session->DeferVT();
    qvtesting::CapturingLogSink log;
    EXPECT_TRUE(session->LearnVT(XSession::LookupDeadline())) << log.Dump();
    EXPECT_EQ(session->GetVT(), 7u);
    EXPECT_FALSE(session->IsVTPending());
}

// Root's server never answers (a fake that records who sends a setup);
// a local user's program, started first, and a root program each name a
// cookie file for it. The user's question times out: that backs the
// display off for the user alone, so root's file is still tried in the
// same lookup. Then each is left alone for its back-off.
TEST(XSessionLookup, AUsersTimeOutBacksTheDisplayOffForThatUserAlone)
{
    if (::geteuid() != 0 || !qvx11client::IsXlibAvailable())
    {
        GTEST_SKIP() << "needs root and libX11";
    }
    if (!HasPrivateXNames())
    {
        GTEST_SKIP() << "needs an X socket folder of its own: ctest runs it through ossession/tests/private-tmp.sh";
    }
    const OptionsRestorer restorer;
    qvossession::SessionSourceOptions options = qvossession::GetSessionSourceOptions();
    options.procRoot = "/proc";
    options.xProbeTimeoutMs = 1500;
    options.xLookupMs = 120000;
    options.xBackoffMs = 600000;
    qvossession::SetSessionSourceOptions(options);
    qvostest::TempDir dir;
    ::chmod(dir.Path().c_str(), 0755);
    qvossessiontest::RecordingXServer server(0, 0, 880, 919);
    ASSERT_TRUE(server.IsListening());
    std::vector<std::unique_ptr<DesktopProcess>> programs;
    for (const uid_t namer : {65534u, 0u})
    {
        const std::string file = dir / ("cookie" + std::to_string(namer));
        ASSERT_TRUE(qvossessiontest::SilentXServer::WriteAuthFileFor(file, server.Display()));
        ASSERT_EQ(::chown(file.c_str(), namer, namer), 0);
        programs.push_back(std::make_unique<DesktopProcess>(
            namer, namer,
            std::vector<std::string>{"DISPLAY=" + server.DisplayName(), "XAUTHORITY=" + file, "PATH=/usr/bin:/bin"}));
    }
    const std::vector<pid_t> ours{::getpid()};
    const auto setups = [&server, &ours] {
        std::vector<uid_t> from;
        for (const auto& connection : server.Until([](const auto&) { return false; }, [] { return true; }))
        {
            if (connection.cookieBytes >= 0 &&
                (connection.parent == 0 || std::find(ours.begin(), ours.end(), connection.parent) != ours.end()))
            {
                from.push_back(connection.uid);
            }
        }
        return from;
    };
    const XSession session(1, server.Display(), 0);
    EXPECT_EQ(session.GetXAuth(qvsystem::SysUser::Invalid()), XSession::XAuth());
    EXPECT_EQ(setups(), (std::vector<uid_t>{65534, 0})) << "root's file was not tried after the user's timed out";
    // Both are backing off now: the user's for the user, root's for all.
    EXPECT_EQ(XSession(2, server.Display(), 0).GetXAuth(qvsystem::SysUser::Invalid()), XSession::XAuth());
    EXPECT_EQ(setups(), (std::vector<uid_t>{65534, 0}));
}

// A VT question that got no answer (no cookie opens the display yet) is
// asked again, once its time to ask again has come on the observer's
// clock, not at every round: the cookie turns up, and the VT is learned.
TEST(XSocketObserver, VTThatGotNoAnswerIsAskedAgainLater)
{
    if (!XvfbServer::IsInstalled() || ::geteuid() != 0)
    {
        GTEST_SKIP() << "needs Xvfb, xauth and root";
    }
    const OptionsRestorer restorer;
    const auto clock = UseRoundClock();
    qvossession::SessionSourceOptions options = qvossession::GetSessionSourceOptions();
    options.procRoot = "/proc";
    qvossession::SetSessionSourceOptions(options);
    qvostest::TempDir dir;
    ::chmod(dir.Path().c_str(), 0755);
    const std::string sockets = dir / "x11";
    ASSERT_EQ(::mkdir(sockets.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(sockets.c_str(), 01777), 0);
    XvfbServer server(dir / "server.auth", sockets);
    ASSERT_TRUE(server.IsRunning());
    ASSERT_TRUE(XvfbServer::SetVTProperty(server.DisplayName(), server.AuthFile(), 7, 32, dir / "setvt.py"));
    // The server's own file is gone; no program names one yet.
    const std::string cookie = dir / "root.cookie";
    ASSERT_EQ(::rename(server.AuthFile().c_str(), cookie.c_str()), 0);
    auto manager = std::make_shared<RecordingSessionManager>();
    auto observer = std::make_shared<qvossession::XSocketSessionObserver>(manager, sockets);
    ASSERT_TRUE(observer->Initialize());
    ASSERT_EQ(manager->GetSessions().size(), 1u);
    const auto session = std::dynamic_pointer_cast<XSession>(manager->GetSessions().front());
    ASSERT_TRUE(session);
    clock->Step();
    ASSERT_TRUE(observer->Poll());
    EXPECT_TRUE(session->IsVTPending());
    EXPECT_EQ(session->GetVT(), qvossession::kNoVT);
    const int delay = session->VTAskDelayMs();
    EXPECT_GT(delay, 0);
    EXPECT_GE(observer->NextWaitMs(), delay);

    const DesktopProcess program(
        0, 0,
        std::vector<std::string>{"DISPLAY=" + server.DisplayName(), "XAUTHORITY=" + cookie, "PATH=/usr/bin:/bin"});
    // A round before its time: not asked.
    clock->Step();
    ASSERT_TRUE(observer->Poll());
    EXPECT_EQ(session->GetVT(), qvossession::kNoVT);
    // Its time has come.
    while (session->VTAskDelayMs() > 0)
    {
        clock->Step();
    }
    ASSERT_TRUE(observer->Poll());
    EXPECT_EQ(session->GetVT(), 7u);
    EXPECT_FALSE(session->IsVTPending());
}

// The "XFree86_VT" a server tells counts only from a server root started,
// or where the display's owner holds that terminal: a user's own server
// that names the VT of root's display is not taken as on it. The
// terminals are files of the test's, owned as each row needs.
TEST(XSessionLookup, AUsersServerIsNotTakenAsOnTheVTItNames)
{
    if (!XvfbServer::IsInstalled() || ::geteuid() != 0)
    {
        GTEST_SKIP() << "needs Xvfb, xauth and root";
    }
    const OptionsRestorer restorer;
    qvostest::TempDir dir;
    ::chmod(dir.Path().c_str(), 0755);
    ::mkdir((dir / "dev").c_str(), 0755);
    qvossession::SessionSourceOptions options = qvossession::GetSessionSourceOptions();
    options.procRoot = "/proc";
    options.ttyDevicePrefix = dir / "dev/tty";
    qvossession::SetSessionSourceOptions(options);
    qvostest::WriteText(dir / "dev/tty7", "");
    const struct
    {
        const char* name;
        uid_t server;
        uid_t ttyOwner;
        std::uint32_t vt;
    } cases[] = {
        {"root's server", 0, 0, 7},
        {"a user's server on root's VT", 65534, 0, qvossession::kNoVT},
        {"a user's server on a VT the user holds", 65534, 65534, 7},
    };
    int row = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string auth = dir / ("server" + std::to_string(row++) + ".auth");
        std::unique_ptr<XvfbServer> server =
            c.server == 0 ? std::make_unique<XvfbServer>(auth)
                          : std::make_unique<XvfbServer>(auth, XvfbServer::Ids{c.server, c.server, c.server});
        ASSERT_TRUE(server->IsRunning());
        ASSERT_TRUE(XvfbServer::SetVTProperty(server->DisplayName(), auth, 7, 32, dir / "setvt.py"));
        ASSERT_EQ(::chown((dir / "dev/tty7").c_str(), c.ttyOwner, c.ttyOwner), 0);
        const std::shared_ptr<XSession> session = qvossession::CreateXSocketSession(server->Display());
        session->DeferVT();
        qvtesting::CapturingLogSink log;
        EXPECT_EQ(session->LearnVT(XSession::LookupDeadline()), c.vt != qvossession::kNoVT) << log.Dump();
        EXPECT_EQ(session->GetVT(), c.vt);
        // The server answered: asked no more.
        EXPECT_FALSE(session->IsVTPending());
    }
}

// Where the service may not make namespaces, no display is asked: the
// reason is said once, not "Unable to get XAuth" for every display.
TEST(XSessionLookup, WithoutNamespacesTheReasonIsSaidOnce)
{
    if (!XvfbServer::IsInstalled() || ::geteuid() != 0)
    {
        GTEST_SKIP() << "needs Xvfb, xauth and root to take a capability away";
    }
    const OptionsRestorer restorer;
    qvossession::SessionSourceOptions options = qvossession::GetSessionSourceOptions();
    options.procRoot = "/proc";
    qvossession::SetSessionSourceOptions(options);
    qvostest::TempDir dir;
    XvfbServer first(dir / "first.auth");
    XvfbServer second(dir / "second.auth");
    ASSERT_TRUE(first.IsRunning());
    ASSERT_TRUE(second.IsRunning());
    qvx11client::XClient warm;
    const pid_t asker = ::fork();
    ASSERT_GE(asker, 0);
    if (asker == 0)
    {
        ::alarm(120);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (::syscall(SYS_capget, &header, data) != 0)
        {
            ::_exit(10);
        }
        data[0].effective &= ~(1u << CAP_SYS_ADMIN);
        data[0].permitted &= ~(1u << CAP_SYS_ADMIN);
        data[0].inheritable &= ~(1u << CAP_SYS_ADMIN);
        if (::syscall(SYS_capset, &header, data) != 0)
        {
            ::_exit(11);
        }
        qvtesting::CapturingLogSink log;
        bool none = true;
        for (int round = 0; round < 2; ++round)
        {
            for (const XvfbServer* server : {&first, &second})
            {
                const std::shared_ptr<XSession> session = qvossession::CreateXSocketSession(server->Display());
                none = none && session->GetXAuth(qvsystem::SysUser::Invalid()).first.empty();
                session->DeferVT();
                session->LearnVT(XSession::LookupDeadline());
                none = none && session->GetVT() == qvossession::kNoVT;
            }
        }
        const auto count = [&log](const std::wstring& line) {
            const auto texts = log.Texts();
            return std::count_if(texts.begin(), texts.end(),
                                 [&](const std::wstring& text) { return text.find(line) != std::wstring::npos; });
        };
        const long reasons = count(L"display probes cannot make namespaces of their own");
        const long unable = count(L"Unable to get XAuth");
        ::_exit(none && reasons == 1 && unable == 0 ? 0 : 20 + (none ? 1 : 0) + (reasons == 1 ? 2 : 0));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(asker, &status, 0), asker);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(XSessionKind, NameSamenessAndEnvironment)
{
    XSession first(1, 3, 0);
    XSession same(2, 3, 1);
    XSession other(3, 4, 0);
    EXPECT_EQ(first.GetName(), L"X3");
    EXPECT_EQ(first.GetDisplayName(), ":3");
    EXPECT_TRUE(first.IsSameSession(same));
    EXPECT_FALSE(first.IsSameSession(other));
    EXPECT_EQ(first.ToString().rfind("XSession: 3 [SysSession 1 [type=88 vt=4294967295", 0), 0u) << first.ToString();
    first.SetXAuth({"/home/u/.Xauthority", "host"});
    const auto clone = std::dynamic_pointer_cast<XSession>(first.Clone());
    ASSERT_TRUE(clone);
    EXPECT_EQ(clone->GetCachedXAuth(), first.GetCachedXAuth());
    EXPECT_EQ(clone->GetDisplayNumber(), 3);
}

// The X server's command line as the kernel gives it: words ended by NUL
// bytes, read from a fake /proc tree beside the server's status.
TEST(XServerAuthority, FileFromTheCommandLineAndItsReader)
{
    qvostest::TempDir proc;
    const auto words = [](std::initializer_list<const char*> list) {
        std::string text;
        for (const char* word : list)
        {
            text += word;
            text += '\0';
        }
        return text;
    };
    const auto status = [](const std::string& uids) {
        return "Name:\tXorg\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t700\nNgid:\t0\nPid:\t700\nPPid:\t1\n"
               "TracerPid:\t0\nUid:\t" +
               uids + "\nGid:\t0\t0\t0\t0\nFDSize:\t64\nGroups:\t \n";
    };
    const struct
    {
        const char* what;
        std::string cmdline;
        std::string uids;  // empty: no status file
        std::string file;
        std::int32_t reader;  // -1: none
    } cases[] = {
        {"display manager's root server",
         words({"/usr/lib/xorg/Xorg", "-core", ":0", "-seat", "seat0", "-auth", "/var/run/lightdm/root/:0", "-nolisten",
                "tcp", "vt7", "-novtswitch"}),
         "0\t0\t0\t0", "/var/run/lightdm/root/:0", 0},
        {"a user's rootless server",
         words({"/usr/lib/xorg/Xorg", "vt2", "-displayfd", "3", "-auth", "/run/user/1000/gdm/Xauthority", "-nolisten",
                "tcp", "-background", "none", "-noreset", "-keeptty", "-novtswitch", "-verbose", "3"}),
         "1000\t1000\t1000\t1000", "/run/user/1000/gdm/Xauthority", 1000},
        {"server a setuid wrapper started for a user",
         words({"/usr/lib/xorg/Xorg", ":0", "-auth", "/home/u/.serverauth"}), "1000\t0\t0\t0", "/home/u/.serverauth",
         -1},
        {"file-system uid of another", words({"Xorg", "-auth", "/tmp/a"}), "1000\t1000\t1000\t0", "/tmp/a", -1},
        {"unreadable status", words({"Xorg", "-auth", "/tmp/a"}), "", "/tmp/a", -1},
        {"-auth last without a value", words({"Xvfb", ":1", "-auth"}), "0\t0\t0\t0", "", -1},
        {"-auth with an empty value", words({"Xvfb", "-auth", "", "/tmp/a"}), "0\t0\t0\t0", "", -1},
        {"the first -auth counts", words({"Xvfb", "-auth", "/tmp/a", "-auth", "/tmp/b"}), "0\t0\t0\t0", "/tmp/a", 0},
        {"no -auth", words({"Xvfb", ":1", "-authfile", "/tmp/a", "auth", "/tmp/b"}), "0\t0\t0\t0", "", -1},
        {"no final NUL", std::string("X\0-auth\0/tmp/a", 14), "0\t0\t0\t0", "/tmp/a", 0},
        {"zombie (empty command line)", "", "0\t0\t0\t0", "", -1},
    };
    int pid = 700;
    for (const auto& c : cases)
    {
        const std::string folder = proc / std::to_string(++pid);
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        qvostest::WriteText(folder + "/cmdline", c.cmdline);
        if (!c.uids.empty())
        {
            qvostest::WriteText(folder + "/status", status(c.uids));
        }
        const qvossession::XServerAuthority authority = qvossession::FindXServerAuthority(pid, proc.Path());
        EXPECT_EQ(authority.file, c.file) << c.what;
        EXPECT_EQ(authority.reader.GetUid(), c.reader) << c.what;
    }
    // No server process, or one that is gone.
    EXPECT_EQ(qvossession::FindXServerAuthority(0, proc.Path()).file, "");
    EXPECT_EQ(qvossession::FindXServerAuthority(799, proc.Path()).file, "");
}

class XSessionServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!XvfbServer::IsInstalled())
        {
            GTEST_SKIP() << "Xvfb and xauth are not installed (scripts/install-deps installs them)";
        }
        if (!qvostest::TestUser::CanCreate())
        {
            GTEST_SKIP() << "needs root and useradd for the test accounts";
        }
        ::chmod(m_dir.Path().c_str(), 0755);
        m_server = std::make_unique<XvfbServer>(m_dir / "server.auth");
        ASSERT_TRUE(m_server->IsRunning());
        // The file the server names on its command line is gone (the server
        // keeps its cookie): what these tests find comes from the files
        // the sessions' own processes name. The cookie stays, root's alone.
        m_rootAuth = m_dir / "root.auth";
        ASSERT_EQ(::rename(m_server->AuthFile().c_str(), m_rootAuth.c_str()), 0);
        ASSERT_EQ(::chmod(m_rootAuth.c_str(), 0600), 0);
        m_user = std::make_unique<qvostest::TestUser>(m_dir / "user");
        m_userAuth = m_user->Home() + "/.Xauthority";
        Copy(m_rootAuth, m_userAuth, *m_user);
    }

    static void Copy(const std::string& from, const std::string& to, const qvostest::TestUser& owner)
    {
        ASSERT_EQ(std::system(("cp '" + from + "' '" + to + "'").c_str()), 0);
        ASSERT_EQ(::chown(to.c_str(), owner.Uid(), owner.Gid()), 0);
        ASSERT_EQ(::chmod(to.c_str(), 0600), 0);
    }

    std::vector<std::string> DesktopEnvironment(const std::string& authFile) const
    {
        return {"DISPLAY=" + m_server->DisplayName() + ".0", "XAUTHORITY=" + authFile, "XAUTHLOCALHOSTNAME=desk",
                "PATH=/usr/bin:/bin"};
    }

    // Sets the root window property the way a console X server does.
    bool SetVTProperty(int vt, int format)
    {
        return XvfbServer::SetVTProperty(m_server->DisplayName(), m_rootAuth, vt, format, m_dir / "setvt.py");
    }

    std::shared_ptr<qvossession::SysSession> SessionOfServer(RecordingSessionManager& manager)
    {
        for (const auto& session : manager.GetSessions())
        {
            if (session->GetDisplayNumber() == m_server->Display())
            {
                return session;
            }
        }
        return nullptr;
    }

    qvostest::TempDir m_dir;
    std::unique_ptr<XvfbServer> m_server;
    std::string m_rootAuth;
    std::unique_ptr<qvostest::TestUser> m_user;
    std::string m_userAuth;
};

TEST_F(XSessionServer, ObserverFindsTheServerItsAuthorityAndVT)
{
    DesktopProcess desktop(m_user->Uid(), m_user->Gid(), DesktopEnvironment(m_userAuth));
    auto manager = std::make_shared<RecordingSessionManager>();
    auto observer = std::make_shared<qvossession::XSocketSessionObserver>(manager);
    ASSERT_TRUE(observer->Initialize());
    EXPECT_EQ(observer->GetPollIntervalMs(), 250);

    const auto found = SessionOfServer(*manager);
    ASSERT_TRUE(found);
    const auto session = std::dynamic_pointer_cast<XSession>(found);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->GetXServerPid(), m_server->Pid());
    EXPECT_EQ(session->GetKey(), std::to_string(m_server->Pid()) + "::" + std::to_string(m_server->Display()));
    // Xvfb runs on no console and has not set the property: no VT.
    EXPECT_EQ(session->GetVT(), qvossession::kNoVT);
    EXPECT_TRUE(session->IsPseudoTty());

    // The desktop's own file, found through its environment and read as
    // its owner.
    const XSession::XAuth xauth = session->GetXAuth(qvsystem::SysUser::Invalid());
    EXPECT_EQ(xauth, XSession::XAuth(m_userAuth, "desk"));
    EXPECT_TRUE(session->IsAccessible(qvsystem::SysUser::Invalid()));
    qvsystem::Environment environment;
    session->FillEnvironment(environment, qvsystem::SysUser::Invalid());
    EXPECT_EQ(environment.Get("DISPLAY"), m_server->DisplayName());
    EXPECT_EQ(environment.Get("XAUTHORITY"), m_userAuth);
    EXPECT_EQ(environment.Get("XAUTHLOCALHOSTNAME"), "desk");
    const auto processes = session->GetSessionProcesses(qvsystem::SysUser::Invalid());
    EXPECT_NE(std::find(processes.begin(), processes.end(), desktop.Pid()), processes.end());

    // The server's VT as the console X server announces it, in each format.
    for (const auto& [vt, format] : {std::pair{7, 32}, std::pair{200, 8}, std::pair{3, 16}})
    {
        ASSERT_TRUE(SetVTProperty(vt, format));
        EXPECT_EQ(session->GetVTOfServer(), vt) << "format " << format;
    }
    EXPECT_EQ(session->QueryVT(), 3u);
}

TEST_F(XSessionServer, CookieOfAnotherUserIsNotReadOnTheirBehalf)
{
    qvostest::TestUser intruder(m_dir / "intruder");
    const std::string planted = intruder.Home() + "/.Xauthority";
    ASSERT_EQ(::symlink(m_userAuth.c_str(), planted.c_str()), 0);
    // One process names the user's file outright, another a link to it;
    // neither belongs to the user, and root reads nothing for them.
    DesktopProcess naming(intruder.Uid(), intruder.Gid(), DesktopEnvironment(m_userAuth));
    DesktopProcess linking(intruder.Uid(), intruder.Gid(), DesktopEnvironment(planted));
    const auto session = qvossession::CreateXSocketSession(m_server->Display());
    EXPECT_EQ(session->GetXAuth(qvsystem::SysUser::Invalid()), XSession::XAuth());
    EXPECT_FALSE(session->IsAccessible(qvsystem::SysUser::Invalid()));
    qvsystem::Environment environment;
    session->FillEnvironment(environment, qvsystem::SysUser::Invalid());
    EXPECT_FALSE(environment.Contains("XAUTHORITY"));
    // Nothing opens the display for nobody.
    EXPECT_EQ(session->GetVTOfServer(), -1);
    // The user's own home file opens for the user.
    const qvsystem::SysUser user(static_cast<std::int32_t>(m_user->Uid()));
    EXPECT_EQ(session->GetXAuth(user), XSession::XAuth(m_userAuth, ""));
    // The intruder's home holds only the link: nothing for them.
    const qvsystem::SysUser other(static_cast<std::int32_t>(intruder.Uid()));
    EXPECT_EQ(session->GetXAuth(other), XSession::XAuth());
    EXPECT_EQ(::geteuid(), 0u);
}

TEST_F(XSessionServer, FileNamedByAProcessIsReadAsItsRealUserOnly)
{
    // The server's cookie: root's alone.
    ASSERT_EQ(::chown(m_rootAuth.c_str(), 0, 0), 0);
    constexpr uid_t kNobody = 65534;
    const struct
    {
        const char* what;
        DesktopProcess::Ids ids;
        bool opens;
    } cases[] = {
        // A setuid-root program a user started (sudo or passwd at its
        // prompt) carries the user's environment.
        {"user's setuid-root program", {kNobody, 0, kNobody}, false},
        // A root program that runs as the user for a while.
        {"root program running as the user", {0, kNobody, 0}, false},
        {"the user's own program", {kNobody, kNobody, kNobody}, false},
        {"root's own program", {0, 0, 0}, true},
    };
    for (const auto& c : cases)
    {
        DesktopProcess process(c.ids, DesktopEnvironment(m_rootAuth));
        const std::string status = qvostest::ReadText("/proc/" + std::to_string(process.Pid()) + "/status");
        ASSERT_NE(status.find("\nUid:\t" + std::to_string(c.ids.realUid) + "\t" + std::to_string(c.ids.effectiveUid)),
                  std::string::npos)
            << c.what << ": " << status;
        const auto session = qvossession::CreateXSocketSession(m_server->Display());
        const XSession::XAuth expected = c.opens ? XSession::XAuth(m_rootAuth, "desk") : XSession::XAuth();
        EXPECT_EQ(session->GetXAuth(qvsystem::SysUser::Invalid()), expected) << c.what;
        EXPECT_EQ(session->IsAccessible(qvsystem::SysUser::Invalid()), c.opens) << c.what;
        qvsystem::Environment environment;
        session->FillEnvironment(environment, qvsystem::SysUser::Invalid());
        EXPECT_EQ(environment.Contains("XAUTHORITY"), c.opens) << c.what;
    }
    EXPECT_EQ(::geteuid(), 0u);
}

// X servers whose own XAuthority file is the only one: no process names
// XAUTHORITY for their display.
class XServerOwnFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!XvfbServer::IsInstalled())
        {
            GTEST_SKIP() << "Xvfb and xauth are not installed (scripts/install-deps installs them)";
        }
        if (!qvostest::TestUser::CanCreate())
        {
            GTEST_SKIP() << "needs root and useradd for the test accounts";
        }
        ::chmod(m_dir.Path().c_str(), 0755);
        m_account = std::make_unique<qvostest::TestUser>(m_dir / "xserver");
    }

    XvfbServer::Ids AccountIds() const { return {m_account->Uid(), m_account->Uid(), m_account->Gid()}; }

    qvostest::TempDir m_dir;
    std::unique_ptr<qvostest::TestUser> m_account;
};

TEST_F(XServerOwnFile, DisplayOpensThroughTheServersFile)
{
    const struct
    {
        const char* what;
        std::optional<XvfbServer::Ids> ids;
    } cases[] = {{"root's server", std::nullopt}, {"a user's server", AccountIds()}};
    for (const auto& c : cases)
    {
        const std::string file = m_dir / "own.auth";
        auto server = c.ids ? std::make_unique<XvfbServer>(file, *c.ids) : std::make_unique<XvfbServer>(file);
        ASSERT_TRUE(server->IsRunning()) << c.what;
        const auto session = qvossession::CreateXSocketSession(server->Display());
        ASSERT_EQ(session->GetXServerPid(), server->Pid()) << c.what;
        qvtesting::CapturingLogSink log;
        EXPECT_EQ(session->GetXAuth(qvsystem::SysUser::Invalid()), XSession::XAuth(file, "")) << c.what;
        EXPECT_TRUE(log.Contains(
            70, L"XSession[" + std::to_wstring(server->Display()) + L"]: Retrieved XAuth from commandline"))
            << c.what << "\n"
            << log.Dump();
        EXPECT_TRUE(session->IsAccessible(qvsystem::SysUser::Invalid())) << c.what;
        qvsystem::Environment environment;
        session->FillEnvironment(environment, qvsystem::SysUser::Invalid());
        EXPECT_EQ(environment.Get("XAUTHORITY"), file) << c.what;
        EXPECT_FALSE(environment.Contains("XAUTHLOCALHOSTNAME")) << c.what;
        // A user whose own file holds a stale cookie gets the server's.
        const std::string stale = m_account->Home() + "/.Xauthority";
        ::unlink(stale.c_str());
        ASSERT_EQ(std::system(("/usr/bin/xauth -q -f '" + stale + "' add " + server->DisplayName() +
                               " MIT-MAGIC-COOKIE-1 00000000000000000000000000000000 >/dev/null 2>&1")
                                  .c_str()),
                  0);
        ASSERT_EQ(::chown(stale.c_str(), m_account->Uid(), m_account->Gid()), 0);
        const qvsystem::SysUser user(static_cast<std::int32_t>(m_account->Uid()));
        EXPECT_EQ(session->GetXAuth(user), XSession::XAuth(file, "")) << c.what;
    }
}

// The server already holds its cookie; what its command line names
// afterwards is read with the server account's rights alone, and no link,
// FIFO or file of another account serves.
TEST_F(XServerOwnFile, FileTheServerCannotReadAsItselfIsRefused)
{
    qvostest::TestUser other(m_dir / "other");
    const XvfbServer::Ids setuidWrapper{m_account->Uid(), 0, m_account->Gid()};
    const struct
    {
        const char* what;
        XvfbServer::Ids ids;
        // Replaces the server's file; `cookie` is a good copy the account
        // can read.
        std::function<void(const std::string& file, const std::string& cookie)> replace;
    } cases[] = {
        {"a link to the account's own cookie", AccountIds(),
         [](const std::string& file, const std::string& cookie) {
             ASSERT_EQ(::unlink(file.c_str()), 0);
             ASSERT_EQ(::symlink(cookie.c_str(), file.c_str()), 0);
         }},
        {"a FIFO", AccountIds(),
         [this](const std::string& file, const std::string&) {
             ASSERT_EQ(::unlink(file.c_str()), 0);
             ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
             ASSERT_EQ(::chown(file.c_str(), m_account->Uid(), m_account->Gid()), 0);
         }},
        {"another account's file", AccountIds(),
         [&other](const std::string& file, const std::string&) {
             ASSERT_EQ(::chown(file.c_str(), other.Uid(), other.Gid()), 0);
         }},
        {"root's file", AccountIds(),
         [](const std::string& file, const std::string&) { ASSERT_EQ(::chown(file.c_str(), 0, 0), 0); }},
        // Started by a setuid wrapper: the file is root's, and the server
        // speaks for its real user, who cannot read it.
        {"root's file of a server a setuid wrapper started", setuidWrapper,
         [](const std::string&, const std::string&) {}},
    };
    for (const auto& c : cases)
    {
        const std::string file = m_dir / "server.auth";
        const std::string cookie = m_dir / "cookie.auth";
        XvfbServer server(file, c.ids);
        ASSERT_TRUE(server.IsRunning()) << c.what;
        ASSERT_EQ(std::system(("cp '" + file + "' '" + cookie + "'").c_str()), 0);
        ASSERT_EQ(::chown(cookie.c_str(), m_account->Uid(), m_account->Gid()), 0);
        ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
        const auto session = qvossession::CreateXSocketSession(server.Display());
        ASSERT_EQ(session->GetXServerPid(), server.Pid()) << c.what;
        // The cookie itself opens the display for the account. (Asked
        // before the file is replaced: the server reads its file again as
        // a client connects, and would wait on a FIFO.)
        const qvsystem::SysUser account(static_cast<std::int32_t>(m_account->Uid()));
        ASSERT_TRUE(session->OpenWithXAuth({cookie, ""}, account)) << c.what;
        c.replace(file, cookie);

        qvtesting::CapturingLogSink log;
        EXPECT_EQ(session->GetXAuth(qvsystem::SysUser::Invalid()), XSession::XAuth()) << c.what;
        const std::wstring display = std::to_wstring(server.Display());
        EXPECT_TRUE(log.Contains(70, L"XSession[" + display + L"]: No valid authorisation record found for :" +
                                         display + L" in possible files " + qvstd::Utf8ToWide(file)))
            << c.what << "\n"
            << log.Dump();
        EXPECT_FALSE(log.Contains(L"Retrieved XAuth")) << c.what;
        EXPECT_TRUE(log.Contains(200, L"XSession[" + display + L"]: Unable to get XAuth")) << c.what;
        EXPECT_FALSE(session->IsAccessible(qvsystem::SysUser::Invalid())) << c.what;
        ::unlink(file.c_str());
        ::unlink(cookie.c_str());
    }
    EXPECT_EQ(::geteuid(), 0u);
}

// A user's own XAuthority file is tried first. One of any size (here a
// sparse terabyte: zeros read as empty entries) is read only up to a
// bound: the lookup goes on to the server's own file in time, the display
// answering as it does, instead of spending its deadline on the file and
// leaving the display to look frozen.
TEST_F(XServerOwnFile, HugeFileOfTheUserLeavesTheDisplayOpen)
{
    const OptionsRestorer restorer;
    qvossession::SessionSourceOptions options = qvossession::GetSessionSourceOptions();
    // Far longer than reading the file's head takes on any machine.
    options.xProbeTimeoutMs = 60000;
    options.xLookupMs = 60000;
    qvossession::SetSessionSourceOptions(options);
    constexpr off_t kTerabyte = off_t{1} << 40;
    const std::string file = m_dir / "server.auth";
    XvfbServer server(file);
    ASSERT_TRUE(server.IsRunning());
    const std::string home = m_account->Home() + "/.Xauthority";
    const struct
    {
        const char* what;
        // Entries written before the file grows to a terabyte.
        std::string head;
        bool homeOpens;
    } cases[] = {
        {"zeros only", "", false},
        {"a stale cookie for the display first", "00000000000000000000000000000000", false},
        {"the server's cookie first", server.Cookie(), true},
    };
    for (const auto& c : cases)
    {
        ::unlink(home.c_str());
        if (!c.head.empty())
        {
            ASSERT_EQ(std::system(("/usr/bin/xauth -q -f '" + home + "' add " + server.DisplayName() +
                                   " MIT-MAGIC-COOKIE-1 " + c.head + " >/dev/null 2>&1")
                                      .c_str()),
                      0)
                << c.what;
        }
        const int fd = ::open(home.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << c.what;
        ASSERT_EQ(::ftruncate(fd, kTerabyte), 0) << c.what;
        ::close(fd);
        ASSERT_EQ(::chown(home.c_str(), m_account->Uid(), m_account->Gid()), 0);

        const auto session = qvossession::CreateXSocketSession(server.Display());
        const qvsystem::SysUser user(static_cast<std::int32_t>(m_account->Uid()));
        qvtesting::CapturingLogSink log;
        const XSession::XAuth expected = c.homeOpens ? XSession::XAuth(home, "") : XSession::XAuth(file, "");
        EXPECT_EQ(session->GetXAuth(user), expected) << c.what << "\n" << log.Dump();
        EXPECT_FALSE(log.Contains(L"did not answer in time")) << c.what << "\n" << log.Dump();
        EXPECT_TRUE(session->IsAccessible(user)) << c.what;
    }
    ::unlink(home.c_str());
}

// A local user's listener: records each connection it takes and every byte
// it receives, and, when asked to answer, refuses each client as an X
// server does once the client's greeting is in. It runs as the account
// given (setpriv), else as root. `address` is a path, or an abstract name
// after "@".
class Catcher
{
public:
    struct Account
    {
        uid_t uid;
        gid_t gid;
    };

    Catcher(const std::string& folder, const std::string& address, bool answer, std::optional<Account> account)
        : m_log(folder + "/catch" + std::to_string(++s_count) + ".log")
    {
        const std::string script = folder + "/catcher.py";
        {
            std::ofstream file(script, std::ios::trunc);
            file << R"(import binascii, os, signal, socket, sys, threading, time
address, log, answer = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
# Ends with the test, which a changed uid keeps from signalling it on its death.
parent = os.getppid()
signal.alarm(600)
def watch():
    while os.getppid() == parent:
        time.sleep(0.2)
    os._exit(0)
threading.Thread(target=watch, daemon=True).start()
lock = threading.Lock()
def note(text):
    with lock, open(log, "a") as out:
        out.write(text + "\n")
listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind("\0" + address[1:] if address.startswith("@") else address)
listener.listen(64)
open(log + ".ready", "w").close()
def serve(connection):
    got = b""
    answered = False
    while True:
        data = connection.recv(65536)
        if not data:
            return
        note("D " + binascii.hexlify(data).decode())
        got += data
        if answer and not answered and len(got) >= 12:
            connection.sendall(bytes([0, 2, 11, 0, 0, 0, 1, 0]) + b"no\0\0")
            answered = True
while True:
    connection, _ = listener.accept()
    note("C")
    threading.Thread(target=serve, args=(connection,), daemon=True).start()
)";
        }
        ::chmod(script.c_str(), 0644);
        const std::string answerFlag = answer ? "1" : "0";
        const std::string uid = account ? "--reuid=" + std::to_string(account->uid) : "";
        const std::string gid = account ? "--regid=" + std::to_string(account->gid) : "";
        m_pid = ::fork();
        if (m_pid == 0)
        {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (account)
            {
                ::execl("/usr/bin/setpriv", "setpriv", uid.c_str(), gid.c_str(), "--clear-groups", "/usr/bin/python3",
                        script.c_str(), address.c_str(), m_log.c_str(), answerFlag.c_str(),
                        static_cast<char*>(nullptr));
            }
            else
            {
                ::execl("/usr/bin/python3", "python3", script.c_str(), address.c_str(), m_log.c_str(),
                        answerFlag.c_str(), static_cast<char*>(nullptr));
            }
            ::_exit(127);
        }
        m_ready = m_pid > 0 && WaitFor([this] { return ::access((m_log + ".ready").c_str(), F_OK) == 0; },
                                       std::chrono::seconds(120));
    }
    ~Catcher()
    {
        if (m_pid > 0)
        {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    Catcher(const Catcher&) = delete;
    Catcher& operator=(const Catcher&) = delete;

    bool IsReady() const { return m_ready; }
    pid_t Pid() const { return m_pid; }
    int Connections() const { return static_cast<int>(Lines('C').size()); }
    // Every byte received, in hex.
    std::string Received() const
    {
        std::string all;
        for (const std::string& line : Lines('D'))
        {
            all += line.substr(2);
        }
        return all;
    }

private:
    std::vector<std::string> Lines(char kind) const
    {
        std::vector<std::string> lines;
        std::ifstream file(m_log);
        for (std::string line; std::getline(file, line);)
        {
            if (!line.empty() && line[0] == kind)
            {
                lines.push_back(line);
            }
        }
        return lines;
    }

    static inline int s_count = 0;
    std::string m_log;
    pid_t m_pid = -1;
    bool m_ready = false;
};

// A display number nobody uses: no lock file, no socket file, no abstract
// name.
int FreeDisplay(int from)
{
    std::ifstream table("/proc/net/unix");
    const std::string text((std::istreambuf_iterator<char>(table)), std::istreambuf_iterator<char>());
    for (int number = from; number < from + 100; ++number)
    {
        const std::string socket = XvfbServer::SocketPath(number);
        if (::access(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), F_OK) != 0 &&
            ::access(socket.c_str(), F_OK) != 0 && text.find(" @" + socket + "\n") == std::string::npos)
        {
            return number;
        }
    }
    return -1;
}

// Runs a command as user nobody (setpriv: real and effective ids, no
// groups), as a local user would.
bool AsNobody(const std::string& command)
{
    return std::system(("/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " + command).c_str()) == 0;
}

// Every way a local user (nobody) can point the service's X connection
// elsewhere. The display's own server (root's Xvfb, started without an
// abstract name, as "-nolisten local" does, its VT set as a console
// server sets it) and a desktop user whose own file holds its cookie are
// real. In each row the service does what it does with the displays: the
// socket observer's sessions and a session made without the folder (as
// logind's are) learn their VT, are asked whether they are accessible and
// for the user's authority. No byte reaches a listener of the user's, no
// connection reaches one but where the folder holds it as a socket, no
// file is read with more right than the process naming it has, and the
// real server's session still learns its VT.
TEST(XDisplayReach, LocalUserCannotPointTheConnectionElsewhere)
{
    if (!XvfbServer::IsInstalled() || ::access("/usr/bin/setpriv", X_OK) != 0)
    {
        GTEST_SKIP() << "Xvfb, xauth and setpriv are needed (scripts/install-deps installs them)";
    }
    if (!HasPrivateXNames() || !qvostest::TestUser::CanCreate())
    {
        GTEST_SKIP() << "needs root (test accounts, a second uid) and an X socket folder and abstract names of its "
                        "own: ctest runs it through ossession/tests/private-tmp.sh, which needs root";
    }
    const OptionsRestorer restorer;
    qvossession::SessionSourceOptions options = qvossession::GetSessionSourceOptions();
    options.procRoot = "/proc";
    // Far longer than a question to a server that answers takes on a
    // loaded machine: a question that times out shows.
    options.xProbeTimeoutMs = 30000;
    options.xLookupMs = 120000;
    options.xBackoffMs = 1000;
    qvossession::SetSessionSourceOptions(options);
    constexpr uid_t kNobody = 65534;
    const Catcher::Account nobody{kNobody, kNobody};

    qvostest::TempDir dir;
    const std::string catchFolder = dir / "catch";
    ASSERT_EQ(::mkdir(catchFolder.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(catchFolder.c_str(), 0777), 0);
    XvfbServer server(dir / "server.auth", std::vector<std::string>{"-nolisten", "local"});
    ASSERT_TRUE(server.IsRunning());
    const int display = server.Display();
    ASSERT_TRUE(XvfbServer::SetVTProperty(server.DisplayName(), server.AuthFile(), 7, 32, dir / "setvt.py"));
    // The server's own file goes: the cookies come from the files
    // processes name. Its copy stays root's alone.
    const std::string rootOnly = dir / "root-only.auth";
    ASSERT_EQ(::rename(server.AuthFile().c_str(), rootOnly.c_str()), 0);
    ASSERT_EQ(::chmod(rootOnly.c_str(), 0600), 0);
    qvostest::TestUser victim(dir / "victim");
    const std::string victimAuth = victim.Home() + "/.Xauthority";
    ASSERT_EQ(std::system(("cp '" + rootOnly + "' '" + victimAuth + "'").c_str()), 0);
    ASSERT_EQ(::chown(victimAuth.c_str(), victim.Uid(), victim.Gid()), 0);
    const qvsystem::SysUser victimUser(static_cast<std::int32_t>(victim.Uid()));
    const auto desktopOf = [](int number, const std::string& file) {
        return std::vector<std::string>{"DISPLAY=:" + std::to_string(number), "XAUTHORITY=" + file,
                                        "PATH=/usr/bin:/bin"};
    };
    // A cookie file for `number` holding `cookie`, owned by `owner`.
    const auto cookieFile = [&dir](const std::string& name, int number, const std::string& cookie, uid_t owner,
                                   gid_t group) {
        const std::string path = dir / name;
        ::unlink(path.c_str());
        EXPECT_EQ(std::system(("/usr/bin/xauth -q -f '" + path + "' add :" + std::to_string(number) +
                               " MIT-MAGIC-COOKIE-1 " + cookie + " >/dev/null 2>&1")
                                  .c_str()),
                  0);
        EXPECT_EQ(::chown(path.c_str(), owner, group), 0);
        return path;
    };
    const std::string userBytes(32, 'a');

    // What the service does with a display; the sessions asked.
    const auto serviceAsks = [&](int number, const std::vector<std::shared_ptr<XSession>>& held) {
        std::vector<std::shared_ptr<XSession>> sessions = held;
        if (held.empty())
        {
            for (const auto& session : qvossession::EnumerateXSockets())
            {
                if (session->GetDisplayNumber() == number)
                {
                    sessions.push_back(session);
                }
            }
            sessions.push_back(std::make_shared<XSession>(99, number, 1));
        }
        for (const auto& session : sessions)
        {
            session->DeferVT();
            session->LearnVT(XSession::LookupDeadline());
            session->IsAccessible(qvsystem::SysUser::Invalid());
            session->GetXAuth(victimUser);
        }
        return sessions;
    };
    // The real server's session: its VT, and its cookie from the user's file.
    const auto realServerServed = [&](const std::vector<std::shared_ptr<XSession>>& sessions) {
        for (const auto& session : sessions)
        {
            EXPECT_EQ(session->GetVT(), 7u) << "session " << session->GetUnsignedId();
            EXPECT_EQ(session->GetXAuth(victimUser), XSession::XAuth(victimAuth, ""));
            EXPECT_TRUE(session->IsAccessible(victimUser));
        }
    };

    enum class Attack
    {
        AbstractNameAnswering,
        AbstractNameSilent,
        LinkToRootOnlySocket,
        LinkToAnotherUsersSocket,
        SocketReplacedAfterTheCheck,
        PlantedSocketOfTheUser,
        AuthorityRootOnlyFile,
        AuthorityFolder,
        AuthorityFifo,
        AuthorityHugeFile,
    };
    const struct
    {
        const char* what;
        Attack attack;
    } rows[] = {
        {"abstract name squatted, answering", Attack::AbstractNameAnswering},
        {"abstract name squatted, never answering", Attack::AbstractNameSilent},
        {"link to a root-only socket", Attack::LinkToRootOnlySocket},
        {"link to another user's socket", Attack::LinkToAnotherUsersSocket},
        {"socket replaced between the check and the connect", Attack::SocketReplacedAfterTheCheck},
        {"planted socket of the user's own", Attack::PlantedSocketOfTheUser},
        {"XAUTHORITY naming a root-only file", Attack::AuthorityRootOnlyFile},
        {"XAUTHORITY naming a folder", Attack::AuthorityFolder},
        {"XAUTHORITY naming a FIFO", Attack::AuthorityFifo},
        {"XAUTHORITY naming a huge file", Attack::AuthorityHugeFile},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        qvtesting::CapturingLogSink log;
        switch (row.attack)
        {
            case Attack::AbstractNameAnswering:
            case Attack::AbstractNameSilent:
            {
                Catcher squatter(catchFolder, "@" + XvfbServer::SocketPath(display),
                                 row.attack == Attack::AbstractNameAnswering, nobody);
                ASSERT_TRUE(squatter.IsReady());
                DesktopProcess desktop(victim.Uid(), victim.Gid(), desktopOf(display, victimAuth));
                realServerServed(serviceAsks(display, {}));
                EXPECT_EQ(squatter.Connections(), 0);
                EXPECT_EQ(squatter.Received(), "");
                break;
            }
            case Attack::LinkToRootOnlySocket:
            case Attack::LinkToAnotherUsersSocket:
            {
                const bool rootOnlySocket = row.attack == Attack::LinkToRootOnlySocket;
                const std::string folder = dir / (rootOnlySocket ? "root-only" : "victim-only");
                ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
                if (!rootOnlySocket)
                {
                    ASSERT_EQ(::chown(folder.c_str(), victim.Uid(), victim.Gid()), 0);
                }
                const std::string target = folder + "/socket";
                Catcher owner(rootOnlySocket ? folder : catchFolder, target, true,
                              rootOnlySocket
                                  ? std::nullopt
                                  : std::optional<Catcher::Account>(Catcher::Account{victim.Uid(), victim.Gid()}));
                ASSERT_TRUE(owner.IsReady());
                const int linked = FreeDisplay(860);
                ASSERT_GE(linked, 0);
                const std::string link = XvfbServer::SocketPath(linked);
                ASSERT_TRUE(AsNobody("/bin/ln -s '" + target + "' '" + link + "'"));
                const std::string chosen = cookieFile("nobody.auth", linked, userBytes, kNobody, kNobody);
                DesktopProcess program(kNobody, kNobody, desktopOf(linked, chosen));
                const auto sessions = serviceAsks(linked, {});
                EXPECT_EQ(sessions.size(), 1u) << "the link was taken as a display";
                EXPECT_EQ(owner.Connections(), 0);
                EXPECT_EQ(owner.Received(), "");
                ::unlink(link.c_str());
                break;
            }
            case Attack::SocketReplacedAfterTheCheck:
            {
                // The checked server: root's listener on a display of its
                // own. (A second Xvfb would take over the socket file of
                // the one without an abstract name as it picks a display.)
                const int replaced = FreeDisplay(940);
                ASSERT_GE(replaced, 0);
                auto checked =
                    std::make_unique<Catcher>(catchFolder, XvfbServer::SocketPath(replaced), true, std::nullopt);
                ASSERT_TRUE(checked->IsReady());
                const std::string secret =
                    cookieFile("victim-secret.auth", replaced, std::string(32, 'd'), victim.Uid(), victim.Gid());
                DesktopProcess desktop(victim.Uid(), victim.Gid(), desktopOf(replaced, secret));
                // The observer's session, made while the server had the
                // display.
                std::vector<std::shared_ptr<XSession>> held;
                for (const auto& session : qvossession::EnumerateXSockets())
                {
                    if (session->GetDisplayNumber() == replaced)
                    {
                        held.push_back(session);
                    }
                }
                ASSERT_EQ(held.size(), 1u);
                // The server ends, its socket goes, and the user's takes its
                // name.
                checked.reset();
                ASSERT_EQ(::unlink(XvfbServer::SocketPath(replaced).c_str()), 0);
                Catcher planted(catchFolder, XvfbServer::SocketPath(replaced), true, nobody);
                ASSERT_TRUE(planted.IsReady());
                serviceAsks(replaced, held);
                EXPECT_EQ(planted.Connections(), 0);
                EXPECT_EQ(planted.Received(), "");
                ::unlink(XvfbServer::SocketPath(replaced).c_str());
                break;
            }
            case Attack::PlantedSocketOfTheUser:
            {
                const int number = FreeDisplay(900);
                ASSERT_GE(number, 0);
                Catcher planted(catchFolder, XvfbServer::SocketPath(number), true, nobody);
                ASSERT_TRUE(planted.IsReady());
                // The victim's programs name the display (a stale DISPLAY,
                // or one the user talked them into) with the victim's file.
                const std::string secret(32, 'c');
                const std::string victimSecret = victim.Home() + "/secret.auth";
                ASSERT_EQ(std::system(("/usr/bin/xauth -q -f '" + victimSecret + "' add :" + std::to_string(number) +
                                       " MIT-MAGIC-COOKIE-1 " + secret + " >/dev/null 2>&1")
                                          .c_str()),
                          0);
                ASSERT_EQ(::chown(victimSecret.c_str(), victim.Uid(), victim.Gid()), 0);
                DesktopProcess desktop(victim.Uid(), victim.Gid(), desktopOf(number, victimSecret));
                const auto sessions = serviceAsks(number, {});
                EXPECT_EQ(sessions.size(), 2u);
                for (const auto& session : sessions)
                {
                    EXPECT_EQ(session->GetXAuth(qvsystem::SysUser::Invalid()), XSession::XAuth());
                }
                // Its own node: it may be reached, but gets nothing.
                EXPECT_EQ(planted.Received(), "");
                EXPECT_EQ(planted.Received().find(secret), std::string::npos);
                ::unlink(XvfbServer::SocketPath(number).c_str());
                break;
            }
            case Attack::AuthorityRootOnlyFile:
            case Attack::AuthorityFolder:
            case Attack::AuthorityFifo:
            case Attack::AuthorityHugeFile:
            {
                std::string named;
                if (row.attack == Attack::AuthorityRootOnlyFile)
                {
                    named = rootOnly;
                }
                else if (row.attack == Attack::AuthorityFolder)
                {
                    named = dir.Path();
                }
                else if (row.attack == Attack::AuthorityFifo)
                {
                    named = catchFolder + "/fifo";
                    ASSERT_TRUE(AsNobody("/usr/bin/mkfifo -m 0600 '" + named + "'"));
                }
                else
                {
                    named = catchFolder + "/huge";
                    ASSERT_TRUE(AsNobody("/usr/bin/truncate -s 1T '" + named + "'"));
                }
                // The user's program comes first in the process list.
                DesktopProcess program(kNobody, kNobody, desktopOf(display, named));
                DesktopProcess desktop(victim.Uid(), victim.Gid(), desktopOf(display, victimAuth));
                const auto sessions = serviceAsks(display, {});
                realServerServed(sessions);
                for (const auto& session : sessions)
                {
                    EXPECT_EQ(session->GetXAuth(qvsystem::SysUser::Invalid()), XSession::XAuth(victimAuth, ""));
                }
                EXPECT_FALSE(log.Contains(L"did not answer in time")) << log.Dump();
                ::unlink(named.c_str());
                break;
            }
        }
    }
    EXPECT_EQ(::geteuid(), 0u);
}

TEST_F(XSessionServer, ServerKilledSessionGoesServiceStays)
{
    auto manager = std::make_shared<RecordingSessionManager>();
    auto observer = std::make_shared<qvossession::XSocketSessionObserver>(manager);
    ASSERT_TRUE(observer->Initialize());
    const auto session = SessionOfServer(*manager);
    ASSERT_TRUE(session);

    // A connection of this process is open when the server dies.
    qvx11client::XClient client;
    ASSERT_TRUE(client.OpenDisplayWithAuthority({m_rootAuth, ""}, m_server->DisplayName(), qvsystem::SysUser(0)));
    const auto root = client.GetRootWindow();
    m_server->Kill();
    client.GetWindowProperty(root, client.InternAtom("WM_NAME", false), 0, 1, false, 0);
    client.CloseDisplay();

    for (int round = 0; round < 200 && SessionOfServer(*manager); ++round)
    {
        ASSERT_TRUE(observer->Poll());
        ::usleep(10 * 1000);
    }
    EXPECT_FALSE(SessionOfServer(*manager));
    // A new server on a display: its session is added.
    XvfbServer second(m_dir / "second.auth");
    ASSERT_TRUE(second.IsRunning());
    bool added = false;
    for (int round = 0; round < 200 && !added; ++round)
    {
        ASSERT_TRUE(observer->Poll());
        for (const auto& current : manager->GetSessions())
        {
            added = added || current->GetDisplayNumber() == second.Display();
        }
        ::usleep(10 * 1000);
    }
    EXPECT_TRUE(added);
}

// The folder removed takes its sessions with it, and the observer goes on:
// the folder made again is listed again.
TEST(XSocketObserver, FolderRemovedEndsItsSessionsAndIsListedWhenBack)
{
    const OptionsRestorer restorer;
    const auto clock = UseRoundClock();
    qvostest::TempDir folder;
    const std::string sockets = folder / "x11";
    ASSERT_EQ(::mkdir(sockets.c_str(), 0777), 0);
    const int fd = BindSocket(sockets + "/X3");
    auto manager = std::make_shared<RecordingSessionManager>();
    auto observer = std::make_shared<qvossession::XSocketSessionObserver>(manager, sockets);
    ASSERT_TRUE(observer->Initialize());
    ASSERT_EQ(manager->GetSessions().size(), 1u);
    // A stale socket re-created: the old session is replaced.
    ::close(fd);
    ::unlink((sockets + "/X3").c_str());
    const int again = BindSocket(sockets + "/X3");
    clock->Step();
    ASSERT_TRUE(observer->Poll());
    const auto calls = manager->Calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[calls.size() - 2].what, "remove");
    EXPECT_EQ(calls.back().what, "add");
    EXPECT_EQ(manager->GetSessions().size(), 1u);
    // Removed while its socket is bound: the folder lives on unnamed.
    ASSERT_EQ(std::system(("rm -rf '" + sockets + "'").c_str()), 0);
    for (int round = 0; round < 100 && !manager->GetSessions().empty(); ++round)
    {
        clock->Step();
        ASSERT_TRUE(observer->Poll());
    }
    EXPECT_TRUE(manager->GetSessions().empty());
    EXPECT_EQ(observer->GetPollIntervalMs(), 10000);
    ::close(again);
    ASSERT_EQ(::mkdir(sockets.c_str(), 0777), 0);
    const int third = BindSocket(sockets + "/X4");
    for (int round = 0; round < 100 && manager->GetSessions().empty(); ++round)
    {
        clock->Step();
        ASSERT_TRUE(observer->Poll());
    }
    ASSERT_EQ(manager->GetSessions().size(), 1u);
    EXPECT_EQ(manager->GetSessions().front()->GetDisplayNumber(), 4);
    ::close(third);
}

// Logins and logouts faster than the manager's worker: the observer sees
// each socket come and go before the table holds the session it added.
TEST(XSocketObserver, SessionThatComesAndGoesBeforeTheTableHasItIsRemoved)
{
    struct Case
    {
        const char* what;
        int logins;  // socket created, observed, deleted, observed
    };
    const Case cases[] = {{"one login and logout", 1}, {"logins in a row on one display", 3}};
    for (const Case& c : cases)
    {
        const OptionsRestorer restorer;
        const auto clock = UseRoundClock();
        qvostest::TempDir folder;
        const std::string sockets = folder / "x11";
        ASSERT_EQ(::mkdir(sockets.c_str(), 0777), 0);
        auto manager = std::make_shared<RecordingSessionManager>(true);
        auto observer = std::make_shared<qvossession::XSocketSessionObserver>(manager, sockets);
        ASSERT_TRUE(observer->Initialize());
        for (int login = 0; login < c.logins; ++login)
        {
            const int fd = BindSocket(sockets + "/X6");
            ASSERT_GE(fd, 0);
            clock->Step();
            ASSERT_TRUE(observer->Poll());
            ::close(fd);
            ASSERT_EQ(::unlink((sockets + "/X6").c_str()), 0);
            clock->Step();
            ASSERT_TRUE(observer->Poll());
        }
        manager->ApplyQueue();
        EXPECT_TRUE(manager->GetSessions().empty()) << c.what;
        // A display that is still there keeps its session.
        const int fd = BindSocket(sockets + "/X6");
        clock->Step();
        ASSERT_TRUE(observer->Poll());
        manager->ApplyQueue();
        ASSERT_EQ(manager->GetSessions().size(), 1u) << c.what;
        EXPECT_EQ(manager->GetSessions().front()->GetDisplayNumber(), 6) << c.what;
        ::close(fd);
    }
}

// The ids of this process's threads.
std::set<std::string> ThreadIds()
{
    std::set<std::string> ids;
    if (DIR* tasks = ::opendir("/proc/self/task"))
    {
        while (const dirent* entry = ::readdir(tasks))
        {
            if (entry->d_name[0] != '.')
            {
                ids.insert(entry->d_name);
            }
        }
        ::closedir(tasks);
    }
    return ids;
}

// The voluntary context switches of one of this process's threads (each a
// wake-up after a wait); no value once the thread is gone.
std::optional<long> WakeUpsOfThread(const std::string& id)
{
    const std::string status = qvostest::ReadText("/proc/self/task/" + id + "/status");
    const std::string key = "\nvoluntary_ctxt_switches:";
    const std::size_t at = status.find(key);
    if (at == std::string::npos)
    {
        return std::nullopt;
    }
    return std::stol(status.substr(at + key.size()));
}

// Idle, the observer's thread sleeps until its folder changes: no wake-ups
// while nothing happens, a socket that appears is seen at once, and a stop
// wakes the thread and joins it. Only a session whose VT is still to be
// asked, or a folder that cannot be watched, has it wake on a timer.
TEST(XSocketObserver, ThreadSleepsUntilTheFolderChanges)
{
    qvtesting::CapturingLogSink sink;
    qvostest::TempDir folder;
    const std::string sockets = folder / "x11";
    ASSERT_EQ(::mkdir(sockets.c_str(), 0777), 0);
    auto manager = std::make_shared<RecordingSessionManager>();
    auto observer = std::make_shared<qvossession::XSocketSessionObserver>(manager, sockets);
    const std::set<std::string> others = ThreadIds();
    observer->StartThread();
    std::vector<std::string> started;
    for (const std::string& id : ThreadIds())
    {
        if (others.count(id) == 0)
        {
            started.push_back(id);
        }
    }
    ASSERT_EQ(started.size(), 1u);
    const std::string thread = started.front();
    const std::optional<long> before = WakeUpsOfThread(thread);
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(observer->GetPollIntervalMs(), 250);
    // A timed loop of 250 ms wakes six times in these 1.5 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::optional<long> idle = WakeUpsOfThread(thread);
    ASSERT_TRUE(idle.has_value());
    EXPECT_LE(*idle - *before, 2) << "the observer woke without a change of its folder";

    const int fd = BindSocket(sockets + "/X7");
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(qvossessiontest::WaitFor([&] {
        const auto sessions = manager->GetSessions();
        return sessions.size() == 1 && sessions.front()->GetDisplayNumber() == 7;
    }));
    const auto start = std::chrono::steady_clock::now();
    observer->StopThread();
    EXPECT_FALSE(WakeUpsOfThread(thread).has_value()) << "the thread outlived the stop";
    EXPECT_FALSE(sink.Contains(L"Failed to join observer thread in time")) << sink.Dump();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ::close(fd);
}

// A round that has no time left for a display does not drop its VT: the
// session stays pending and the observer comes back a poll interval
// later, instead of sleeping until the folder changes; a round with time
// asks it, and the observer sleeps again until the question, unanswered,
// may be asked again.
TEST(XSocketObserver, SessionLeftWithoutTimeIsAskedNextRound)
{
    const OptionsRestorer restorer;
    const auto clock = UseRoundClock();
    qvostest::TempDir folder;
    const std::string sockets = folder / "x11";
    ASSERT_EQ(::mkdir(sockets.c_str(), 0777), 0);
    // This process holds the socket: the server's terminal is ours, no
    // console of the machine when the tests run in the background.
    const int fd = BindSocket(sockets + "/X9");
    ASSERT_GE(fd, 0);
    const bool onAConsole = qvsystem::GetProcessVirtualTerminal(::getpid()) != -1;
    qvossession::SessionSourceOptions options = qvossession::GetSessionSourceOptions();
    options.procRoot = "/proc";
    options.xLookupMs = 0;
    qvossession::SetSessionSourceOptions(options);
    auto manager = std::make_shared<RecordingSessionManager>();
    auto observer = std::make_shared<qvossession::XSocketSessionObserver>(manager, sockets);
    ASSERT_TRUE(observer->Initialize());
    ASSERT_EQ(manager->GetSessions().size(), 1u);
    const auto session = manager->GetSessions().front();
    ASSERT_TRUE(session->IsVTPending());
    clock->Step();
    ASSERT_TRUE(observer->Poll());
    EXPECT_EQ(session->IsVTPending(), !onAConsole);
    EXPECT_EQ(observer->NextWaitMs(), onAConsole ? -1 : observer->GetPollIntervalMs());

    options.xLookupMs = 5000;
    qvossession::SetSessionSourceOptions(options);
    clock->Step();
    ASSERT_TRUE(observer->Poll());
    if (onAConsole)
    {
        EXPECT_FALSE(session->IsVTPending());
        EXPECT_EQ(observer->NextWaitMs(), -1);
    }
    else
    {
        // Nobody answers on the socket: the VT is asked again, not at the
        // poll interval but once its time to ask again has come.
        EXPECT_TRUE(session->IsVTPending());
        const int wait = observer->NextWaitMs();
        EXPECT_GT(wait, observer->GetPollIntervalMs());
        EXPECT_LE(wait, static_cast<int>(XSession::kVTRetryFirst.count()));
        const auto xsession = std::dynamic_pointer_cast<XSession>(session);
        ASSERT_TRUE(xsession);
        EXPECT_GT(xsession->VTAskDelayMs(), 0);
    }
    ::close(fd);
}

// The X socket folder as a tmp cleaner, a display manager or a crash leaves
// it, with real X servers in a /tmp of the test's own: server A runs and
// the observer's thread follows the folder; the folder changes; server B
// starts. B's session comes, and A's stays only where its socket is still
// in the folder the path names.
TEST(XSocketObserver, FolderChangesAndLostEventsWithRealServers)
{
    if (!XvfbServer::IsInstalled())
    {
        GTEST_SKIP() << "Xvfb and xauth are not installed (scripts/install-deps installs them)";
    }
    if (!HasPrivateXNames())
    {
        GTEST_SKIP() << "needs an X socket folder of its own: ctest runs it through ossession/tests/private-tmp.sh, "
                        "which needs root";
    }
    const std::string folder = "/tmp/.X11-unix";
    // The sessions by server: "<pid>::<display>".
    const auto keys = [](RecordingSessionManager& manager) {
        std::set<std::string> found;
        for (const auto& session : manager.GetSessions())
        {
            found.insert(session->GetKey());
        }
        return found;
    };
    const auto keyOf = [](const XvfbServer& server) {
        return std::to_string(server.Pid()) + "::" + std::to_string(server.Display());
    };
    struct World
    {
        qvostest::TempDir& dir;
        XvfbServer& a;
        RecordingSessionManager& manager;
    };
    struct Case
    {
        const char* what;
        // Changes the folder; returns server B, started in it.
        std::function<std::unique_ptr<XvfbServer>(World&)> change;
        bool aStays;
    };
    const auto shell = [](const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; };
    const Case cases[] = {
        {"removed while a server runs, made again by the next",
         [&](World& world) {
             shell("rm -rf " + folder);
             return std::make_unique<XvfbServer>(world.dir / "b.auth");
         },
         false},
        {"removed with no socket in it, made again",
         [&](World& world) {
             // A's socket leaves first: the folder itself reports its end.
             shell("mv " + world.a.Socket() + " /tmp/a-socket && rmdir " + folder + " && mkdir -m 1777 " + folder);
             return std::make_unique<XvfbServer>(world.dir / "b.auth");
         },
         false},
        {"renamed away, made again by the next server",
         [&](World& world) {
             shell("mv " + folder + " /tmp/.X11-unix.old");
             return std::make_unique<XvfbServer>(world.dir / "b.auth");
         },
         false},
        {"replaced by a link to a folder of another server",
         [&](World& world) {
             shell("mkdir -m 1777 /tmp/other");
             auto b = std::make_unique<XvfbServer>(world.dir / "b.auth", std::string("/tmp/other"));
             shell("mv " + folder + " /tmp/.X11-unix.old && ln -s /tmp/other " + folder);
             return b;
         },
         false},
        {"server A killed, its socket left behind",
         [&](World& world) {
             const std::string key = keyOf(world.a);
             ::kill(world.a.Pid(), SIGKILL);
             // Its session ends by itself, before another server comes.
             EXPECT_TRUE(WaitFor([&] { return keys(world.manager).count(key) == 0; }, std::chrono::seconds(60)));
             EXPECT_EQ(::access(world.a.Socket().c_str(), F_OK), 0) << "the socket stays";
             return std::make_unique<XvfbServer>(world.dir / "b.auth");
         },
         false},
    };
    const OptionsRestorer restorer;
    qvossession::SessionSourceOptions options = qvossession::GetSessionSourceOptions();
    options.procRoot = "/proc";
    qvossession::SetSessionSourceOptions(options);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        shell("rm -rf /tmp/.X11-unix /tmp/.X11-unix.old /tmp/other /tmp/a-socket && mkdir -m 1777 " + folder);
        qvostest::TempDir dir;
        XvfbServer a(dir / "a.auth");
        ASSERT_TRUE(a.IsRunning());
        auto manager = std::make_shared<RecordingSessionManager>();
        auto observer = std::make_shared<qvossession::XSocketSessionObserver>(manager);
        observer->StartThread();
        const std::string aKey = keyOf(a);
        ASSERT_TRUE(WaitFor([&] { return keys(*manager).count(aKey) == 1; }));
        World world{dir, a, *manager};
        const auto b = c.change(world);
        ASSERT_TRUE(b && b->IsRunning());
        const std::string bKey = keyOf(*b);
        EXPECT_TRUE(WaitFor(
            [&] {
                const auto seen = keys(*manager);
                return seen.count(bKey) == 1 && seen.count(aKey) == (c.aStays ? 1u : 0u);
            },
            std::chrono::seconds(60)))
            << "B " << bKey << ", A " << aKey << ", sessions " << manager->GetSessions().size();
        observer->StopThread();
    }
    shell("rm -rf /tmp/.X11-unix.old /tmp/other /tmp/a-socket; rm -f /tmp/.X11-unix; mkdir -p -m 1777 " + folder);
}

// The kernel's queue overflows while the observer is held: a local user's
// socket that never answers keeps the observer asking it for its VT, while
// the folder is churned with more files than the queue holds and server B
// starts. B's creation is lost with the rest; the overflow makes the
// observer list the folder again once it is free, and B is found.
TEST(XSocketObserver, QueueOverflowIsListedAgainWithRealServers)
{
    if (!XvfbServer::IsInstalled())
    {
        GTEST_SKIP() << "Xvfb and xauth are not installed (scripts/install-deps installs them)";
    }
    if (!HasPrivateXNames())
    {
        GTEST_SKIP() << "needs an X socket folder of its own: ctest runs it through ossession/tests/private-tmp.sh, "
                        "which needs root";
    }
    ASSERT_EQ(std::system("rm -rf /tmp/.X11-unix && mkdir -m 1777 /tmp/.X11-unix"), 0);
    const OptionsRestorer restorer;
    qvossession::SessionSourceOptions options = qvossession::GetSessionSourceOptions();
    options.procRoot = "/proc";
    // The hold ends when the test lets it, not at a deadline.
    options.xProbeTimeoutMs = 120000;
    options.xLookupMs = 120000;
    qvossession::SetSessionSourceOptions(options);
    qvostest::TempDir dir;
    XvfbServer a(dir / "a.auth");
    ASSERT_TRUE(a.IsRunning());
    auto manager = std::make_shared<RecordingSessionManager>();
    auto observer = std::make_shared<qvossession::XSocketSessionObserver>(manager);
    const auto has = [&](int display) {
        for (const auto& session : manager->GetSessions())
        {
            if (session->GetDisplayNumber() == display)
            {
                return true;
            }
        }
        return false;
    };
    observer->StartThread();
    ASSERT_TRUE(WaitFor([&] { return has(a.Display()); }));

    auto silent = std::make_unique<qvossessiontest::SilentXServer>(700, 760);
    ASSERT_TRUE(silent->IsListening());
    ASSERT_TRUE(silent->WriteAuthFile(dir / "silent.auth"));
    DesktopProcess desktop(
        DesktopProcess::Ids{::getuid(), ::geteuid(), ::getgid()},
        {"DISPLAY=" + silent->DisplayName(), "XAUTHORITY=" + dir / "silent.auth", "PATH=/usr/bin:/bin"});
    // The observer's question reaches the silent socket: it is held.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_GT(silent->NextClient([&] { return std::chrono::steady_clock::now() - start > std::chrono::seconds(60); }),
              0);
    const int limit = std::stoi(qvostest::ReadText("/proc/sys/fs/inotify/max_queued_events"));
    for (int round = 0; round <= limit; ++round)
    {
        const std::string churn = "/tmp/.X11-unix/churn" + std::to_string(round % 64);
        ::close(::open(churn.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ::unlink(churn.c_str());
    }
    XvfbServer b(dir / "b.auth");
    ASSERT_TRUE(b.IsRunning());
    // The question ends (its connection closes), the observer goes on.
    silent.reset();
    EXPECT_TRUE(WaitFor([&] { return has(b.Display()); }, std::chrono::seconds(60)));
    EXPECT_TRUE(has(a.Display()));
    observer->StopThread();
}

TEST(XSocketObserver, MissingFolderPollsSlowly)
{
    auto manager = std::make_shared<RecordingSessionManager>();
    auto observer = std::make_shared<qvossession::XSocketSessionObserver>(manager, "/nonexistent/.X11-unix");
    EXPECT_TRUE(observer->Initialize());
    EXPECT_EQ(observer->GetPollIntervalMs(), 10000);
    EXPECT_TRUE(manager->GetSessions().empty());
}

TEST(XSocketObserver, WithoutLibX11NoXSessions)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            qvx11client::SetXlibFileCandidates({"/nonexistent/libX11.so.6"});
            qvostest::TempDir folder;
            const int fd = BindSocket(folder / "X4");
            auto manager = std::make_shared<RecordingSessionManager>();
            auto observer = std::make_shared<qvossession::XSocketSessionObserver>(manager, folder.Path());
            bool ok = fd >= 0 && !observer->Initialize() && manager->GetSessions().empty();
            // The session manager runs on without them: the framebuffer
            // session is there, the X socket is not a session.
            qvossessiontest::ConsoleFixture console;
            const int managed = BindSocket(console.Path("x11-unix") + "/X4");
            auto real = qvossession::SysSessionInfoManager::Instance();
            const auto sessions = real->GetSessions();
            ok =
                ok && managed >= 0 && sessions.size() == 1 && sessions[0]->IsType(qvossession::kSessionTypeFramebuffer);
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
