#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/qvsystem/SysUser.h"
#include "foundation/qvsystem/UniqueFd.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/tests/OsTestSupport.h"
#include "ossession/qvx11client/XClient.h"
#include "ossession/qvx11client/XLibraries.h"
#include "ossession/testing/RecordingXServer.h"
#include "ossession/testing/SilentXServer.h"
#include "ossession/testing/XvfbServer.h"

namespace
{

using qvossessiontest::XvfbServer;
using qvx11client::XClient;

// What a probe of the display may reach: its socket file, asked with the
// rights of `account`.
qvx11client::XSocketTarget TargetOf(int display, const qvsystem::SysUser& account)
{
    qvx11client::XSocketTarget target;
    target.display = display;
    target.path = XvfbServer::SocketPath(display);
    target.account = qvx11client::AuthorityReader::Of(account);
    return target;
}

TEST(XDisplayName, NumberOfDisplayNames)
{
    const struct
    {
        const char* name;
        int display;
    } cases[] = {
        {":0", 0}, {":0.0", 0}, {"host:0", -1}, {"unix:0", -1}, {":12", 12},          {"localhost:10.0", -1},
        {"", -1},  {":", -1},   {":x", -1},     {":0.", -1},    {":0.a", -1},         {":0x", -1},
        {"0", -1}, {":-1", -1}, {": 1", -1},    {":1 ", -1},    {":99999999999", -1},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(qvx11client::DisplayNumberFromName(c.name), c.display) << "'" << c.name << "'";
        EXPECT_EQ(qvx11client::DisplayNumberFromName(std::string(c.name)), c.display) << "'" << c.name << "'";
    }
    EXPECT_EQ(qvx11client::DisplayNumberFromName(static_cast<const char*>(nullptr)), -1);
}

class XClientServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!XvfbServer::IsInstalled())
        {
            GTEST_SKIP() << "Xvfb and xauth are not installed (scripts/install-deps installs them)";
        }
        ASSERT_TRUE(qvx11client::IsXlibAvailable());
        m_server = std::make_unique<XvfbServer>(m_dir.Path() + "/server.auth");
        ASSERT_TRUE(m_server->IsRunning());
        ::chmod(m_dir.Path().c_str(), 0755);
    }

    static qvsystem::SysUser Root() { return qvsystem::SysUser(0); }

    // An XAuthority file holding a cookie for `display`, written by xauth.
    std::string AuthFile(const std::string& name, const std::string& displayName, const std::string& cookie)
    {
        const std::string path = m_dir.Path() + "/" + name;
        const std::string command = "/usr/bin/xauth -q -f '" + path + "' add " + displayName + " MIT-MAGIC-COOKIE-1 " +
                                    cookie + " >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return path;
    }

    // An XAuthority file with an entry for the server's display per cookie
    // (hex), in order, in the file's own format: each field a 16-bit
    // big-endian length and its bytes (xauth keeps one entry per display).
    std::string EntriesFile(const std::string& name, const std::vector<std::string>& cookies)
    {
        std::string bytes;
        const auto field = [&bytes](const std::string& text) {
            bytes += static_cast<char>((text.size() >> 8) & 0xFF);
            bytes += static_cast<char>(text.size() & 0xFF);
            bytes += text;
        };
        for (const std::string& hex : cookies)
        {
            std::string cookie;
            for (std::size_t at = 0; at + 1 < hex.size(); at += 2)
            {
                cookie += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
            }
            bytes += std::string("\x01\x00", 2);
            field("qvtest");
            field(std::to_string(m_server->Display()));
            field("MIT-MAGIC-COOKIE-1");
            field(cookie);
        }
        const std::string path = m_dir.Path() + "/" + name;
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << bytes;
        EXPECT_TRUE(file.flush());
        return path;
    }

    qvostest::TempDir m_dir;
    std::unique_ptr<XvfbServer> m_server;
};

