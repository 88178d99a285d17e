#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/qvtimeutils/DurationClock.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/tests/OsTestSupport.h"
#include "ossession/qvossession/ConsoleWatch.h"
#include "ossession/qvossession/SessionSourceOptions.h"
#include "ossession/qvossession/XSocketSessionObserver.h"
#include "ossession/qvx11client/XLibraries.h"
#include "ossession/testing/PlantedSockets.h"
#include "ossession/testing/RecordingSessionManager.h"
#include "ossession/testing/WaitFor.h"
#include "ossession/testing/XSocketFile.h"
#include "ossession/testing/XvfbServer.h"

// Named: a unity build compiles this file in one unit with the other tests
// of its folder, whose helpers have the same names.
namespace xsocketlimits
{
namespace
{

using qvossession::XSocketSessionObserver;
using qvossessiontest::PlantedSockets;
using qvossessiontest::RecordingSessionManager;
using qvossessiontest::WaitFor;
using qvossessiontest::XvfbServer;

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

// Ticks the test moves on.
class ManualClock : public qvtimeutils::IDurationClock
{
public:
    std::uint64_t GetCurrentTickMs() override { return m_ms.load(); }
    void Advance(std::chrono::milliseconds by) { m_ms += static_cast<std::uint64_t>(by.count()); }

private:
    std::atomic<std::uint64_t> m_ms{1000000};
};

std::set<int> Displays(RecordingSessionManager& manager)
{
    std::set<int> displays;
    for (const auto& session : manager.GetSessions())
    {
        displays.insert(session->GetDisplayNumber());
    }
    return displays;
}

int OpenDescriptors()
{
    int count = 0;
    if (DIR* fds = ::opendir("/proc/self/fd"))
    {
        while (const dirent* entry = ::readdir(fds))
        {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(fds);
    }
    return count;
}

std::string SocketFolder(const qvostest::TempDir& dir)
{
    const std::string folder = dir / "x11";
    EXPECT_EQ(::mkdir(folder.c_str(), 0755), 0);
    EXPECT_EQ(::chmod(folder.c_str(), 01777), 0);
    return folder;
}

const char* const kShortOfInotify = "QV_TEST_INOTIFY_SHORT";

struct ChildRun
{
    // -1: no user namespace could be made here.
    int status = -1;
    std::string output;
};

// Runs `test` of this program again in a user namespace of its own (its
// root is root) whose inotify limit `limit` (a file of /proc/sys/user) is 0:
// there the kernel refuses this user any more instances or watches, as on a
// host whose other programs used them all.
ChildRun RunShortOfInotify(const std::string& test, const std::string& limit)
{
    ChildRun run;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
    {
        return run;
    }
    const std::string filter = "--gtest_filter=" + test;
    const std::string limitFile = "/proc/sys/user/" + limit;
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        const auto put = [](const char* path, const char* text) {
            const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
            const bool ok = fd >= 0 && ::write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
            ::close(fd);
            return ok;
        };
        if (::unshare(CLONE_NEWUSER) != 0 || !put("/proc/self/setgroups", "deny") ||
            !put("/proc/self/uid_map", "0 0 1") || !put("/proc/self/gid_map", "0 0 1"))
        {
            ::_exit(90);
        }
        if (!put(limitFile.c_str(), "0") || ::setenv(kShortOfInotify, limit.c_str(), 1) != 0)
        {
            ::_exit(91);
        }
        ::execl("/proc/self/exe", "short-of-inotify", filter.c_str(), "--gtest_also_run_disabled_tests",
                static_cast<char*>(nullptr));
        ::_exit(92);
    }
    ::close(out[1]);
    if (pid < 0)
    {
        ::close(out[0]);
        return run;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    for (;;)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        pollfd entry{out[0], POLLIN, 0};
        if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) <= 0)
        {
            ::kill(pid, SIGKILL);
            run.output += "\n(killed at the bound)";
            break;
        }
        char buffer[4096];
        const ssize_t got = ::read(out[0], buffer, sizeof(buffer));
        if (got <= 0)
        {
            break;
        }
        run.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (run.status == 90)
    {
        run.status = -1;
    }
    return run;
}

// The observer where inotify ran short: it goes on, looking at its folder
// every 10 s (the test moves the clock), and lists it only then. Later
// servers are seen at the next look, ended ones removed, and an unchanged
// folder is listed no more than once per 10 s. Once the kernel has
// instances and watches again, the folder is followed by its events again.
// The other watch of the service (the console files) falls back to its
// owner's timed wait and follows its files again too.
TEST(XSocketObserver, ShortOfInotifyLooksEvery10sAndGoesOn)
{
    if (!XvfbServer::IsInstalled())
    {
        GTEST_SKIP() << "Xvfb and xauth are not installed (scripts/install-deps installs them)";
    }
    if (::geteuid() != 0)
    {
        GTEST_SKIP() << "needs root: the namespace's root must be root to follow the servers' processes";
    }
    for (const char* limit : {"max_inotify_instances", "max_inotify_watches"})
    {
        SCOPED_TRACE(limit);
        const ChildRun run = RunShortOfInotify("XSocketObserverShortOfInotify.DISABLED_InTheNamespace", limit);
        if (run.status == -1)
        {
            GTEST_SKIP() << "user namespaces are not allowed here";
        }
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("SKIPPED"), std::string::npos) << run.output;
    }
}

