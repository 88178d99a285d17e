#pragma once

// The process's one signal handler. It records termination signals for the
// main loop, hands fatal signals to the crash callback and reaps the child
// processes registered with it. Everything else (the log lines naming the
// signal and its sender, the delivery of child exits) happens later on the
// thread that polls, because the handler itself may only make
// async-signal-safe calls.
//
// Handled: SIGCHLD, SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGUSR1. Fatal:
// SIGABRT, SIGILL, SIGSEGV, SIGFPE; a second occurrence of one takes the
// default action. SIGPIPE is ignored: a peer or child closing a pipe must not
// stop the daemon, write errors are handled where they occur.
//
// Children that were not registered are never reaped here, so popen/pclose
// and every other waitpid user keep working.
//
// Thread safety: every function may be called from any thread. The pending
// record is one lock-free word. A request to stop (SIGINT, SIGHUP, SIGTERM,
// SIGQUIT, a fatal signal) stays in it until taken, whatever arrives after
// it; a SIGUSR1 not yet taken is replaced by any newer signal.

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qvsystem
{

class SignalHandler
{
public:
    // Runs inside the handler of a fatal signal: async-signal-safe calls only.
    using FatalAction = std::function<void(int signalNumber, siginfo_t* info, void* context)>;
    // Called with the exit status of a normal exit, 128 + the signal number
    // of a child killed by a signal, or -1 when the status got lost (someone
    // else reaped the child).
    using ChildExitObserver = std::function<void(int exitCode)>;

    struct TerminationReport
    {
        int signalNumber = 0;
        // 0 when the kernel raised the signal.
        pid_t senderProcessId = 0;
    };

    // Stores the action (releasing the previous one) and installs the
    // handler for the handled and fatal signals; SIGPIPE is ignored.
    static void Install(FatalAction fatalAction);
    // Whether Install has run in this process (or in the one it was forked
    // from).
    static bool IsInstalled();
    // Every signal touched by Install back to its default disposition (in a
    // forked child before exec, so programs started by the daemon get the
    // usual SIGPIPE behaviour).
    static void RestoreDefaults();

    // A descriptor that becomes readable (POLLIN) when the first stop
    // request (SIGINT, SIGHUP, SIGTERM, SIGQUIT) is recorded and stays so,
    // whoever takes the request; -1 before Install. Only to be polled,
    // never read or closed.
    static int StopRequestDescriptor();
    // Blocks the stop requests (SIGINT, SIGHUP, SIGTERM, SIGQUIT) on the
    // calling thread, and Install leaves them blocked from then on. Called
    // first thing in main, before any other thread: every thread made later
    // inherits the block, so a stop request is handled only on a thread that
    // takes them (TakeStopRequestsHere), never on one asleep on a disk,
    // where it would wait until the disk answers. A request that comes while
    // no thread takes them waits in the process until one does.
    static void BlockStopRequests();
    // Unblocks the stop requests on the calling thread: a thread that never
    // touches a disk (the shutdown watchdog's).
    static void TakeStopRequestsHere();
    // Whether a recorded signal is waiting; does not clear it.
    static bool HasTerminationSignal();
    // The number of the recorded signal, 0 when none; does not clear it and
    // logs nothing (async-signal-safe).
    static int PeekPendingSignal();
    // Takes the recorded signal and logs "Process received %1% from
    // process: %2%" (and "Process received fatal %1%" for a fatal one) on
    // the calling thread.
    static std::optional<TerminationReport> TakeTerminationReport();
    // TakeTerminationReport's signal number, 0 when none was pending.
    static int ProcessPendingSignal();
    // Returns when a signal other than SIGCHLD has been recorded (at once
    // when one is waiting) or WakeWaiter was called; may also return
    // without either, so callers check what they wait for and wait again.
    // Before Install it sleeps one second.
    static void WaitForSignal();
    // Ends a WaitForSignal, for a stop that did not come from a signal.
    static void WakeWaiter();

    // One registered child: its slot in the table of watched children and
    // the how-manieth registration of that slot. Unlike the process id,
    // which the kernel hands out again once the child is reaped, it never
    // names a later child.
    struct ChildWatch
    {
        std::uint32_t slot = 0;
        std::uint32_t generation = 0;
        bool operator==(const ChildWatch&) const = default;
    };

    // Lets the handler reap a child of this process and stores its
    // observer. A child that exited before this call is reaped now.
    // While the child with this id is watched and not yet reaped, a second
    // registration replaces its observer and returns the same watch; once
    // it was reaped, the id names a new child, which gets a watch of its
    // own (the earlier child's exit still goes to the earlier observer).
    // The table grows as needed; nothing only when it holds 262,144
    // children already (the child is then not reaped here).
    // A child without observer gives its slot back as soon as it is reaped.
    // One with an observer keeps it until DeliverChildExits has passed its
    // exit on, so whoever registers an observer must call that.
    static std::optional<ChildWatch> RegisterChildObserver(pid_t processId, ChildExitObserver observer);
    // Reaps watched children that exited and calls their observers, once
    // each, on the calling thread with no lock held, and frees their slots.
    // Returns how many observers it called.
    static std::size_t DeliverChildExits();

    // "SIGHUP", "SIGINT", "SIGQUIT", "SIGUSR1", "SIGTERM", else decimal.
    static std::wstring TerminationSignalName(int signalNumber);
    // "SIGILL", "SIGABRT", "SIGFPE", "SIGSEGV", "SIGPIPE"; empty for others.
    static std::wstring FatalSignalName(int signalNumber);
};

}  // namespace qvsystem
