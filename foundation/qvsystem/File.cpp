/*
 * Wraps a stdio stream that one object owns and closes. Open takes one of two routes: plain fopen,
 * or, for the flags that need checks or a restricted creation mode, a descriptor that is opened
 * first and turned into a stream last. Both set the handle and path only on success, so a failed
 * open leaves the object closed with the error recorded. The remaining methods work on that handle
 * and tolerate its absence.
 */
#include "foundation/qvsystem/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "foundation/qvstd/StringConversion.h"

namespace qvsystem
{

File::File(const std::string& path, int mode, int flags)
{
    Open(path, mode, flags);
}

File::File(const std::wstring& path, int mode, int flags)
{
    Open(path, mode, flags);
}

File::~File()
{
    // The result of Close is dropped here; a caller who must know whether the last buffered data
    // was written calls Close itself.
    Close();
}

File::File(File&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, nullptr)), lastError_(other.lastError_)
{
    // A moved-from string has an unspecified value, so it is cleared to keep the path empty while
    // closed.
    other.path_.clear();
}

File& File::operator=(File&& other) noexcept
{
    // Without this check, self-assignment would close the object's own stream.
    if (this != &other)
    {
        Close();
        path_ = std::move(other.path_);
        other.path_.clear();
        handle_ = std::exchange(other.handle_, nullptr);
        lastError_ = other.lastError_;
    }
    return *this;
}

std::string File::ModeText(int mode, int flags)
{
    std::string text;
    switch (mode)
    {
        case ModeRead:
            text = "r";
            break;
        case ModeReadUpdate:
            text = "r+";
            break;
        case ModeWrite:
            text = "w";
            break;
        case ModeWriteUpdate:
            text = "w+";
            break;
        case ModeAppend:
            text = "a";
            break;
        case ModeAppendUpdate:
            text = "a+";
            break;
        default:
            break;
    }
    // The letter goes last: ModeAppendUpdate with FlagBinary gives "a+b".
    if ((flags & FlagBinary) != 0)
    {
        text += 'b';
    }
    return text;
}

bool File::Open(const std::wstring& path, int mode, int flags)
{
    return Open(qvstd::WideToUtf8(path), mode, flags);
}

bool File::Open(const std::string& path, int mode, int flags)
{
    if (handle_ != nullptr)
    {
        // The recorded error is not touched here, so GetLastError still tells of an earlier failed
        // open, if there was one.
        return false;
    }
    if ((flags & (FlagOwnedRegularFile | FlagPrivateMode)) != 0)
    {
        return OpenDescriptor(path, mode, flags);
    }
    // "e": close-on-exec from the open on, so a child started by another
    // thread in between does not get the file.
    const std::string openMode = ModeText(mode, flags) + ((flags & FlagKeepOnExec) == 0 ? "e" : "");
    std::FILE* handle = std::fopen(path.c_str(), openMode.c_str());
    if (handle == nullptr)
    {
        lastError_ = errno;
        return false;
    }
    handle_ = handle;
    path_ = qvstd::Utf8ToWide(path);
    return true;
}

bool File::OpenDescriptor(const std::string& path, int mode, int flags)
{
    int access = 0;
    bool truncate = false;
    switch (mode)
    {
        case ModeRead:
            access = O_RDONLY;
            break;
        case ModeReadUpdate:
            access = O_RDWR;
            break;
        case ModeWrite:
            access = O_WRONLY | O_CREAT;
            // Truncation is only noted, not requested with O_TRUNC, which would empty the file
            // before its owner and type have been checked.
            truncate = true;
            break;
        case ModeWriteUpdate:
            access = O_RDWR | O_CREAT;
            truncate = true;
            break;
        case ModeAppend:
            access = O_WRONLY | O_CREAT | O_APPEND;
            break;
        case ModeAppendUpdate:
            access = O_RDWR | O_CREAT | O_APPEND;
            break;
        default:
            lastError_ = EINVAL;
            return false;
    }
    const bool owned = (flags & FlagOwnedRegularFile) != 0;
    // O_NONBLOCK keeps a planted FIFO from blocking the open; it is cleared
    // again once the file is known to be a regular one.
    int openFlags = access | O_NOCTTY | (owned ? O_NOFOLLOW | O_NONBLOCK : 0);
    if ((flags & FlagKeepOnExec) == 0)
    {
        openFlags |= O_CLOEXEC;
    }
    // The mode applies only when this call creates the file; an existing one keeps its
    // permissions.
    const int fd = ::open(path.c_str(), openFlags, 0600);
    if (fd < 0)
    {
        lastError_ = errno;
        return false;
    }
    // The error arrives by value, so errno is read before close can change it.
    auto fail = [&](int error) {
        ::close(fd);
        lastError_ = error;
        return false;
    };
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0)
    {
        return fail(errno);
    }
    // The checks use the open descriptor rather than the path, so they describe the very file that
    // will be used even if the name is replaced meanwhile. A link count other than 1 rejects a
    // file that is also reachable under another name.
    if (owned && (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || info.st_nlink != 1))
    {
        return fail(EPERM);
    }
    // The current flags are read first so that only O_NONBLOCK is removed and O_APPEND survives
    // for the append modes.
    const int statusFlags = ::fcntl(fd, F_GETFL);
    if (owned && (statusFlags < 0 || ::fcntl(fd, F_SETFL, statusFlags & ~O_NONBLOCK) != 0))
    {
        return fail(errno);
    }
    if (truncate && ::ftruncate(fd, 0) != 0)
    {
        return fail(errno);
    }
    // fdopen with "w" does not truncate; the descriptor decides the access.
    std::FILE* handle = ::fdopen(fd, ModeText(mode, flags).c_str());
    // The descriptor belongs to this function until fdopen succeeds; from then on fclose closes it
    // along with the stream.
    if (handle == nullptr)
    {
        return fail(errno);
    }
    handle_ = handle;
    path_ = qvstd::Utf8ToWide(path);
    return true;
}

bool File::Close()
{
    if (handle_ == nullptr)
    {
        return true;
    }
    // fclose writes out what is still buffered, so an earlier write can first show its failure
    // here. The handle is dropped either way, because the stream must not be used again even after
    // a failed fclose.
    const int result = std::fclose(handle_);
    handle_ = nullptr;
    path_.clear();
    return result == 0;
}

std::string File::GetPath() const
{
    return qvstd::WideToUtf8(path_);
}

bool File::IsEof() const
{
    return handle_ != nullptr && std::feof(handle_) != 0;
}

bool File::IsError() const
{
    return handle_ != nullptr && std::ferror(handle_) != 0;
}

bool File::SeekToEnd()
{
    return handle_ != nullptr && std::fseek(handle_, 0, SEEK_END) == 0;
}

std::int64_t File::Tell() const
{
    if (handle_ == nullptr)
    {
        return 0;
    }
    return static_cast<std::int64_t>(::ftello(handle_));
}

bool File::Flush()
{
    return handle_ != nullptr && std::fflush(handle_) == 0;
}

std::size_t File::Write(const void* data, std::size_t elementSize, std::size_t count)
{
    if (handle_ == nullptr)
    {
        return 0;
    }
    return std::fwrite(data, elementSize, count, handle_);
}

bool File::WriteString(const std::string& text)
{
    // fwrite returns 0 for a size of zero, which would look like a failure, so empty text succeeds
    // whenever a stream is open.
    if (text.empty())
    {
        return handle_ != nullptr;
    }
    // The whole text is passed as one element: five bytes make one element of size 5, and a
    // partial write returns 0 rather than a byte count.
    return Write(text.data(), text.size(), 1) == 1;
}

}  // namespace qvsystem