TEST_F(XClientServer, OpensWithTheCookieOfItsDisplayOnly)
{
    XClient client;
    ASSERT_TRUE(client.OpenDisplayWithAuthority({m_server->AuthFile(), ""}, m_server->DisplayName(), Root()));
    EXPECT_TRUE(client.IsOpen());
    EXPECT_NE(client.GetRootWindow(), 0u);
    EXPECT_NE(client.InternAtom("WM_NAME", true), 0u);
    EXPECT_EQ(client.InternAtom("QV_NO_SUCH_ATOM_EVER", true), 0u);
    EXPECT_TRUE(client.CloseDisplay());
    EXPECT_FALSE(client.IsOpen());
    EXPECT_FALSE(client.CloseDisplay());

    // The right cookie, but filed for another display: not offered.
    const std::string otherDisplay =
        AuthFile("other-display", ":" + std::to_string(m_server->Display() + 1), m_server->Cookie());
    EXPECT_FALSE(client.OpenDisplayWithAuthority({otherDisplay, ""}, m_server->DisplayName(), Root()));
    // A wrong cookie for the display.
    const std::string wrong = AuthFile("wrong", m_server->DisplayName(), std::string(32, 'a'));
    EXPECT_FALSE(client.OpenDisplayWithAuthority({wrong, ""}, m_server->DisplayName(), Root()));
    // Only the first entry for the display is offered, as the X library
    // does: a wrong one first hides the right one behind it, and a right
    // one first opens whatever follows it.
    const std::string wrongFirst = EntriesFile("wrong-first", {std::string(32, 'b'), m_server->Cookie()});
    const std::string rightFirst = EntriesFile("right-first", {m_server->Cookie(), std::string(32, 'c')});
    EXPECT_FALSE(client.OpenDisplayWithAuthority({wrongFirst, ""}, m_server->DisplayName(), Root()));
    EXPECT_TRUE(client.OpenDisplayWithAuthority({rightFirst, ""}, m_server->DisplayName(), Root()));
    // A later plain open does not inherit the cookie of the last one.
    XClient plain;
    EXPECT_FALSE(plain.OpenDisplay(m_server->DisplayName().c_str()));
}

TEST_F(XClientServer, AuthorityFileThatIsNotAPlainFileIsNotRead)
{
    const std::string link = m_dir.Path() + "/link";
    ASSERT_EQ(::symlink(m_server->AuthFile().c_str(), link.c_str()), 0);
    const std::string fifo = m_dir.Path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = m_dir.Path() + "/folder";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    for (const std::string& path : {link, fifo, folder, m_dir.Path() + "/missing", std::string()})
    {
        XClient client;
        EXPECT_FALSE(client.OpenDisplayWithAuthority({path, ""}, m_server->DisplayName(), Root())) << path;
    }
    // Nobody named the file: nothing is read.
    XClient client;
    EXPECT_FALSE(client.OpenDisplayWithAuthority({m_server->AuthFile(), ""}, m_server->DisplayName(),
                                                 qvsystem::SysUser::Invalid()));
}

TEST_F(XClientServer, AuthorityFileIsReadWithTheRightsOfWhoNamedIt)
{
    if (!qvostest::TestUser::CanCreate())
    {
        GTEST_SKIP() << "needs root and useradd for two test accounts";
    }
    qvostest::TestUser owner(m_dir.Path() + "/owner");
    qvostest::TestUser other(m_dir.Path() + "/other");
    const std::string file = owner.Home() + "/.Xauthority";
    ASSERT_EQ(std::system(("cp '" + m_server->AuthFile() + "' '" + file + "'").c_str()), 0);
    ASSERT_EQ(::chown(file.c_str(), owner.Uid(), owner.Gid()), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(owner.Home().c_str(), 0755), 0);

    XClient client;
    EXPECT_TRUE(client.OpenDisplayWithAuthority({file, ""}, m_server->DisplayName(),
                                                qvsystem::SysUser(static_cast<std::int32_t>(owner.Uid()))));
    // Another account naming the owner's file does not get its cookie,
    // although this process runs as root.
    EXPECT_FALSE(client.OpenDisplayWithAuthority({file, ""}, m_server->DisplayName(),
                                                 qvsystem::SysUser(static_cast<std::int32_t>(other.Uid()))));
    // A link the other account planted to the owner's file.
    const std::string planted = other.Home() + "/.Xauthority";
    ASSERT_EQ(::symlink(file.c_str(), planted.c_str()), 0);
    EXPECT_FALSE(client.OpenDisplayWithAuthority({planted, ""}, m_server->DisplayName(),
                                                 qvsystem::SysUser(static_cast<std::int32_t>(other.Uid()))));
    // The thread is root again afterwards.
    EXPECT_EQ(::geteuid(), 0u);
}

