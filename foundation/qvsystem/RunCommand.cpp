#include "foundation/qvsystem/RunCommand.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/ProcessControl.h"
#include "foundation/qvsystem/SignalHandler.h"
#include "foundation/qvsystem/UniqueFd.h"

extern char** environ;

namespace qvsystem
{
namespace
{

using Clock = std::chrono::steady_clock;

// Every signal the daemon's handler touches goes back to its default in the
// tool, SIGPIPE above all (ignored by the daemon): a tool whose reader went
// away must end.
constexpr int kDefaultedSignals[] = {SIGCHLD, SIGINT, SIGHUP,  SIGTERM, SIGQUIT, SIGUSR1,
                                     SIGABRT, SIGILL, SIGSEGV, SIGFPE,  SIGPIPE};
// How long a killed tool may take to be reaped before it is left to the
// signal handler.
constexpr auto kReapGrace = std::chrono::seconds(5);
constexpr std::size_t kReadChunk = 64 * 1024;

int OpenPidFd(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int MillisecondsUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000 * 1000));
}

std::wstring CommandText(const std::vector<std::string>& argv)
{
    std::string text;
    for (const std::string& argument : argv)
    {
        if (!text.empty())
        {
            text += ' ';
        }
        text += argument;
    }
    return qvstd::Utf8ToWide(text);
}

// Waits for the child's end without blocking for ever; true when reaped.
bool Reap(pid_t pid, int pidFd, Clock::time_point deadline, int& status)
{
    for (;;)
    {
        const pid_t result = ::waitpid(pid, &status, WNOHANG);
        if (result == pid)
        {
            return true;
        }
        if (result < 0 && errno != EINTR)
        {
            // Reaped elsewhere; nothing is left to wait for.
            status = -1;
            return true;
        }
        const int wait = MillisecondsUntil(deadline);
        if (wait == 0)
        {
            return false;
        }
        if (pidFd >= 0)
        {
            pollfd entry{pidFd, POLLIN, 0};
            ::poll(&entry, 1, wait);
        }
        else
        {
            ::usleep(static_cast<useconds_t>(std::min(wait, 10)) * 1000);
        }
    }
}

// Everything the tool's start needs, made before the vfork: the child
// shares the parent's memory until exec and makes plain system calls only.
struct ToolStart
{
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int outFd = -1;
    int errFd = -1;
    pid_t parent = 0;
    // The writing end of a close-on-exec pipe: the child writes its errno
    // there when it cannot run the tool; exec closes it. Not a variable of
    // the parent's frame: the compiler does not know the child writes it,
    // and an optimized build reads the value it last stored itself.
    int reportFd = -1;
};

// In the child: hands the errno of the failed start to the parent, then
// ends as a shell does for a program it cannot run.
[[noreturn]] void EndStart(const ToolStart& start, int error)
{
    [[maybe_unused]] const ssize_t written = ::write(start.reportFd, &error, sizeof(error));
    ::_exit(127);
}

