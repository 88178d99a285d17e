#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "foundation/qvsystem/ProcessControl.h"
#include "foundation/qvsystem/UniqueFd.h"
#include "foundation/tests/OsTestSupport.h"

namespace
{

using qvsystem::UniqueFd;

// The descriptors the calling process has open among the first 2048, by
// asking for each (works without /proc).
std::string OpenDescriptors()
{
    std::string text;
    for (int fd = 0; fd < 2048; ++fd)
    {
        if (::fcntl(fd, F_GETFD) >= 0)
        {
            text += (text.empty() ? "" : " ") + std::to_string(fd);
        }
    }
    return text;
}

// Makes close_range fail as on kernels before 5.9, for this process alone.
bool RefuseCloseRange()
{
#if defined(__x86_64__)
    constexpr unsigned int kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned int kArch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof(program) / sizeof(program[0])), program};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) == 0;
}

// A child of the daemon keeps exactly the descriptor it is given, on every
// kernel: close_range, else the list in /proc/self/fd, else every number.
TEST(ChildStartTest, ChildKeepsOnlyTheDescriptorItIsGiven)
{
    enum class Kernel
    {
        Current,
        NoCloseRange,
        NoCloseRangeNoProc,
    };
    const struct
    {
        const char* name;
        Kernel kernel;
    } cases[] = {
        {"close_range", Kernel::Current},
        {"no close_range", Kernel::NoCloseRange},
        {"no close_range, no /proc", Kernel::NoCloseRangeNoProc},
    };
    for (const auto& c : cases)
    {
        if (c.kernel == Kernel::NoCloseRangeNoProc && !qvostest::IsRoot())
        {
            // A mount namespace without /proc needs root.
            continue;
        }
        const qvostest::ChildResult child = qvostest::RunInChild([&](int reportFd) {
            if (c.kernel == Kernel::NoCloseRangeNoProc &&
                (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0))
            {
                return 3;
            }
            if (c.kernel != Kernel::Current && !RefuseCloseRange())
            {
                return 4;
            }
            // What the daemon may have open: a file without close-on-exec, one
            // with it, one far up, and the one to keep between them.
            const int plain = ::open("/dev/null", O_RDONLY);
            const int closeOnExec = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            const int high = ::fcntl(plain, F_DUPFD, 900);
            if (plain < 0 || closeOnExec < 0 || high != 900)
            {
                return 5;
            }
            errno = 0;
            const bool refused = ::syscall(SYS_close_range, 1600U, 1700U, 0U) != 0 && errno == ENOSYS;
            qvsystem::CloseDescriptorsFrom(STDERR_FILENO + 1, reportFd);
            // Open now | what should be | close_range refused.
            qvostest::Report(reportFd, OpenDescriptors() + "|0 1 2 " + std::to_string(reportFd) + "|" +
                                           (refused ? "refused" : "available"));
            return 0;
        });
        ASSERT_TRUE(child.Exited(0)) << c.name << ": " << child.Describe();
        const std::size_t first = child.report.find('|');
        const std::size_t second = child.report.find('|', first + 1);
        ASSERT_NE(std::string::npos, second) << c.name << ": " << child.report;
        EXPECT_EQ(child.report.substr(first + 1, second - first - 1), child.report.substr(0, first)) << c.name;
        EXPECT_EQ(c.kernel == Kernel::Current ? "available" : "refused", child.report.substr(second + 1)) << c.name;
    }
}

