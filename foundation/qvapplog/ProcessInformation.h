#pragma once

#include <cstdint>
#include <functional>

#include "foundation/qvapplog/IProcessInformation.h"

namespace qvapplog
{

// The running process. The thread id is the pthread handle value.
class ProcessInformation : public IProcessInformation
{
public:
    // Answers the OS session id of the own process; may throw
    // qvstd::CException. Until session tracking is wired in, the default
    // answers -1 (no session).
    using SessionIdFunction = std::function<std::int32_t()>;

    explicit ProcessInformation(SessionIdFunction sessionId = {});

    bool IsRootUser() override;
    std::uint64_t GetCurrentThreadId() override;
    std::uint32_t GetProcessId() override;
    // 0 when the session id cannot be determined.
    std::int32_t GetSessionId() override;
    int GetLastError() override;

private:
    const SessionIdFunction sessionId_;
};

}  // namespace qvapplog