TEST_F(XClientServer, LostServerDoesNotEndTheProcess)
{
    XClient client;
    ASSERT_TRUE(client.OpenDisplayWithAuthority({m_server->AuthFile(), ""}, m_server->DisplayName(), Root()));
    int lost = 0;
    const auto connection = client.RegisterConnectionLost([&lost](const XClient&) { ++lost; });
    const qvx11client::Window root = client.GetRootWindow();
    const qvx11client::Atom name = client.InternAtom("WM_NAME", false);
    m_server->Kill();
    if (!XClient::CanSurviveConnectionLoss())
    {
        GTEST_SKIP() << "this libX11 ends the process on a lost connection; the child probe covers it";
    }
    const auto property = client.GetWindowProperty(root, name, 0, 1, false, qvx11client::kAnyPropertyType);
    EXPECT_FALSE(property.HasData());
    EXPECT_EQ(lost, 1);
    EXPECT_TRUE(client.IsConnectionLost());
    EXPECT_EQ(client.InternAtom("WM_NAME", false), 0u);
    EXPECT_TRUE(client.CloseDisplay());
}

TEST_F(XClientServer, ChildProbeTakesTheLossOfTheServer)
{
    const std::string display = m_server->DisplayName();
    const std::string auth = m_server->AuthFile();
    const qvx11client::XSocketTarget target = TargetOf(m_server->Display(), Root());
    const int opened = XClient::RunDisplayProbe(
        target,
        [&] {
            XClient client;
            return client.OpenDisplayWithAuthority({auth, ""}, display, Root()) ? 7 : 0;
        },
        -1);
    EXPECT_EQ(opened, 7);
    const pid_t server = m_server->Pid();
    const int afterLoss = XClient::RunDisplayProbe(
        target,
        [&] {
            XClient client;
            if (!client.OpenDisplayWithAuthority({auth, ""}, display, Root()))
            {
                return 0;
            }
            ::kill(server, SIGKILL);
            // The server is the test's child (a zombie until reaped), so
            // give the kernel a moment to close its end, then talk to it.
            ::usleep(200 * 1000);
            client.InternAtom("QV_AFTER_LOSS", false);
            // This libX11 returns from the loss; an older one ends the
            // child with status 1, which the parent takes as a failure.
            return client.IsConnectionLost() ? 3 : 9;
        },
        -1);
    // A probe that dies or hangs is a failure, and the parent goes on.
    const int died = XClient::RunDisplayProbe(
        [] {
            std::_Exit(1);
            return 0;
        },
        -1);
    const int hung = XClient::RunDisplayProbe(
        [] {
            ::sleep(30);
            return 0;
        },
        -1, 300);
    EXPECT_EQ(afterLoss, 3);
    EXPECT_EQ(died, -1);
    EXPECT_EQ(hung, -1);
}

// Where the service may not make namespaces (a container without the
// capability), a probe cannot be kept to the display's socket node: it
// asks no display at all, and the service says so once.
TEST_F(XClientServer, ProbeThatCannotBeConfinedAsksNoDisplay)
{
    if (::geteuid() != 0)
    {
        GTEST_SKIP() << "needs root to take a capability away";
    }
    const std::string display = m_server->DisplayName();
    const std::string auth = m_server->AuthFile();
    const qvx11client::XSocketTarget target = TargetOf(m_server->Display(), Root());
    const qvx11client::AuthorityReader reader = qvx11client::AuthorityReader::Of(Root());
    const auto open = [&] {
        XClient client;
        return client.OpenDisplayWithAuthority({auth, ""}, display, reader) ? 1 : 0;
    };
    // With the capability: the display opens.
    ASSERT_EQ(XClient::RunDisplayProbe(target, open, -1), 1);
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
        const int first = XClient::RunDisplayProbe(target, open, -1);
        const int second = XClient::RunDisplayProbe(target, open, -1);
        const std::wstring line = L"display probes cannot make namespaces of their own";
        const auto texts = log.Texts();
        const long lines = std::count_if(texts.begin(), texts.end(), [&](const std::wstring& text) {
            return text.find(line) != std::wstring::npos;
        });
        // Each probe gives the failure; the line comes once.
        ::_exit(first == -1 && second == -1 && lines == 1 ? 0
                                                          : 20 + (first == -1) + 2 * (second == -1) + 4 * (lines == 1));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(asker, &status, 0), asker);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The service's own supplementary groups do not go with it into the user's
