/*
 * Stores the fields shared by sessions and session information behind one lock per object. The
 * setters other than SetReliable compare and store in a single locked step, so a caller learns
 * whether to announce a change without a second read that another writer could spoil. Two getter
 * calls are two locked steps and may straddle a write; ToString reads its fields under one.
 */
#include "ossession/qvossession/SysSessionBase.h"

#include <boost/format.hpp>

namespace qvossession
{

// Locks only the source, since no other thread can reach an object under construction. The mutex
// is not copied: the new object gets its own.
SysSessionBase::SysSessionBase(const SysSessionBase& other)
{
    std::lock_guard<std::recursive_mutex> lock(other.m_mutex);
    m_key = other.m_key;
    m_user = other.m_user;
    m_state = other.m_state;
    m_active = other.m_active;
    m_reliable = other.m_reliable;
}

std::string SysSessionBase::ToString() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return (boost::format("id=%1% user=%2% state=%3% active=%4% reliable=%5%") % m_key % m_user.GetName() %
            SessionStateToString(m_state) % (m_active ? "1" : "0") % (m_reliable ? "1" : "0"))
        .str();
}

// Reports no change, unlike most setters here, so a caller whose listeners must know has to
// announce it.
void SysSessionBase::Reset()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_key.clear();
    m_user = qvsystem::SysUser::Invalid();
    m_state = kSessionStateUndef;
    m_active = false;
    m_reliable = false;
}

std::string SysSessionBase::GetKey() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_key;
}

qvsystem::SysUser SysSessionBase::GetUser() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_user;
}

SysSessionState SysSessionBase::GetState() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_state;
}

bool SysSessionBase::IsActive() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_active;
}

bool SysSessionBase::IsReliable() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_reliable;
}

bool SysSessionBase::SetKey(const std::string& key)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const bool changed = m_key != key;
    m_key = key;
    return changed;
}

bool SysSessionBase::SetUser(const qvsystem::SysUser& user)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Storing uid 1000 over uid 1000 returns false, even if the rest of the record differs.
    const bool changed = m_user.GetUid() != user.GetUid();
    m_user = user;
    return changed;
}

bool SysSessionBase::SetState(SysSessionState state)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const bool changed = m_state != state;
    m_state = state;
    return changed;
}

bool SysSessionBase::SetActive(bool active)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const bool changed = m_active != active;
    m_active = active;
    return changed;
}

void SysSessionBase::SetReliable(bool reliable)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_reliable = reliable;
}

}  // namespace qvossession
