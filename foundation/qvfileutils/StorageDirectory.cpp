#include "foundation/qvfileutils/StorageDirectory.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/exception.hpp>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <vector>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvfileutils/SysUserPaths.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/UniqueFd.h"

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

std::string Joined(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

bool OursOrRoots(const struct stat& info, uid_t owner)
{
    return info.st_uid == owner || info.st_uid == 0;
}

// Nobody but root and this user can add, remove or rename its entries.
bool OnlyWeWrite(const struct stat& info, uid_t owner)
{
    return OursOrRoots(info, owner) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Others may add entries, but cannot move or remove one of ours.
bool StickyKeepsOurs(const struct stat& info, uid_t owner)
{
    return OursOrRoots(info, owner) && (info.st_mode & S_ISVTX) != 0;
}

// A folder on the walk: a descriptor that only names it (O_PATH: a search
// right is all it takes), its status and the path it was reached by.
struct WalkedFolder
{
    int fd = -1;
    struct stat info
    {
    };
    std::string text;
};

// mkdir applies the umask, which only ever takes bits away: the folder is
// made private first and opened up to `mode` afterwards, so it is never
// wider than asked, not even for a moment. One that appeared meanwhile is
// left to the caller's checks.
void MakeFolderIn(const WalkedFolder& parent, const std::string& name, mode_t mode, uid_t owner)
{
    const std::string path = Joined(parent.text, name);
    // Nothing is created in a folder another user may write to without the
    // sticky bit, nor in one of another user: they could put their own
    // folder or link at the name first, or swap it afterwards.
    if (!OnlyWeWrite(parent.info, owner) && !StickyKeepsOurs(parent.info, owner))
    {
        QV_LOG(qvapplog::LogLevel::Error,
               L"EnsureOwnFolder: not creating %1% in %2% (owner %3%, mode %4%), which another user could change",
               qvstd::Utf8ToWide(path), qvstd::Utf8ToWide(parent.text), parent.info.st_uid,
               OctalMode(parent.info.st_mode));
        Raise("the folder could be redirected by another user", path, EPERM);
    }
    if (::mkdirat(parent.fd, name.c_str(), 0700) != 0)
    {
        if (errno == EEXIST)
        {
            return;
        }
        Raise("cannot create the folder", path, errno);
    }
    const qvsystem::UniqueFd folder(::openat(parent.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.Get() < 0 || ::fchmod(folder.Get(), mode) != 0)
    {
        Raise("cannot set the mode of the folder", path, errno);
    }
}

// The names of a path, without empty ones and ".".
std::deque<std::string> Components(const std::string& path)
{
    std::deque<std::string> components;
    std::size_t begin = 0;
    while (begin <= path.size())
    {
        const std::size_t slash = std::min(path.find('/', begin), path.size());
        const std::string name = path.substr(begin, slash - begin);
        if (!name.empty() && name != ".")
        {
            components.push_back(name);
        }
        begin = slash + 1;
    }
    return components;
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

// A folder that is not this user's, or that others may write, is taken
// back: anyone who can write it can swap the files in it.
void TakeBack(int folder, const struct stat& info, const std::string& path, mode_t mode, uid_t owner)
{
    const bool foreign = info.st_uid != owner;
    if (!foreign && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0)
    {
        return;
    }
    QV_LOG(qvapplog::LogLevel::Error,
           L"EnsureOwnFolder: %1% (owner %2%, mode %3%) is not this service's alone; taking it back as owner %4%, "
           L"mode %5%",
           qvstd::Utf8ToWide(path), info.st_uid, OctalMode(info.st_mode), owner, OctalMode(mode));
    if ((foreign && ::fchown(folder, owner, ::getegid()) != 0) || ::fchmod(folder, mode) != 0)
    {
        const int error = errno;
        QV_LOG(qvapplog::LogLevel::Error, L"EnsureOwnFolder: cannot take back %1%; not using it",
               qvstd::Utf8ToWide(path));
        Raise("cannot take back the folder", path, error);
    }
    SetAsidePlantedEntries(folder, path, owner);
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
    // The repair at the end changes whatever the path leads to, so it is
    // walked a name at a time, never following a symbolic link blindly:
    // each lookup happens in a folder held open, and a link is followed
    // only when neither it nor any folder it was reached through could have
    // been changed by another user. A root link into a folder anyone may
    // write (/tmp) could meet a link of that user's there, leading to their
    // own folder or to /etc.
    std::vector<std::unique_ptr<qvsystem::UniqueFd>> held;
    // Opens with `open` and keeps the descriptor to the end; errno stays
    // that of the open.
    auto hold = [&held](auto open) {
        held.reserve(held.size() + 1);
        const int fd = open();
        const int error = errno;
        held.push_back(std::make_unique<qvsystem::UniqueFd>(fd));
        errno = error;
        return fd;
    };
    const bool absolute = !path.empty() && path.front() == '/';
    WalkedFolder current;
    auto startAt = [&](const std::string& start) {
        current.fd = hold([&] { return ::open(start.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
        if (current.fd < 0 || ::fstat(current.fd, &current.info) != 0)
        {
            Raise("cannot open the folder", start, errno);
        }
        current.text = start;
    };
    startAt(absolute ? "/" : ".");
    // Every folder looked up in so far was writable by root and this user
    // alone; a sticky one (/tmp) does not count.
    bool nobodyElseOnTheWay = true;
    int linksFollowed = 0;
    std::deque<std::string> rest = Components(path);
    while (!rest.empty())
    {
        const std::string name = rest.front();
        rest.pop_front();
        const bool last = rest.empty();
        if (last && name == "..")
        {
            Raise("the folder is named by \"..\"", path, EINVAL);
        }
        nobodyElseOnTheWay = nobodyElseOnTheWay && OnlyWeWrite(current.info, owner);
        const std::string entryText = Joined(current.text, name);
        auto lookUp = [&] { return ::openat(current.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); };
        int entry = hold(lookUp);
        if (entry < 0 && errno == ENOENT)
        {
            MakeFolderIn(current, name, last ? mode : kParentMode, owner);
            entry = hold(lookUp);
        }
        struct stat info
        {
        };
        if (entry < 0 || ::fstat(entry, &info) != 0)
        {
            Raise("cannot read the status of", entryText, errno);
        }
        if (S_ISLNK(info.st_mode))
        {
            if (!OursOrRoots(info, owner) || !nobodyElseOnTheWay)
            {
                QV_LOG(qvapplog::LogLevel::Error,
                       L"EnsureOwnFolder: %1% leads through the symbolic link %2% (owner %3%) in %4% (owner %5%, mode "
                       L"%6%), which another user could have placed or redirected; not using it",
                       qvstd::Utf8ToWide(path), qvstd::Utf8ToWide(entryText), info.st_uid,
                       qvstd::Utf8ToWide(current.text), current.info.st_uid, OctalMode(current.info.st_mode));
                Raise("the folder could be redirected by another user", path, EPERM);
            }
            if (++linksFollowed > 40)
            {
                Raise("too many symbolic links", path, ELOOP);
            }
            char target[PATH_MAX];
            const ssize_t length = ::readlinkat(entry, "", target, sizeof(target));
            if (length <= 0 || static_cast<std::size_t>(length) >= sizeof(target))
            {
                Raise("cannot read the symbolic link", entryText, length < 0 ? errno : ENAMETOOLONG);
            }
            const std::string targetText(target, static_cast<std::size_t>(length));
            std::deque<std::string> targetComponents = Components(targetText);
            rest.insert(rest.begin(), targetComponents.begin(), targetComponents.end());
            if (targetText.front() == '/')
            {
                startAt("/");
            }
            continue;
        }
        if (!S_ISDIR(info.st_mode))
        {
            Raise("not a folder", entryText, ENOTDIR);
        }
        if (!last)
        {
            current = WalkedFolder{entry, info, entryText};
            continue;
        }
        // The folder itself: nobody else may be able to put another in its
        // place, so the folder holding it must be root's or this user's and
        // writable by no one else, or sticky with an entry of root's or this
        // user's.
        if (!OnlyWeWrite(current.info, owner) && !(StickyKeepsOurs(current.info, owner) && OursOrRoots(info, owner)))
        {
            QV_LOG(qvapplog::LogLevel::Error,
                   L"EnsureOwnFolder: %1% (owner %2%, in %3% of owner %4%, mode %5%) could be redirected by another "
                   L"user; not using it",
                   qvstd::Utf8ToWide(path), info.st_uid, qvstd::Utf8ToWide(current.text), current.info.st_uid,
                   OctalMode(current.info.st_mode));
            Raise("the folder could be redirected by another user", path, EPERM);
        }
        // Opened in the folder looked at, and checked to be the entry looked
        // at: the folder checked is the folder changed.
        const qvsystem::UniqueFd folder(
            ::openat(current.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened
        {
        };
        if (folder.Get() < 0 || ::fstat(folder.Get(), &opened) != 0)
        {
            Raise("cannot open the folder", path, errno);
        }
        if (opened.st_dev != info.st_dev || opened.st_ino != info.st_ino)
        {
            Raise("the folder was replaced while it was looked at", path, EAGAIN);
        }
        TakeBack(folder.Get(), opened, path, mode, owner);
        return;
    }
    Raise("no folder named", path, EINVAL);
}

}  // namespace qvfileutils
