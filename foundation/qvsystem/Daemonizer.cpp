#include "foundation/qvsystem/Daemonizer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "foundation/qvsystem/SignalHandler.h"

namespace qvsystem
{
namespace
{

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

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

}  // namespace

Daemonizer::Daemonizer(std::string directory, bool detach, std::string nullDevice)
    : directory_(std::move(directory)), detach_(detach), nullDevice_(std::move(nullDevice))
{
}

Daemonizer::~Daemonizer() = default;

// _exit throughout: the stdio buffers and static objects belong to the
// process that goes on, and must not be flushed or destroyed twice.
void Daemonizer::Fail(const char* message)
{
    if (message != nullptr)
    {
        std::fputs(message, stderr);
        std::fputs("\n", stderr);
        std::fflush(stderr);
    }
    ::_exit(1);
}

void Daemonizer::EnterDirectory() const
{
    ::umask(022);
    if (directory_.empty())
    {
        Fail("Error: Executable directory could not be found");
    }
    if (::chdir(directory_.c_str()) != 0)
    {
        Fail("Error: chdir failed");
    }
}

void Daemonizer::Daemonize(const std::function<void()>& beforeRelease)
{
    DaemonizeAndHold(beforeRelease);
    Release();
}

void Daemonizer::DaemonizeAndHold(const std::function<void()>& beforeRelease)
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
        Fail("Error: chdir failed");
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
        Fail("Error: pipe failed");
    }
    pid_t pid = ::fork();
    if (pid < 0)
    {
        Fail("Error: fork failed");
    }
    if (pid > 0)
    {
        ::close(release[1]);
        pid_t daemon = 0;
        if (!ReadAll(release[0], reinterpret_cast<char*>(&daemon), sizeof(daemon)))
        {
            Fail("Error: the detached process ended during its start");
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
                ::kill(daemon, signalNumber);
            }
        }
        const int recorded = SignalHandler::PeekPendingSignal();
        if (IsStopSignal(recorded))
        {
            ::kill(daemon, recorded);
        }
        ::_exit(0);
    }
    ::close(release[0]);
    if (::setsid() < 0)
    {
        Fail("Error: setsid failed");
    }
    pid = ::fork();
    if (pid < 0)
    {
        Fail("Error: fork failed");
    }
    if (pid > 0)
    {
        ::_exit(0);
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
            Fail("Error: the null device cannot be opened");
        }
        if (fd != stream.target)
        {
            ::dup2(fd, stream.target);
            ::close(fd);
        }
    }
    const pid_t self = ::getpid();
    WriteAll(releaseFd_, reinterpret_cast<const char*>(&self), sizeof(self));
    ::close(std::exchange(releaseFd_, -1));
    // What arrived meanwhile is delivered now.
    ::pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
}

}  // namespace qvsystem
