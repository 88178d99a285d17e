#include "ossession/qvossession/ProcessScans.h"

#include <algorithm>
#include <array>

#include "foundation/qvsystem/ProcessQueries.h"

namespace qvossession
{

namespace
{

std::string ExecutableName(int pid, const std::string& procRoot)
{
    const std::string path = qvsystem::GetProcessExecutablePath(pid, nullptr, nullptr, procRoot);
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int FindGreeterProcess(const std::string& procRoot)
{
    static const std::array<std::string, 4> kGreeters = {"kdm", "kdm_greet", "mdm", "mdmwebkit"};
    for (const int pid : qvsystem::GetProcessList(procRoot))
    {
        const std::string name = ExecutableName(pid, procRoot);
        if (std::find(kGreeters.begin(), kGreeters.end(), name) != kGreeters.end())
        {
            return pid;
        }
    }
    return 0;
}

std::vector<int> GetXorgVTs(const std::string& procRoot)
{
    std::vector<int> vts;
    for (const int pid : qvsystem::GetProcessList(procRoot))
    {
        if (ExecutableName(pid, procRoot) == "Xorg")
        {
            const int vt = qvsystem::GetProcessVirtualTerminal(pid, procRoot);
            if (vt != -1)
            {
                vts.push_back(vt);
            }
        }
    }
    return vts;
}

}  // namespace qvossession
