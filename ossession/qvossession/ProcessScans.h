#pragma once

// Scans of the process list that session sources use.

#include <string>
#include <vector>

#include "foundation/qvsystem/SysUser.h"

namespace qvossession
{

// The account a process acts for: its real user, who chose its
// environment ("Uid:" of /proc/<pid>/status). Invalid when its effective
// or file-system uid is another (a setuid program a user started keeps the
// user's environment but runs as root), or when the status is unreadable:
// such a process speaks for nobody.
qvsystem::SysUser NamerOf(int pid, const std::string& procRoot = "/proc");
// The first process running kdm, kdm_greet, mdm or mdmwebkit; 0 when none.
int FindGreeterProcess(const std::string& procRoot = "/proc");
// The virtual terminals of the running Xorg servers, in process-list order.
std::vector<int> GetXorgVTs(const std::string& procRoot = "/proc");

}  // namespace qvossession
