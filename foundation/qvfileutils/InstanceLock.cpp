#include "foundation/qvfileutils/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace qvfileutils
{
namespace
{

pid_t ReadHolder(int fd)
{
    char text[32] = {};
    const ssize_t got = ::pread(fd, text, sizeof(text) - 1, 0);
    if (got <= 0)
    {
        return 0;
    }
    pid_t pid = 0;
    const auto parsed = std::from_chars(text, text + got, pid);
    return parsed.ec == std::errc() && pid > 0 ? pid : 0;
}

// Written over the old text and then cut to its length, so a refused
// process reading meanwhile finds a number, never an empty file. Only a name
// for the refused: the lock itself is what counts, so a failed write changes
// nothing.
void WriteHolder(int fd)
{
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size()))
    {
        [[maybe_unused]] const int cut = ::ftruncate(fd, static_cast<off_t>(pid.size()));
    }
}

}  // namespace

std::unique_ptr<InstanceLock> InstanceLock::TryAcquire(const boost::filesystem::path& path, Refusal& refusal)
{
    refusal = Refusal{};
    int fd = -1;
    // flock needs only a descriptor: a file another user planted here (or a
    // second name of some other file, a link, a FIFO) would let its planter
    // hold the lock, or take it from every instance. Only this user's own
    // regular file with one link is a lock; anything else at the name goes
    // (the folder is the service's own, so it is a leftover of a time it was
    // open to others) and a new file is made in its place. An instance that
    // runs holds a file that passes, so its lock is never taken away.
    for (int attempt = 0; fd < 0; ++attempt)
    {
        // O_NONBLOCK: a FIFO at the name must not hold the start up.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        const int openError = errno;
        struct stat info
        {
        };
        if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
            info.st_nlink == 1)
        {
            break;
        }
        const int error = fd >= 0 ? EPERM : openError;
        // Removed only while the name still names what was looked at: a
        // second instance starting at the same moment may have put its own
        // lock there already.
        bool stillThere = true;
        if (fd >= 0)
        {
            struct stat named
            {
            };
            stillThere =
                ::lstat(path.c_str(), &named) == 0 && named.st_dev == info.st_dev && named.st_ino == info.st_ino;
            ::close(fd);
            fd = -1;
        }
        else if (openError != ELOOP)
        {
            refusal.errorNumber = openError;
            return nullptr;
        }
        if (attempt == 2 || (stillThere && ::unlink(path.c_str()) != 0 && errno != ENOENT))
        {
            refusal.errorNumber = error;
            return nullptr;
        }
        refusal.replacedEntries += stillThere ? 1 : 0;
    }
    int result = 0;
    do
    {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0)
    {
        refusal.errorNumber = errno;
        refusal.heldByOther = errno == EWOULDBLOCK;
        refusal.holder = refusal.heldByOther ? ReadHolder(fd) : 0;
        ::close(fd);
        return nullptr;
    }
    WriteHolder(fd);
    return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

void InstanceLock::NameThisProcess() const
{
    WriteHolder(fd_);
}

InstanceLock::InstanceLock(int fd) : fd_(fd) {}

InstanceLock::~InstanceLock()
{
    ::close(fd_);
}

}  // namespace qvfileutils
