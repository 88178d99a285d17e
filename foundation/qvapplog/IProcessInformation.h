#pragma once

#include <cstdint>

namespace qvapplog
{

// Facts about the running process and the calling thread. Thread-safe.
class IProcessInformation
{
public:
    virtual ~IProcessInformation() = default;

    virtual bool IsRootUser() = 0;
    // The calling thread's id as it appears on log lines.
    virtual std::uint64_t GetCurrentThreadId() = 0;
    virtual std::uint32_t GetProcessId() = 0;
    // The OS session id of the process.
    virtual std::int32_t GetSessionId() = 0;
    // The calling thread's errno.
    virtual int GetLastError() = 0;
};

}  // namespace qvapplog
