#include "foundation/qvapplog/ProcessInformation.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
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

std::uint32_t ProcessInformation::GetProcessId()
{
    return static_cast<std::uint32_t>(::getpid());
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
