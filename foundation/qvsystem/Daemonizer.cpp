#include "foundation/qvsystem/Daemonizer.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include "foundation/qvapplog/LogText.h"
#include "foundation/qvsystem/SignalHandler.h"

namespace qvsystem
{
namespace
{

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// What the started process reads from the release pipe: the intermediate
// process names the detached one it made, the detached one names itself
// at its release. Each is written whole (less than PIPE_BUF).
struct ReleaseMessage
{
    enum Kind : int
    {
        kMade = 1,
        kReleased = 2
    };
    int kind;
    pid_t pid;
};

sigset_t StopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signalNumber : kStopSignals)
    {
        sigaddset(&set, signalNumber);
    }
    return set;
}

bool ReadAll(int fd, char* data, std::size_t size)
{
    while (size > 0)
    {
        const ssize_t got = ::read(fd, data, size);
        if (got < 0 && errno == EINTR)
        {
            continue;
        }
        if (got <= 0)
        {
            return false;
        }
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

void WriteAll(int fd, const char* data, std::size_t size)
{
    while (size > 0)
    {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
        {
            continue;
        }
        if (written <= 0)
        {
            return;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

// A process started with a standard stream closed gets its number for the
// pipe; the pipe must not end up under a stream the null device replaces.
int AboveStandardStreams(int fd)
{
    if (fd > STDERR_FILENO)
    {
        return fd;
    }
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

bool IsStopSignal(int signalNumber)
{
    for (const int stop : kStopSignals)
    {
        if (stop == signalNumber)
        {
            return true;
        }
    }
    return false;
}

// How a process with wait status `status` ended, in words.
std::string DescribeEnd(int status)
{
    if (WIFSIGNALED(status))
    {
        const int signalNumber = WTERMSIG(status);
        const char* const name = ::sigabbrev_np(signalNumber);
        return "killed by " + (name != nullptr ? "SIG" + std::string(name) : "signal " + std::to_string(signalNumber));
    }
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

// False when `pid` is no child of this process (any more).
bool AwaitEnd(pid_t pid, int& status)
{
    pid_t ended = 0;
    while ((ended = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR)
    {
    }
    return ended == pid;
}

}  // namespace

Daemonizer::Daemonizer(std::string name, std::string directory, bool detach, std::string nullDevice,
                       std::vector<InheritedDescriptors::Descriptor> inherited)
    : name_(std::move(name)),
      directory_(std::move(directory)),
      detach_(detach),
      nullDevice_(std::move(nullDevice)),
      inherited_(std::move(inherited))
{
}

Daemonizer::~Daemonizer() = default;

// _exit throughout: the stdio buffers and static objects belong to the
// process that goes on, and must not be flushed or destroyed twice.
void Daemonizer::Fail(const std::string& what) const
{
    qvapplog::WriteStderrLine(name_ + ": " + what);
    ::_exit(1);
}

void Daemonizer::FailWithError(const std::string& what) const
{
    Fail(what + ": " + std::error_code(errno, std::generic_category()).message());
}

void Daemonizer::EnterDirectory() const
{
    ::umask(022);
    if (directory_.empty())
    {
        Fail("the executable's folder could not be found");
    }
    if (::chdir(directory_.c_str()) != 0)
    {
        FailWithError("cannot change into the folder " + directory_);
    }
}

void Daemonizer::AwaitRelease(pid_t intermediate, int releaseFd, bool adopts) const
{
    pid_t detached = 0;
    bool released = false;
    ReleaseMessage message{};
    while (!released && ReadAll(releaseFd, reinterpret_cast<char*>(&message), sizeof(message)))
    {
        // Either comes first: the detached process may be released before
        // the intermediate one has named it.
        released = message.kind == ReleaseMessage::kReleased;
        detached = message.pid;
    }
    // It ends right after it made the detached process (or failed to, and
    // said why); once it has, the detached process is this one's child.
    int status = 0;
    const bool intermediateWaited = AwaitEnd(intermediate, status);
    if (!released)
    {
        // End of file without a release: the detached process ended (it
        // closes the pipe only with its release), or was never made.
        const bool ended = detached == 0 ? intermediateWaited : adopts && AwaitEnd(detached, status);
        if (!ended)
        {
            Fail("the detached process ended during its start");
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 1)
        {
            // It said why.
            ::_exit(1);
        }
        Fail("the detached process ended during its start: " + DescribeEnd(status));
    }
    // Stop requests meant for the program that is starting: blocked ones
    // wait here, one the handler took (on another thread) is recorded.
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    for (const int signalNumber : kStopSignals)
    {
        if (sigismember(&pending, signalNumber) == 1)
        {
            ::kill(detached, signalNumber);
        }
    }
    const int recorded = SignalHandler::PeekPendingSignal();
    if (IsStopSignal(recorded))
    {
        ::kill(detached, recorded);
    }
    ::_exit(0);
}

void Daemonizer::LetGoOfTheStarter() const
{
    const struct
    {
        int target;
        int flags;
    } streams[] = {{STDIN_FILENO, O_RDONLY}, {STDOUT_FILENO, O_WRONLY}, {STDERR_FILENO, O_RDWR}};
    for (const auto& stream : streams)
    {
        const int fd = ::open(nullDevice_.c_str(), stream.flags);
        if (fd < 0)
        {
            FailWithError("cannot open the null device " + nullDevice_);
        }
        if (fd != stream.target)
        {
            ::dup2(fd, stream.target);
            ::close(fd);
        }
    }
    const std::vector<int> inherited = InheritedDescriptors::StillOpen(inherited_);
    if (inherited.empty())
    {
        return;
    }
    // Close-on-exec, as every descriptor of the program's own: the programs
    // it starts get none of these.
    const int nullFd = ::open(nullDevice_.c_str(), O_RDWR | O_CLOEXEC);
    if (nullFd < 0)
    {
        FailWithError("cannot open the null device " + nullDevice_);
    }
    for (const int fd : inherited)
    {
        while (::dup3(nullFd, fd, O_CLOEXEC) < 0 && errno == EINTR)
        {
        }
    }
    ::close(nullFd);
}

void Daemonizer::Daemonize(const std::function<void()>& beforeRelease)
{
    DaemonizeAndHold(beforeRelease);
    Release();
}

void Daemonizer::DaemonizeAndHold(const std::function<void()>& beforeRelease, const std::function<void()>& detached)
{
    if (!detach_)
    {
        EnterDirectory();
        if (beforeRelease)
        {
            beforeRelease();
        }
        return;
    }
    if (::chdir("/") != 0)
    {
        FailWithError("cannot change into the folder /");
    }
    ::umask(022);
    std::fflush(nullptr);

    const sigset_t stopSignals = StopSignals();
    sigset_t previousMask;
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, &previousMask);
    // The detached process writes its id here once the started one may end;
    // end of file without it means it ended first.
    int release[2];
    if (::pipe2(release, O_CLOEXEC) != 0 || (release[0] = AboveStandardStreams(release[0])) < 0 ||
        (release[1] = AboveStandardStreams(release[1])) < 0)
    {
        FailWithError("cannot detach: no pipe");
    }
    // Not inherited by the children: the detached process is no subreaper.
    const bool adopts = ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
    pid_t pid = ::fork();
    if (pid < 0)
    {
        FailWithError("cannot detach: fork failed");
    }
    if (pid > 0)
    {
        ::close(release[1]);
        AwaitRelease(pid, release[0], adopts);
    }
    ::close(release[0]);
    if (::setsid() < 0)
    {
        FailWithError("cannot detach: setsid failed");
    }
    pid = ::fork();
    if (pid < 0)
    {
        FailWithError("cannot detach: fork failed");
    }
    if (pid > 0)
    {
        const ReleaseMessage made{ReleaseMessage::kMade, pid};
        WriteAll(release[1], reinterpret_cast<const char*>(&made), sizeof(made));
        ::_exit(0);
    }
    if (detached)
    {
        detached();
    }
    EnterDirectory();
    if (beforeRelease)
    {
        beforeRelease();
    }
    releaseFd_ = release[1];
    previousMask_ = previousMask;
}

void Daemonizer::Release()
{
    if (releaseFd_ < 0)
    {
        return;
    }
    std::fflush(nullptr);
    LetGoOfTheStarter();
    const ReleaseMessage released{ReleaseMessage::kReleased, ::getpid()};
    WriteAll(releaseFd_, reinterpret_cast<const char*>(&released), sizeof(released));
    ::close(std::exchange(releaseFd_, -1));
    // What arrived meanwhile is delivered now.
    ::pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
}

}  // namespace qvsystem
