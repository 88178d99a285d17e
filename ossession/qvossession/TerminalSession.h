#pragma once

// A text login on a terminal device without a virtual terminal number, as
// logind reports it; made by the logind observer, which keeps its
// information itself.

#include <string>

#include "ossession/qvossession/SysSession.h"

namespace qvossession
{

class TerminalSession : public SysSession
{
public:
    TerminalSession(std::uint32_t id, const std::string& tty, std::string service, int infoSource = 1);
    TerminalSession(const TerminalSession& other) = default;

    std::string ToString() const override;
    std::shared_ptr<SysSession> Clone() const override;
    bool IsSameSession(const SysSession& other) const override;
    std::wstring GetName() const override { return L"T"; }
    bool IsAccessible(const qvsystem::SysUser&) const override { return false; }
    void FillEnvironment(qvsystem::Environment&, const qvsystem::SysUser&) const override {}

    const std::string& GetService() const { return m_service; }
    std::string GetServiceName() const override { return m_service; }

private:
    const std::string m_service;
};

}  // namespace qvossession
