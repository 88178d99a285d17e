/*
 * Low-level helpers for signalling processes and for preparing descriptors and limits around the
 * start of a child or a daemon. The routines that close or mark descriptors in bulk try one
 * close_range call first and fall back to slower ways on older kernels. They work with system
 * calls and stack memory alone, so they can run between fork and exec, where a heap lock held by
 * another thread would never be released.
 */
#include "foundation/qvsystem/ProcessControl.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvsystem
{
namespace
{

// close_range's CLOSE_RANGE_CLOEXEC (Linux 5.11), which older kernel headers lack.
constexpr unsigned int kCloseRangeCloexec = 1U << 2;

std::wstring ErrnoText(int error)
{
    return qvstd::Utf8ToWide(std::strerror(error));
}

// Above the highest descriptor number worth trying, by a plain system call.
int DescriptorNumberLimit()
{
    struct rlimit limit
    {
    };
    int highest = 1024;
    if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    {
        // Capped at 1048576, since the fallback loops make a system call for each number below it.
        // Without a usable limit 1024 stands.
        highest = static_cast<int>(limit.rlim_cur > 1U << 20 ? 1U << 20 : limit.rlim_cur);
    }
    return highest;
}

// close_range over [first, last]; false when the kernel has none (before
// 5.9).
bool CloseRange(unsigned int first, unsigned int last)
{
    // An empty range counts as done, so callers need not test for one.
    return first > last || ::syscall(SYS_close_range, first, last, 0U) == 0;
}

// Closes what /proc/self/fd lists from `lowest` up but `keep`; false
// without /proc. Entries already read stay valid while later ones close.
bool CloseListedDescriptors(int lowest, int keep)
{
    const int folder = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
    {
        return false;
    }
    // struct linux_dirent64: inode, offset, record length, type, name.
    constexpr std::size_t kLengthAt = 16;
    constexpr std::size_t kNameAt = 19;
    alignas(8) char buffer[4096];
    for (;;)
    {
        const long got = ::syscall(SYS_getdents64, folder, buffer, sizeof(buffer));
        if (got <= 0)
        {
            break;
        }
        // An entry has to reach past its fixed part before its length and name are read.
        for (long offset = 0; offset + static_cast<long>(kNameAt) < got;)
        {
            std::uint16_t length = 0;
            std::memcpy(&length, buffer + offset + kLengthAt, sizeof(length));
            if (length == 0)
            {
                break;
            }
            const char* name = buffer + offset + kNameAt;
            offset += length;
            int fd = 0;
            bool number = *name != '\0';
            for (; *name != '\0' && number; ++name)
            {
                // The bound keeps fd from overflowing: a value below 2^24 times ten plus a digit
                // still fits an int. Names such as "." and ".." fail on their first character.
                number = *name >= '0' && *name <= '9' && fd < (1 << 24);
                fd = fd * 10 + (*name - '0');
            }
            // The listing contains the descriptor it is read through; closing that one here would
            // end the walk early.
            if (number && fd >= lowest && fd != keep && fd != folder)
            {
                ::close(fd);
            }
        }
    }
    ::close(folder);
    return true;
}

}  // namespace

// Signal 0 delivers nothing and just tests whether the process exists and may be signalled. A
// process that is already gone is passed over silently; a refusal is logged.
void Process::Signal(pid_t pid, int signalNumber)
{
    if (::kill(pid, 0) == 0)
    {
        ::kill(pid, signalNumber);
    }
    else if (errno == EPERM)
    {
        QV_LOG_FN_BARE(qvapplog::LogLevel::Error, L"unable to send signal %1% to process %2%, permission denied",
                       signalNumber, pid);
    }
}

bool IsChildProcess(pid_t pid)
{
    // waitid rejects such ids with EINVAL, which the test below would take for a child.
    if (pid <= 0)
    {
        return false;
    }
    siginfo_t info{};
    // WNOWAIT leaves the exit status for whoever reaps the child, and WNOHANG makes the call
    // succeed at once for one that still runs. An ended but unreaped child therefore counts as a
    // child.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    {
        if (errno != EINTR)
        {
            return errno != ECHILD;
        }
    }
    return true;
}

