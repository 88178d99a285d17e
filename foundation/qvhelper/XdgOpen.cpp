#include "foundation/qvhelper/XdgOpen.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace qvhelper
{
namespace
{

// Everything the start needs, prepared before any fork so that a forked
// helper makes no allocation.
class SpawnRequest
{
public:
    SpawnRequest(const std::string& program, const std::string& target) : program_(program), target_(target)
    {
        argv_[0] = program_.data();
        argv_[1] = target_.data();
        argv_[2] = nullptr;
        posix_spawnattr_init(&attributes_);
        posix_spawn_file_actions_init(&actions_);
        // The program gets none of the daemon's descriptors: it may run long
        // after the daemon, and must not hold its lock or its files.
        posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
        // The program gets the usual signal behaviour, whatever the daemon
        // ignores or blocks.
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGCHLD);
        posix_spawnattr_setsigdefault(&attributes_, &defaults);
        sigset_t noneBlocked;
        sigemptyset(&noneBlocked);
        posix_spawnattr_setsigmask(&attributes_, &noneBlocked);
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~SpawnRequest()
    {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }
    SpawnRequest(const SpawnRequest&) = delete;
    SpawnRequest& operator=(const SpawnRequest&) = delete;

    pid_t Spawn()
    {
        pid_t child = -1;
        return ::posix_spawnp(&child, program_.c_str(), &actions_, &attributes_, argv_, environ) == 0 ? child : -1;
    }

private:
    std::string program_;
    std::string target_;
    char* argv_[3];
    posix_spawnattr_t attributes_;
    posix_spawn_file_actions_t actions_;
};

int WaitFor(pid_t child)
{
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
    {
        if (errno != EINTR)
        {
            return -1;
        }
    }
    return status;
}

}  // namespace

int LaunchWithXdgOpen(const std::string& target, bool background, const std::string& program)
{
    SpawnRequest request(program, target);
    if (!background)
    {
        const pid_t child = request.Spawn();
        return child < 0 ? -1 : WaitFor(child);
    }
    // A helper process starts the program and ends at once; the program is
    // then adopted by init, which reaps it.
    const pid_t helper = ::fork();
    if (helper < 0)
    {
        return -1;
    }
    if (helper == 0)
    {
        ::_exit(request.Spawn() < 0 ? 127 : 0);
    }
    const int status = WaitFor(helper);
    return (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 0 : -1;
}

}  // namespace qvhelper
