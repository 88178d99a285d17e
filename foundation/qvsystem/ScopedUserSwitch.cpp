/*
 * Notes the calling thread's real and effective ids, switches to another user, and puts the noted
 * ids back on request or at scope end. The constructor fills the saved fields, and Restore, which
 * the destructor also calls, reads and clears them. A field left at kNone was not asked for.
 */
#include "foundation/qvsystem/ScopedUserSwitch.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace qvsystem
{
namespace
{

void GetIds(long call, std::int32_t& real, std::int32_t& effective)
{
    unsigned int r = 0;
    unsigned int e = 0;
    // The call fills three ids, so the saved one needs a place too; it is dropped.
    unsigned int s = 0;
    // The calling thread's ids; the glibc wrappers would do the same, but
    // the raw call states it.
    ::syscall(call, &r, &e, &s);
    real = static_cast<std::int32_t>(r);
    effective = static_cast<std::int32_t>(e);
}

}  // namespace

ScopedUserSwitch::ScopedUserSwitch(const SysUser& user, std::uint16_t flags)
{
    if (!user.IsComplete())
    {
        // flags_ stays 0, so Restore has nothing to undo.
        result_ = flags;
        return;
    }
    constexpr std::uint16_t kAllModes = UserSwitch::Effective | UserSwitch::Real | UserSwitch::Saved;
    // A switch of all three id sets is for good: there is nothing to go
    // back to.
    if ((flags & kAllModes) != kAllModes)
    {
        std::int32_t realUid = SysUser::kNone;
        std::int32_t effectiveUid = SysUser::kNone;
        std::int32_t realGid = SysUser::kNone;
        std::int32_t effectiveGid = SysUser::kNone;
        GetIds(SYS_getresuid, realUid, effectiveUid);
        GetIds(SYS_getresgid, realGid, effectiveGid);
        if ((flags & UserSwitch::Effective) != 0)
        {
            if ((flags & UserSwitch::Gid) != 0)
            {
                effectiveGid_ = effectiveGid;
            }
            if ((flags & UserSwitch::Uid) != 0)
            {
                effectiveUid_ = effectiveUid;
            }
        }
        if ((flags & UserSwitch::Real) != 0)
        {
            if ((flags & UserSwitch::Gid) != 0)
            {
                realGid_ = realGid;
            }
            if ((flags & UserSwitch::Uid) != 0)
            {
                realUid_ = realUid;
            }
        }
        // Set before the switch and whatever its result, so Restore also runs after a failed one.
        flags_ = flags;
    }
    result_ = user.SwitchTo(flags);
}

ScopedUserSwitch::~ScopedUserSwitch()
{
    Restore();
}

bool ScopedUserSwitch::Restore()
{
    bool restored = true;
    // Real ids go first: flags_ is passed whole and may name Effective too, so the effective ids
    // get their own values afterwards. If this step fails, that one is skipped.
    if ((flags_ & UserSwitch::Real) != 0 && (realUid_ != SysUser::kNone || realGid_ != SysUser::kNone))
    {
        SysUser user = realUid_ != SysUser::kNone ? SysUser(realUid_) : SysUser::FromIds(SysUser::kNone, 0);
        user.SetGid(realGid_);
        restored = user.SwitchTo(flags_) == 0;
    }
    if (restored && (flags_ & UserSwitch::Effective) != 0 &&
        (effectiveUid_ != SysUser::kNone || effectiveGid_ != SysUser::kNone))
    {
        // Drops the Real and Saved bits: Real|Effective|Uid becomes Effective|Uid.
        const auto modeFlags = static_cast<std::uint16_t>(
            UserSwitch::Effective | (flags_ & (UserSwitch::Uid | UserSwitch::Gid | UserSwitch::WholeProcess)));
        restored = SysUser::FromIds(effectiveUid_, effectiveGid_).SwitchTo(modeFlags) == 0;
    }
    // Cleared even after a failure, so a second call does nothing and returns true.
    realGid_ = realUid_ = effectiveGid_ = effectiveUid_ = SysUser::kNone;
    flags_ = 0;
    return restored;
}

}  // namespace qvsystem
