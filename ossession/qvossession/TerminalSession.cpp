/*
 * Implements the session kind for text logins, which is identified by its terminal device and
 * service rather than by its id.
 */
#include "ossession/qvossession/TerminalSession.h"

namespace qvossession
{

TerminalSession::TerminalSession(std::uint32_t id, const std::string& tty, std::string service, int infoSource)
    : SysSession(id, kSessionTypeTerminal, infoSource), m_service(std::move(service))
{
    SetTty(tty);
}

std::string TerminalSession::ToString() const
{
    return "TerminalSession: " + m_service + " [" + SysSession::ToString() + "]";
}

std::shared_ptr<SysSession> TerminalSession::Clone() const
{
    return std::make_shared<TerminalSession>(*this);
}

bool TerminalSession::IsSameSession(const SysSession& other) const
{
    const auto* terminal = dynamic_cast<const TerminalSession*>(&other);
    // Ids are not compared: sessions 5 and 9 with the same tty and service count as the same
    // session.
    return other.IsType(kSessionTypeTerminal) && terminal != nullptr && other.GetTty() == GetTty() &&
           terminal->m_service == m_service;
}

}  // namespace qvossession
