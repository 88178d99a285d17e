#pragma once

// Switches ids to a user for a scope and back. Without
// UserSwitch::WholeProcess only the calling thread changes, so the switch
// must begin and end on the same thread, and that thread's work in between
// runs as the user.

#include <cstdint>

#include "foundation/qvsystem/SysUser.h"

namespace qvsystem
{

class ScopedUserSwitch
{
public:
    // An incomplete user (uid or gid missing) is not switched to; the result
    // code is then the flags.
    ScopedUserSwitch(const SysUser& user, std::uint16_t flags);
    ~ScopedUserSwitch();
    ScopedUserSwitch(const ScopedUserSwitch&) = delete;
    ScopedUserSwitch& operator=(const ScopedUserSwitch&) = delete;

    // The code SysUser::SwitchTo gave (0 on success).
    std::uint16_t GetResult() const { return result_; }
    bool Succeeded() const { return result_ == 0; }

    // Switches back to the saved ids; true when that succeeded or there was
    // nothing to restore. Runs at most once.
    bool Restore();

private:
    std::int32_t realGid_ = SysUser::kNone;
    std::int32_t realUid_ = SysUser::kNone;
    std::int32_t effectiveGid_ = SysUser::kNone;
    std::int32_t effectiveUid_ = SysUser::kNone;
    std::uint16_t flags_ = 0;
    std::uint16_t result_ = 0;
};

}  // namespace qvsystem
