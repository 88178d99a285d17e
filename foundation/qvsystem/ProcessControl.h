#pragma once

// Signalling other processes and the small descriptor helpers of child
// start-up.
//
// Thread safety: no state; any thread may call any function.
// SetCloseOnExecForAll is async-signal-safe (for a forked child).

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace qvsystem
{

namespace Process
{
// Sends the signal when the process (a negative id: the process group)
// exists; "Process::Signal: unable to send signal %1% to process %2%,
// permission denied" when the kernel refuses. A process that is gone is no
// error.
void Signal(pid_t pid, int signalNumber);
}  // namespace Process

// Whether the process is a child of this one (exited or not), without
// reaping it.
bool IsChildProcess(pid_t pid);

// Close-on-exec for every descriptor above 2 of the calling process.
void SetCloseOnExecForAll();

struct DescriptorLimit
{
    // The soft limit before and after, and the hard limit.
    std::uint64_t before = 0;
    std::uint64_t after = 0;
    std::uint64_t hard = 0;
    // 0, or the errno of the failed change (the limit stays `before`).
    int error = 0;
};

// Raises the soft limit of open descriptors to the hard limit: the limit a service manager sets by default (1024) is
// soon spent by a busy process, and a run that is short of descriptors reads as if nothing were there. Programs started
// later inherit the raised limit.
DescriptorLimit RaiseDescriptorLimit();

// Opens the path and moves it onto the target descriptor; failures are
// logged and leave the target as it was.
void RedirectDescriptor(int targetFd, const std::string& path, int openFlags);

}  // namespace qvsystem