[[noreturn]] void RunTool(const ToolStart& start)
{
    // Its own group, so a time-out reaches whatever it started as well.
    ::setpgid(0, 0);
    // No handler of the daemon may run in the child while it shares the
    // parent's memory, nor is any kept past exec: each goes back to its
    // default before the signals are unblocked.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signalNumber : kDefaultedSignals)
    {
        sigaddset(&defaults, signalNumber);
    }
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber)
    {
        struct sigaction action
        {
        };
        if (::sigaction(signalNumber, nullptr, &action) != 0)
        {
            continue;
        }
        const bool handled =
            (action.sa_flags & SA_SIGINFO) != 0 || (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN);
        if (handled || sigismember(&defaults, signalNumber) == 1)
        {
            struct sigaction standard
            {
            };
            standard.sa_handler = SIG_DFL;
            sigemptyset(&standard.sa_mask);
            ::sigaction(signalNumber, &standard, nullptr);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    const int input = ::open("/dev/null", O_RDONLY | O_NOCTTY);
    if (input < 0 || (input != STDIN_FILENO && ::dup2(input, STDIN_FILENO) < 0) ||
        ::dup2(start.outFd, STDOUT_FILENO) < 0 || ::dup2(start.errFd, STDERR_FILENO) < 0)
    {
        EndStart(start, errno);
    }
    // Descriptors the daemon opened without close-on-exec stay with it; the
    // report pipe is closed by exec.
    CloseDescriptorsFrom(STDERR_FILENO + 1, start.reportFd);
    EndWithParent(start.parent);
    ::execve(start.program, start.argv, start.envp);
    EndStart(start, errno);
}

// 0 or the errno of a start that failed (the child is reaped then).
int StartTool(pid_t& pid, const std::vector<std::string>& argv, char* const* envp, int outFd, int errFd)
{
    std::vector<char*> arguments;
    arguments.reserve(argv.size() + 1);
    for (const std::string& argument : argv)
    {
        arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);
    ToolStart start;
    start.program = argv.front().c_str();
    start.argv = arguments.data();
    start.envp = envp;
    start.outFd = outFd;
    start.errFd = errFd;
    start.parent = ::getpid();
    int report[2] = {-1, -1};
    if (::pipe2(report, O_CLOEXEC) != 0)
    {
        return errno;
    }
    UniqueFd reportRead(report[0]);
    UniqueFd reportWrite(report[1]);
    // Above the standard descriptors, where the child's dup2 cannot take it.
    if (reportWrite.Get() <= STDERR_FILENO)
    {
        UniqueFd moved(::fcntl(reportWrite.Get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
        if (!moved.IsValid())
        {
            return errno;
        }
        reportWrite = std::move(moved);
    }
    start.reportFd = reportWrite.Get();

    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    // vfork, not posix_spawn: the tool must die with the daemon, which only
    // the child itself can ask for. The parent waits until the child has
    // called exec or ended.
    pid = ::vfork();
    if (pid == 0)
    {
        RunTool(start);
    }
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    reportWrite.Reset();
    if (pid < 0)
    {
        return forkError;
    }
    // The end of the pipe (exec closed the child's end), or its errno. Only
    // a child another thread starts at this moment can hold the pipe open
    // a little longer, until its own exec.
    int startError = 0;
    ssize_t got = 0;
    do
    {
        got = ::read(reportRead.Get(), &startError, sizeof(startError));
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof(startError)))
    {
        startError = 0;
    }
    if (startError != 0)
    {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
        {
        }
        pid = -1;
        return startError;
    }
    return 0;
}

struct Stream
{
    UniqueFd fd;
    std::string* text = nullptr;
};

}  // namespace

CommandCancel::CommandCancel() : m_event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void CommandCancel::Cancel()
{
    m_cancelled = true;
    if (m_event.IsValid())
    {
        // Never read back: the descriptor stays readable for every run.
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_event.Get(), &one, sizeof(one));
    }
}

bool CommandResult::Succeeded() const
{
    return startError == 0 && exitCode == 0 && signalNumber == 0 && !timedOut && !outputTruncated && !cancelled;
}

std::string CommandResult::Describe() const
{
    if (startError != 0)
    {
        return "start failed: " + std::string(std::strerror(startError));
    }
    if (cancelled)
    {
        return "cancelled";
    }
    if (timedOut)
    {
        return "timed out";
    }
    if (outputTruncated)
    {
        return "output over the limit";
    }
    if (signalNumber != 0)
    {
        return "signal " + std::to_string(signalNumber);
    }
    return "exit " + std::to_string(exitCode);
}

