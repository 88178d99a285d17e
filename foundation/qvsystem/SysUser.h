#pragma once

// A system account: ids, name, home directory, gecos and shell, looked up by
// uid, and the switch of the calling thread's (or the whole process's) ids
// to it.
//
// A value type without locking.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/qvsystem/Environment.h"

namespace qvsystem
{

// Identity switch flags (bit set).
namespace UserSwitch
{
inline constexpr std::uint16_t Effective = 1;
inline constexpr std::uint16_t Real = 2;
inline constexpr std::uint16_t Saved = 4;
inline constexpr std::uint16_t Uid = 8;
inline constexpr std::uint16_t Gid = 16;
// All threads of the process; otherwise only the calling thread.
inline constexpr std::uint16_t WholeProcess = 32;
// Supplementary groups from the account (only with Real and Gid).
inline constexpr std::uint16_t SupplementaryGroups = 64;
// The calling thread's effective uid, for a scoped task.
inline constexpr std::uint16_t ThreadEffectiveUid = Effective | Uid;
// Everything, for a child process that is to become the user for good.
inline constexpr std::uint16_t Everything = 127;
}  // namespace UserSwitch

class SysUser
{
public:
    static constexpr std::int32_t kNone = -1;

    SysUser() = default;
    // Looks the account up when uid is not -1; a gid other than -1 then
    // replaces the account's.
    explicit SysUser(std::int32_t uid, std::int32_t gid = kNone);
    virtual ~SysUser() = default;
    SysUser(const SysUser&) = default;
    SysUser& operator=(const SysUser&) = default;

    // The user no account matched: "INVALID_USER", no ids.
    static SysUser Invalid();
    // Ids only, without looking an account up.
    static SysUser FromIds(std::int32_t uid, std::int32_t gid);

    std::int32_t GetUid() const { return uid_; }
    std::int32_t GetGid() const { return gid_; }
    void SetGid(std::int32_t gid) { gid_ = gid; }
    const std::string& GetName() const { return name_; }
    const std::string& GetHomeDirectory() const { return home_; }
    const std::string& GetGecos() const { return gecos_; }
    const std::string& GetShell() const { return shell_; }

    bool IsValid() const { return uid_ != kNone; }
    bool HasGid() const { return gid_ != kNone; }
    bool IsComplete() const { return IsValid() && HasGid(); }

    bool operator==(const SysUser& other) const;
    bool operator!=(const SysUser& other) const { return !(*this == other); }

    // "SysUser: name [uid=.., gid=.. home=.. gecos=.. shell=..]"
    virtual std::wstring ToString() const;

    // 0 on success; otherwise the failing mode's bit (Effective, Real or
    // Saved) ORed with Uid, Gid and SupplementaryGroups for the changes of
    // that mode that failed.
    std::uint16_t SwitchTo(std::uint16_t flags) const;

    // Looks uid_ up; falls back to AssignFromEnvironment when there is no
    // account. Public for callers that change the uid of a default object.
    void GetPasswdFromName();

private:
    void AssignFromEnvironment();

    std::int32_t uid_ = kNone;
    std::int32_t gid_ = kNone;
    std::string name_;
    std::string home_;
    std::string gecos_;
    std::string shell_;
    // Kept between lookups, grown while the account does not fit.
    std::size_t bufferSize_ = 0;
};

// The user's environment: this process's own when the user is the effective
// user; empty for another user unless running as root; as root the output
// of `env` run in the user's login shell by su (the name is passed as its own
// argument, never through a shell command line).
Environment GetUserEnvironment(const SysUser& user, const std::string& suProgram = "/bin/su");

}  // namespace qvsystem