// The body of the test above, in its namespace (disabled: run only there).
TEST(XSocketObserverShortOfInotify, DISABLED_InTheNamespace)
{
    const char* limit = std::getenv(kShortOfInotify);
    if (limit == nullptr)
    {
        GTEST_SKIP() << "runs in the namespace that XSocketObserver.ShortOfInotifyLooksEvery10sAndGoesOn makes";
    }
    const bool noInstance = std::string(limit) == "max_inotify_instances";
    const OptionsRestorer restorer;
    auto clock = std::make_shared<ManualClock>();
    qvossession::SessionSourceOptions options = qvossession::GetSessionSourceOptions();
    options.clock = clock;
    options.procRoot = "/proc";
    qvossession::SetSessionSourceOptions(options);
    qvtesting::CapturingLogSink log;
    const auto listings = [&log] { return log.Count(L"XSocket observer: listing"); };

    qvostest::TempDir dir;
    // The other watch of the service, of the console files, falls back to
    // its owner's timed wait.
    qvostest::WriteText(dir / "fb0", "x");
    qvossession::ConsoleWatch console("", dir / "fb0");
    console.Arm();
    EXPECT_FALSE(console.Watching());
    EXPECT_FALSE(console.Wait(std::chrono::milliseconds(1))) << "ended on an event it cannot have";

    const std::string sockets = SocketFolder(dir);
    auto a = std::make_unique<XvfbServer>(dir / "a.auth", sockets);
    ASSERT_TRUE(a->IsRunning());
    auto manager = std::make_shared<RecordingSessionManager>();
    auto observer = std::make_shared<XSocketSessionObserver>(manager, sockets);
    ASSERT_TRUE(observer->Initialize());
    EXPECT_EQ(Displays(*manager), std::set<int>{a->Display()});
    EXPECT_TRUE(log.Contains(noInstance ? L"XSocket observer: no inotify instance, looking at"
                                        : L"cannot be watched, looking at it every 10 s"))
        << log.Dump();
    ASSERT_TRUE(observer->Poll()) << "the observer ended for lack of inotify";
    // Its thread waits for the look, neither for ever nor in a spin.
    EXPECT_GT(observer->NextWaitMs(), 0);
    EXPECT_LE(observer->NextWaitMs(), 10000);

    // A server started later: seen at the next look, listed then only.
    XvfbServer b(dir / "b.auth", sockets);
    ASSERT_TRUE(b.IsRunning());
    const std::size_t before = listings();
    ASSERT_TRUE(observer->Poll());
    EXPECT_EQ(listings(), before) << "listed before the look was due";
    clock->Advance(std::chrono::seconds(10));
    ASSERT_TRUE(observer->Poll());
    EXPECT_EQ(Displays(*manager), (std::set<int>{a->Display(), b.Display()}));
    EXPECT_EQ(listings(), before + 1);

    // Servers that end (their sockets go with them): gone at the next look.
    a->Stop();
    clock->Advance(std::chrono::seconds(10));
    ASSERT_TRUE(observer->Poll());
    EXPECT_EQ(Displays(*manager), std::set<int>{b.Display()});
    b.Stop();
    clock->Advance(std::chrono::seconds(10));
    ASSERT_TRUE(observer->Poll());
    EXPECT_TRUE(manager->GetSessions().empty());

    // Nothing changes for 30 s: three listings.
    const std::size_t idle = listings();
    for (int step = 0; step < 12; ++step)
    {
        clock->Advance(std::chrono::milliseconds(2500));
        ASSERT_TRUE(observer->Poll());
        ASSERT_TRUE(observer->Poll());
    }
    EXPECT_EQ(listings() - idle, 3u);

    // The kernel has them again: the next look sets the watch up, and a
    // server is seen by its event, the clock moved on by one round's gap
    // only, well short of the next look.
    {
        std::ofstream raise(std::string("/proc/sys/user/") + limit);
        raise << "1024\n";
        ASSERT_TRUE(raise.flush());
    }
    clock->Advance(std::chrono::seconds(10));
    ASSERT_TRUE(observer->Poll());
    EXPECT_EQ(observer->NextWaitMs(), -1) << "still looking on the timer";
    XvfbServer c(dir / "c.auth", sockets);
    ASSERT_TRUE(c.IsRunning());
    clock->Advance(std::chrono::milliseconds(XSocketSessionObserver::kRoundGapMs));
    EXPECT_TRUE(WaitFor([&] { return observer->Poll() && Displays(*manager).count(c.Display()) == 1; }));
    console.Arm();
    EXPECT_TRUE(console.Watching());
    // The thread runs on and stops when told.
    observer->StartThread();
    observer->StopThread();
}