// identity: a cookie only root's group may read, named by an unprivileged
// account, is not read for it, in a real probe child.
TEST_F(XClientServer, AuthorityFileIsReadWithoutTheServicesGroups)
{
    if (::geteuid() != 0)
    {
        GTEST_SKIP() << "needs root to read a file as another account";
    }
    const std::string folder = m_dir.Path() + "/group-only";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string file = folder + "/cookie";
    ASSERT_EQ(std::system(("cp '" + m_server->AuthFile() + "' '" + file + "'").c_str()), 0);
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    const std::string display = m_server->DisplayName();

    // nobody, as a process names it (no entry needed beyond its ids).
    const struct
    {
        qvsystem::SysUser namer;
        int opened;
    } cases[] = {
        {qvsystem::SysUser::FromIds(65534, 65534), 0},
        {qvsystem::SysUser(65534), 0},
        {Root(), 1},
    };
    for (const auto& c : cases)
    {
        const qvx11client::AuthorityReader reader = qvx11client::AuthorityReader::Of(c.namer);
        // The server is root's: any account may reach it.
        const qvx11client::XSocketTarget target = TargetOf(m_server->Display(), c.namer);
        int result = -1;
        std::vector<gid_t> probeGroups;
        // A thread of its own holding group 0 among its supplementary
        // groups, as the service may; the probe child inherits them.
        std::thread prober([&] {
            const gid_t rootGroup[] = {0};
            if (::syscall(SYS_setgroups, 1, rootGroup) != 0)
            {
                return;
            }
            probeGroups.resize(static_cast<std::size_t>(::getgroups(0, nullptr)));
            ::getgroups(static_cast<int>(probeGroups.size()), probeGroups.data());
            result = XClient::RunDisplayProbe(
                target,
                [&] {
                    XClient client;
                    return client.OpenDisplayWithAuthority({file, ""}, display, reader) ? 1 : 0;
                },
                -1);
        });
        prober.join();
        EXPECT_EQ(probeGroups, std::vector<gid_t>{0});
        EXPECT_EQ(result, c.opened) << c.namer.GetUid();
    }
}

// The descriptors of a process, by what each names ("/dev/null",
// "pipe:[...]", "socket:[...]", a path).
std::map<int, std::string> DescriptorsOf(pid_t pid)
{
    std::map<int, std::string> names;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    boost::system::error_code error;
    for (boost::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error))
    {
        char target[4096] = {};
        const ssize_t length = ::readlink(entry->path().c_str(), target, sizeof(target) - 1);
        if (length > 0)
        {
            names[std::stoi(entry->path().filename().string())] = std::string(target, static_cast<std::size_t>(length));
        }
    }
    return names;
}

// Waits until the process behind `pidFd` has ended; false only when it is
// still there after a minute, long after its end had to come.
bool EndsSoon(int pidFd)
{
    pollfd entry{pidFd, POLLIN, 0};
    int ready = 0;
    do
    {
        ready = ::poll(&entry, 1, 60 * 1000);
    } while (ready < 0 && errno == EINTR);
    return ready == 1;
}

class XProbeChild : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qvx11client::IsXlibAvailable());
        ASSERT_TRUE(m_server.IsListening());
        ASSERT_TRUE(m_server.WriteAuthFile(m_cookie));
    }

    // What a session lookup asks: the display opened with the cookie file.
    std::function<int()> OpenProbe() const
    {
        const std::string cookie = m_cookie;
        const std::string display = m_server.DisplayName();
        const qvx11client::AuthorityReader reader =
            qvx11client::AuthorityReader::Of(qvsystem::SysUser(static_cast<std::int32_t>(::geteuid())));
        return [cookie, display, reader] {
            XClient client;
            return client.OpenDisplayWithAuthority({cookie, ""}, display, reader) ? 1 : 0;
        };
    }

    qvx11client::XSocketTarget Target() const
    {
        return TargetOf(m_server.Display(), qvsystem::SysUser(static_cast<std::int32_t>(::geteuid())));
    }

    qvostest::TempDir m_dir;
    const std::string m_cookie = m_dir.Path() + "/cookie";
    qvossessiontest::SilentXServer m_server{700, 739};
};

