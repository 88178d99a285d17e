#include "foundation/qvfileutils/StorageDirectory.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvfileutils/SysUserPaths.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvfileutils
{

namespace
{

// Parents the service has to create (/var/opt on a bare system) are
// ordinary system folders that others may pass through.
constexpr mode_t kParentMode = 0755;

[[noreturn]] void Raise(const char* what, const std::string& path, int error)
{
    throw boost::filesystem::filesystem_error(what, boost::filesystem::path(path),
                                              boost::system::error_code(error, boost::system::system_category()));
}

std::string WithoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
    {
        path.pop_back();
    }
    return path;
}

std::wstring OctalMode(mode_t mode)
{
    char text[8] = {};
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return qvstd::Utf8ToWide(text);
}

class Descriptor
{
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
        {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }

private:
    const int fd_;
};

// mkdir applies the umask, which only ever takes bits away: the folder is
// made private first and opened up to `mode` afterwards, so it is never
// wider than asked, not even for a moment. One that appeared meanwhile is
// left to the caller's check.
void MakeFolder(const std::string& path, mode_t mode)
{
    if (::mkdir(path.c_str(), 0700) != 0)
    {
        if (errno == EEXIST)
        {
            return;
        }
        Raise("cannot create the folder", path, errno);
    }
    const Descriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.Get() < 0 || ::fchmod(folder.Get(), mode) != 0)
    {
        Raise("cannot set the mode of the folder", path, errno);
    }
}

std::string ParentOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// Nothing is created in a folder another user may write to without the
// sticky bit, nor in one of another user: they could put their own folder or
// link at the name first, or swap it afterwards.
void RefuseToCreateIn(const std::string& parent, const std::string& path, uid_t owner)
{
    struct stat info
    {
    };
    if (::stat(parent.c_str(), &info) != 0)
    {
        Raise("cannot read the status of", parent, errno);
    }
    const bool ours = info.st_uid == owner || info.st_uid == 0;
    if (ours && ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (info.st_mode & S_ISVTX) != 0))
    {
        return;
    }
    QV_LOG(qvapplog::LogLevel::Error,
           L"EnsureOwnFolder: not creating %1% in %2% (owner %3%, mode %4%), which another user could change",
           qvstd::Utf8ToWide(path), qvstd::Utf8ToWide(parent), info.st_uid, OctalMode(info.st_mode));
    Raise("the folder could be redirected by another user", path, EPERM);
}

// Creates the folder and its missing parents, from the outermost down, each
// only after the folder it goes into was found safe.
void CreateMissing(const std::string& folder, mode_t mode, uid_t owner)
{
    std::vector<std::string> missing;
    std::string path = folder;
    struct stat info
    {
    };
    while (!path.empty() && ::stat(path.c_str(), &info) != 0)
    {
        if (errno != ENOENT)
        {
            Raise("cannot read the status of", path, errno);
        }
        missing.push_back(path);
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos)
        {
            break;
        }
        path = WithoutTrailingSlashes(path.substr(0, slash));
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    {
        RefuseToCreateIn(ParentOf(*it), *it, owner);
        MakeFolder(*it, *it == folder ? mode : kParentMode);
    }
}