CommandResult RunCommand(const std::vector<std::string>& argv, const CommandOptions& options)
{
    CommandResult result;
    if (argv.empty() || argv.front().empty() || argv.front().front() != '/')
    {
        result.startError = EINVAL;
        QV_LOG_FN_BARE(qvapplog::LogLevel::Error, L"'%1%' is not an absolute program path", CommandText(argv));
        return result;
    }
    const CommandCancel* const cancel = options.cancel.get();
    if (cancel != nullptr && cancel->IsCancelled())
    {
        result.cancelled = true;
        QV_LOG_FN_BARE(qvapplog::LogLevel::Info, L"'%1%' was not started: cancelled", CommandText(argv));
        return result;
    }

    std::vector<std::string> environmentEntries;
    std::vector<char*> environmentPointers;
    char* const* envp = environ;
    if (options.environment)
    {
        for (const auto& [name, value] : options.environment->Entries())
        {
            environmentEntries.push_back(name + "=" + value);
        }
        for (std::string& entry : environmentEntries)
        {
            environmentPointers.push_back(entry.data());
        }
        environmentPointers.push_back(nullptr);
        envp = environmentPointers.data();
    }

    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    if (::pipe2(outPipe, O_CLOEXEC) != 0)
    {
        result.startError = errno;
    }
    else if (::pipe2(errPipe, O_CLOEXEC) != 0)
    {
        result.startError = errno;
        ::close(outPipe[0]);
        ::close(outPipe[1]);
    }
    if (result.startError != 0)
    {
        QV_LOG_FN_BARE(qvapplog::LogLevel::Error, L"no pipe for '%1%'", CommandText(argv));
        return result;
    }
    Stream streams[2] = {{UniqueFd(outPipe[0]), &result.output}, {UniqueFd(errPipe[0]), &result.errorOutput}};
    UniqueFd outWrite(outPipe[1]);
    UniqueFd errWrite(errPipe[1]);

    pid_t pid = -1;
    result.startError = StartTool(pid, argv, envp, outWrite.Get(), errWrite.Get());
    outWrite.Reset();
    errWrite.Reset();
    if (result.startError != 0)
    {
        QV_LOG_FN_BARE(qvapplog::LogLevel::Error, L"starting '%1%' failed: %2%", CommandText(argv),
                       qvstd::Utf8ToWide(std::strerror(result.startError)));
        return result;
    }
    for (Stream& stream : streams)
    {
        ::fcntl(stream.fd.Get(), F_SETFL, ::fcntl(stream.fd.Get(), F_GETFL) | O_NONBLOCK);
    }
    // Without a pid descriptor (old kernels) the end of the tool is polled.
    UniqueFd pidFd(OpenPidFd(pid));

    const Clock::time_point deadline = Clock::now() + options.timeout;
    Clock::time_point drainUntil;
    bool exited = false;
    bool killGroup = false;
    // The tool's group had no member left once the tool was reaped: its id
    // is free for any new group from then on.
    bool groupGone = false;
    int status = 0;
    std::string chunk(kReadChunk, '\0');
    for (;;)
    {
        const bool streamsOpen = streams[0].fd.IsValid() || streams[1].fd.IsValid();
        if (exited && !streamsOpen)
        {
            break;
        }
        int wait = MillisecondsUntil(exited ? drainUntil : deadline);
        if (wait == 0)
        {
            if (exited)
            {
                // The tool is done; a descendant holds the pipes.
                break;
            }
            result.timedOut = true;
            killGroup = true;
            break;
        }
        pollfd entries[4];
        nfds_t count = 0;
        for (Stream& stream : streams)
        {
            if (stream.fd.IsValid())
            {
                entries[count++] = {stream.fd.Get(), POLLIN, 0};
            }
        }
        if (!exited)
        {
            if (pidFd.IsValid())
            {
                entries[count++] = {pidFd.Get(), POLLIN, 0};
            }
            else
            {
                wait = std::min(wait, 10);
            }
            if (cancel != nullptr && cancel->Descriptor() >= 0)
            {
                entries[count++] = {cancel->Descriptor(), POLLIN, 0};
            }
            else if (cancel != nullptr)
            {
                wait = std::min(wait, 10);
            }
        }
        if (::poll(entries, count, wait) < 0 && errno != EINTR)
        {
            killGroup = true;
            break;
        }
        // A tool that has exited is past cancelling: what it wrote is read
        // to the end.
        if (!exited && cancel != nullptr && cancel->IsCancelled())
        {
            result.cancelled = true;
            killGroup = true;
            break;
        }
        for (Stream& stream : streams)
        {
            if (!stream.fd.IsValid())
            {
                continue;
            }
            const ssize_t got = ::read(stream.fd.Get(), chunk.data(), chunk.size());
            if (got > 0)
            {
                const std::size_t room = options.maxOutputBytes - stream.text->size();
                const std::size_t size = static_cast<std::size_t>(got);
                stream.text->append(chunk, 0, std::min(size, room));
                if (size > room)
                {
                    result.outputTruncated = true;
                }
            }
            else if (got == 0 || (errno != EAGAIN && errno != EINTR))
            {
                stream.fd.Reset();
            }
        }
        if (result.outputTruncated)
        {
            killGroup = true;
            break;
        }
        if (!exited)
        {
            const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
            if (reaped == pid || (reaped < 0 && errno == ECHILD))
            {
                exited = true;
                drainUntil = Clock::now() + options.drainAfterExit;
                groupGone = ::kill(-pid, 0) != 0 && errno == ESRCH;
                if (reaped < 0)
                {
                    status = -1;
                }
            }
        }
    }

    if (killGroup && !groupGone)
    {
        // The tool's own group: whatever it started goes with it.
        ::kill(-pid, SIGKILL);
    }
    for (Stream& stream : streams)
    {
        stream.fd.Reset();
    }
    if (!exited && !Reap(pid, pidFd.Get(), Clock::now() + kReapGrace, status))
    {
        // Stuck in the kernel; the signal handler reaps it once it ends.
        SignalHandler::RegisterChildObserver(pid, {});
        status = -1;
        QV_LOG_FN_BARE(qvapplog::LogLevel::Error, L"'%1%' (%2%) did not end after SIGKILL", CommandText(argv), pid);
    }
    if (status != -1 && WIFEXITED(status))
    {
        result.exitCode = WEXITSTATUS(status);
    }
    else if (status != -1 && WIFSIGNALED(status))
    {
        result.signalNumber = WTERMSIG(status);
    }
    if (result.cancelled)
    {
        QV_LOG_FN_BARE(qvapplog::LogLevel::Info, L"'%1%' was cancelled and killed", CommandText(argv));
    }
    else if (result.timedOut)
    {
        QV_LOG_FN_BARE(qvapplog::LogLevel::Error, L"'%1%' timed out after %2% ms and was killed", CommandText(argv),
                       options.timeout.count());
    }
    else if (result.outputTruncated)
    {
        QV_LOG_FN_BARE(qvapplog::LogLevel::Error, L"'%1%' wrote more than %2% bytes and was killed", CommandText(argv),
                       options.maxOutputBytes);
    }
    return result;
}

void RunCommandAsync(std::vector<std::string> argv, CommandOptions options, std::function<void(CommandResult)> done)
{
    auto run = [argv = std::move(argv), options = std::move(options), done]() {
        CommandResult result = RunCommand(argv, options);
        try
        {
            done(std::move(result));
        }
        catch (const std::exception& error)
        {
            QV_LOG_FN_BARE(qvapplog::LogLevel::Critical, L"the result handler threw: %1%",
                           qvstd::Utf8ToWide(error.what()));
        }
        catch (...)
        {
            QV_LOG_FN_BARE(qvapplog::LogLevel::Critical, L"the result handler threw");
        }
    };
    try
    {
        std::thread(std::move(run)).detach();
    }
    catch (const std::system_error& error)
    {
        CommandResult result;
        result.startError = error.code().value();
        QV_LOG_FN_BARE(qvapplog::LogLevel::Error, L"no thread: %1%", qvstd::Utf8ToWide(error.what()));
        done(std::move(result));
    }
}

}  // namespace qvsystem
