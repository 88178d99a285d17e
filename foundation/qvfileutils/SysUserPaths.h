#pragma once

// The per-user folders of the system user looked up from a uid.
//
// A value type; const operations may be called from any thread.

#include <sys/types.h>

#include <string>

#include "foundation/qvfileutils/ISysUserPaths.h"
#include "foundation/qvsystem/SysUser.h"

namespace qvfileutils
{

class SysUserPaths : public ISysUserPaths
{
public:
    explicit SysUserPaths(uid_t uid);
    explicit SysUserPaths(qvsystem::SysUser user);
    ~SysUserPaths() override = default;

    // The home directory followed by "/".
    std::string GetHomeDirectory() const override;
    // Home followed by ".local/share/".
    std::string GetDataDirectory() const override;
    std::string GetDataSubdirectory() const override { return ".local/share/"; }
    // Home followed by ".config/".
    std::string GetConfigDirectory() const override;
    std::string GetConfigSubdirectory() const override { return ".config/"; }

    const qvsystem::SysUser& GetUser() const { return user_; }

private:
    qvsystem::SysUser user_;
};

}  // namespace qvfileutils
