#pragma once

// Whether the process has been asked to terminate: a recorded SIGHUP,
// SIGINT, SIGQUIT or SIGTERM sets the termination flag once and for all.
// SIGPIPE is ignored by the signal handling and the crash signals end the
// process through the crash action, so neither counts here; SIGUSR1 is
// only logged.
//
// Thread safety: IsTerminationRequested is called from the main thread;
// the flag is atomic.

#include <functional>

namespace qvclientbase
{

class ProcessControl
{
public:
    static bool IsTerminationSignal(int signalNumber);
    // Takes a recorded signal, requests termination for a termination
    // signal and tells whether termination has been requested.
    static bool IsTerminationRequested();
    // Whether termination was requested or a termination signal waits to
    // be taken; takes nothing and logs nothing.
    static bool IsTerminationPending();
    // Sets the flag (once) and calls the termination callback when this call
    // set it.
    static void RequestTermination();
    static void SetTerminationCallback(std::function<void()> callback);
};

}  // namespace qvclientbase
