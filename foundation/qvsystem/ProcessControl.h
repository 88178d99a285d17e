#pragma once

// Signalling other processes and the small helpers of child start-up.
//
// Thread safety: no state; any thread may call any function.
// SetCloseOnExecForAll and the helpers for a child between fork (or vfork)
// and exec are async-signal-safe and allocate nothing.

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

// Every child the daemon starts keeps only the descriptors it is given and
// ends with the daemon: an instance lock, a log file or a socket held by a
// child that lives on would outlast the daemon and keep its next start out.
//
// For a child: closes every descriptor from `lowest` up but `keep` (-1:
// none), by close_range, else by the list in /proc/self/fd, else by trying
// every number below the descriptor limit.
void CloseDescriptorsFrom(int lowest, int keep = -1);
// For a child: standard input, output and error on /dev/null (closed when
// it cannot be opened), so the child holds no terminal, pipe or journal
// stream of the daemon's.
void StandardDescriptorsToNull();
// For a child, right after the fork: it gets SIGKILL when the thread that
// started it ends, and with it when the process ends however it ends
// (kill -9, _Exit). `parent` is the starter's pid, read before the fork:
// a parent that ended before the child got here ends the child at once.
// The starting thread must wait for the child: were it to end first, the
// child would end with it.
void EndWithParent(pid_t parent);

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
