#include "foundation/qvsystem/Daemonizer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

namespace qvsystem
{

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

void Daemonizer::Daemonize()
{
    if (detach_)
    {
        if (::chdir("/") != 0)
        {
            Fail("Error: chdir failed");
        }
        ::umask(022);
        std::fflush(nullptr);
        ::close(STDIN_FILENO);
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
        // With the standard streams closed there is nowhere to print to.
        if (::open(nullDevice_.c_str(), O_RDONLY) != STDIN_FILENO ||
            ::open(nullDevice_.c_str(), O_WRONLY) != STDOUT_FILENO ||
            ::open(nullDevice_.c_str(), O_RDWR) != STDERR_FILENO)
        {
            ::_exit(1);
        }
        pid_t pid = ::fork();
        if (pid < 0)
        {
            ::_exit(1);
        }
        if (pid > 0)
        {
            ::_exit(0);
        }
        if (::setsid() < 0)
        {
            ::_exit(1);
        }
        pid = ::fork();
        if (pid < 0)
        {
            ::_exit(1);
        }
        if (pid > 0)
        {
            ::_exit(0);
        }
    }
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

}  // namespace qvsystem
