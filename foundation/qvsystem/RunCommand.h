#pragma once

// Runs one of the system's tools and collects what it wrote.
//
// The tool is named by an absolute path and gets its arguments as they are:
// no shell ever sees them, so nothing a caller passes can become a command.
// Standard output and standard error come back apart (a tool's warning must
// not end up inside the text a caller parses). The tool starts in its own
// process group with standard input from /dev/null and no descriptor of the
// daemon but the two pipes; when it runs past the time-out or writes more
// than the cap, the whole group is killed with SIGKILL and reaped. The run
// ends with the tool: once it has exited, the pipes are read for a moment
// more and closed, even when something it left running in the background
// still holds them (that is left running). The tool itself gets SIGKILL
// when the thread that runs it ends, and so when the daemon ends however it
// ends. A run handed a CommandCancel ends the same way as a time-out, at
// once, when its owner cancels: that is how a stop ends the tools it cannot
// wait for.
//
// Thread safety: any thread may call either function. RunCommand blocks the
// calling thread until the tool has ended (at most the time-out and a few
// seconds of reaping), so code on the I/O pool calls RunCommandAsync.
// CommandCancel may be used from any thread; Cancel never blocks.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/qvsystem/Environment.h"
#include "foundation/qvsystem/UniqueFd.h"

namespace qvsystem
{

// Ends the runs it is handed to, once and for good: Cancel kills the
// process group of every run in progress (each then returns with
// `cancelled` set as soon as its tool is reaped) and every later run
// returns at once without starting its tool.
class CommandCancel
{
public:
    CommandCancel();
    CommandCancel(const CommandCancel&) = delete;
    CommandCancel& operator=(const CommandCancel&) = delete;

    void Cancel();
    bool IsCancelled() const { return m_cancelled.load(); }
    // Readable once cancelled, so a run waits on it beside its pipes; -1
    // when none could be had (runs then look at the flag every few
    // milliseconds).
    int Descriptor() const { return m_event.Get(); }

private:
    std::atomic<bool> m_cancelled{false};
    UniqueFd m_event;
};

struct CommandOptions
{
    static constexpr std::chrono::milliseconds kDefaultTimeout{120 * 1000};
    static constexpr std::size_t kDefaultMaxOutputBytes = 64 * 1024 * 1024;
    static constexpr std::chrono::milliseconds kDefaultDrainAfterExit{200};

    std::chrono::milliseconds timeout = kDefaultTimeout;
    // Per stream: standard output and standard error each keep at most this.
    std::size_t maxOutputBytes = kDefaultMaxOutputBytes;
    // The tool's whole environment; without one it inherits the daemon's.
    std::optional<Environment> environment;
    // Ends the run early when cancelled; none: only the time-out does.
    std::shared_ptr<const CommandCancel> cancel;
    // How long the pipes are still read once the tool was reaped: what it
    // wrote is in them by then, but something it left running in the
    // background may hold them open for as long as it likes.
    std::chrono::milliseconds drainAfterExit = kDefaultDrainAfterExit;
};

struct CommandResult
{
    // Standard output and standard error, as read (binary-safe).
    std::string output;
    std::string errorOutput;
    // The exit status of a tool that ended normally, else -1.
    int exitCode = -1;
    // The signal that ended the tool, else 0 (SIGKILL after a time-out or
    // an overflow).
    int signalNumber = 0;
    // errno of a failed start (no absolute path, spawn failed), else 0.
    int startError = 0;
    bool timedOut = false;
    // A stream passed the cap; the text kept is cut there.
    bool outputTruncated = false;
    // Cancelled: before the start (nothing ran) or while the tool ran (its
    // group was killed).
    bool cancelled = false;

    // Started, ended normally with status 0, complete output, not cancelled.
    bool Succeeded() const;
    // "exit 1", "signal 9", "timed out", "output over the limit",
    // "cancelled", "start failed: <error text>" (for log lines).
    std::string Describe() const;
};

// argv[0] is the tool's absolute path and is also passed as its first
// argument.
CommandResult RunCommand(const std::vector<std::string>& argv, const CommandOptions& options = {});

// Runs the tool on a thread of its own and calls `done` there once with the
// result; the caller dispatches to its strand itself.
void RunCommandAsync(std::vector<std::string> argv, CommandOptions options, std::function<void(CommandResult)> done);

}  // namespace qvsystem