// The voluntary context switches of one of this process's threads (each a
// wake-up after a wait).
long WakeUpsOfThread(const std::string& id)
{
    const std::string status = qvostest::ReadText("/proc/self/task/" + id + "/status");
    const std::string key = "\nvoluntary_ctxt_switches:";
    const std::size_t at = status.find(key);
    return at == std::string::npos ? -1 : std::stol(status.substr(at + key.size()));
}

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

// Files that any user makes and removes in the folder the X socket folder
// is in (/tmp) do not wake the observer's thread; the folder itself made
// anew there is still seen, at the next look.
TEST(XSocketObserver, FilesMadeBesideTheFolderDoNotWakeItsThread)
{
    qvostest::TempDir dir;
    // As /tmp: every user's.
    ASSERT_EQ(::chmod(dir.Path().c_str(), 01777), 0);
    const std::string sockets = dir / ".X11-unix";
    ASSERT_EQ(::mkdir(sockets.c_str(), 01777), 0);
    auto manager = std::make_shared<RecordingSessionManager>();
    auto observer = std::make_shared<XSocketSessionObserver>(manager, sockets);
    const std::set<std::string> others = ThreadIds();
    observer->StartThread();
    std::string thread;
    for (const std::string& id : ThreadIds())
    {
        thread = others.count(id) == 0 ? id : thread;
    }
    ASSERT_FALSE(thread.empty());
    // Its first round done: it waits.
    const int fd = qvossessiontest::BindSocket(sockets + "/X3");
    ASSERT_TRUE(WaitFor([&] { return Displays(*manager) == std::set<int>{3}; }));
    const long before = WakeUpsOfThread(thread);
    for (int file = 0; file < 2000; ++file)
    {
        const std::string path = dir / ("churn" + std::to_string(file % 16));
        ::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ::unlink(path.c_str());
    }
    // A wake-up each would have come by now; the folder's own event after
    // them is handled, so the thread has read what it was woken for.
    ::close(fd);
    ASSERT_EQ(::unlink((sockets + "/X3").c_str()), 0);
    ASSERT_TRUE(WaitFor([&] { return manager->GetSessions().empty(); }));
    // A few are its own: the removal it handles, and a lock it may meet
    // taken by this thread's polling above (a busy machine showed 5).
    EXPECT_LE(WakeUpsOfThread(thread) - before, 16) << "woken by files beside its folder";
    observer->StopThread();
}

