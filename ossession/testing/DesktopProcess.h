#pragma once

// A real process whose environment names an X display and an XAuthority
// file, as a desktop program (or a program started from one) has it: a
// child that takes the given ids and execs sleep with that environment.
// Its ids are set with setresuid, so the real and the effective uid may
// differ, as in a setuid program a user started. Killed by pid on
// destruction; it also ends on its own after two minutes.

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/qvsystem/Environment.h"

namespace qvossessiontest
{

class DesktopProcess
{
public:
    struct Ids
    {
        uid_t realUid;
        uid_t effectiveUid;
        gid_t gid;
    };

    DesktopProcess(uid_t uid, gid_t gid, const std::vector<std::string>& environment)
        : DesktopProcess(Ids{uid, uid, gid}, environment)
    {
    }

    // Changing ids needs root; without it the process keeps the test's ids
    // (pass the test's own ids then).
    DesktopProcess(const Ids& ids, const std::vector<std::string>& environment)
    {
        m_pid = ::fork();
        if (m_pid == 0)
        {
            std::vector<char*> entries;
            for (const std::string& entry : environment)
            {
                entries.push_back(const_cast<char*>(entry.c_str()));
            }
            entries.push_back(nullptr);
            const bool change = ::geteuid() != ids.effectiveUid || ::getuid() != ids.realUid;
            if (change && (::setgroups(0, nullptr) != 0 || ::setresgid(ids.gid, ids.gid, ids.gid) != 0 ||
                           ::setresuid(ids.realUid, ids.effectiveUid, ids.effectiveUid) != 0))
            {
                ::_exit(126);
            }
            ::alarm(120);
            ::execle("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr), entries.data());
            ::_exit(127);
        }
        // Until exec the environment is the test's own.
        for (int i = 0; i < 500; ++i)
        {
            qvsystem::Environment read;
            if (read.ReadFromProcess(m_pid, true) && read.Contains("XAUTHORITY"))
            {
                break;
            }
            ::usleep(10 * 1000);
        }
    }
    ~DesktopProcess()
    {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    DesktopProcess(const DesktopProcess&) = delete;
    DesktopProcess& operator=(const DesktopProcess&) = delete;

    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

}  // namespace qvossessiontest
