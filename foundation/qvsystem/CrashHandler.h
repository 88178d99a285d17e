#pragma once

// The crash callback: on a fatal signal it writes a stack dump of the
// crashing thread and a core file of the whole process, each named with a
// local time stamp, logs the outcome of each and ends the process with the
// original signal at its default action, so the exit status tells the truth.
//
// Everything the callback needs (folder, file names, the log file, the UTC
// offset, the unwinder) is prepared beforehand in a normal context: inside
// the handler only async-signal-safe system calls run. The log lines are
// appended to the log file directly, in its line format, because the logger
// takes locks that the crashing thread may hold.
//
// The crash path opens no name that others could have changed since: the
// log lines go through a descriptor of the log file the logger has open
// (handed over with SetLogDescriptor at every open), and the crash files
// are created 0600 with O_CREAT|O_EXCL|O_NOFOLLOW by openat in the folder
// held open since Prepare, which only its owner (root for the daemon) may
// write. A folder removed since then takes no files; its name, whatever
// stands there now, is not looked at.
//
// Thread safety: Prepare from one thread at a time (the service frame's); it
// may run again while other threads work: a crash meanwhile uses the last
// complete preparation. SetLogDescriptor from any thread. OnFatalSignal
// from the signal handler.

#include <signal.h>

#include <string>

namespace qvsystem
{

class CrashHandler
{
public:
    struct Settings
    {
        // Folder for the crash files; created 0700 when missing.
        std::string folder;
        // Start of the crash file names ("<name>_<time>.stack" and
        // "<name>_<time>.core" plus the compressor's suffix).
        std::string programName = "PelmoraMonitoring";
        bool compress = true;
        // Core files larger than this are cut.
        long long maxCoreBytes = 134217728;
    };

    // Resolves and checks everything for the callback. False (with a log
    // line) when the folder cannot be made safe; the callback then writes no
    // files but still ends the process by the original signal.
    static bool Prepare(const Settings& settings);

    // The log file the crash lines go to from now on: `fd` is an open
    // descriptor of it (a copy is kept; the caller keeps and closes its
    // own), -1 for none. The crash path's copy keeps one descriptor number
    // for good and is pointed at each new file in one step, so a crash at
    // any moment writes to the old file or the new one, never elsewhere.
    static void SetLogDescriptor(int fd);

    // The fatal action of SignalHandler. Does not return.
    static void OnFatalSignal(int signalNumber, siginfo_t* info, void* context);

    // True from the moment a crash's handling starts: the process is then
    // ended by the crash path itself, once its output is written, by the
    // crash's own signal. Lock-free; from any thread.
    static bool Handling();

    // The two outputs, each returning success; exposed for the crash path's
    // parts, they work on the state the crash path took from the last
    // Prepare. context is the signal handler's context (may be null).
    static bool WriteStackDump();
    static bool TriggerCoreDump(int signalNumber, void* context);
};

}  // namespace qvsystem