// A local user's planted sockets cost no more than its share: root's
// server is in the table and asked first, the user's sockets make
// kOwnerShare sessions (the rest wait for room), one process descriptor
// follows each server process, and a server started later is followed in
// the next round.
TEST(XSocketObserver, PlantedSocketsCostTheirOwnersShareAndRootsServerGoesFirst)
{
    if (!XvfbServer::IsInstalled() || !qvx11client::IsXlibAvailable())
    {
        GTEST_SKIP() << "Xvfb, xauth and libX11 are not installed (scripts/install-deps installs them)";
    }
    if (::geteuid() != 0)
    {
        GTEST_SKIP() << "needs root to plant sockets as another user";
    }
    const OptionsRestorer restorer;
    qvossession::SessionSourceOptions options = qvossession::GetSessionSourceOptions();
    options.procRoot = "/proc";
    qvossession::SetSessionSourceOptions(options);
    qvostest::TempDir dir;
    const std::string sockets = SocketFolder(dir);
    XvfbServer a(dir / "a.auth", sockets);
    ASSERT_TRUE(a.IsRunning());
    constexpr int kFirst = 100;
    constexpr int kPlanted = 40;
    PlantedSockets planted(sockets, kFirst, kPlanted, 65534);
    ASSERT_TRUE(planted.IsReady());
    auto manager = std::make_shared<RecordingSessionManager>();
    // The user's displays in the table.
    const auto users = [&manager] {
        std::set<int> found;
        for (const int display : Displays(*manager))
        {
            if (display >= kFirst)
            {
                found.insert(display);
            }
        }
        return found;
    };
    const int descriptors = OpenDescriptors();
    auto observer = std::make_shared<XSocketSessionObserver>(manager, sockets);
    ASSERT_TRUE(observer->Initialize());
    EXPECT_EQ(Displays(*manager).count(a.Display()), 1u);
    EXPECT_EQ(users().size(), XSocketSessionObserver::kOwnerShare);
    // Root's server is asked for its VT in the first round; of the user's,
    // one (which, unanswered, waits for its time to be asked again).
    ASSERT_TRUE(observer->Poll());
    std::size_t pending = 0;
    for (const auto& session : manager->GetSessions())
    {
        if (session->GetDisplayNumber() == a.Display())
        {
            EXPECT_FALSE(session->IsVTPending()) << "root's server waited behind the user's";
        }
        const auto xsession = std::dynamic_pointer_cast<qvossession::XSession>(session);
        pending += session->IsVTPending() && xsession && xsession->VTAskDelayMs() == 0 ? 1 : 0;
    }
    EXPECT_EQ(pending, XSocketSessionObserver::kOwnerShare - 1);
    // The inotify instances, the stop's eventfd, and one process
    // descriptor per server process: Xvfb's and the user's.
    EXPECT_LE(OpenDescriptors() - descriptors, 3 + 1 + 2);

    // A real server started behind them is followed in the next round.
    XvfbServer b(dir / "b.auth", sockets);
    ASSERT_TRUE(b.IsRunning());
    EXPECT_TRUE(WaitFor([&] { return observer->Poll() && Displays(*manager).count(b.Display()) == 1; }));

    // The user's sockets that go make room for those that wait.
    const std::set<int> first = users();
    int removed = 0;
    for (const int display : first)
    {
        if (removed++ < 3)
        {
            ASSERT_EQ(::unlink((sockets + "/X" + std::to_string(display)).c_str()), 0);
        }
    }
    EXPECT_TRUE(WaitFor([&] {
        const std::set<int> now = users();
        return observer->Poll() && now.size() == XSocketSessionObserver::kOwnerShare &&
               std::count_if(first.begin(), first.end(), [&now](int display) { return now.count(display) == 0; }) == 3;
    })) << users().size()
        << " sessions of the user";
    // The user's process killed: nobody listens on its sockets any more.
    planted.Kill();
    EXPECT_TRUE(WaitFor([&] { return observer->Poll() && users().empty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(Displays(*manager), (std::set<int>{a.Display(), b.Display()}));
}

// What a local user does to the folder, as fast as it can.
enum class ChurnKind
{
    // Files whose names are of no display.
    OtherNames,
    // Regular files named as displays' sockets.
    DisplayNamedFiles,
    // Sockets nobody listens on, named as displays'.
    StaleSockets,
    // One listening socket, made and removed again.
    ListeningSocket,
};

// A child of this process, run as `uid` (every id, as a login would), that
// churns the folder until it is ended; it counts its cycles where this
// process sees them.
class Churner
{
public:
    Churner(const std::string& folder, ChurnKind kind, uid_t uid)
    {
        void* shared =
            ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED)
        {
            return;
        }
        m_cycles = new (shared) std::atomic<long>(0);
        const pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid == 0)
        {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent || ::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                ::setresuid(uid, uid, uid) != 0)
            {
                ::_exit(125);
            }
            for (long cycle = 0;; ++cycle)
            {
                const std::string index = std::to_string(cycle % 16);
                switch (kind)
                {
                    case ChurnKind::OtherNames:
                    case ChurnKind::DisplayNamedFiles:
                    {
                        const std::string path =
                            folder + (kind == ChurnKind::OtherNames ? "/churn" + index : "/X20" + index);
                        ::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
                        ::unlink(path.c_str());
                        break;
                    }
                    case ChurnKind::StaleSockets:
                    {
                        const std::string path = folder + "/X30" + index;
                        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                        sockaddr_un address{};
                        address.sun_family = AF_UNIX;
                        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
                        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
                        ::close(fd);
                        ::unlink(path.c_str());
                        break;
                    }
                    case ChurnKind::ListeningSocket:
                    {
                        const std::string path = folder + "/X400";
                        ::close(qvossessiontest::BindSocket(path));
                        ::unlink(path.c_str());
                        break;
                    }
                }
                ++*m_cycles;
            }
        }
    }
    ~Churner()
    {
        if (m_pid > 0)
        {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_cycles != nullptr)
        {
            ::munmap(m_cycles, sizeof(std::atomic<long>));
        }
    }
    Churner(const Churner&) = delete;
    Churner& operator=(const Churner&) = delete;

    // Waits until the user has churned `count` more times (false when it
    // stopped: the child failed).
    bool Churned(long count) const
    {
        if (m_pid <= 0 || m_cycles == nullptr)
        {
            return false;
        }
        const long until = m_cycles->load() + count;
        return WaitFor([&] { return m_cycles->load() >= until || ::waitpid(m_pid, nullptr, WNOHANG) != 0; }) &&
               m_cycles->load() >= until;
    }

private:
    pid_t m_pid = -1;
    std::atomic<long>* m_cycles = nullptr;
};

