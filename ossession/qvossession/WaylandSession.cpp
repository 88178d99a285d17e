/*
 * Answers for one Wayland session by walking the process table under m_procRoot: a process belongs
 * when its real user passes the caller's filter and the injected matcher accepts its pid with this
 * session's id. Bus lookup goes through the same root.
 */
#include "ossession/qvossession/WaylandSession.h"

#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/ProcessQueries.h"
#include "ossession/qvossession/ProcessScans.h"
#include "ossession/qvossession/SessionBus.h"

namespace qvossession
{

// An empty matcher is accepted here; it surfaces only when GetSessionProcesses is called.
WaylandSession::WaylandSession(std::uint32_t id, ProcessMatcher processMatcher, std::string procRoot)
    : SysSession(id, kSessionTypeWayland, 1),
      m_processMatcher(std::move(processMatcher)),
      m_procRoot(std::move(procRoot))
{
}

std::string WaylandSession::ToString() const
{
    return "WaylandSession: [" + SysSession::ToString() + "]";
}

std::shared_ptr<SysSession> WaylandSession::Clone() const
{
    return std::make_shared<WaylandSession>(*this);
}

std::wstring WaylandSession::GetName() const
{
    return L"W" + qvstd::Utf8ToWide(GetKey());
}

std::vector<int> WaylandSession::GetSessionProcesses(const qvsystem::SysUser& user) const
{
    // Tested before the scan, so a missing matcher throws even when no process would have reached
    // it.
    if (!m_processMatcher)
    {
        throw std::bad_function_call();
    }
    std::vector<int> pids;
    for (const std::int32_t pid : qvsystem::GetProcessList(m_procRoot))
    {
        // By the real user: a setuid program a user started is not root's.
        const qvsystem::SysUser namer = NamerOf(pid, m_procRoot);
        // An incomplete user switches the uid filter off; with a complete user of uid 1000, a
        // process of uid 0 is skipped before the matcher runs.
        if (!namer.IsValid() || (user.IsComplete() && namer.GetUid() != user.GetUid()))
        {
            continue;
        }
        if (m_processMatcher(pid, GetId()))
        {
            pids.push_back(pid);
        }
    }
    return pids;
}

bool WaylandSession::IsSessionBusAvailable() const
{
    return FindSessionBus(*this, m_procRoot).connection != nullptr;
}

}  // namespace qvossession
