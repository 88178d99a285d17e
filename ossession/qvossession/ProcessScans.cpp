/*
 * Answers questions about running processes from the proc tree under a given root: whom a process
 * acts for, which one is a greeter, and which terminals Xorg servers use. The two scans walk the
 * process list and compare the bare file name of each executable, while NamerOf parses the status
 * text itself. No result is kept between calls, so an answer is a snapshot and the process may
 * have ended by the time it is used.
 */
#include "ossession/qvossession/ProcessScans.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include "foundation/qvsystem/ProcessQueries.h"

namespace qvossession
{

namespace
{

// A path such as /usr/lib/xorg/Xorg gives Xorg. Without a slash the path is returned whole, so an
// empty one stays empty and matches no name.
std::string ExecutableName(int pid, const std::string& procRoot)
{
    const std::string path = qvsystem::GetProcessExecutablePath(pid, nullptr, nullptr, procRoot);
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The uids of a "Uid:" line of /proc/<pid>/status: real, effective, saved
// and file-system uid.
std::optional<std::array<std::int64_t, 4>> ParseStatusUids(std::string_view status)
{
    std::size_t line = 0;
    while (line < status.size())
    {
        // A last line without a newline ends at the end of the text; line then becomes size + 1,
        // which ends the loop.
        const std::size_t end = std::min(status.find('\n', line), status.size());
        const std::string_view text = status.substr(line, end - line);
        line = end + 1;
        if (text.substr(0, 4) != "Uid:")
        {
            continue;
        }
        std::array<std::int64_t, 4> uids{};
        std::size_t at = 4;
        for (std::int64_t& uid : uids)
        {
            while (at < text.size() && (text[at] == '\t' || text[at] == ' '))
            {
                ++at;
            }
            std::size_t digits = 0;
            std::int64_t value = 0;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            {
                // Ten digits hold the largest 32-bit uid, 4294967295, and cannot overflow the
                // 64-bit value. An eleventh digit rejects the line.
                if (++digits > 10)
                {
                    return std::nullopt;
                }
                value = value * 10 + (text[at] - '0');
                ++at;
            }
            if (digits == 0)
            {
                return std::nullopt;
            }
            uid = value;
        }
        return uids;
    }
    return std::nullopt;
}

}  // namespace

qvsystem::SysUser NamerOf(int pid, const std::string& procRoot)
{
    std::ifstream file(procRoot + "/" + std::to_string(pid) + "/status");
    std::ostringstream text;
    text << file.rdbuf();
    const auto uids = ParseStatusUids(text.str());
    // Compares effective [1] and file-system [3] uid with the real one [0]; the saved uid is not
    // looked at. "1000 0 0 0" is refused, "1000 1000 0 1000" gives 1000. The upper bound keeps the
    // cast to 32 bits from turning negative. An unreadable file leaves the text empty and ends
    // here too.
    if (!uids || (*uids)[1] != (*uids)[0] || (*uids)[3] != (*uids)[0] || (*uids)[0] > 0x7fffffff)
    {
        return qvsystem::SysUser::Invalid();
    }
    return qvsystem::SysUser(static_cast<std::int32_t>((*uids)[0]));
}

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
            // A server without a known terminal is left out, so the list can be shorter than the
            // number of Xorg processes.
            if (vt != -1)
            {
                vts.push_back(vt);
            }
        }
    }
    return vts;
}

}  // namespace qvossession