// The child that asks a display which never answers keeps nothing of the
// process but its answer pipe and what the question opens: no lock, log
// file, socket or standard stream of the daemon's.
TEST_F(XProbeChild, HoldsNothingOfTheProcessButItsAnswer)
{
    const std::string markerPath = m_dir.Path() + "/instance.lock";
    const int marker = ::open(markerPath.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(marker, 0);
    const int markerHigh = ::fcntl(marker, F_DUPFD, 300);
    const int markerCloseOnExec = ::fcntl(marker, F_DUPFD_CLOEXEC, 301);
    ASSERT_EQ(300, markerHigh);
    ASSERT_EQ(301, markerCloseOnExec);

    std::atomic<bool> over{false};
    int result = 0;
    std::thread prober([&] {
        result = XClient::RunDisplayProbe(Target(), OpenProbe(), -1, 10 * 60 * 1000);
        over = true;
    });
    const pid_t child = m_server.NextClient([&] { return over.load(); });
    const std::map<int, std::string> held = child > 0 ? DescriptorsOf(child) : std::map<int, std::string>{};
    if (child > 0)
    {
        // The parent sees it die as a failed probe and reaps it.
        ::kill(child, SIGKILL);
    }
    prober.join();
    for (const int fd : {marker, markerHigh, markerCloseOnExec})
    {
        ::close(fd);
    }
    ASSERT_GT(child, 0) << "the probe never connected";
    EXPECT_EQ(-1, result);

    int pipes = 0;
    int sockets = 0;
    std::string text;
    for (const auto& [fd, name] : held)
    {
        text += std::to_string(fd) + "=" + name + " ";
        if (fd <= STDERR_FILENO)
        {
            EXPECT_EQ("/dev/null", name) << fd;
        }
        else if (name.rfind("pipe:[", 0) == 0)
        {
            ++pipes;
        }
        else if (name.rfind("socket:[", 0) == 0)
        {
            ++sockets;
            EXPECT_NE("socket:[" + std::to_string(m_server.ListenerInode()) + "]", name);
        }
        else if (name != m_server.SocketPath(m_server.Display()))
        {
            // The cookie file, open while the display is being opened (or
            // the display's socket node, held while the child checks it).
            EXPECT_EQ(m_cookie, name) << fd;
        }
    }
    EXPECT_EQ(1, pipes) << text;
    // Its own connections to the display: the one that checked who
    // listens there, and Xlib's once it was made.
    EXPECT_GE(sockets, 1) << text;
    EXPECT_LE(sockets, 2) << text;
    EXPECT_EQ(std::string::npos, text.find(markerPath)) << text;
}

// The process that asked is killed (kill -9) while its probe child waits on
// the display: the child goes with it.
TEST_F(XProbeChild, EndsWithTheProcessThatAsked)
{
    // Loaded and set up before the fork, as in the service.
    XClient warm;
    const std::function<int()> probe = OpenProbe();
    const qvx11client::XSocketTarget target = Target();
    const pid_t asker = ::fork();
    ASSERT_GE(asker, 0);
    if (asker == 0)
    {
        XClient::RunDisplayProbe(target, probe, -1, 10 * 60 * 1000);
        ::_exit(0);
    }
    const qvsystem::UniqueFd askerFd(static_cast<int>(::syscall(SYS_pidfd_open, asker, 0)));
    ASSERT_TRUE(askerFd.IsValid());
    const pid_t child = m_server.NextClient([&] {
        pollfd entry{askerFd.Get(), POLLIN, 0};
        return ::poll(&entry, 1, 0) == 1;
    });
    // Opened while the asker holds the child: the id still names it.
    const qvsystem::UniqueFd childFd(child > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, child, 0)) : -1);
    ::kill(asker, SIGKILL);
    ::waitpid(asker, nullptr, 0);
    ASSERT_GT(child, 0) << "the probe never connected";
    ASSERT_TRUE(childFd.IsValid());
    const bool ended = EndsSoon(childFd.Get());
    if (!ended)
    {
        ::syscall(SYS_pidfd_send_signal, childFd.Get(), SIGKILL, nullptr, 0);
    }
    EXPECT_TRUE(ended) << "the probe child outlived the process that asked";
}

