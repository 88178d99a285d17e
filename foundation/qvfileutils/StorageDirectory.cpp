#include "foundation/qvfileutils/StorageDirectory.h"

#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include "foundation/qvfileutils/SysUserPaths.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvfileutils
{

std::wstring GetSystemDataDirectory()
{
    return GetSystemDataDirectory(::getuid());
}

std::wstring GetSystemDataDirectory(uid_t uid, const std::wstring& rootDataDirectory)
{
    if (uid == 0)
    {
        return rootDataDirectory;
    }
    return qvstd::Utf8ToWide(SysUserPaths(uid).GetDataDirectory());
}

std::wstring GetStorageDirectory()
{
    return GetStorageDirectory(GetSystemDataDirectory());
}

std::wstring GetStorageDirectory(const std::wstring& systemDataDirectory)
{
    const std::wstring directory = systemDataDirectory + L"quorvantis-rm" + L"/";
    const boost::filesystem::path path(qvstd::WideToUtf8(directory));
    if (!boost::filesystem::exists(path))
    {
        boost::filesystem::create_directories(path);
    }
    return directory;
}

}  // namespace qvfileutils