// Marks instead of closing: the descriptors stay usable in this process until it calls exec. The
// standard streams, 0 to 2, are left as they are.
void SetCloseOnExecForAll()
{
    if (::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec) == 0)
    {
        return;
    }
    // Kernels before 5.11: every possible descriptor, by plain system calls.
    const int highest = DescriptorNumberLimit();
    for (int fd = 3; fd < highest; ++fd)
    {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0)
        {
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
}

// Tries close_range, then the list in /proc, then every number up to the limit. A later way may
// repeat what an earlier one did in part, since closing a number that is not open merely fails. A
// `keep` below `lowest`, such as -1, keeps nothing.
void CloseDescriptorsFrom(int lowest, int keep)
{
    lowest = lowest < 0 ? 0 : lowest;
    const auto first = static_cast<unsigned int>(lowest);
    bool closed = false;
    if (keep < lowest)
    {
        closed = CloseRange(first, ~0U);
    }
    else
    {
        const auto kept = static_cast<unsigned int>(keep);
        // From 3 with 7 kept, this closes 3 to 6 and then 8 upwards. The equality test matters
        // when both are 0: kept - 1U would wrap to the highest number and the kept descriptor
        // would be closed too.
        closed = (kept == first || CloseRange(first, kept - 1U)) && CloseRange(kept + 1U, ~0U);
    }
    if (closed || CloseListedDescriptors(lowest, keep))
    {
        return;
    }
    const int highest = DescriptorNumberLimit();
    for (int fd = lowest; fd < highest; ++fd)
    {
        if (fd != keep)
        {
            ::close(fd);
        }
    }
}

void StandardDescriptorsToNull()
{
    // Gets the lowest free number, which is one of the three when a standard stream was closed. It
    // then stays in place as that stream, hence no close-on-exec here and no close at the end.
    const int null = ::open("/dev/null", O_RDWR | O_NOCTTY);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
    {
        if (null < 0)
        {
            ::close(fd);
        }
        else if (null != fd)
        {
            ::dup2(null, fd);
        }
    }
    if (null > STDERR_FILENO)
    {
        ::close(null);
    }
}

// `parent` has to be taken before the fork: asked for in the child, it could already be the
// process that adopted it.
void EndWithParent(pid_t parent)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have ended before the line above: the child belongs to
    // another process then, and nobody is left to wait for it.
    if (::getppid() != parent)
    {
        ::kill(::getpid(), SIGKILL);
        ::_exit(127);
    }
}

// Lifts the soft limit to the hard one, which needs no privilege: 1024 with a hard limit of 524288
// gives before 1024 and after 524288. If raising fails, after equals before and error holds the
// reason.
DescriptorLimit RaiseDescriptorLimit()
{
    DescriptorLimit result;
    struct rlimit limit
    {
    };
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    {
        result.error = errno;
        return result;
    }
    result.before = limit.rlim_cur;
    result.after = limit.rlim_cur;
    result.hard = limit.rlim_max;
    // The kernel keeps the hard limit of descriptors at most fs.nr_open, so
    // it is a number a process can have.
    const rlim_t wanted = limit.rlim_max;
    if (wanted <= limit.rlim_cur)
    {
        return result;
    }
    limit.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    {
        result.error = errno;
        return result;
    }
    result.after = wanted;
    return result;
}

// On failure to open, the target keeps what it had. The mode 0600 counts only if openFlags let the
// file be created.
void RedirectDescriptor(int targetFd, const std::string& path, int openFlags)
{
    const int fd = ::open(path.c_str(), openFlags, 0600);
    if (fd < 0)
    {
        // Saved first, because the conversions and the logging may change errno.
        const int error = errno;
        QV_LOG(qvapplog::LogLevel::Error, L"Could not open '%1%' to redirect fd %2%: %3%", qvstd::Utf8ToWide(path),
               targetFd, ErrnoText(error));
        return;
    }
    // Happens when the target was closed and open took its number. The file is already in place,
    // and the close below would undo it.
    if (fd == targetFd)
    {
        return;
    }
    if (::dup2(fd, targetFd) < 0)
    {
        const int error = errno;
        QV_LOG(qvapplog::LogLevel::Error, L"Error calling dup2(%1%, %2%): %3%", fd, targetFd, ErrnoText(error));
    }
    if (::close(fd) != 0)
    {
        const int error = errno;
        QV_LOG(qvapplog::LogLevel::Error, L"Error closing fd %1%: %2%", fd, ErrnoText(error));
    }
}

}  // namespace qvsystem
