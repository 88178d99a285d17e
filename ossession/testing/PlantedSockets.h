#pragma once

// A local user's process that holds listening sockets in an X socket
// folder, as anyone may plant them there: a child of this process that
// runs as `uid` (set as every id, as a login would), binds the sockets
// X<first> .. X<first + count - 1> and holds them until it is let go, or
// killed, or this process ends (PR_SET_PDEATHSIG). Root only.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "ossession/testing/XSocketFile.h"

namespace qvossessiontest
{

class PlantedSockets
{
public:
    PlantedSockets(const std::string& folder, int first, int count, uid_t uid)
    {
        int ready[2];
        int hold[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
        {
            return;
        }
        if (::pipe2(hold, O_CLOEXEC) != 0)
        {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        const pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid == 0)
        {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
            {
                ::_exit(126);
            }
            // Held until the parent closes its end.
            ::close(ready[0]);
            ::close(hold[1]);
            const rlimit limit{static_cast<rlim_t>(count) + 64, static_cast<rlim_t>(count) + 64};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || ::setgroups(0, nullptr) != 0 ||
                ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
            {
                ::_exit(125);
            }
            for (int index = 0; index < count; ++index)
            {
                if (BindSocket(folder + "/X" + std::to_string(first + index)) < 0)
                {
                    ::_exit(124);
                }
            }
            char byte = 1;
            [[maybe_unused]] const ssize_t written = ::write(ready[1], &byte, 1);
            [[maybe_unused]] const ssize_t got = ::read(hold[0], &byte, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        m_hold = hold[1];
        char byte = 0;
        m_ready = m_pid > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~PlantedSockets()
    {
        ::close(m_hold);
        Reap();
    }
    PlantedSockets(const PlantedSockets&) = delete;
    PlantedSockets& operator=(const PlantedSockets&) = delete;

    bool IsReady() const { return m_ready; }
    pid_t Pid() const { return m_pid; }
    // A crash: the sockets stay in the folder, nobody listens on them.
    void Kill()
    {
        if (m_pid > 0)
        {
            ::kill(m_pid, SIGKILL);
            Reap();
        }
    }

private:
    void Reap()
    {
        if (m_pid > 0)
        {
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
    }

    pid_t m_pid = -1;
    int m_hold = -1;
    bool m_ready = false;
};

}  // namespace qvossessiontest
