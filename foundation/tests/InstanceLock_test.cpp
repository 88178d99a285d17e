#include "foundation/qvfileutils/InstanceLock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/qvasyncwrapper/IRecurringTimer.h"
#include "foundation/qvasyncwrapper/IRecurringTimerFactory.h"
#include "foundation/qvsystem/Daemonizer.h"
#include "foundation/qvsystem/UniqueFd.h"
#include "foundation/tests/OsTestSupport.h"

namespace
{

using qvfileutils::InstanceLock;
using qvostest::ChildResult;
using qvostest::kOtherUser;
using qvostest::RunInChild;
using qvostest::TempDir;

// A process that tries the lock each time a byte arrives on the shared
// `go` pipe, answers 'A' (acquired), 'H' (held by another) or 'F' (failed),
// and holds what it got until it is released.
class Contender
{
public:
    Contender() = default;
    Contender(const Contender&) = delete;
    Contender& operator=(const Contender&) = delete;
    // Only on a failed test: a process still waiting is ended.
    ~Contender()
    {
        if (pid_ > 0)
        {
            ::kill(pid_, SIGKILL);
            Finish();
        }
    }

    bool Start(const std::string& path, const int go[2])
    {
        int answers[2];
        int release[2];
        if (::pipe(answers) != 0 || ::pipe(release) != 0)
        {
            return false;
        }
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ < 0)
        {
            return false;
        }
        if (pid_ == 0)
        {
            ::close(go[1]);
            ::close(answers[0]);
            ::close(release[1]);
            for (;;)
            {
                char byte = 0;
                if (::read(go[0], &byte, 1) != 1)
                {
                    ::_exit(0);
                }
                InstanceLock::Refusal refusal;
                auto lock = InstanceLock::TryAcquire(path, refusal);
                const char answer = lock ? 'A' : (refusal.heldByOther ? 'H' : 'F');
                if (::write(answers[1], &answer, 1) != 1 || ::read(release[0], &byte, 1) != 1)
                {
                    ::_exit(0);
                }
                lock.reset();
                if (::write(answers[1], "r", 1) != 1)
                {
                    ::_exit(0);
                }
            }
        }
        ::close(answers[1]);
        ::close(release[0]);
        answers_ = answers[0];
        release_ = release[1];
        return true;
    }

    // The answer to the last start; 0 when the process ended.
    char Answer() const
    {
        char answer = 0;
        return ::read(answers_, &answer, 1) == 1 ? answer : 0;
    }

    // Lets go of the lock, and returns once it has.
    bool Release() const { return ::write(release_, "r", 1) == 1 && Answer() == 'r'; }

    // Ends the process (its `go` pipe must be closed); whether it ended well.
    bool Finish()
    {
        if (pid_ <= 0)
        {
            return true;
        }
        ::close(answers_);
        ::close(release_);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR)
        {
        }
        pid_ = 0;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t pid_ = 0;
    int answers_ = -1;
    int release_ = -1;
};

// What a second process gets when it tries the lock: "held <pid>",
// "acquired" or "failed <errno>".
ChildResult TryInOtherProcess(const std::string& path)
{
    return RunInChild([&](int reportFd) {
        InstanceLock::Refusal refusal;
        const auto lock = InstanceLock::TryAcquire(path, refusal);
        if (lock)
        {
            qvostest::Report(reportFd, "acquired");
        }
        else if (refusal.heldByOther)
        {
            qvostest::Report(reportFd, "held " + std::to_string(refusal.holder));
        }
        else
        {
            qvostest::Report(reportFd, "failed " + std::to_string(refusal.errorNumber));
        }
        return 0;
    });
}

