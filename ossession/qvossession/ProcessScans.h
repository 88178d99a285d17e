#pragma once

// Scans of the process list that session sources use.

#include <string>
#include <vector>

namespace qvossession
{

// The first process running kdm, kdm_greet, mdm or mdmwebkit; 0 when none.
int FindGreeterProcess(const std::string& procRoot = "/proc");
// The virtual terminals of the running Xorg servers, in process-list order.
std::vector<int> GetXorgVTs(const std::string& procRoot = "/proc");

}  // namespace qvossession