// While a refusal lives no probe starts, and one that waits on a display is
// ended at once; afterwards probes run again.
TEST_F(XProbeChild, RefusalEndsTheRunningProbeAndTheNextOnes)
{
    std::atomic<bool> over{false};
    int result = 0;
    bool timedOut = true;
    std::thread prober([&] {
        result = XClient::RunDisplayProbe(Target(), OpenProbe(), -1, 10 * 60 * 1000, timedOut);
        over = true;
    });
    const pid_t child = m_server.NextClient([&] { return over.load(); });
    const qvsystem::UniqueFd childFd(child > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, child, 0)) : -1);
    int whileRefused = 0;
    bool endedByRefusal = false;
    {
        const XClient::ProbeRefusal refusal;
        EXPECT_TRUE(XClient::AreProbesRefused());
        whileRefused = XClient::RunDisplayProbe([] { return 5; }, -1);
        endedByRefusal = childFd.IsValid() && EndsSoon(childFd.Get());
        if (!endedByRefusal && child > 0)
        {
            // Leave no thread behind on a failure.
            ::kill(child, SIGKILL);
        }
        prober.join();
    }
    ASSERT_GT(child, 0) << "the probe never connected";
    EXPECT_TRUE(endedByRefusal);
    EXPECT_EQ(-1, result);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(-1, whileRefused);
    EXPECT_FALSE(XClient::AreProbesRefused());
    EXPECT_EQ(4, XClient::RunDisplayProbe([] { return 4; }, -1));
}

// The lines of a process's status file that tell its rights.
std::map<std::string, std::string> RightsOf(pid_t pid)
{
    std::map<std::string, std::string> rights;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
    {
        const std::size_t colon = line.find(':');
        const std::string key = line.substr(0, colon);
        if (colon != std::string::npos &&
            (key == "Uid" || key == "Gid" || key == "Groups" || key == "CapInh" || key == "CapPrm" || key == "CapEff" ||
             key == "CapBnd" || key == "CapAmb" || key == "NoNewPrivs"))
        {
            std::istringstream words(line.substr(colon + 1));
            std::string value;
            for (std::string word; words >> word;)
            {
                value += (value.empty() ? "" : " ") + word;
            }
            rights[key] = value;
        }
    }
    return rights;
}

// Probes of a display whose server another account runs (a fake that
// records who connects, SO_PEERCRED, and whether a cookie came), asked
// for with the rights of various accounts: a probe of root never reaches
// a user's server, and a probe of an account other than root reaches any
// server only as that account alone, whose rights the child has wholly
// while it talks X. Connections of programs other than this test's probes
// (another daemon on the machine asking X sockets) are left out by their
// parent.
class XProbeOfAnotherAccount : public ::testing::Test
{
protected:
    static constexpr uid_t kNobody = 65534;
    static constexpr uid_t kWwwData = 33;

    void SetUp() override
    {
        if (::geteuid() != 0)
        {
            GTEST_SKIP() << "needs root to run servers and probes as other accounts";
        }
        ASSERT_TRUE(qvx11client::IsXlibAvailable());
        ::chmod(m_dir.Path().c_str(), 0755);
    }

    // A cookie file for the display that only `uid` may read.
    std::string CookieOf(uid_t uid, int display)
    {
        const std::string path = m_dir.Path() + "/cookie-" + std::to_string(uid) + "-" + std::to_string(display);
        qvossessiontest::SilentXServer::WriteAuthFileFor(path, display);
        EXPECT_EQ(::chown(path.c_str(), uid, uid), 0);
        EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
        return path;
    }

    static std::function<int()> OpenProbe(const std::string& cookie, const std::string& display,
                                          const qvx11client::AuthorityReader& reader)
    {
        return [cookie, display, reader] {
            XClient client;
            return client.OpenDisplayWithAuthority({cookie, ""}, display, reader) ? 1 : 0;
        };
    }

    static bool Ours(const qvossessiontest::RecordingXServer::Connection& connection, const std::vector<pid_t>& parents)
    {
        return connection.parent == 0 || std::find(parents.begin(), parents.end(), connection.parent) != parents.end();
    }

    qvostest::TempDir m_dir;
};

