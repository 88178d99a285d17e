/*
 * Holds the state that the session kinds have in common: an id, type and info source fixed at
 * construction, and a terminal, VT and info flag that change under the inherited mutex. That mutex
 * is recursive, so code already holding it may call the accessors again. The virtual methods
 * defined here give negative or empty answers, and a kind that offers the feature has to override
 * them.
 */
#include "ossession/qvossession/SysSession.h"

#include <boost/format.hpp>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvossession
{

SysSession::SysSession(std::uint32_t id, SysSessionType type, int infoSource)
    : m_id(id), m_type(type), m_infoSource(infoSource)
{
}

SysSession::SysSession(const SysSession& other)
    : SysSessionBase(other), m_id(other.m_id), m_type(other.m_type), m_infoSource(other.m_infoSource)
{
    // Locks the source, which other threads may be changing; the new object is not yet visible to
    // anyone. The const members above need no lock.
    std::lock_guard<std::recursive_mutex> lock(other.m_mutex);
    m_vt = other.m_vt;
    m_tty = other.m_tty;
    m_pseudoTty = other.m_pseudoTty;
    m_hasInfo = other.m_hasInfo;
}

std::string SysSession::ToString() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Prints the letter's character code, so "A" would show as type=65. The text must not be
    // empty, as front() needs a first character.
    const int letterCode = static_cast<unsigned char>(SessionTypeToLetter(m_type).front());
    return (boost::format("SysSession %1% [type=%2% vt=%3% tty=%4% pseudotty=%5% info=%6% %7%]") % m_id % letterCode %
            m_vt % m_tty % (m_pseudoTty ? "1" : "0") % (m_hasInfo ? "1" : "0") % SysSessionBase::ToString())
        .str();
}

// Returns the changeable fields to their initial values; id, type and info source stay, so the
// session keeps its identity.
void SysSession::Reset()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_vt = kNoVT;
    m_pseudoTty = true;
    m_tty.clear();
    m_hasInfo = false;
    SysSessionBase::Reset();
}

std::shared_ptr<SysSession> SysSession::Clone() const
{
    // This class is abstract and cannot copy itself, so a caller must expect null from a kind that
    // does not override Clone.
    return nullptr;
}

std::wstring SysSession::GetName() const
{
    return qvstd::Utf8ToWide(SessionTypeToLetter(m_type));
}

bool SysSession::IsAccessible(const qvsystem::SysUser&) const
{
    return false;
}

std::vector<int> SysSession::GetSessionProcesses(const qvsystem::SysUser&) const
{
    return {};
}

bool SysSession::IsSessionBusAvailable() const
{
    QV_LOG_FN_BARE(qvapplog::LogLevel::Error, L"invalid type %1%", m_type);
    return false;
}

std::uint32_t SysSession::GetVT() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_vt;
}

std::string SysSession::GetTty() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_tty;
}

bool SysSession::IsPseudoTty() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_pseudoTty;
}

bool SysSession::HasInfo() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_hasInfo;
}

bool SysSession::SetVT(std::uint32_t vt)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const bool changed = m_vt != vt;
    m_vt = vt;
    // Follows the VT on every call, even an unchanged one: kNoVT gives true, any other number
    // false. SetTty leaves this flag alone.
    m_pseudoTty = vt == kNoVT;
    return changed;
}

bool SysSession::SetTty(const std::string& tty)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const bool changed = m_tty != tty;
    m_tty = tty;
    return changed;
}

void SysSession::SetHasInfo(bool hasInfo)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_hasInfo = hasInfo;
}

}  // namespace qvossession
