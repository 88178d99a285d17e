#include "foundation/qvfileutils/AtomicFileWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace qvfileutils
{
namespace
{

int OpenExclusive(const std::string& path)
{
    int fd = -1;
    do
    {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool WriteAll(int fd, std::string_view data)
{
    while (!data.empty())
    {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return false;
        }
        if (written == 0)
        {
            errno = EIO;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool SyncDirectory(const boost::filesystem::path& directory)
{
    const std::string name = directory.empty() ? std::string(".") : directory.string();
    const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
    {
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    errno = error;
    return synced;
}

}  // namespace

boost::filesystem::path AtomicFileWriter::TemporaryPath(const boost::filesystem::path& path)
{
    return boost::filesystem::path(path.string() + ".tmp." + std::to_string(::getpid()) + "." +
                                   std::to_string(::syscall(SYS_gettid)));
}

bool AtomicFileWriter::Write(const boost::filesystem::path& path, std::string_view data, int* errorNumber)
{
    auto finish = [errorNumber](bool success, int error) {
        if (errorNumber != nullptr)
        {
            *errorNumber = success ? 0 : error;
        }
        return success;
    };
    if (path.empty() || !path.has_filename())
    {
        return finish(false, EINVAL);
    }
    const std::string temporary = TemporaryPath(path).string();

    int fd = OpenExclusive(temporary);
    if (fd < 0 && errno == EEXIST)
    {
        // Only a crash of an earlier process with this id leaves the name
        // behind; anything but our own plain file there is not ours to
        // remove.
        struct stat info
        {
        };
        if (::lstat(temporary.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
            ::unlink(temporary.c_str()) == 0)
        {
            fd = OpenExclusive(temporary);
        }
        else
        {
            errno = EEXIST;
        }
    }
    if (fd < 0)
    {
        return finish(false, errno);
    }

    int error = 0;
    bool written = WriteAll(fd, data) && ::fsync(fd) == 0;
    if (!written)
    {
        error = errno;
    }
    if (::close(fd) != 0 && written)
    {
        written = false;
        error = errno;
    }
    if (written && ::rename(temporary.c_str(), path.string().c_str()) != 0)
    {
        written = false;
        error = errno;
    }
    if (!written)
    {
        ::unlink(temporary.c_str());
        return finish(false, error);
    }
    // The rename is durable only once the folder is synced. The new content
    // is in place, but the caller keeps its data marked unsaved and writes
    // again.
    if (!SyncDirectory(path.parent_path()))
    {
        return finish(false, errno);
    }
    return finish(true, 0);
}

}  // namespace qvfileutils