// A local user who churns the folder, whatever the names and kinds of its
// files, costs a few rounds per second (each round may walk every
// process's descriptors), not one per batch of events; a real server
// started meanwhile is still followed by the next round.
TEST(XSocketObserver, ChurnByAUserCostsAFewRoundsPerSecondAndARealServerIsStillFollowed)
{
    if (!XvfbServer::IsInstalled() || !qvx11client::IsXlibAvailable())
    {
        GTEST_SKIP() << "Xvfb, xauth and libX11 are not installed (scripts/install-deps installs them)";
    }
    if (::geteuid() != 0)
    {
        GTEST_SKIP() << "needs root to churn the folder as another user";
    }
    const struct
    {
        const char* name;
        ChurnKind kind;
    } cases[] = {
        {"other names", ChurnKind::OtherNames},
        {"regular files named X<n>", ChurnKind::DisplayNamedFiles},
        {"stale sockets named X<n>", ChurnKind::StaleSockets},
        {"a listening socket made and removed", ChurnKind::ListeningSocket},
    };
    constexpr auto kStep = std::chrono::milliseconds(10);
    constexpr int kSteps = 300;
    // Rounds the injected time allows, the first one included.
    constexpr std::uint64_t kAllowed = kSteps * kStep.count() / XSocketSessionObserver::kRoundGapMs + 1;
    for (const auto& churn : cases)
    {
        SCOPED_TRACE(churn.name);
        const OptionsRestorer restorer;
        auto clock = std::make_shared<ManualClock>();
        qvossession::SessionSourceOptions options = qvossession::GetSessionSourceOptions();
        options.clock = clock;
        options.procRoot = "/proc";
        qvossession::SetSessionSourceOptions(options);
        qvostest::TempDir dir;
        const std::string sockets = SocketFolder(dir);
        auto manager = std::make_shared<RecordingSessionManager>();
        auto observer = std::make_shared<XSocketSessionObserver>(manager, sockets);
        ASSERT_TRUE(observer->Initialize());
        const Churner user(sockets, churn.kind, 65534);
        ASSERT_TRUE(user.Churned(100)) << "the user's churn did not start";
        const std::uint64_t before = observer->GetRoundCount();
        for (int step = 0; step < kSteps; ++step)
        {
            // Every Poll has new events to read.
            ASSERT_TRUE(user.Churned(20));
            clock->Advance(kStep);
            ASSERT_TRUE(observer->Poll());
        }
        EXPECT_LE(observer->GetRoundCount() - before, kAllowed);
        EXPECT_GE(observer->GetRoundCount() - before, kAllowed - 1) << "rounds that were due did not run";

        // Root's server, started during the churn.
        XvfbServer server(dir / "server.auth", sockets);
        ASSERT_TRUE(server.IsRunning());
        const std::uint64_t started = clock->GetCurrentTickMs();
        EXPECT_TRUE(WaitFor([&] {
            if (!user.Churned(20))
            {
                return false;
            }
            clock->Advance(kStep);
            return observer->Poll() && Displays(*manager).count(server.Display()) == 1;
        }));
        EXPECT_LE(clock->GetCurrentTickMs() - started, static_cast<std::uint64_t>(XSocketSessionObserver::kRoundGapMs))
            << "the server waited longer than one round's gap";
    }
}

