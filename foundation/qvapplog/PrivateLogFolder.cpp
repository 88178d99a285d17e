#include "foundation/qvapplog/PrivateLogFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/path.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/qvapplog/ApplicationLogPathsUnix.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvapplog
{
namespace
{

constexpr const char* kRandomSuffix = ".XXXXXX";

// "/tmp/", "/tmp" and "/tmp/." are one folder.
std::string WithoutFinalSlashes(const std::string& folder)
{
    std::string base = folder.empty() ? std::string(".") : folder;
    while (base.size() > 1 && base.back() == '/')
    {
        base.pop_back();
    }
    return base;
}

// A folder with a random name that an earlier call (of this run or an
// earlier one) made for `fixed`, still this user's and closed to all
// others: the first by name, so every caller settles on the same one.
// Others cannot make a folder that is this user's, so what is found here
// was made by this user.
std::string FindEarlierRandomFolder(const std::string& base, const std::string& fixed)
{
    const std::string prefix = boost::filesystem::path(fixed).filename().string() + ".";
    const std::size_t length = prefix.size() + std::strlen(kRandomSuffix) - 1;
    DIR* folder = ::opendir(base.c_str());
    if (folder == nullptr)
    {
        return {};
    }
    std::vector<std::string> found;
    // Anyone may fill a folder open to all: past this many entries a new
    // folder is made rather than the whole folder read.
    constexpr std::size_t kMaxLooked = 1000000;
    std::size_t looked = 0;
    while (const dirent* entry = ::readdir(folder))
    {
        if (++looked > kMaxLooked)
        {
            break;
        }
        const std::string name = entry->d_name;
        if (name.size() == length && name.compare(0, prefix.size(), prefix) == 0 &&
            IsOwnClosedFolder(base + "/" + name))
        {
            found.push_back(name);
        }
    }
    ::closedir(folder);
    if (found.empty())
    {
        return {};
    }
    return base + "/" + *std::min_element(found.begin(), found.end());
}

}  // namespace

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
    const std::string base = WithoutFinalSlashes(folder);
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
    // Taken by someone else (or left open): the folder with a random name
    // made the last time, so that every call of every start does not leave
    // one more behind; else a new name, made with O_EXCL semantics and a
    // random part, which nobody can have made first.
    if (std::string earlier = FindEarlierRandomFolder(base, fixed); !earlier.empty())
    {
        return earlier;
    }
    std::vector<char> name(fixed.begin(), fixed.end());
    const std::string suffix = kRandomSuffix;
    name.insert(name.end(), suffix.begin(), suffix.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr)
    {
        return {};
    }
    return std::string(name.data());
}

bool RenameOverOwnFile(const std::string& from, const std::string& to)
{
    const std::string folder = boost::filesystem::path(to).parent_path().string();
    if (!IsFolderOpenToOthers(folder))
    {
        return ::rename(from.c_str(), to.c_str()) == 0;
    }
    struct stat folderInfo
    {
    };
    if (::stat(folder.empty() ? "." : folder.c_str(), &folderInfo) != 0)
    {
        return false;
    }
    // Without the sticky bit (or in a folder of another user's) anyone may
    // swap the entry between the look below and the rename.
    if ((folderInfo.st_mode & S_ISVTX) == 0 || (folderInfo.st_uid != 0 && folderInfo.st_uid != ::geteuid()))
    {
        errno = EPERM;
        return false;
    }
    struct stat found
    {
    };
    if (::lstat(to.c_str(), &found) != 0)
    {
        if (errno != ENOENT)
        {
            return false;
        }
        // Free now; whatever someone puts there meanwhile stays.
        return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
    }
    if (!S_ISREG(found.st_mode) || found.st_uid != ::geteuid() || found.st_nlink != 1)
    {
        errno = EEXIST;
        return false;
    }
    // This user's file: the sticky bit keeps anyone else from taking it
    // away and putting their own in its place.
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool RenameIntoOwnClosedFolder(const std::string& from, const std::string& folder, const std::string& name)
{
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folderFd < 0)
    {
        return false;
    }
    struct stat info
    {
    };
    bool renamed = false;
    if (::fstat(folderFd, &info) != 0)
    {
    }
    else if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    {
        errno = EPERM;
    }
    else
    {
        renamed = ::renameat(AT_FDCWD, from.c_str(), folderFd, name.c_str()) == 0;
    }
    const int error = errno;
    ::close(folderFd);
    errno = error;
    return renamed;
}

std::string CrashFolderFor(const std::string& folder, const std::string& logFile, const std::string& previous)
{
    if (folder.empty() || !IsFolderOpenToOthers(folder))
    {
        return folder;
    }
    if (!previous.empty() &&
        WithoutFinalSlashes(boost::filesystem::path(previous).parent_path().string()) == WithoutFinalSlashes(folder) &&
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
