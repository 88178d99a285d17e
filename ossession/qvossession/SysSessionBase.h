#pragma once

// What a login session and a piece of session information have in common:
// key, owning user, state, active and reliable flags.
//
// Thread safety: sources write a session on their own threads while the
// manager's worker and query callers read it, so every field is guarded by
// the object's own lock; getters return copies.

#include <mutex>
#include <string>

#include "foundation/qvsystem/SysUser.h"
#include "ossession/qvossession/SysSessionTypes.h"

namespace qvossession
{

class SysSessionBase
{
public:
    SysSessionBase() = default;
    SysSessionBase(const SysSessionBase& other);
    SysSessionBase& operator=(const SysSessionBase&) = delete;
    virtual ~SysSessionBase() = default;

    virtual std::string ToString() const;
    virtual void Reset();

    std::string GetKey() const;
    qvsystem::SysUser GetUser() const;
    SysSessionState GetState() const;
    bool IsActive() const;
    bool IsReliable() const;

    // Each reports whether the stored value changed.
    bool SetKey(const std::string& key);
    // A change only when the uid differs; the whole record is stored.
    bool SetUser(const qvsystem::SysUser& user);
    bool SetState(SysSessionState state);
    bool SetActive(bool active);
    void SetReliable(bool reliable);

protected:
    mutable std::recursive_mutex m_mutex;

private:
    std::string m_key;
    qvsystem::SysUser m_user;
    SysSessionState m_state = kSessionStateUndef;
    bool m_active = false;
    bool m_reliable = false;
};

}  // namespace qvossession
