#include "foundation/qvfileutils/StorageDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <cerrno>
#include <cstdio>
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

// Creates the folder and its missing parents, from the outermost down.
void CreateMissing(const std::string& folder, mode_t mode)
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
        MakeFolder(*it, *it == folder ? mode : kParentMode);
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
    const std::size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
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
    CreateMissing(path, mode);
    const uid_t owner = ::geteuid();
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
}

}  // namespace qvfileutils