// What may stay in a folder that was open to others: only what could be
// ours, a regular file of this user with no second name elsewhere. A planted
// store file would be read as ours, a planted lock file could be held by its
// planter, and a link or a second name leads out of the folder. Other files
// and folders are moved aside under a name no store reads; anything else
// (links, FIFOs, sockets, devices) is removed, which removes only the name.
void SetAsidePlantedEntries(int folderFd, const std::string& path, uid_t owner)
{
    const int listFd = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    DIR* const dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (dir == nullptr)
    {
        if (listFd >= 0)
        {
            ::close(listFd);
        }
        Raise("cannot list the folder", path, errno);
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir))
    {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
        {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    const std::string stamp = std::to_string(::time(nullptr));
    for (const std::string& name : names)
    {
        struct stat info
        {
        };
        if (::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        {
            continue;  // gone meanwhile
        }
        if (S_ISREG(info.st_mode) && info.st_uid == owner && info.st_nlink == 1)
        {
            continue;
        }
        const std::wstring entryText = qvstd::Utf8ToWide(path + "/" + name);
        if (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))
        {
            bool moved = false;
            std::string aside;
            for (int n = 0; n < 100 && !moved; ++n)
            {
                // Cut so that the new name fits where the planted one did.
                aside = name.substr(0, 200) + ".planted-" + stamp + (n == 0 ? "" : "-" + std::to_string(n));
                moved = ::renameat2(folderFd, name.c_str(), folderFd, aside.c_str(), RENAME_NOREPLACE) == 0;
                if (!moved && errno == EINVAL)
                {
                    // A file system without the flag: the folder is this
                    // user's alone by now, so nobody can slip a file in
                    // between the test and the rename.
                    struct stat existing
                    {
                    };
                    if (::fstatat(folderFd, aside.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
                    {
                        errno = EEXIST;
                    }
                    else if (errno == ENOENT)
                    {
                        moved = ::renameat(folderFd, name.c_str(), folderFd, aside.c_str()) == 0;
                    }
                }
                if (!moved && errno != EEXIST)
                {
                    break;
                }
            }
            if (moved)
            {
                QV_LOG(qvapplog::LogLevel::Error,
                       L"EnsureOwnFolder: %1% (owner %2%, links %3%) is not this service's; moved aside as %4%",
                       entryText, info.st_uid, info.st_nlink, qvstd::Utf8ToWide(aside));
                continue;
            }
        }
        else if (::unlinkat(folderFd, name.c_str(), 0) == 0)
        {
            QV_LOG(qvapplog::LogLevel::Error,
                   L"EnsureOwnFolder: %1% (owner %2%, mode %3%) is not this service's; removed", entryText, info.st_uid,
                   OctalMode(info.st_mode));
            continue;
        }
        const int error = errno;
        QV_LOG(qvapplog::LogLevel::Error,
               L"EnsureOwnFolder: cannot set aside %1%, which is not this service's; "
               L"not using the folder",
               entryText);
        Raise("cannot set aside an entry that is not the service's", path + "/" + name, error);
    }
}

// The repair below changes whatever the path leads to, so nobody else may be
// able to redirect it: the folder holding it must be root's or this user's
// and writable by no one else, or sticky (others cannot move or remove what
// is not theirs) with an entry of root's or this user's; a symbolic link
// must be root's or this user's (an administrator who moved the folder),
// never one another user planted to have /tmp or their own folder taken.
void RefuseIfRedirectable(const std::string& path, uid_t owner)
{
    const std::string parent = ParentOf(path);
    struct stat parentInfo
    {
    };
    struct stat entryInfo
    {
    };
    if (::stat(parent.c_str(), &parentInfo) != 0 || ::lstat(path.c_str(), &entryInfo) != 0)
    {
        Raise("cannot read the status of", path, errno);
    }
    const bool parentOurs = parentInfo.st_uid == owner || parentInfo.st_uid == 0;
    const bool entryOurs = entryInfo.st_uid == owner || entryInfo.st_uid == 0;
    const bool onlyWeWrite = parentOurs && (parentInfo.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    const bool stickyKeepsIt = parentOurs && (parentInfo.st_mode & S_ISVTX) != 0 && entryOurs;
    if ((onlyWeWrite || stickyKeepsIt) && (!S_ISLNK(entryInfo.st_mode) || entryOurs))
    {
        return;
    }
    QV_LOG(qvapplog::LogLevel::Error,
           L"EnsureOwnFolder: %1% (owner %2%, in %3% of owner %4%, mode %5%) could be redirected by another user; "
           L"not using it",
           qvstd::Utf8ToWide(path), entryInfo.st_uid, qvstd::Utf8ToWide(parent), parentInfo.st_uid,
           OctalMode(parentInfo.st_mode));
    Raise("the folder could be redirected by another user", path, EPERM);
}

}  // namespace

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
    EnsureOwnFolder(boost::filesystem::path(qvstd::WideToUtf8(directory)), kStorageDirectoryMode);
    return directory;
}

void EnsureOwnFolder(const boost::filesystem::path& folderPath, mode_t mode)
{
    const std::string path = WithoutTrailingSlashes(folderPath.string());
    const uid_t owner = ::geteuid();
    CreateMissing(path, mode, owner);
    RefuseIfRedirectable(path, owner);
    // Follows a symbolic link (one checked above): an administrator may have
    // moved the folder; what counts is the folder the files end up in.
    const Descriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info
    {
    };
    if (folder.Get() < 0 || ::fstat(folder.Get(), &info) != 0)
    {
        Raise("cannot open the folder", path, errno);
    }
    const bool foreign = info.st_uid != owner;
    if (!foreign && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0)
    {
        return;
    }
    QV_LOG(qvapplog::LogLevel::Error,
           L"EnsureOwnFolder: %1% (owner %2%, mode %3%) is not this service's alone; taking it back as owner %4%, "
           L"mode %5%",
           qvstd::Utf8ToWide(path), info.st_uid, OctalMode(info.st_mode), owner, OctalMode(mode));
    // Through the descriptor: the folder checked is the folder changed.
    if ((foreign && ::fchown(folder.Get(), owner, ::getegid()) != 0) || ::fchmod(folder.Get(), mode) != 0)
    {
        const int error = errno;
        QV_LOG(qvapplog::LogLevel::Error, L"EnsureOwnFolder: cannot take back %1%; not using it",
               qvstd::Utf8ToWide(path));
        Raise("cannot take back the folder", path, error);
    }
    SetAsidePlantedEntries(folder.Get(), path, owner);
}

}  // namespace qvfileutils
