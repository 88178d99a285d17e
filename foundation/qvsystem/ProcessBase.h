#pragma once

// The process id and the observation of the process's end, shared by every
// kind of process object.

#include <functional>

#include "foundation/qvstd/SignalConnection.h"

namespace qvsystem
{

class ProcessBase
{
public:
    // The exit status of a child of this process (128 + the signal number
    // when a signal ended it), or -1 for another process, whose status is
    // not known.
    using ExitCallback = std::function<void(int exitCode)>;

    virtual ~ProcessBase() = default;
    virtual void SetPid(int pid) = 0;
    // The callback runs once, when the process has ended, on a worker of
    // the I/O pool (or on the thread of WaitForExit that reaped it); the
    // observation ends when the last copy of the connection goes.
    virtual qvstd::SignalConnection ExitSignal(ExitCallback callback) = 0;
};

}  // namespace qvsystem
