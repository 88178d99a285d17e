#pragma once

// Signalling other processes and the small descriptor helpers of child
// start-up.
//
// Thread safety: no state; any thread may call any function.
// SetCloseOnExecForAll is async-signal-safe (for a forked child).

#include <sys/types.h>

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

// Opens the path and moves it onto the target descriptor; failures are
// logged and leave the target as it was.
void RedirectDescriptor(int targetFd, const std::string& path, int openFlags);

}  // namespace qvsystem
