/*
 * Resolves a uid to its account data, switches the ids of a thread or the whole process to that
 * account, and builds the environment a login of it would get. Construction asks the passwd
 * database and falls back to the process environment. Switching works in the fixed order real,
 * effective, saved and stops after the first of these that fails, because the later steps depend
 * on the ids the earlier ones left.
 */
#include "foundation/qvsystem/SysUser.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/RunCommand.h"

extern char** environ;

namespace qvsystem
{
namespace
{

constexpr std::size_t kLookupBufferStep = 4096;
constexpr std::chrono::seconds kUserEnvironmentTimeout{10};

// The raw system calls change the calling thread only; the glibc wrappers
// change every thread of the process.
bool SetResUid(uid_t real, uid_t effective, uid_t saved, bool wholeProcess)
{
    if (wholeProcess)
    {
        return ::setresuid(real, effective, saved) == 0;
    }
    return ::syscall(SYS_setresuid, real, effective, saved) == 0;
}

bool SetResGid(gid_t real, gid_t effective, gid_t saved, bool wholeProcess)
{
    if (wholeProcess)
    {
        return ::setresgid(real, effective, saved) == 0;
    }
    return ::syscall(SYS_setresgid, real, effective, saved) == 0;
}

bool InitGroups(const std::string& name, gid_t gid, bool wholeProcess)
{
    if (wholeProcess)
    {
        return ::initgroups(name.c_str(), gid) == 0;
    }
    int count = 32;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // When the array is too small the call fails and stores the needed size in count. With 40
    // groups the first call leaves count at 40, the array grows to 41 and the second call
    // succeeds. The extra element makes the array grow even if count came back unchanged.
    while (::getgrouplist(name.c_str(), gid, groups.data(), &count) < 0)
    {
        groups.resize(static_cast<std::size_t>(count) + 1);
        count = static_cast<int>(groups.size());
    }
    return ::syscall(SYS_setgroups, static_cast<std::size_t>(count), groups.data()) == 0;
}

void GetResUid(uid_t& real, uid_t& effective, uid_t& saved)
{
    ::syscall(SYS_getresuid, &real, &effective, &saved);
}

// For the setresuid and setresgid families, -1 means "leave this id as it is", so each call below
// can change a single id.
constexpr uid_t kUnchangedUid = static_cast<uid_t>(-1);
constexpr gid_t kUnchangedGid = static_cast<gid_t>(-1);

// An unset variable and an empty one look the same to the caller; both count as no value.
std::string EnvOrEmpty(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

SysUser::SysUser(std::int32_t uid, std::int32_t gid) : uid_(uid)
{
    if (uid_ != kNone)
    {
        GetPasswdFromName();
    }
    // Runs after the lookup so that an explicit gid wins over the account's primary group.
    if (gid != kNone)
    {
        gid_ = gid;
    }
}

SysUser SysUser::Invalid()
{
    SysUser user;
    user.name_ = "INVALID_USER";
    return user;
}

// Does no passwd lookup: only the ids are set and the other fields keep their defaults, so the
// result need not equal a looked-up user with the same ids.
SysUser SysUser::FromIds(std::int32_t uid, std::int32_t gid)
{
    SysUser user;
    user.uid_ = uid;
    user.gid_ = gid;
    return user;
}

bool SysUser::operator==(const SysUser& other) const
{
    return name_ == other.name_ && home_ == other.home_ && uid_ == other.uid_ && gid_ == other.gid_ &&
           gecos_ == other.gecos_ && shell_ == other.shell_;
}

std::wstring SysUser::ToString() const
{
    return (boost::wformat(L"SysUser: %1% [uid=%2%, gid=%3% home=%4% gecos=%5% shell=%6%]") % qvstd::Utf8ToWide(name_) %
            uid_ % gid_ % qvstd::Utf8ToWide(home_) % qvstd::Utf8ToWide(gecos_) % qvstd::Utf8ToWide(shell_))
        .str();
}

// Searches by uid_. The strings in the entry point into the local buffer, so they are copied into
// the members before it goes away. An account that does not exist gives error 0 with a null result
// and takes the same fallback as a real error.
void SysUser::GetPasswdFromName()
{
    if (bufferSize_ < kLookupBufferStep)
    {
        bufferSize_ = kLookupBufferStep;
    }
    std::vector<char> buffer(bufferSize_);
    struct passwd entry
    {
    };
    struct passwd* found = nullptr;
    int error = 0;
    while ((error = ::getpwuid_r(static_cast<uid_t>(uid_), &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
    {
        // ERANGE means the entry did not fit: 4096 bytes become 8192, then 12288. The size is kept
        // in the member, so another lookup on this object starts with it.
        bufferSize_ += kLookupBufferStep;
        buffer.resize(bufferSize_);
    }
    if (error == 0 && found != nullptr)
    {
        name_ = found->pw_name != nullptr ? found->pw_name : "";
        uid_ = static_cast<std::int32_t>(found->pw_uid);
        gid_ = static_cast<std::int32_t>(found->pw_gid);
        gecos_ = found->pw_gecos != nullptr ? found->pw_gecos : "";
        home_ = found->pw_dir != nullptr ? found->pw_dir : "";
        shell_ = found->pw_shell != nullptr ? found->pw_shell : "";
        return;
    }
    QV_LOG_FN_BARE(qvapplog::LogLevel::Critical, L"getpwuid_r failed for '%1%' (error=%2%)", uid_, error);
    AssignFromEnvironment();
}

void SysUser::AssignFromEnvironment()
{
    name_.clear();
    const auto realUid = static_cast<std::int32_t>(::getuid());
    // The environment describes the user running the process, so it is consulted only for the real
    // uid; for another uid the name stays empty and the failure is logged. USER=anna with
    // USERNAME=ben ends the same way, while either one alone is accepted.
    if (uid_ == realUid)
    {
        name_ = EnvOrEmpty("USER");
        if (const char* userName = std::getenv("USERNAME"); userName != nullptr)
        {
            if (name_.empty())
            {
                name_ = userName;
            }
            else if (name_ != userName)
            {
                // USER and USERNAME disagree: trust neither.
                name_.clear();
            }
        }
    }
    if (!name_.empty())
    {
        home_ = EnvOrEmpty("HOME");
        shell_ = EnvOrEmpty("SHELL");
        return;
    }
    QV_LOG(qvapplog::LogLevel::Critical, L"SysUser::AssignFromEnvironment failed '%1%', '%2%')'", uid_, realUid);
}

// Returns 0 on success, otherwise the bit of the failing step (Real, Effective or Saved) combined
// with the bits of what failed in it; a refused effective gid gives Effective | Gid. Nothing is
// rolled back: ids changed before the failure stay changed. An id equal to kNone is skipped and
// not reported.
std::uint16_t SysUser::SwitchTo(std::uint16_t flags) const
{
    const bool wholeProcess = (flags & UserSwitch::WholeProcess) != 0;
    const bool changeUid = (flags & UserSwitch::Uid) != 0 && uid_ != kNone;
    const bool changeGid = (flags & UserSwitch::Gid) != 0 && gid_ != kNone;
    const auto uid = static_cast<uid_t>(uid_);
    const auto gid = static_cast<gid_t>(gid_);

    if ((flags & UserSwitch::Real) != 0)
    {
        std::uint16_t failed = 0;
        if (changeGid)
        {
            if (!SetResGid(gid, kUnchangedGid, kUnchangedGid, wholeProcess))
            {
                failed |= UserSwitch::Gid;
            }
            // Supplementary groups are set only here, together with a real gid; the flag has no
            // effect on the effective and saved steps.
            if ((flags & UserSwitch::SupplementaryGroups) != 0 && !InitGroups(name_, gid, wholeProcess))
            {
                failed |= UserSwitch::SupplementaryGroups;
            }
        }
        if (changeUid && !SetResUid(uid, kUnchangedUid, kUnchangedUid, wholeProcess))
        {
            failed |= UserSwitch::Uid;
        }
        if (failed != 0)
        {
            return static_cast<std::uint16_t>(UserSwitch::Real | failed);
        }
    }

    if ((flags & UserSwitch::Effective) != 0 && (changeUid || changeGid))
    {
        std::uint16_t failed = 0;
        uid_t realUid = 0;
        uid_t effectiveUid = 0;
        uid_t savedUid = 0;
        GetResUid(realUid, effectiveUid, savedUid);
        // Changing the gid needs root; get it back first when the thread
        // gave it up only for the effective id.
        if (effectiveUid != 0 && (realUid == 0 || savedUid == 0))
        {
            SetResUid(kUnchangedUid, 0, kUnchangedUid, wholeProcess);
        }
        // The gid goes before the uid, because giving up effective uid 0 also gives up the right
        // to set an arbitrary gid.
        if (changeGid && !SetResGid(kUnchangedGid, gid, kUnchangedGid, wholeProcess))
        {
            failed |= UserSwitch::Gid;
        }
        // Runs even when only the gid was requested, to undo the temporary return to root: with
        // real uid 0 and effective uid 1000, the effective uid goes to 0, the gid is set, and 1000
        // is put back here.
        if (!SetResUid(kUnchangedUid, changeUid ? uid : effectiveUid, kUnchangedUid, wholeProcess))
        {
            failed |= UserSwitch::Uid;
        }
        if (failed != 0)
        {
            return static_cast<std::uint16_t>(UserSwitch::Effective | failed);
        }
    }

    // Comes last because a saved uid of 0 is one of the two ways the effective step can get root
    // back. If that step has just dropped root, setting the saved id still works, since the kernel
    // lets an unprivileged thread set it to the value its effective id already has.
    if ((flags & UserSwitch::Saved) != 0)
    {
        std::uint16_t failed = 0;
        if (changeGid && !SetResGid(kUnchangedGid, kUnchangedGid, gid, wholeProcess))
        {
            failed |= UserSwitch::Gid;
        }
        if (changeUid && !SetResUid(kUnchangedUid, kUnchangedUid, uid, wholeProcess))
        {
            failed |= UserSwitch::Uid;
        }
        if (failed != 0)
        {
            return static_cast<std::uint16_t>(UserSwitch::Saved | failed);
        }
    }
    return 0;
}

// For the effective user this is the process's own environment. For another user it is what env
// prints in a login shell started through suProgram, and an empty environment when that cannot be
// had.
Environment GetUserEnvironment(const SysUser& user, const std::string& suProgram)
{
    if (user.GetUid() == static_cast<std::int32_t>(::geteuid()))
    {
        return Environment(environ);
    }
    // Without root, su would ask for a password, and without a name there is no account to pass to
    // it.
    if (::geteuid() != 0 || user.GetName().empty())
    {
        return Environment();
    }

    CommandOptions options;
    // A login shell that hangs (a profile script waiting for input, a
    // network home folder) must not hold up the caller for long.
    options.timeout = kUserEnvironmentTimeout;
    options.maxOutputBytes = 1024 * 1024;
    const CommandResult run = RunCommand({suProgram, "-l", "-c", "env", "--", user.GetName()}, options);
    Environment result;
    // Only a complete listing is an environment (an account without a
    // login shell makes su fail).
    if (!run.Succeeded())
    {
        QV_LOG_FN(qvapplog::LogLevel::Warning, L"%1% failed (%2%)", qvstd::Utf8ToWide(suProgram),
                  qvstd::Utf8ToWide(run.Describe()));
        return result;
    }
    std::string_view lines(run.output);
    while (!lines.empty())
    {
        const auto end = lines.find('\n');
        // A last line without a newline is still parsed: for "A=1\nB=2" the second search finds no
        // end, so substr takes the rest and the view is emptied, which ends the loop.
        result.ParseEntry(std::string(lines.substr(0, end)));
        lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
    }
    return result;
}

}  // namespace qvsystem
