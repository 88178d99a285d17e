#include "foundation/qvfileutils/SysUserPaths.h"

#include <utility>

namespace qvfileutils
{

SysUserPaths::SysUserPaths(uid_t uid) : user_(static_cast<std::int32_t>(uid)) {}

SysUserPaths::SysUserPaths(qvsystem::SysUser user) : user_(std::move(user)) {}

std::string SysUserPaths::GetHomeDirectory() const
{
    return user_.GetHomeDirectory() + "/";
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
