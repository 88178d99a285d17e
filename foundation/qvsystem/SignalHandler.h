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
    // Every signal touched by Install back to its default disposition (in a
    // forked child before exec, so programs started by the daemon get the
    // usual SIGPIPE behaviour).
    static void RestoreDefaults();

    // Whether a recorded signal is waiting; does not clear it.
    static bool HasTerminationSignal();
    // Takes the recorded signal and logs "Process received %1% from
    // process: %2%" (and "Process received fatal %1%" for a fatal one) on
    // the calling thread.
    static std::optional<TerminationReport> TakeTerminationReport();
    // TakeTerminationReport's signal number, 0 when none was pending.
    static int ProcessPendingSignal();

    // Stores or replaces the observer of a child of this process and lets
    // the handler reap it. A child that exited before this call is reaped
    // now. False when the table of watched children is full (the child is
    // then not reaped here).
    static bool RegisterChildObserver(pid_t processId, ChildExitObserver observer);
    // Reaps watched children that exited and calls their observers, once
    // each, on the calling thread with no lock held. Returns how many.
    static std::size_t DeliverChildExits();

    // "SIGHUP", "SIGINT", "SIGQUIT", "SIGUSR1", "SIGTERM", else decimal.
    static std::wstring TerminationSignalName(int signalNumber);
    // "SIGILL", "SIGABRT", "SIGFPE", "SIGSEGV", "SIGPIPE"; empty for others.
    static std::wstring FatalSignalName(int signalNumber);
};

}  // namespace qvsystem
