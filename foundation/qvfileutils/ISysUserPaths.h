#pragma once

// The per-user folders of one system user (UTF-8, each ending in "/").

#include <string>

namespace qvfileutils
{

class ISysUserPaths
{
public:
    virtual ~ISysUserPaths() = default;

    virtual std::string GetHomeDirectory() const = 0;
    virtual std::string GetDataDirectory() const = 0;
    virtual std::string GetDataSubdirectory() const = 0;
    virtual std::string GetConfigDirectory() const = 0;
    virtual std::string GetConfigSubdirectory() const = 0;
};

}  // namespace qvfileutils
