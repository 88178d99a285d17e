/*
 * Reads whole files under a size bound, finds the holder of a conflicting record lock, and hands
 * file replacement to AtomicFileWriter. ReadFileToString joins the two lower steps:
 * OpenBoundedFile checks type and size on the open descriptor, and ReadBounded applies the bound
 * again to the bytes that really arrive. Errors travel through errno, so it is copied before a
 * close or another system call can change it.
 */
#include "foundation/qvfileutils/FileUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstdint>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvfileutils/AtomicFileWriter.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvfileutils
{
namespace
{

std::wstring Wide(const boost::filesystem::path& path)
{
    return qvstd::Utf8ToWide(path.string());
}

}  // namespace

int OpenBoundedFile(const std::string& path, std::size_t maxBytes, bool followLinks)
{
    int fd = -1;
    do
    {
        // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that the type
        // check below can refuse it. O_NOCTTY keeps a terminal at the path from becoming the
        // controlling one.
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
    {
        return -1;
    }
    struct stat info
    {
    };
    int error = 0;
    // Asks the descriptor, not the path, so the checks concern the very file that was opened even
    // if the name is replaced meanwhile.
    if (::fstat(fd, &info) != 0)
    {
        error = errno;
    }
    else if (!S_ISREG(info.st_mode))
    {
        error = EINVAL;
    }
    else if (static_cast<std::uintmax_t>(info.st_size) > maxBytes)
    {
        // A file of exactly maxBytes still passes.
        error = EFBIG;
    }
    if (error != 0)
    {
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool ReadBounded(int fd, std::size_t maxBytes, std::string& content)
{
    content.clear();
    // One allocation for a file that keeps its size while it is read.
    struct stat info
    {
    };
    // The size is only a hint for the reservation; if fstat fails or the size is over the bound,
    // the loop below still decides the result.
    if (::fstat(fd, &info) == 0 && info.st_size > 0 && static_cast<std::uintmax_t>(info.st_size) <= maxBytes)
    {
        content.reserve(static_cast<std::size_t>(info.st_size));
    }
    char buffer[65536];
    off_t offset = 0;
    for (;;)
    {
        // pread with its own offset starts at byte 0 wherever the descriptor stands, and leaves
        // that position unmoved.
        const ssize_t n = ::pread(fd, buffer, sizeof(buffer), offset);
        if (n < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return false;
        }
        if (n == 0)
        {
            return true;
        }
        // The content never exceeds the bound, so the subtraction cannot wrap. With a bound of 100
        // and 90 bytes held, a read of 10 is accepted and one of 11 gives EFBIG.
        if (static_cast<std::size_t>(n) > maxBytes - content.size())
        {
            errno = EFBIG;
            return false;
        }
        content.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
}

bool ReadFileToString(const boost::filesystem::path& path, std::string& out, std::size_t maxBytes, int* errorNumber)
{
    const auto result = [errorNumber](int error) {
        if (errorNumber != nullptr)
        {
            *errorNumber = error;
        }
        return error == 0;
    };
    const int fd = OpenBoundedFile(path.string(), maxBytes, true);
    if (fd < 0)
    {
        // Saved before stat below overwrites errno. That second look only picks the log line and
        // its size; the caller gets the error of the open.
        const int error = errno;
        struct stat info
        {
        };
        if (::stat(path.c_str(), &info) != 0)
        {
            QV_LOG(qvapplog::LogLevel::Info, L"qvfileutils::ReadFileToString(): File %1% does not exist.", Wide(path));
        }
        else if (error == EFBIG)
        {
            QV_LOG(qvapplog::LogLevel::Error,
                   L"qvfileutils::ReadFileToString(): File %1% is larger than %2% bytes, size is %3%.", Wide(path),
                   maxBytes, static_cast<std::uintmax_t>(info.st_size));
        }
        else if (error == EINVAL)
        {
            QV_LOG(qvapplog::LogLevel::Error, L"qvfileutils::ReadFileToString(): Could not read size of file %1%",
                   Wide(path));
        }
        else
        {
            QV_LOG(qvapplog::LogLevel::Error, L"qvfileutils::ReadFileToString(): Error reading file %1%, size is %2%.",
                   Wide(path), static_cast<std::uintmax_t>(info.st_size));
        }
        return result(error);
    }
    struct stat info
    {
    };
    std::string content;
    int error = 0;
    // This size is taken before reading and is the length the content is later measured against:
    // if it says 100 and 80 bytes arrive, the result is EIO.
    if (::fstat(fd, &info) != 0 || info.st_size == 0)
    {
        ::close(fd);
        QV_LOG(qvapplog::LogLevel::Error, L"qvfileutils::ReadFileToString(): Could not read size of file %1%",
               Wide(path));
        return result(ENODATA);
    }
    if (!ReadBounded(fd, maxBytes, content))
    {
        error = errno;
    }
    // A file that shrank since it was opened, or one of sysfs that claims
    // more than it holds, is not read whole.
    else if (content.size() < static_cast<std::uintmax_t>(info.st_size))
    {
        error = EIO;
    }
    ::close(fd);
    if (error == EFBIG)
    {
        QV_LOG(qvapplog::LogLevel::Error,
               L"qvfileutils::ReadFileToString(): File %1% is larger than %2% bytes, size is %3%.", Wide(path),
               maxBytes, static_cast<std::uintmax_t>(info.st_size));
        return result(error);
    }
    if (error != 0)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"qvfileutils::ReadFileToString(): Error reading file %1%, size is %2%.",
               Wide(path), static_cast<std::uintmax_t>(info.st_size));
        return result(error);
    }
    // The caller's string is touched only after all checks have passed.
    out = std::move(content);
    return result(0);
}

pid_t GetLockingProcessId(int fd, int* errorNumber)
{
    struct flock lock
    {
    };
    // F_GETLK takes no lock; it asks what would block this one. A write lock conflicts with read
    // and write locks alike, and start 0 with length 0 covers the file to its end, however far it
    // grows.
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    if (::fcntl(fd, F_GETLK, &lock) != 0)
    {
        if (errorNumber != nullptr)
        {
            *errorNumber = errno;
        }
        return 0;
    }
    if (errorNumber != nullptr)
    {
        *errorNumber = 0;
    }
    // The kernel sets F_UNLCK when nothing conflicts, and otherwise describes one blocking lock.
    // Record locks of the calling process itself do not conflict, so they are not reported.
    return lock.l_type == F_UNLCK ? 0 : lock.l_pid;
}

bool FileUtils::TruncateWriteToFile(const boost::filesystem::path& path, const std::string& data)
{
    int error = 0;
    if (AtomicFileWriter::Write(path, data, &error))
    {
        return true;
    }
    // The clean-up inside Write may have changed errno since the step failed, so the reported
    // error is put back.
    errno = error;
    QV_LOG_FN(qvapplog::LogLevel::Error, L"Error writing file %1%, size is %2%.", Wide(path), data.size());
    return false;
}

}  // namespace qvfileutils