TEST(InstanceLockTest, SecondProcessIsRefusedUntilTheFirstLetsGo)
{
    TempDir dir;
    const std::string path = dir / "PelmoraMonitoring.lock";
    InstanceLock::Refusal refusal;
    auto lock = InstanceLock::TryAcquire(path, refusal);
    ASSERT_TRUE(lock) << refusal.errorNumber;
    EXPECT_EQ(std::to_string(::getpid()) + "\n", qvostest::ReadText(path));
    struct stat info
    {
    };
    ASSERT_EQ(0, ::stat(path.c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777u);

    const ChildResult refused = TryInOtherProcess(path);
    ASSERT_TRUE(refused.Exited(0)) << refused.Describe();
    EXPECT_EQ("held " + std::to_string(::getpid()), refused.report);

    lock.reset();
    const ChildResult later = TryInOtherProcess(path);
    ASSERT_TRUE(later.Exited(0)) << later.Describe();
    EXPECT_EQ("acquired", later.report);
}

// The instance empties the file as it ends, so no id of an ended instance
// stays there to name another program; a process the file does not name
// (a forked child, a starter after its daemon named itself) leaves it.
TEST(InstanceLockTest, OnlyTheProcessTheFileNamesEmptiesIt)
{
    TempDir dir;
    const std::string path = dir / "PelmoraMonitoring.lock";
    InstanceLock::Refusal refusal;
    auto lock = InstanceLock::TryAcquire(path, refusal);
    ASSERT_TRUE(lock) << refusal.errorNumber;
    const std::string named = std::to_string(::getpid()) + "\n";

    const ChildResult child = RunInChild([&](int) {
        lock->UnnameThisProcess();
        return 0;
    });
    ASSERT_TRUE(child.Exited(0)) << child.Describe();
    EXPECT_EQ(named, qvostest::ReadText(path));

    lock->UnnameThisProcess();
    EXPECT_EQ("", qvostest::ReadText(path));
    // Still held until the object goes: the refused process names nobody.
    EXPECT_EQ("held 0", TryInOtherProcess(path).report);
    lock.reset();
    EXPECT_EQ("acquired", TryInOtherProcess(path).report);
}

TEST(InstanceLockTest, HolderThatDiesWithoutCleanUpLeavesNoLock)
{
    TempDir dir;
    const std::string path = dir / "PelmoraMonitoring.lock";
    // Ends without running the destructor, as a crash or SIGKILL would.
    const ChildResult crashed = RunInChild([&](int) {
        InstanceLock::Refusal refusal;
        const auto lock = InstanceLock::TryAcquire(path, refusal);
        ::_exit(lock ? 9 : 3);
        return 0;
    });
    ASSERT_TRUE(crashed.Exited(9)) << crashed.Describe();

    InstanceLock::Refusal refusal;
    EXPECT_TRUE(InstanceLock::TryAcquire(path, refusal)) << refusal.errorNumber;
}

TEST(InstanceLockTest, ForkedChildKeepsTheLockAfterItsParentLetsGo)
{
    TempDir dir;
    const std::string path = dir / "PelmoraMonitoring.lock";
    int ready[2];
    int release[2];
    ASSERT_EQ(0, ::pipe(ready));
    ASSERT_EQ(0, ::pipe(release));
    std::string whileChildRuns;
    // The process takes the lock, forks and lets go of its own object, as
    // a detaching daemon does; the forked child goes on holding it.
    const ChildResult holder = RunInChild(
        [&](int) {
            InstanceLock::Refusal refusal;
            auto lock = InstanceLock::TryAcquire(path, refusal);
            if (!lock)
            {
                return 3;
            }
            const pid_t child = ::fork();
            if (child == 0)
            {
                char byte = 0;
                (void)!::read(release[0], &byte, 1);
                ::_exit(0);
            }
            lock.reset();
            (void)!::write(ready[1], "r", 1);
            int status = 0;
            return ::waitpid(child, &status, 0) == child && WIFEXITED(status) ? 0 : 4;
        },
        [&](pid_t) {
            // Only the holder's copy stays: a holder that fails ends the wait.
            ::close(ready[1]);
            char byte = 0;
            if (::read(ready[0], &byte, 1) == 1)
            {
                whileChildRuns = TryInOtherProcess(path).report;
            }
            (void)!::write(release[1], "r", 1);
        });
    for (const int fd : {ready[0], release[0], release[1]})
    {
        ::close(fd);
    }
    ASSERT_TRUE(holder.Exited(0)) << holder.Describe();
    EXPECT_EQ(0u, whileChildRuns.rfind("held ", 0)) << whileChildRuns;
    EXPECT_EQ("acquired", TryInOtherProcess(path).report);
}

// A child forked after the lock was taken, which holds it on once the
// process that took it ended, names itself: a refused process names the
// holder that runs, not one that is gone.
TEST(InstanceLockTest, ForkedChildThatHoldsTheLockOnNamesItself)
{
    TempDir dir;
    const std::string path = dir / "PelmoraMonitoring.lock";
    int named[2];
    int release[2];
    ASSERT_EQ(0, ::pipe(named));
    ASSERT_EQ(0, ::pipe(release));
    pid_t holder = 0;
    std::string whileChildRuns;
    const ChildResult taker = RunInChild(
        [&](int) {
            // The child's read ends when the test closes its end.
            ::close(named[0]);
            ::close(release[1]);
            InstanceLock::Refusal refusal;
            auto lock = InstanceLock::TryAcquire(path, refusal);
            if (!lock)
            {
                return 3;
            }
            const pid_t child = ::fork();
            if (child == 0)
            {
                lock->NameThisProcess();
                const pid_t self = ::getpid();
                (void)!::write(named[1], &self, sizeof(self));
                char byte = 0;
                (void)!::read(release[0], &byte, 1);
                ::_exit(0);
            }
            // Ends without waiting: the child holds the lock on alone.
            return 0;
        },
        [&](pid_t takerPid) {
            ::close(named[1]);
            ::close(release[0]);
            const int status = qvostest::AwaitEndWithoutReaping(takerPid);
            if (status == 0 && ::read(named[0], &holder, sizeof(holder)) == static_cast<ssize_t>(sizeof(holder)))
            {
                whileChildRuns = TryInOtherProcess(path).report;
            }
            ::close(release[1]);
        });
    ::close(named[0]);
    ASSERT_TRUE(taker.Exited(0)) << taker.Describe();
    ASSERT_NE(0, holder);
    EXPECT_EQ("held " + std::to_string(holder), whileChildRuns);
    EXPECT_EQ(std::to_string(holder) + "\n", qvostest::ReadText(path));
}

// The same through the detaching: the starter ends only once the detached
// process has named itself in the lock, which it holds on through the
// descriptor the starter opened. Whoever reads the lock after the start
// returned finds the process that runs, and a second instance is refused in
// its name.
TEST(InstanceLockTest, DetachingStarterEndsOnlyOnceTheDaemonHoldsTheLockInItsOwnName)
{
    TempDir dir;
    const std::string path = dir / "PelmoraMonitoring.lock";
    int daemonPid[2];
    int go[2];
    ASSERT_EQ(0, ::pipe(daemonPid));
    ASSERT_EQ(0, ::pipe(go));
    std::string atStarterEnd;
    std::string secondInstance;
    pid_t daemon = 0;
    pid_t starterPid = 0;
    int starterStatus = -1;
    const ChildResult starter = RunInChild(
        [&](int) {
            ::close(daemonPid[0]);
            ::close(go[1]);
            InstanceLock::Refusal refusal;
            const auto lock = InstanceLock::TryAcquire(path, refusal);
            if (!lock)
            {
                return 3;
            }
            qvsystem::Daemonizer("prog", dir.Path(), true).Daemonize([&] { lock->NameThisProcess(); });
            const pid_t self = ::getpid();
            (void)!::write(daemonPid[1], &self, sizeof(self));
            // Holds the lock until the test has looked.
            char byte = 0;
            (void)!::read(go[0], &byte, 1);
            return 0;
        },
        [&](pid_t pid) {
            starterPid = pid;
            ::close(daemonPid[1]);
            ::close(go[0]);
            starterStatus = qvostest::AwaitEndWithoutReaping(pid);
            atStarterEnd = qvostest::ReadText(path);
            if (::read(daemonPid[0], &daemon, sizeof(daemon)) == static_cast<ssize_t>(sizeof(daemon)))
            {
                secondInstance = TryInOtherProcess(path).report;
            }
            ::close(go[1]);
        });
    ::close(daemonPid[0]);
    ASSERT_TRUE(starter.Exited(0)) << starter.Describe();
    EXPECT_EQ(0, starterStatus);
    ASSERT_NE(0, daemon);
    EXPECT_NE(starterPid, daemon);
    EXPECT_EQ(std::to_string(daemon) + "\n", atStarterEnd);
    EXPECT_EQ("held " + std::to_string(daemon), secondInstance);
    // Gone with the daemon, which let go of it before it ended.
    EXPECT_EQ("acquired", TryInOtherProcess(path).report);
}

// A lock file with a second name: a hard-link copy of the store folder (as
// a snapshot backup makes it) or a second name beside it. While an instance
// holds the lock, that is another instance, whatever the link count; once
// nobody holds it, the file is replaced by one of the folder's own and the
// other name keeps what it held.
TEST(InstanceLockTest, ALockFileWithASecondNameIsHeldWhileItsInstanceRuns)
{
    struct Case
    {
        const char* name;
        // The second name of the lock file at `path` in the folder `dir`.
        std::function<std::string(const TempDir& dir, const std::string& path)> link;
    };
    const Case cases[] = {
        {"a hard-link copy of the folder",
         [](const TempDir& dir, const std::string& path) {
             const std::string copy = dir / "backup.0";
             EXPECT_EQ(0, ::mkdir(copy.c_str(), 0700));
             const std::string other = copy + "/PelmoraMonitoring.lock";
             EXPECT_EQ(0, ::link(path.c_str(), other.c_str()));
             return other;
         }},
        {"a second name in the same folder",
         [](const TempDir& dir, const std::string& path) {
             const std::string other = dir / "PelmoraMonitoring.lock.copy";
             EXPECT_EQ(0, ::link(path.c_str(), other.c_str()));
             return other;
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "PelmoraMonitoring.lock";
        InstanceLock::Refusal refusal;
        auto running = InstanceLock::TryAcquire(path, refusal);
        ASSERT_TRUE(running) << refusal.errorNumber;
        const std::string other = c.link(dir, path);
        struct stat before
        {
        };
        ASSERT_EQ(0, ::stat(path.c_str(), &before));
        ASSERT_EQ(2u, before.st_nlink);

        const ChildResult second = TryInOtherProcess(path);
        ASSERT_TRUE(second.Exited(0)) << second.Describe();
        EXPECT_EQ("held " + std::to_string(::getpid()), second.report);
        struct stat after
        {
        };
        ASSERT_EQ(0, ::stat(path.c_str(), &after));
        EXPECT_EQ(before.st_ino, after.st_ino) << "the running instance's lock file was replaced";

        running.reset();
        const ChildResult later = TryInOtherProcess(path);
        ASSERT_TRUE(later.Exited(0)) << later.Describe();
        EXPECT_EQ("acquired", later.report);
        ASSERT_EQ(0, ::stat(path.c_str(), &after));
        EXPECT_NE(before.st_ino, after.st_ino) << "a lock file shared with another name was kept";
        EXPECT_EQ(1u, after.st_nlink);
        EXPECT_EQ(std::to_string(::getpid()) + "\n", qvostest::ReadText(other));
    }
}

TEST(InstanceLockTest, SymbolicLinkIsNotFollowed)
{
    TempDir dir;
    const std::string target = dir / "elsewhere";
    const std::string path = dir / "PelmoraMonitoring.lock";
    ASSERT_EQ(0, ::symlink(target.c_str(), path.c_str()));
    InstanceLock::Refusal refusal;
    EXPECT_TRUE(InstanceLock::TryAcquire(path, refusal));
    EXPECT_EQ(1, refusal.replacedEntries);
    EXPECT_FALSE(boost::filesystem::exists(target));
    EXPECT_FALSE(boost::filesystem::is_symlink(path));
}

// What another user planted at the lock's name while the folder was open to
// them is no lock: it is replaced by a lock of the service's own, which a
// second instance then finds held. The planted entry's target is untouched.
TEST(InstanceLockTest, EntryThatIsNotTheServicesOwnIsReplaced)
{
    if (!qvostest::IsRoot())
    {
        GTEST_SKIP() << "needs root to make a file of another user";
    }
    struct Case
    {
        const char* name;
        std::function<void(const std::string& path, const std::string& other)> make;
    };
    const Case cases[] = {
        {"another user's file",
         [](const std::string& path, const std::string&) {
             qvostest::WriteText(path, "4242\n");
             ASSERT_EQ(0, ::chown(path.c_str(), 65534, 65534));
         }},
        {"a symbolic link to a file",
         [](const std::string& path, const std::string& other) {
             qvostest::WriteText(other, "4242\n");
             ASSERT_EQ(0, ::symlink(other.c_str(), path.c_str()));
         }},
        {"a FIFO", [](const std::string& path, const std::string&) { ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600)); }},
        // Without a lock file every instance ran, each on the same stores.
        {"another user's empty folder",
         [](const std::string& path, const std::string&) {
             ASSERT_EQ(0, ::mkdir(path.c_str(), 0755));
             ASSERT_EQ(0, ::chown(path.c_str(), 65534, 65534));
         }},
        {"another user's folder with a file in it",
         [](const std::string& path, const std::string&) {
             ASSERT_EQ(0, ::mkdir(path.c_str(), 0755));
             qvostest::WriteText(path + "/notes", "4242\n");
             ASSERT_EQ(0, ::chown((path + "/notes").c_str(), 65534, 65534));
             ASSERT_EQ(0, ::chown(path.c_str(), 65534, 65534));
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "PelmoraMonitoring.lock";
        const std::string other = dir / "other";
        c.make(path, other);
        // The planter holds a lock on what it planted, as it would to keep
        // every instance from starting.
        const int planted = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(planted, 0);
        ASSERT_EQ(0, ::flock(planted, LOCK_EX));

        InstanceLock::Refusal refusal;
        const auto lock = InstanceLock::TryAcquire(path, refusal);
        ASSERT_TRUE(lock);
        EXPECT_EQ(1, refusal.replacedEntries);
        struct stat info
        {
        };
        ASSERT_EQ(0, ::lstat(path.c_str(), &info));
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(::geteuid(), info.st_uid);
        EXPECT_EQ(1u, info.st_nlink);
        if (boost::filesystem::exists(other))
        {
            EXPECT_EQ("4242\n", qvostest::ReadText(other));
        }
        // What the user kept in a folder there is moved aside, not deleted.
        int asides = 0;
        for (const auto& entry : boost::filesystem::directory_iterator(dir.Path()))
        {
            const std::string name = entry.path().filename().string();
            if (name.rfind("PelmoraMonitoring.lock.aside.", 0) == 0)
            {
                ++asides;
                EXPECT_EQ("4242\n", qvostest::ReadText(entry.path().string() + "/notes"));
            }
        }
        EXPECT_EQ(std::string(c.name).find("with a file") != std::string::npos ? 1 : 0, asides);

        // A second instance finds the new lock held.
        InstanceLock::Refusal second;
        EXPECT_FALSE(InstanceLock::TryAcquire(path, second));
        EXPECT_TRUE(second.heldByOther);
        EXPECT_EQ(0, second.replacedEntries);
        ::close(planted);
    }
}

// Two instances started at the same moment over what another user planted
// at the lock's name both see an entry that is no lock and replace it: only
// one of them may end up holding the lock, whatever the order in which their
// removals and creations meet. The window is a few system calls wide, so
// the two start together many times over.
TEST(InstanceLockTest, TwoInstancesStartedTogetherOverAPlantedEntryNeverBothHoldIt)
{
    if (!qvostest::IsRoot())
    {
        GTEST_SKIP() << "needs root to plant as another user";
    }
    constexpr int kRounds = 2000;
    struct Case
    {
        const char* name;
        std::function<bool(const std::string& path, const std::string& target)> plant;
    };
    const Case cases[] = {
        {"another user's symbolic link",
         [](const std::string& path, const std::string& target) {
             return ::symlink(target.c_str(), path.c_str()) == 0 && ::lchown(path.c_str(), kOtherUser, kOtherUser) == 0;
         }},
        {"another user's FIFO",
         [](const std::string& path, const std::string&) {
             return ::mkfifo(path.c_str(), 0600) == 0 && ::chown(path.c_str(), kOtherUser, kOtherUser) == 0;
         }},
        {"another user's file",
         [](const std::string& path, const std::string&) {
             qvostest::WriteText(path, "4242\n");
             return ::chown(path.c_str(), kOtherUser, kOtherUser) == 0;
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "PelmoraMonitoring.lock";
        const std::string target = dir / "planter's";
        qvostest::WriteText(target, "4242\n");
        ASSERT_EQ(0, ::chown(target.c_str(), kOtherUser, kOtherUser));

        // Both contenders wait on one pipe, so one write of two bytes starts
        // them together; each answers and is released on pipes of its own,
        // so a contender that dies ends the parent's read.
        int go[2];
        ASSERT_EQ(0, ::pipe(go));
        Contender contenders[2];
        for (Contender& contender : contenders)
        {
            ASSERT_TRUE(contender.Start(path, go));
        }
        ::close(go[0]);
        int bothHeld = 0;
        int noneHeld = 0;
        std::string otherAnswers;
        int round = 0;
        for (; round < kRounds; ++round)
        {
            ::unlink(path.c_str());
            ASSERT_TRUE(c.plant(path, target)) << "round " << round;
            ASSERT_EQ(2, ::write(go[1], "gg", 2));
            int held = 0;
            bool answered = true;
            for (Contender& contender : contenders)
            {
                const char answer = contender.Answer();
                held += answer == 'A' ? 1 : 0;
                answered = answered && answer != 0;
                if (answer != 'A' && answer != 'H')
                {
                    otherAnswers += answer;
                }
            }
            if (!answered)
            {
                break;
            }
            bothHeld += held == 2 ? 1 : 0;
            noneHeld += held == 0 ? 1 : 0;
            if (!contenders[0].Release() || !contenders[1].Release())
            {
                break;
            }
        }
        ::close(go[1]);
        for (Contender& contender : contenders)
        {
            EXPECT_TRUE(contender.Finish()) << "round " << round;
        }
        EXPECT_EQ(kRounds, round);
        EXPECT_EQ(0, bothHeld) << "rounds in which both held the lock, of " << round;
        EXPECT_EQ(0, noneHeld) << "rounds in which neither held the lock, of " << round;
        EXPECT_EQ("", otherAnswers);
        EXPECT_EQ("4242\n", qvostest::ReadText(target));
    }
}

// The folder's own lock, which serialises replacing, can be held by a user
// who opened the folder while it was open to them and kept the descriptor
// after it was taken back: a start that has something to replace gives up
// after a while (running without the lock, as for any lock it cannot take)
// instead of waiting for that user, and replaces once the user lets go.
TEST(InstanceLockTest, ReplacingDoesNotWaitForEverForAnotherUserHoldingTheFolder)
{
    if (!qvostest::IsRoot())
    {
        GTEST_SKIP() << "needs root to plant as another user";
    }
    TempDir dir;
    const std::string folder = dir / "store";
    const std::string path = folder + "/PelmoraMonitoring.lock";
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    ASSERT_EQ(0, ::chmod(folder.c_str(), 0777));
    int ready[2];
    int release[2];
    ASSERT_EQ(0, ::pipe(ready));
    ASSERT_EQ(0, ::pipe(release));
    std::string whileHeld;
    std::string afterwards;
    const ChildResult planter = RunInChild(
        [&](int) {
            ::close(ready[0]);
            ::close(release[1]);
            if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0)
            {
                return 2;
            }
            const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (folderFd < 0 || ::flock(folderFd, LOCK_EX) != 0)
            {
                return 3;
            }
            qvostest::WriteText(path, "4242\n");
            (void)!::write(ready[1], "r", 1);
            char byte = 0;
            (void)!::read(release[0], &byte, 1);
            return 0;
        },
        [&](pid_t) {
            ::close(ready[1]);
            ::close(release[0]);
            char byte = 0;
            if (::read(ready[0], &byte, 1) == 1)
            {
                // Taken back meanwhile: nobody else may open it any more.
                ::chmod(folder.c_str(), 0700);
                InstanceLock::Refusal refusal;
                const auto lock = InstanceLock::TryAcquire(path, refusal);
                whileHeld = lock ? "acquired"
                                 : "refused " + std::to_string(refusal.errorNumber) +
                                       (refusal.heldByOther ? " held" : " not held") +
                                       (refusal.folderHeldByOther ? ", folder held" : "");
            }
            ::close(release[1]);
        });
    ::close(ready[0]);
    ASSERT_TRUE(planter.Exited(0)) << planter.Describe();
    EXPECT_EQ("refused " + std::to_string(EWOULDBLOCK) + " not held, folder held", whileHeld);
    EXPECT_EQ("4242\n", qvostest::ReadText(path));

    InstanceLock::Refusal refusal;
    EXPECT_TRUE(InstanceLock::TryAcquire(path, refusal));
    EXPECT_EQ(1, refusal.replacedEntries);
}

}  // namespace

namespace
{

namespace fs = boost::filesystem;

// A recurring timer the test fires by hand.
class HandFiredTimer : public qvasyncwrapper::IRecurringTimer
{
public:
    explicit HandFiredTimer(std::function<void()> callback) : callback_(std::move(callback)) {}
    void Start() override { armed = true; }
    void Stop() override
    {
        armed = false;
        callback_ = nullptr;
    }
    void Pause() override { armed = false; }
    void SetInterval(const boost::posix_time::time_duration& interval) override { interval_ = interval; }
    boost::posix_time::time_duration GetInterval() const override { return interval_; }
    void SetStopHandler(std::function<void()>) override {}

    bool Fire()
    {
        if (!armed || !callback_)
        {
            return false;
        }
        const std::function<void()> callback = callback_;
        callback();
        return true;
    }

    bool armed = false;

private:
    std::function<void()> callback_;
    boost::posix_time::time_duration interval_;
};

class HandFiredTimers : public qvasyncwrapper::IRecurringTimerFactory
{
public:
    std::unique_ptr<IRecurringTimerFactory> Clone() const override { return std::make_unique<HandFiredTimers>(); }
    qvstd::nn_shared_ptr<qvasyncwrapper::IRecurringTimer> CreateRecurringTimer(
        const std::function<void()>& callback, const boost::posix_time::time_duration& interval, bool startNow,
        bool repeat, bool) override
    {
        auto timer = std::make_shared<HandFiredTimer>(callback);
        timer->SetInterval(interval);
        if (startNow)
        {
            timer->Start();
        }
        repeating = repeat;
        timers.push_back(timer);
        return qvstd::nn_shared_ptr<qvasyncwrapper::IRecurringTimer>(
            std::shared_ptr<qvasyncwrapper::IRecurringTimer>(timer));
    }

    std::vector<std::shared_ptr<HandFiredTimer>> timers;
    bool repeating = false;
};

// The store folder of a test, 0700 as the service makes it, and its lock.
struct StoreFolder
{
    TempDir dir;
    const std::string folder = dir / "quorvantis-rm";
    const std::string path = folder + "/PelmoraMonitoring.lock";

    StoreFolder() { ::mkdir(folder.c_str(), 0700); }
};

// The lock file at the path is the one `lock` holds: another process is
// refused and told this process.
std::string SecondStart(const std::string& path)
{
    const ChildResult second = TryInOtherProcess(path);
    return second.Exited(0) ? second.report : second.Describe();
}

}  // namespace

// What happens to the store folder while the daemon runs (a restore with
// rsync or mv, a folder moved aside and a copy moved back, rm -rf): a lock
// taken once holds only while its name names the file locked. The next
// look puts it back at the name, so that a second start is refused
// whatever happened; where the name still names it, nothing is done.
TEST(InstanceLockKeepTest, PutsTheLockBackAtItsNameWhateverHappenedToTheFolder)
{
    using Outcome = InstanceLock::Kept::Outcome;
    struct Case
    {
        const char* name;
        std::function<void(const StoreFolder&)> happen;
        // A second start before the lock is kept ("" when not asked).
        std::string before;
        Outcome outcome;
        bool folderMade;
        int replaced;
    };
    const std::string held = "held " + std::to_string(::getpid());
    const Case cases[] = {
        {"nothing", [](const StoreFolder&) {}, held, Outcome::AtTheName, false, 0},
        {"a copy renamed over the lock file",
         [](const StoreFolder& s) {
             fs::copy_file(s.path, s.folder + "/copy");
             ASSERT_EQ(::rename((s.folder + "/copy").c_str(), s.path.c_str()), 0);
         },
         "acquired", Outcome::PutBack, false, 0},
        {"the folder moved aside and a copy moved back",
         [](const StoreFolder& s) {
             ASSERT_EQ(::rename(s.folder.c_str(), (s.folder + ".aside").c_str()), 0);
             const std::string copy = s.dir / "copy";
             ASSERT_EQ(::mkdir(copy.c_str(), 0700), 0);
             fs::copy_file(s.folder + ".aside/PelmoraMonitoring.lock", copy + "/PelmoraMonitoring.lock");
             ASSERT_EQ(::rename(copy.c_str(), s.folder.c_str()), 0);
         },
         "acquired", Outcome::PutBack, false, 0},
        {"the folder moved aside and a hard-link copy moved back",
         [](const StoreFolder& s) {
             ASSERT_EQ(::rename(s.folder.c_str(), (s.folder + ".aside").c_str()), 0);
             ASSERT_EQ(::mkdir(s.folder.c_str(), 0700), 0);
             ASSERT_EQ(::link((s.folder + ".aside/PelmoraMonitoring.lock").c_str(), s.path.c_str()), 0);
         },
         held, Outcome::AtTheName, false, 0},
        {"the folder removed with everything in it", [](const StoreFolder& s) { fs::remove_all(s.folder); },
         "failed " + std::to_string(ENOENT), Outcome::PutBack, true, 0},
        {"the folder moved aside",
         [](const StoreFolder& s) { ASSERT_EQ(::rename(s.folder.c_str(), (s.folder + ".aside").c_str()), 0); },
         "failed " + std::to_string(ENOENT), Outcome::PutBack, true, 0},
        {"the lock file removed", [](const StoreFolder& s) { ASSERT_EQ(::unlink(s.path.c_str()), 0); }, "acquired",
         Outcome::PutBack, false, 0},
        {"a link at the lock file's name",
         [](const StoreFolder& s) {
             ASSERT_EQ(::unlink(s.path.c_str()), 0);
             ASSERT_EQ(::symlink("/dev/null", s.path.c_str()), 0);
         },
         "", Outcome::PutBack, false, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const StoreFolder store;
        InstanceLock::Refusal refusal;
        auto lock = InstanceLock::TryAcquire(store.path, refusal);
        ASSERT_TRUE(lock) << refusal.errorNumber;
        c.happen(store);
        if (!c.before.empty())
        {
            // The fault kept here: a start now runs beside this one.
            EXPECT_EQ(SecondStart(store.path), c.before);
        }

        const InstanceLock::Kept kept = lock->KeepAtName();
        EXPECT_EQ(kept.outcome, c.outcome);
        EXPECT_EQ(kept.folderMade, c.folderMade);
        EXPECT_EQ(kept.replacedEntries, c.replaced);
        EXPECT_EQ(SecondStart(store.path), held);
        EXPECT_EQ(qvostest::ReadText(store.path), std::to_string(::getpid()) + "\n");
        struct stat info
        {
        };
        ASSERT_EQ(::lstat(store.folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        ASSERT_EQ(::lstat(store.path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        // Looked at again: it stands.
        EXPECT_EQ(lock->KeepAtName().outcome, Outcome::AtTheName);

        // Once let go, the next start runs.
        lock.reset();
        EXPECT_EQ(SecondStart(store.path), "acquired");
    }
}

// A program that only looks (flock -n, a backup tool) holds the lock of
// what is at the name for a moment: the look after it puts the lock back.
TEST(InstanceLockKeepTest, ALockAtTheNameHeldForAMomentIsTakenAtTheNextLook)
{
    const StoreFolder store;
    InstanceLock::Refusal refusal;
    auto lock = InstanceLock::TryAcquire(store.path, refusal);
    ASSERT_TRUE(lock) << refusal.errorNumber;
    const std::string copy = store.folder + "/copy";
    fs::copy_file(store.path, copy);
    ASSERT_EQ(::rename(copy.c_str(), store.path.c_str()), 0);
    {
        const qvsystem::UniqueFd looker(::open(store.path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::flock(looker.Get(), LOCK_EX | LOCK_NB), 0);
        const InstanceLock::Kept kept = lock->KeepAtName();
        EXPECT_EQ(kept.outcome, InstanceLock::Kept::Outcome::Failed);
        EXPECT_EQ(kept.errorNumber, EWOULDBLOCK);
        EXPECT_EQ(kept.holder, ::getpid()) << "as the copied file names it";
    }
    EXPECT_EQ(lock->KeepAtName().outcome, InstanceLock::Kept::Outcome::PutBack);
    EXPECT_EQ(SecondStart(store.path), "held " + std::to_string(::getpid()));
}

// Another process holds the store folder's lock (a backup tool, a shell's
// descriptor of the folder) while a copy is renamed over the lock file:
// this instance cannot put its lock back until that ends, and a start
// meanwhile is refused instead of taking the unlocked copy at the name and
// running beside it.
TEST(InstanceLockKeepTest, AStartWhileTheFolderIsHeldIsRefusedNotRunBeside)
{
    const StoreFolder store;
    InstanceLock::Refusal refusal;
    auto lock = InstanceLock::TryAcquire(store.path, refusal);
    ASSERT_TRUE(lock) << refusal.errorNumber;
    const std::string copy = store.folder + "/copy";
    fs::copy_file(store.path, copy);
    ASSERT_EQ(::rename(copy.c_str(), store.path.c_str()), 0);
    {
        const qvsystem::UniqueFd holder(::open(store.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_EQ(::flock(holder.Get(), LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(lock->KeepAtName().outcome, InstanceLock::Kept::Outcome::Failed);
        EXPECT_EQ(SecondStart(store.path), "failed " + std::to_string(EWOULDBLOCK));
    }
    EXPECT_EQ(lock->KeepAtName().outcome, InstanceLock::Kept::Outcome::PutBack);
    EXPECT_EQ(SecondStart(store.path), "held " + std::to_string(::getpid()));
}

// A start that came between the change and the look holds the lock of what
// is at the name now, look after look: this instance cannot keep others off
// any more, says so every time it is asked, and changes nothing more.
TEST(InstanceLockKeepTest, ALockAtTheNameHeldByAnotherProcessIsNotTakenFromIt)
{
    const StoreFolder store;
    InstanceLock::Refusal refusal;
    auto lock = InstanceLock::TryAcquire(store.path, refusal);
    ASSERT_TRUE(lock) << refusal.errorNumber;
    ASSERT_EQ(::unlink(store.path.c_str()), 0);

    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    Contender other;
    ASSERT_TRUE(other.Start(store.path, go));
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ASSERT_EQ(other.Answer(), 'A');
    const std::string otherText = qvostest::ReadText(store.path);

    for (int look = 1; look <= InstanceLock::kLooksHeldByOther + 1; ++look)
    {
        SCOPED_TRACE("look " + std::to_string(look));
        const InstanceLock::Kept kept = lock->KeepAtName();
        EXPECT_EQ(kept.outcome, look < InstanceLock::kLooksHeldByOther ? InstanceLock::Kept::Outcome::Failed
                                                                       : InstanceLock::Kept::Outcome::TakenByOther);
        EXPECT_EQ(std::to_string(kept.holder) + "\n", otherText);
        EXPECT_EQ(qvostest::ReadText(store.path), otherText) << "the other holder's file was changed";
    }
    // Even once the other lets go: this one's lock is gone for good.
    ASSERT_TRUE(other.Release());
    EXPECT_EQ(lock->KeepAtName().outcome, InstanceLock::Kept::Outcome::TakenByOther);
    ::close(go[1]);
    ::close(go[0]);
    EXPECT_TRUE(other.Finish());
}

// The keeping runs on a recurring timer: each firing looks, tells what it
// did (a failure or the loss once, not at every look), and the timer stops
// with the lock.
TEST(InstanceLockKeepTest, TheTimerKeepsTheLockAndTellsWhatItDid)
{
    using Outcome = InstanceLock::Kept::Outcome;
    const StoreFolder store;
    InstanceLock::Refusal refusal;
    auto lock = InstanceLock::TryAcquire(store.path, refusal);
    ASSERT_TRUE(lock) << refusal.errorNumber;
    const auto timers = std::make_shared<HandFiredTimers>();
    std::vector<Outcome> told;
    lock->KeepAtNameEvery(
        boost::posix_time::seconds(2), [&told](const InstanceLock::Kept& kept) { told.push_back(kept.outcome); },
        timers);
    ASSERT_EQ(timers->timers.size(), 1u);
    EXPECT_TRUE(timers->repeating);
    EXPECT_EQ(timers->timers[0]->GetInterval(), boost::posix_time::seconds(2));
    const std::shared_ptr<HandFiredTimer> timer = timers->timers[0];

    ASSERT_TRUE(timer->Fire());
    EXPECT_TRUE(told.empty());
    fs::remove_all(store.folder);
    ASSERT_TRUE(timer->Fire());
    EXPECT_EQ(told, std::vector<Outcome>{Outcome::PutBack});
    EXPECT_EQ(SecondStart(store.path), "held " + std::to_string(::getpid()));

    // A folder that cannot be made again (its parent is a file by now):
    // told once, then again only once it changed.
    const std::string parent = store.dir / "parent";
    ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
    const std::string inner = parent + "/quorvantis-rm";
    ASSERT_EQ(::mkdir(inner.c_str(), 0700), 0);
    const std::string innerPath = inner + "/PelmoraMonitoring.lock";
    auto innerLock = InstanceLock::TryAcquire(innerPath, refusal);
    ASSERT_TRUE(innerLock) << refusal.errorNumber;
    std::vector<Outcome> innerTold;
    innerLock->KeepAtNameEvery(
        boost::posix_time::seconds(2),
        [&innerTold](const InstanceLock::Kept& kept) { innerTold.push_back(kept.outcome); }, timers);
    fs::remove_all(parent);
    qvostest::WriteText(parent, "a file where the folder was\n");
    const std::shared_ptr<HandFiredTimer> innerTimer = timers->timers.back();
    for (int look = 0; look < 3; ++look)
    {
        ASSERT_TRUE(innerTimer->Fire());
    }
    EXPECT_EQ(innerTold, std::vector<Outcome>{Outcome::Failed});
    ASSERT_EQ(::unlink(parent.c_str()), 0);
    ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
    ASSERT_TRUE(innerTimer->Fire());
    EXPECT_EQ(innerTold, (std::vector<Outcome>{Outcome::Failed, Outcome::PutBack}));
    EXPECT_EQ(SecondStart(innerPath), "held " + std::to_string(::getpid()));

    // Gone with the lock: its timer is stopped, and a firing already under
    // way finds nothing to keep.
    lock.reset();
    EXPECT_FALSE(timer->armed);
    EXPECT_EQ(SecondStart(store.path), "acquired");
    innerLock.reset();
    EXPECT_FALSE(innerTimer->Fire());
}
