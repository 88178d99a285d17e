#pragma once

// A Wayland desktop session, as logind reports it. Which processes belong
// to it is for the logind observer to say (the matcher it hands over);
// its D-Bus session bus is found like an X11 session's.

#include <functional>
#include <string>

#include "ossession/qvossession/SysSession.h"

namespace qvossession
{

class WaylandSession : public SysSession
{
public:
    // (pid, session id) -> the process belongs to the session.
    using ProcessMatcher = std::function<bool(int, int)>;

    WaylandSession(std::uint32_t id, ProcessMatcher processMatcher, std::string procRoot = "/proc");
    WaylandSession(const WaylandSession& other) = default;

    std::string ToString() const override;
    // The information stays: logind keeps it.
    void Reset() override {}
    std::shared_ptr<SysSession> Clone() const override;
    std::wstring GetName() const override;
    bool IsAccessible(const qvsystem::SysUser&) const override { return true; }
    // Throws std::bad_function_call without a matcher.
    std::vector<int> GetSessionProcesses(const qvsystem::SysUser& user) const override;
    bool IsSessionBusAvailable() const override;
    void FillEnvironment(qvsystem::Environment&, const qvsystem::SysUser&) const override {}

private:
    const ProcessMatcher m_processMatcher;
    const std::string m_procRoot;
};

}  // namespace qvossession
