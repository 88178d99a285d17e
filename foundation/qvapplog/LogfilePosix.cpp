#include "foundation/qvapplog/LogfilePosix.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/path.hpp>
#include <cerrno>
#include <cstdio>
#include <string>

#include "foundation/qvapplog/PrivateLogFolder.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvapplog
{
namespace
{

// Anyone but this user who may write the folder can put a link or a file of
// their own at the log's name and have our lines written where they want.
bool IsInFolderOthersCanWrite(const std::string& path)
{
    return IsFolderOpenToOthers(boost::filesystem::path(path).parent_path().string());
}

}  // namespace

LogfilePosix::~LogfilePosix()
{
    std::lock_guard<std::mutex> lock(mutex_);
    file_.Close();
}

bool LogfilePosix::Open(const std::wstring& path, bool /*flag*/)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_.IsOpen())
    {
        return true;
    }
    const std::string narrowPath = qvstd::WideToUtf8(path);
    const bool openToOthers = IsInFolderOthersCanWrite(narrowPath);
    // Where others may write, only a regular file of this user's with one
    // link is taken; elsewhere an administrator's link at the name is
    // followed.
    if (!file_.Open(narrowPath, qvsystem::File::ModeAppend,
                    openToOthers ? qvsystem::File::FlagOwnedRegularFile : qvsystem::File::FlagPrivateMode))
    {
        return false;
    }
    // The log names users and sessions: only its owner reads it, whatever
    // mode it was found with (earlier versions left it readable to all).
    // Where others may write, that is the file's only mode; elsewhere a
    // group an administrator gave it keeps it unless others may read too.
    const int fd = ::fileno(file_.GetHandle());
    struct stat info
    {
    };
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
        (openToOthers ? (info.st_mode & 07777) != (S_IRUSR | S_IWUSR) : (info.st_mode & S_IRWXO) != 0))
    {
        [[maybe_unused]] const int changed = ::fchmod(fd, S_IRUSR | S_IWUSR);
    }
    return true;
}

void LogfilePosix::Close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    file_.Close();
}

bool LogfilePosix::WriteLine(const std::wstring& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!file_.IsOpen())
    {
        return false;
    }
    // One write of the whole line straight to the descriptor (opened for
    // appending: it lands at the end, also when another process appends to
    // the same file), never through the stream's buffer, which would keep a
    // part that did not fit and put it in front of a later line.
    const std::string bytes = qvstd::WideToUtf8(text);
    const int fd = ::fileno(file_.GetHandle());
    ssize_t written = 0;
    do
    {
        written = ::write(fd, bytes.data(), bytes.size());
    } while (written < 0 && errno == EINTR);
    if (written == static_cast<ssize_t>(bytes.size()))
    {
        return true;
    }
    const int error = errno;
    if (written > 0)
    {
        // The disk filled in the middle of the line: take the part out again,
        // or the next line would be joined to it. Only while the file still
        // ends where the part ends (nobody appended after it).
        const off_t end = ::lseek(fd, 0, SEEK_CUR);
        struct stat info
        {
        };
        if (end >= written && ::fstat(fd, &info) == 0 && info.st_size == end)
        {
            [[maybe_unused]] const int truncated = ::ftruncate(fd, end - written);
        }
    }
    errno = written > 0 ? ENOSPC : error;
    return false;
}

std::int64_t LogfilePosix::GetSize()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!file_.IsOpen())
    {
        return 0;
    }
    // From the descriptor the lines are written to: the stream's own idea
    // of its position is not kept up by those writes.
    struct stat info
    {
    };
    return ::fstat(::fileno(file_.GetHandle()), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : -1;
}

std::wstring LogfilePosix::GetPath()
{
    return {};
}

void LogfilePosix::OnOpened() {}

int LogfilePosix::GetDescriptor()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return file_.IsOpen() ? ::fileno(file_.GetHandle()) : -1;
}

}  // namespace qvapplog