TEST_F(XProbeOfAnotherAccount, ServerMeetsTheAccountAloneAndRootNeverMeetsAUsersServer)
{
    const struct
    {
        const char* name;
        uid_t server;
        uid_t account;
        // Whether the probe sends its setup (the cookie) there.
        bool setup;
    } cases[] = {
        {"nobody's server, nobody's cookie", kNobody, kNobody, true},
        {"nobody's server, root's cookie", kNobody, 0, false},
        {"nobody's server, another user's cookie", kNobody, kWwwData, false},
        {"root's server, nobody's cookie", 0, kNobody, true},
        {"root's server, root's cookie", 0, 0, true},
    };
    int first = 800;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        qvossessiontest::RecordingXServer server(c.server, c.server, first, 839);
        ASSERT_TRUE(server.IsListening());
        first = server.Display() + 1;
        const qvsystem::SysUser account(static_cast<std::int32_t>(c.account));
        const qvx11client::AuthorityReader reader = qvx11client::AuthorityReader::Of(account);
        ASSERT_TRUE(reader.IsValid());
        const std::function<int()> probe =
            OpenProbe(CookieOf(c.account, server.Display()), server.DisplayName(), reader);
        const qvx11client::XSocketTarget target = TargetOf(server.Display(), account);

        std::atomic<bool> over{false};
        int result = 0;
        std::thread prober([&] {
            result = XClient::RunDisplayProbe(target, probe, -1, 10 * 60 * 1000);
            over = true;
        });
        const std::vector<pid_t> parents{::getpid()};
        const auto setupSent = [&parents](const std::vector<qvossessiontest::RecordingXServer::Connection>& all) {
            return std::any_of(all.begin(), all.end(), [&parents](const auto& connection) {
                return connection.cookieBytes >= 0 && Ours(connection, parents);
            });
        };
        const auto connections = server.Until(setupSent, [&] { return over.load(); });
        // The child waiting in the display's setup, as the server sees it.
        std::map<std::string, std::string> rights;
        for (const auto& connection : connections)
        {
            if (connection.cookieBytes >= 0 && Ours(connection, parents))
            {
                rights = RightsOf(connection.pid);
                ::kill(connection.pid, SIGKILL);
            }
        }
        prober.join();
        // Killed while it waited, or refused without a word to the server.
        EXPECT_EQ(result, c.setup ? -1 : 0);
        bool sawSetup = false;
        for (const auto& connection : connections)
        {
            if (!Ours(connection, parents))
            {
                continue;
            }
            EXPECT_EQ(connection.uid, c.account) << "a connection with other rights than the account's";
            EXPECT_TRUE(connection.uid != 0 || c.server == 0) << "root reached a user's server";
            if (connection.cookieBytes >= 0)
            {
                sawSetup = true;
                EXPECT_EQ(connection.cookieBytes, 16);
            }
        }
        EXPECT_EQ(sawSetup, c.setup);
        if (c.setup && c.account != 0)
        {
            const std::string id = std::to_string(c.account);
            EXPECT_EQ(rights["Uid"], id + " " + id + " " + id + " " + id);
            EXPECT_EQ(rights["Gid"], id + " " + id + " " + id + " " + id);
            EXPECT_EQ(rights["Groups"].find('0') == 0 || rights["Groups"].find(" 0") != std::string::npos, false)
                << rights["Groups"];
            for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
            {
                EXPECT_EQ(rights[set], "0000000000000000") << set;
            }
            EXPECT_EQ(rights["NoNewPrivs"], "1");
        }
    }
}

