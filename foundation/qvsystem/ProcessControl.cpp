#include "foundation/qvsystem/ProcessControl.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace qvsystem
{
namespace
{

std::wstring ErrorText(int error)
{
    return qvstd::Utf8ToWide(std::strerror(error));
}

}  // namespace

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
    if (pid <= 0)
    {
        return false;
    }
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    {
        if (errno != EINTR)
        {
            return errno != ECHILD;
        }
    }
    return true;
}

void SetCloseOnExecForAll()
{
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
    {
        return;
    }
    // Kernels before 5.11: every possible descriptor, by plain system calls.
    struct rlimit limit
    {
    };
    int highest = 1024;
    if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    {
        highest = static_cast<int>(limit.rlim_cur > 1U << 20 ? 1U << 20 : limit.rlim_cur);
    }
    for (int fd = 3; fd < highest; ++fd)
    {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0)
        {
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
}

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

void RedirectDescriptor(int targetFd, const std::string& path, int openFlags)
{
    const int fd = ::open(path.c_str(), openFlags, 0600);
    if (fd < 0)
    {
        const int error = errno;
        QV_LOG(qvapplog::LogLevel::Error, L"Could not open '%1%' to redirect fd %2%: %3%", qvstd::Utf8ToWide(path),
               targetFd, ErrorText(error));
        return;
    }
    if (fd == targetFd)
    {
        return;
    }
    if (::dup2(fd, targetFd) < 0)
    {
        const int error = errno;
        QV_LOG(qvapplog::LogLevel::Error, L"Error calling dup2(%1%, %2%): %3%", fd, targetFd, ErrorText(error));
    }
    if (::close(fd) != 0)
    {
        const int error = errno;
        QV_LOG(qvapplog::LogLevel::Error, L"Error closing fd %1%: %2%", fd, ErrorText(error));
    }
}

}  // namespace qvsystem
