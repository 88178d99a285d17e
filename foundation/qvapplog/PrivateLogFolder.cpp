#include "foundation/qvapplog/PrivateLogFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/path.hpp>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "foundation/qvapplog/ApplicationLogPathsUnix.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvapplog
{
bool IsOwnClosedFolder(const std::string& path)
{
    struct stat info
    {
    };
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

bool IsFolderOpenToOthers(const std::string& folder)
{
    struct stat info
    {
    };
    return ::stat(folder.empty() ? "." : folder.c_str(), &info) != 0 || info.st_uid != ::geteuid() ||
           (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

std::string MakePrivateLogFolder(const std::string& folder, const std::string& stem)
{
    std::string base = folder.empty() ? std::string(".") : folder;
    while (base.size() > 1 && base.back() == '/')
    {
        base.pop_back();
    }
    const std::string fixed = base + "/" + stem + ".uid" + std::to_string(::geteuid());
    // The same folder run after run, while it is ours: the log goes on
    // where it was.
    if (::mkdir(fixed.c_str(), S_IRWXU) == 0 || errno == EEXIST)
    {
        if (IsOwnClosedFolder(fixed))
        {
            return fixed;
        }
    }
    // Taken by someone else (or left open): a new name, made with O_EXCL
    // semantics and a random part, which nobody can have made first.
    std::vector<char> name(fixed.begin(), fixed.end());
    const std::string suffix = ".XXXXXX";
    name.insert(name.end(), suffix.begin(), suffix.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr)
    {
        return {};
    }
    return std::string(name.data());
}

std::string CrashFolderFor(const std::string& folder, const std::string& logFile, const std::string& previous)
{
    if (folder.empty() || !IsFolderOpenToOthers(folder))
    {
        return folder;
    }
    if (!previous.empty() && boost::filesystem::path(previous).parent_path() == boost::filesystem::path(folder) &&
        IsOwnClosedFolder(previous))
    {
        return previous;
    }
    const std::string stem =
        boost::filesystem::path(logFile.empty() ? qvstd::WideToUtf8(kServiceLogFileName) : logFile).stem().string();
    const std::string made = MakePrivateLogFolder(folder, stem);
    return made.empty() ? folder : made;
}

}  // namespace qvapplog