// The process that asked is killed (kill -9) while its probe child, which
// took on a user's ids to read the cookie and check the server, waits on
// that user's server: the child goes with it (the kernel cleared the
// parent-death signal at each change of ids).
TEST_F(XProbeOfAnotherAccount, ChildThatChangedItsIdsEndsWithTheProcessThatAsked)
{
    qvossessiontest::RecordingXServer server(kNobody, kNobody, 840, 879);
    ASSERT_TRUE(server.IsListening());
    XClient warm;
    const qvsystem::SysUser account(static_cast<std::int32_t>(kNobody));
    const std::function<int()> probe =
        OpenProbe(CookieOf(kNobody, server.Display()), server.DisplayName(), qvx11client::AuthorityReader::Of(account));
    const qvx11client::XSocketTarget target = TargetOf(server.Display(), account);
    const pid_t asker = ::fork();
    ASSERT_GE(asker, 0);
    if (asker == 0)
    {
        XClient::RunDisplayProbe(target, probe, -1, 10 * 60 * 1000);
        ::_exit(0);
    }
    const qvsystem::UniqueFd askerFd(static_cast<int>(::syscall(SYS_pidfd_open, asker, 0)));
    ASSERT_TRUE(askerFd.IsValid());
    const std::vector<pid_t> parents{asker};
    const auto connections = server.Until(
        [&parents](const auto& all) {
            return std::any_of(all.begin(), all.end(), [&parents](const auto& connection) {
                return connection.cookieBytes >= 0 && Ours(connection, parents);
            });
        },
        [&] {
            pollfd entry{askerFd.Get(), POLLIN, 0};
            return ::poll(&entry, 1, 0) == 1;
        });
    pid_t child = 0;
    for (const auto& connection : connections)
    {
        if (connection.cookieBytes >= 0 && connection.parent == asker)
        {
            child = connection.pid;
        }
    }
    // Opened while the asker holds the child: the id still names it.
    const qvsystem::UniqueFd childFd(child > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, child, 0)) : -1);
    ::kill(asker, SIGKILL);
    ::waitpid(asker, nullptr, 0);
    ASSERT_GT(child, 0) << "the probe never sent its setup";
    ASSERT_TRUE(childFd.IsValid());
    const bool ended = EndsSoon(childFd.Get());
    if (!ended)
    {
        ::syscall(SYS_pidfd_send_signal, childFd.Get(), SIGKILL, nullptr, 0);
    }
    EXPECT_TRUE(ended) << "the probe child outlived the process that asked";
}

// The process that asked stops (SIGSTOP: it can neither kill its child at
// the deadline nor die), and the user stops the probe child, which runs
// with the user's ids by then: the child still ends, at a deadline of its
// own.
TEST_F(XProbeOfAnotherAccount, ChildEndsAtItsOwnDeadlineWhenNobodyKillsIt)
{
    qvossessiontest::RecordingXServer server(kNobody, kNobody, 920, 959);
    ASSERT_TRUE(server.IsListening());
    XClient warm;
    const qvsystem::SysUser account(static_cast<std::int32_t>(kNobody));
    const std::function<int()> probe =
        OpenProbe(CookieOf(kNobody, server.Display()), server.DisplayName(), qvx11client::AuthorityReader::Of(account));
    const qvx11client::XSocketTarget target = TargetOf(server.Display(), account);
    const pid_t asker = ::fork();
    ASSERT_GE(asker, 0);
    if (asker == 0)
    {
        XClient::RunDisplayProbe(target, probe, -1, 1000);
        ::_exit(0);
    }
    const qvsystem::UniqueFd askerFd(static_cast<int>(::syscall(SYS_pidfd_open, asker, 0)));
    ASSERT_TRUE(askerFd.IsValid());
    const std::vector<pid_t> parents{asker};
    pid_t child = 0;
    for (const auto& connection : server.Until(
             [&parents](const auto& all) {
                 return std::any_of(all.begin(), all.end(), [&parents](const auto& connection) {
                     return connection.cookieBytes >= 0 && Ours(connection, parents);
                 });
             },
             [&] {
                 pollfd entry{askerFd.Get(), POLLIN, 0};
                 return ::poll(&entry, 1, 0) == 1;
             }))
    {
        if (connection.cookieBytes >= 0 && connection.parent == asker)
        {
            child = connection.pid;
        }
    }
    const qvsystem::UniqueFd childFd(child > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, child, 0)) : -1);
    // Stopped at once (the asker may be about to kill it): a machine so
    // loaded that the deadline passed meanwhile shows nothing here.
    ::kill(asker, SIGSTOP);
    if (child > 0)
    {
        ::kill(child, SIGSTOP);
    }
    const bool ended = childFd.IsValid() && EndsSoon(childFd.Get());
    if (!ended && childFd.IsValid())
    {
        ::syscall(SYS_pidfd_send_signal, childFd.Get(), SIGKILL, nullptr, 0);
    }
    ::kill(asker, SIGKILL);
    ::waitpid(asker, nullptr, 0);
    ASSERT_GT(child, 0) << "the probe never sent its setup";
    EXPECT_TRUE(ended) << "the probe child outlived its deadline";
}

TEST(XLibraryMissing, NoLibX11NoDisplays)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            qvx11client::SetXlibFileCandidates({"/nonexistent/libX11.so.6"});
            bool ok = !qvx11client::IsXlibAvailable();
            XClient client;
            ok = ok && !client.OpenDisplay(":0") && client.GetRootWindow() == 0 &&
                 client.InternAtom("WM_NAME", false) == 0;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
