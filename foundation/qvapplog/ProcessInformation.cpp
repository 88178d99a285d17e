#include "foundation/qvapplog/ProcessInformation.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

#include "foundation/qvstd/CException.h"

namespace qvapplog
{

ProcessInformation::ProcessInformation(SessionIdFunction sessionId) : sessionId_(std::move(sessionId)) {}

bool ProcessInformation::IsRootUser()
{
    return ::getuid() == 0;
}

std::uint64_t ProcessInformation::GetCurrentThreadId()
{
    return static_cast<std::uint64_t>(::pthread_self());
}

namespace
{

// Every log line shows the process id; getpid is a system call each time, so
// the value is kept, and forgotten in a forked child.
std::atomic<pid_t> g_cachedProcessId{0};

void ForgetProcessId()
{
    g_cachedProcessId.store(0, std::memory_order_relaxed);
}

}  // namespace

std::uint32_t ProcessInformation::GetProcessId()
{
    pid_t pid = g_cachedProcessId.load(std::memory_order_relaxed);
    if (pid == 0)
    {
        static std::once_flag registered;
        std::call_once(registered, [] { ::pthread_atfork(nullptr, nullptr, &ForgetProcessId); });
        pid = ::getpid();
        g_cachedProcessId.store(pid, std::memory_order_relaxed);
    }
    return static_cast<std::uint32_t>(pid);
}

std::int32_t ProcessInformation::GetSessionId()
{
    if (!sessionId_)
    {
        return -1;
    }
    try
    {
        return sessionId_();
    }
    catch (const qvstd::CException&)
    {
        return 0;
    }
}

int ProcessInformation::GetLastError()
{
    return errno;
}

}  // namespace qvapplog
