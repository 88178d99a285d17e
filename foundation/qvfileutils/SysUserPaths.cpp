#include "foundation/qvfileutils/SysUserPaths.h"

#include <utility>

#include "foundation/qvpaths/RuntimePaths.h"

namespace qvfileutils
{

SysUserPaths::SysUserPaths(uid_t uid) : user_(static_cast<std::int32_t>(uid)) {}

SysUserPaths::SysUserPaths(qvsystem::SysUser user) : user_(std::move(user)) {}

std::string SysUserPaths::GetHomeDirectory() const
{
    // A home of "/" (some service users') or written with a trailing "/"
    // names no folder with "//".
    const std::string home = user_.GetHomeDirectory();
    return home.empty() ? "/" : qvpaths::AsFolder(home);
}

std::string SysUserPaths::GetDataDirectory() const
{
    return GetHomeDirectory() + GetDataSubdirectory();
}

std::string SysUserPaths::GetConfigDirectory() const
{
    return GetHomeDirectory() + GetConfigSubdirectory();
}

}  // namespace qvfileutils
