/*
 * Checks how Wayland, X11 and terminal sessions find their processes and their session bus through
 * /proc. Forked idle children supply pids that really run, while a temporary folder supplies the
 * environment and owner each pid should appear to have. The session source options are shared by
 * the whole process, so a test that points them at such a folder also sets them back. Most tests
 * need root, because they hand entries or processes to other users, and skip without it. The last
 * two run the bus search against a private bus and check as which user, and with which groups, it
 * connects.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/qvdbus/Connection.h"
#include "foundation/qvsystem/Environment.h"
#include "foundation/tests/OsTestSupport.h"
#include "ossession/qvossession/SessionBus.h"
#include "ossession/qvossession/SessionSourceOptions.h"
#include "ossession/qvossession/SysSessionInfoManager.h"
#include "ossession/qvossession/TerminalSession.h"
#include "ossession/qvossession/WaylandSession.h"
#include "ossession/qvossession/XSession.h"
#include "ossession/testing/DesktopProcess.h"
#include "tests/support/dbus/PrivateBus.h"

namespace
{

using qvossession::TerminalSession;
using qvossession::WaylandSession;

// A /proc tree whose entries carry the ids of running processes (the
// queries ask the kernel whether a pid runs), each with the environment
// and the owner a session process would have.
class FakeProc
{
public:
    struct Entry
    {
        uid_t uid;
        std::vector<std::string> environment;
    };

    // Forks one child per entry and writes that child's folder under the temporary root. Pids are
    // stored in entry order, so Pid(i) belongs to entries[i], which is what the tests index by.
    explicit FakeProc(const std::vector<Entry>& entries)
    {
        for (const Entry& entry : entries)
        {
            const pid_t pid = ::fork();
            // The child only waits to be killed. The alarm ends it after 60 seconds should the
            // parent die before its destructor runs, and _exit keeps it from running the test
            // program's own exit handlers.
            if (pid == 0)
            {
                ::alarm(60);
                ::pause();
                ::_exit(0);
            }
            m_pids.push_back(pid);
            const std::string folder = m_root / std::to_string(pid);
            ::mkdir(folder.c_str(), 0555);
            std::string environ;
            for (const std::string& variable : entry.environment)
            {
                // Each variable ends with a NUL, as in the kernel's environ file: "A=1" and "B=2"
                // become "A=1\0B=2\0". Adding a char and not a string literal is what keeps the
                // NUL.
                environ += variable + '\0';
            }
            qvostest::WriteText(folder + "/environ", environ);
            const std::string uid = std::to_string(entry.uid);
            // The four numbers on the Uid and Gid lines are the real, effective, saved and
            // filesystem ids. Here they are all equal, the picture of a process without changed
            // rights.
            qvostest::WriteText(folder + "/status", "Name:\tsleep\nUid:\t" + uid + "\t" + uid + "\t" + uid + "\t" +
                                                        uid + "\nGid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid +
                                                        "\n");
            // Only the folder changes its owner; the two files in it stay with the creator. A
            // constructor can't use ASSERT, so the failure is kept for the test to check through
            // ChownFailed.
            if (::chown(folder.c_str(), entry.uid, entry.uid) != 0)
            {
                m_chownFailed = true;
            }
        }
    }
    ~FakeProc()
    {
        // Killing alone would leave zombies, which still hold their pids; waitpid reaps each
        // child.
        for (const pid_t pid : m_pids)
        {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
    const std::string& Root() const { return m_root.Path(); }
    pid_t Pid(std::size_t index) const { return m_pids.at(index); }
    bool ChownFailed() const { return m_chownFailed; }

private:
    qvostest::TempDir m_root;
    std::vector<pid_t> m_pids;
    bool m_chownFailed = false;
};

// Gives each test eight fake processes and points the session source options at their tree. The
// tests refer to the entries by position, so a new entry belongs at the end.
class SessionProcesses : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!qvostest::IsRoot())
        {
            GTEST_SKIP() << "needs root to give the fake entries their owners";
        }
        // Real environments of a Wayland desktop (GNOME), a second user's
        // Wayland client, a text login, an X11 client and odd ones.
        m_proc = std::make_unique<FakeProc>(std::vector<FakeProc::Entry>{
            {4242, {"XDG_SESSION_TYPE=wayland", "WAYLAND_DISPLAY=wayland-0", "DISPLAY=:0", "USER=anna"}},
            {4243, {"XDG_SESSION_TYPE=wayland", "WAYLAND_DISPLAY=wayland-0"}},
            {4242, {"XDG_SESSION_TYPE=tty", "QV_SESSIONTYPE=T", "TERM=linux"}},
            {4242, {"XDG_SESSION_TYPE=x11", "DISPLAY=:0.0"}},
            {4242, {"QV_SESSIONTYPE=X"}},
            {4242, {"XDG_SESSION_TYPE=wayland"}},
            {4242, {"QV_SESSIONTYPE=F", "WAYLAND_DISPLAY=wayland-1"}},
            {4242, {"WAYLAND_DISPLAY="}},
        });
        // A fatal failure in SetUp keeps the test body from running, so no test works on entries
        // with the wrong owner.
        ASSERT_FALSE(m_proc->ChownFailed());
        qvossession::SessionSourceOptions options;
        options.procRoot = m_proc->Root();
        qvossession::SetSessionSourceOptions(options);
    }
    // Also runs after a skip or a failed SetUp. It comes before m_proc is destroyed, so the
    // options don't go on naming a tree whose processes have ended.
    void TearDown() override { qvossession::SetSessionSourceOptions({}); }

    std::unique_ptr<FakeProc> m_proc;
};

TEST_F(SessionProcesses, KindFromTheEnvironment)
{
    // In entry order. Entry 0 has DISPLAY too, yet is Wayland. Entry 4 names X but has no DISPLAY,
    // and entry 5 says wayland but has no WAYLAND_DISPLAY: both give none. In entry 6 the letter F
    // wins over WAYLAND_DISPLAY. For entry 7 it is enough that WAYLAND_DISPLAY is present.
    const qvossession::SysSessionType expected[] = {
        qvossession::kSessionTypeWayland,     qvossession::kSessionTypeWayland, qvossession::kSessionTypeTerminal,
        qvossession::kSessionTypeX11,         qvossession::kSessionTypeNone,    qvossession::kSessionTypeNone,
        qvossession::kSessionTypeFramebuffer, qvossession::kSessionTypeWayland,
    };
    for (std::size_t i = 0; i < std::size(expected); ++i)
    {
        qvsystem::Environment environment;
        // The call takes no root, so it depends on the options set in SetUp to read the fake tree.
        EXPECT_EQ(qvossession::GetSessionTypeFromEnvironment(m_proc->Pid(i), environment), expected[i])
            << "entry " << i;
    }
}

TEST_F(SessionProcesses, WaylandSessionTakesTheMatchedProcessesOfItsUser)
{
    const std::string root = m_proc->Root();
    // The matcher the logind observer hands over; here: a Wayland display
    // named in the environment.
    WaylandSession session(
        77,
        [root](int pid, int id) {
            qvsystem::Environment environment;
            environment.ReadFromProcess(pid, true, root);
            // Entries 0 and 1 alone name wayland-0; entry 6 names wayland-1. Comparing the id also
            // checks that the session passes its own.
            return id == 77 && environment.Get("WAYLAND_DISPLAY") == "wayland-0";
        },
        root);
    // Seven of the eight entries belong to uid 4242, but the matcher takes just the first of them:
    // a process must pass both the matcher and the owner check.
    EXPECT_EQ(session.GetSessionProcesses(qvsystem::SysUser::FromIds(4242, 4242)), std::vector<int>{m_proc->Pid(0)});
    // Only the uid counts.
    EXPECT_EQ(session.GetSessionProcesses(qvsystem::SysUser::FromIds(4243, 1)), std::vector<int>{m_proc->Pid(1)});
    // An incomplete user: every process the matcher takes (in the order of
    // the process list, which is the folder's).
    std::vector<int> all = session.GetSessionProcesses(qvsystem::SysUser(4242));
    std::sort(all.begin(), all.end());
    std::vector<int> expected{m_proc->Pid(0), m_proc->Pid(1)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(all, expected);
    // None of them names a session bus.
    EXPECT_FALSE(session.IsSessionBusAvailable());

    // A null matcher is an empty std::function. Asking for processes then throws; it does not
    // quietly report that there are none.
    WaylandSession withoutMatcher(78, nullptr, root);
    EXPECT_THROW(withoutMatcher.GetSessionProcesses(qvsystem::SysUser::Invalid()), std::bad_function_call);
}

// A user's setuid-root program keeps the user's environment but runs as
// root: it is no process of root's sessions, so its bus address is never
// opened as root.
TEST(SessionProcessesOfRoot, ProgramRunningWithOtherRightsThanItsUserIsLeftOut)
{
    if (!qvostest::IsRoot())
    {
        GTEST_SKIP() << "needs root to start a process with other ids";
    }
    // Fits both sessions below: DISPLAY=:87 is for the X11 session on display 87. The other paths
    // lead nowhere, so nothing real can be opened through them.
    const std::vector<std::string> environment{"WAYLAND_DISPLAY=wayland-7", "DISPLAY=:87",
                                               "XAUTHORITY=/nonexistent/.Xauthority",
                                               "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"};
    const qvossessiontest::DesktopProcess own(0, 0, environment);
    // Same environment as the first process, so only the ids, 4321 mixed with 0, can tell the two
    // apart.
    const qvossessiontest::DesktopProcess setuid({4321, 0, 4321}, environment);
    const std::vector<int> ours{own.Pid(), setuid.Pid()};
    // This test reads the real /proc, where other processes of the machine may match as well.
    // Dropping every pid but these two makes the exact comparison possible.
    const auto onlyOurs = [&ours](std::vector<int> pids) {
        pids.erase(std::remove_if(pids.begin(), pids.end(),
                                  [&ours](int pid) { return std::find(ours.begin(), ours.end(), pid) == ours.end(); }),
                   pids.end());
        return pids;
    };
    WaylandSession wayland(
        9, [&ours](int pid, int) { return std::find(ours.begin(), ours.end(), pid) != ours.end(); }, "/proc");
    qvossession::XSession x11(10, 87, 0, "/proc");
    const struct
    {
        const char* what;
        // The second user is incomplete, which elsewhere means that any owner is taken. The
        // program with mixed ids must be left out even then.
        qvsystem::SysUser user;
    } cases[] = {{"root", qvsystem::SysUser::FromIds(0, 0)}, {"any user", qvsystem::SysUser(0)}};
    for (const auto& c : cases)
    {
        EXPECT_EQ(onlyOurs(wayland.GetSessionProcesses(c.user)), std::vector<int>{own.Pid()}) << c.what;
        EXPECT_EQ(onlyOurs(x11.GetSessionProcesses(c.user)), std::vector<int>{own.Pid()}) << c.what;
    }
}

TEST(WaylandSessionKind, NameResetAndClone)
{
    WaylandSession session(5, [](int, int) { return false; });
    session.SetKey("c2\xc3\xa9");
    session.SetVT(2);
    session.SetActive(true);
    // The name is the kind's letter followed by the key, decoded from UTF-8: the bytes c3 a9
    // become the one character U+00E9.
    EXPECT_EQ(session.GetName(), L"Wc2\u00e9");
    // rfind with position 0 matches at the very start or not at all, so this tests a prefix. 87 is
    // the code of 'W'.
    EXPECT_EQ(session.ToString().rfind("WaylandSession: [SysSession 5 [type=87 vt=2", 0), 0u) << session.ToString();
    session.Reset();
    // Reset leaves VT and active flag alone here, unlike the X11 session of the model tests, which
    // loses both.
    EXPECT_EQ(session.GetVT(), 2u);
    EXPECT_TRUE(session.IsActive());
    EXPECT_TRUE(session.IsAccessible(qvsystem::SysUser::Invalid()));
    EXPECT_EQ(session.GetInfoSource(), 1);
    const auto clone = session.Clone();
    EXPECT_TRUE(std::dynamic_pointer_cast<WaylandSession>(clone));
    EXPECT_EQ(clone->GetKey(), session.GetKey());
}

TEST(TerminalSessionKind, SamenessByTtyAndService)
{
    TerminalSession local(1, "/dev/pts/3", "login");
    TerminalSession remote(2, "/dev/pts/3", "sshd");
    TerminalSession again(3, "/dev/pts/3", "login");
    TerminalSession elsewhere(4, "/dev/pts/4", "login");
    // Sameness ignores the session id: 1 and 3 are the same session because tty and service agree,
    // while a different service or a different tty is enough to separate two.
    EXPECT_FALSE(local.IsSameSession(remote));
    EXPECT_TRUE(local.IsSameSession(again));
    EXPECT_FALSE(local.IsSameSession(elsewhere));
    EXPECT_EQ(local.GetName(), L"T");
    EXPECT_EQ(local.GetTty(), "/dev/pts/3");
    EXPECT_EQ(local.ToString().rfind("TerminalSession: login [SysSession 1 [type=84", 0), 0u) << local.ToString();
    // A terminal session offers no desktop: access is refused even to uid 0, there is no bus, and
    // the environment gets no variables.
    EXPECT_FALSE(local.IsAccessible(qvsystem::SysUser(0)));
    EXPECT_FALSE(local.IsSessionBusAvailable());
    qvsystem::Environment environment;
    local.FillEnvironment(environment, qvsystem::SysUser(0));
    EXPECT_TRUE(environment.IsEmpty());
    // Clears the tty of this object alone; the clone below is taken from the other session, which
    // still has its tty.
    local.Reset();
    EXPECT_EQ(local.GetTty(), "");
    const auto clone = std::dynamic_pointer_cast<TerminalSession>(remote.Clone());
    ASSERT_TRUE(clone);
    EXPECT_EQ(clone->GetService(), "sshd");
    EXPECT_TRUE(clone->IsSameSession(remote));
}

}  // namespace

TEST(SessionBusOfADesktop, IsOpenedAsTheSessionsUserNeverAsRoot)
{
    if (!qvostest::TestUser::CanCreate())
    {
        GTEST_SKIP() << "needs root and useradd for the test account";
    }
    qvostest::TempDir home;
    qvostest::TestUser user(home / "user");
    qvtesting::PrivateBus bus;
    // The desktop's bus daemon as /proc shows it: its executable, its owner
    // and the bus address in its environment.
    FakeProc proc({{user.Uid(), {"DBUS_SESSION_BUS_ADDRESS=" + bus.Address(), "WAYLAND_DISPLAY=wayland-0"}}});
    ASSERT_FALSE(proc.ChownFailed());
    const std::string entry = proc.Root() + "/" + std::to_string(proc.Pid(0));
    // The child is really a fork of the test program. This link makes its entry look like the bus
    // daemon's.
    ASSERT_EQ(::symlink("/usr/bin/dbus-daemon", (entry + "/exe").c_str()), 0);
    const pid_t desktop = proc.Pid(0);
    WaylandSession session(
        5, [desktop](int pid, int) { return pid == desktop; }, proc.Root());
    qvossession::SessionSourceOptions options;
    options.procRoot = proc.Root();
    qvossession::SetSessionSourceOptions(options);

    // The search opens the bus as this user. The session at the end differs in having none set,
    // and so gets no connection from the same process.
    session.SetUser(qvsystem::SysUser(static_cast<std::int32_t>(user.Uid())));
    const qvossession::SessionBus found = qvossession::FindSessionBus(session, proc.Root());
    ASSERT_TRUE(found.connection);
    EXPECT_EQ(found.address, bus.Address());
    // The bus knows the connection as the user's.
    const qvdbus::Variant owner =
        found.connection->Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetConnectionUnixUser", {qvdbus::Variant(found.connection->GetUniqueName())}, 5000);
    // The daemon answers with the uid it saw when the connection was made, so this shows the
    // identity really used and not what the client believes.
    EXPECT_EQ(qvdbus::VariantCast<std::uint32_t>(owner), user.Uid());
    // Taking on the user's identity must not outlast the search: the caller is still root.
    EXPECT_EQ(::geteuid(), 0u);

    // Nobody to open it as: no connection at all rather than root's.
    WaylandSession nobody(
        6, [desktop](int pid, int) { return pid == desktop; }, proc.Root());
    EXPECT_FALSE(qvossession::FindSessionBus(nobody, proc.Root()).connection);
    qvossession::SetSessionSourceOptions({});
}

// The desktop's bus address names a socket that only the service's own
// supplementary group (root's, group 0) may reach: the user could not
// connect there, so neither does the search made on the user's behalf.
TEST(SessionBusOfADesktop, IsReachedWithTheUsersGroupsOnly)
{
    if (!qvostest::TestUser::CanCreate())
    {
        GTEST_SKIP() << "needs root and useradd for the test account";
    }
    qvostest::TempDir home;
    qvostest::TestUser user(home / "user");
    qvtesting::PrivateBus bus;
    // Cuts "unix:path=" off the front to get the file name, which relies on the address holding
    // nothing after the path.
    const std::string socket = bus.SocketAddress().substr(std::string("unix:path=").size());
    // The bus's socket under a second name in a folder of group 0 alone.
    const std::string folder = home / "group-only";
    // 0710 lets members of group 0 pass through the folder and shuts out everyone else. Reaching
    // the socket inside therefore depends on the group alone.
    ASSERT_EQ(::mkdir(folder.c_str(), 0710), 0);
    ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    const std::string hidden = folder + "/bus";
    // A hard link is the same socket under another name, so both addresses lead to the same bus
    // and differ only in the folders on the way. It needs both names on one filesystem; errno is
    // printed for the case that they are not.
    ASSERT_EQ(::link(socket.c_str(), hidden.c_str()), 0) << errno;
    const struct
    {
        const char* what;
        std::string address;
        bool found;
    } cases[] = {
        {"the bus as the user reaches it", bus.SocketAddress(), true},
        {"the bus through a folder of the service's group", "unix:path=" + hidden, false},
    };
    for (const auto& c : cases)
    {
        // Built anew for each case, because the address under test is part of the process's
        // environment.
        FakeProc proc({{user.Uid(), {"DBUS_SESSION_BUS_ADDRESS=" + c.address, "WAYLAND_DISPLAY=wayland-0"}}});
        ASSERT_FALSE(proc.ChownFailed());
        const std::string entry = proc.Root() + "/" + std::to_string(proc.Pid(0));
        ASSERT_EQ(::symlink("/usr/bin/dbus-daemon", (entry + "/exe").c_str()), 0);
        const pid_t desktop = proc.Pid(0);
        WaylandSession session(
            5, [desktop](int pid, int) { return pid == desktop; }, proc.Root());
        session.SetUser(qvsystem::SysUser(static_cast<std::int32_t>(user.Uid())));
        bool found = false;
        std::vector<gid_t> searchGroups;
        // A thread holding group 0 among its supplementary groups, as the
        // service may.
        std::thread search([&] {
            const gid_t rootGroup[] = {0};
            // The raw system call changes the groups of the calling thread alone, whereas the C
            // library's setgroups applies to all threads. The main thread thus keeps its groups.
            // If the call fails, searchGroups stays empty and the check after the join reports it.
            if (::syscall(SYS_setgroups, 1, rootGroup) != 0)
            {
                return;
            }
            found = qvossession::FindSessionBus(session, proc.Root()).connection != nullptr;
            // Read after the search and in the same thread: the list must be {0} again, so the
            // search has to give back the groups it put aside. The first call, with size 0, only
            // asks for the count.
            searchGroups.resize(static_cast<std::size_t>(::getgroups(0, nullptr)));
            ::getgroups(static_cast<int>(searchGroups.size()), searchGroups.data());
        });
        // The thread writes found and searchGroups without a lock, so they may be read only after
        // the join.
        search.join();
        EXPECT_EQ(found, c.found) << c.what;
        EXPECT_EQ(searchGroups, std::vector<gid_t>{0}) << c.what;
    }
    EXPECT_EQ(::geteuid(), 0u);
}