// An owner whose listening socket comes and goes is asked for its
// server's VT no more often than once per 250 ms, though it holds no
// session each time its socket is gone.
TEST(XSocketObserver, AnOwnersSocketThatComesAndGoesIsAskedForItsVTAtTheOwnersPace)
{
    if (!qvx11client::IsXlibAvailable())
    {
        GTEST_SKIP() << "libX11 is not installed (scripts/install-deps installs it)";
    }
    if (::geteuid() != 0)
    {
        GTEST_SKIP() << "needs root to plant sockets as another user";
    }
    const OptionsRestorer restorer;
    auto clock = std::make_shared<ManualClock>();
    qvossession::SessionSourceOptions options = qvossession::GetSessionSourceOptions();
    options.clock = clock;
    options.procRoot = "/proc";
    qvossession::SetSessionSourceOptions(options);
    qvtesting::CapturingLogSink log;
    qvostest::TempDir dir;
    const std::string sockets = SocketFolder(dir);
    auto manager = std::make_shared<RecordingSessionManager>();
    auto observer = std::make_shared<XSocketSessionObserver>(manager, sockets);
    ASSERT_TRUE(observer->Initialize());
    constexpr int kDisplay = 500;
    const std::wstring asked = L"XSession[" + std::to_wstring(kDisplay) + L"]: Unable to get XAuth";
    constexpr auto kStep = std::chrono::milliseconds(50);
    constexpr int kCycles = 40;
    const std::uint64_t start = clock->GetCurrentTickMs();
    std::size_t seen = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle)
    {
        {
            PlantedSockets planted(sockets, kDisplay, 1, 65534);
            ASSERT_TRUE(planted.IsReady());
            clock->Advance(kStep);
            ASSERT_TRUE(observer->Poll());
            seen += Displays(*manager).count(kDisplay);
        }
        ASSERT_EQ(::unlink((sockets + "/X" + std::to_string(kDisplay)).c_str()), 0);
        clock->Advance(kStep);
        ASSERT_TRUE(observer->Poll());
    }
    const std::uint64_t elapsed = clock->GetCurrentTickMs() - start;
    EXPECT_GT(seen, 0u) << "the owner's socket never made a session";
    EXPECT_GT(log.Count(asked), 0u) << log.Dump();
    EXPECT_LE(log.Count(asked), elapsed / 250 + 1) << log.Dump();
}

}  // namespace
}  // namespace xsocketlimits