TEST(ChildStartTest, StandardDescriptorsGoToTheNullDevice)
{
    const qvostest::ChildResult child = qvostest::RunInChild([](int reportFd) {
        struct stat null
        {
        };
        if (::stat("/dev/null", &null) != 0)
        {
            return 3;
        }
        // Standard input closed, as a daemon may have it: nothing else takes
        // its place, and the helper leaves no descriptor of its own.
        ::close(STDIN_FILENO);
        const std::string before = OpenDescriptors();
        qvsystem::StandardDescriptorsToNull();
        const std::string after = OpenDescriptors();
        std::string text;
        for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        {
            struct stat record
            {
            };
            const bool isNull = ::fstat(fd, &record) == 0 && record.st_rdev == null.st_rdev && S_ISCHR(record.st_mode);
            text += isNull ? "n" : "x";
        }
        qvostest::Report(reportFd, text + "|" + (after == "0 " + before ? "same" : before + " -> " + after));
        return 0;
    });
    ASSERT_TRUE(child.Exited(0)) << child.Describe();
    EXPECT_EQ("nnn|same", child.report);
    EXPECT_TRUE(child.standardError.empty()) << child.standardError;
}

// Waits until the process behind `pidFd` has ended; false only when it is
// still there after a minute, long after its end had to come.
bool EndsSoon(const UniqueFd& pidFd)
{
    pollfd entry{pidFd.Get(), POLLIN, 0};
    int ready = 0;
    do
    {
        ready = ::poll(&entry, 1, 60 * 1000);
    } while (ready < 0 && errno == EINTR);
    return ready == 1;
}

// A child that asked to end with its parent ends when the parent is killed
// (kill -9: nothing of the parent's own runs any more), also when the
// parent was killed before the child asked.
TEST(ChildStartTest, ChildEndsWithItsParent)
{
    for (const bool parentGoneFirst : {false, true})
    {
        int toTest[2];
        int toChild[2];
        ASSERT_EQ(0, ::pipe2(toTest, O_CLOEXEC));
        ASSERT_EQ(0, ::pipe2(toChild, O_CLOEXEC));
        const pid_t parent = ::fork();
        ASSERT_GE(parent, 0);
        if (parent == 0)
        {
            const pid_t self = ::getpid();
            const pid_t child = ::fork();
            if (child == 0)
            {
                // The child names itself, then tells that it asked: both
                // from one process, so the test reads them in that order.
                const pid_t own = ::getpid();
                if (::write(toTest[1], &own, sizeof(own)) != static_cast<ssize_t>(sizeof(own)))
                {
                    ::_exit(4);
                }
                char go = 0;
                if (parentGoneFirst && ::read(toChild[0], &go, 1) != 1)
                {
                    ::_exit(3);
                }
                qvsystem::EndWithParent(self);
                const char asked = 'a';
                [[maybe_unused]] const ssize_t told = ::write(toTest[1], &asked, 1);
                for (;;)
                {
                    ::pause();
                }
            }
            for (;;)
            {
                ::pause();
            }
        }
        ::close(toTest[1]);
        ::close(toChild[0]);
        pid_t child = -1;
        const bool named = ::read(toTest[0], &child, sizeof(child)) == static_cast<ssize_t>(sizeof(child));
        // Opened while the parent holds the child: the id still names it.
        const UniqueFd childFd(named ? static_cast<int>(::syscall(SYS_pidfd_open, child, 0)) : -1);
        char asked = 0;
        if (!parentGoneFirst)
        {
            EXPECT_EQ(1, ::read(toTest[0], &asked, 1));
        }
        ::kill(parent, SIGKILL);
        ::waitpid(parent, nullptr, 0);
        if (parentGoneFirst)
        {
            // Only now does the child ask, with the parent's id from before.
            EXPECT_EQ(1, ::write(toChild[1], "g", 1));
        }
        ::close(toChild[1]);
        ASSERT_TRUE(named) << (parentGoneFirst ? "parent gone first" : "parent killed later");
        ASSERT_TRUE(childFd.IsValid());
        const bool ended = EndsSoon(childFd);
        if (!ended)
        {
            ::syscall(SYS_pidfd_send_signal, childFd.Get(), SIGKILL, nullptr, 0);
        }
        EXPECT_TRUE(ended) << (parentGoneFirst ? "parent gone first" : "parent killed later");
        ::close(toTest[0]);
    }
}

}  // namespace
