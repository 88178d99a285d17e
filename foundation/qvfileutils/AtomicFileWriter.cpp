/*
 * Replaces a file through an exclusive create, write, fsync, close, rename and folder fsync,
 * passing back the errno of the step that failed. Write is built from WriteTemporary and
 * SyncFolder, which a caller may also use in that order with its own way of putting the file in
 * place between them. The temporary name ties the methods together: Write computes it a second
 * time after WriteTemporary, which works because both run on one thread, and the search for stale
 * files parses the process and thread ids back out of it.
 */
#include "foundation/qvfileutils/AtomicFileWriter.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

namespace qvfileutils
{
namespace
{

int OpenExclusive(const std::string& path)
{
    int fd = -1;
    do
    {
        // O_EXCL fails with EEXIST for whatever is at the name, a dangling link included;
        // WriteTemporary relies on that errno to notice a leftover.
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
            // A return of zero sets no errno, yet the callers read errno on failure; trying again
            // could loop without end.
            errno = EIO;
            return false;
        }
        // write may take fewer bytes than offered: if 4 of 10 go through, the view shrinks to the
        // last 6 and the loop offers those. Empty data skips the loop and succeeds.
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool SyncDirectory(const boost::filesystem::path& directory)
{
    // A bare file name has an empty parent path, which means the current directory; opening an
    // empty name would fail with ENOENT.
    const std::string name = directory.empty() ? std::string(".") : directory.string();
    const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
    {
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    // close may overwrite errno, and SyncFolder reads it after a failed fsync.
    const int error = errno;
    ::close(fd);
    errno = error;
    return synced;
}

// Whether the writer a temporary name stands for may still be at work. A
// process whose existence cannot be ruled out counts as running.
bool WriterMayRun(pid_t pid, pid_t tid)
{
    if (pid == ::getpid())
    {
        // Signal 0 delivers nothing and only tests existence. ESRCH alone proves the target gone,
        // so EPERM, for instance, counts as running.
        return ::syscall(SYS_tgkill, pid, tid, 0) == 0 || errno != ESRCH;
    }
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// "<pid>.<tid>", both positive decimal numbers that fit a pid_t.
bool ParseWriter(const std::string& text, pid_t& pid, pid_t& tid)
{
    const std::size_t dot = text.find('.');
    if (dot == std::string::npos)
    {
        return false;
    }
    auto parse = [](std::string_view digits, pid_t& out) {
        const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), out);
        // from_chars stops at the first character that is no digit, so the end must be reached as
        // well: "12.34" gives 12 and 34, while "12.34x" and "12.3.4" are refused. A number too
        // large for pid_t sets ec.
        return result.ec == std::errc() && result.ptr == digits.data() + digits.size() && out > 0;
    };
    const std::string_view all(text);
    return parse(all.substr(0, dot), pid) && parse(all.substr(dot + 1), tid);
}

}  // namespace

std::vector<boost::filesystem::path> AtomicFileWriter::StaleTemporaryFiles(const boost::filesystem::path& path)
{
    std::vector<boost::filesystem::path> stale;
    if (path.empty() || !path.has_filename())
    {
        return stale;
    }
    const std::string folder = path.parent_path().empty() ? std::string(".") : path.parent_path().string();
    const std::string prefix = path.filename().string() + ".tmp.";
    DIR* const dir = ::opendir(folder.c_str());
    if (dir == nullptr)
    {
        return stale;
    }
    // This descriptor belongs to the directory stream and goes with closedir; it must not be
    // closed on its own.
    const int folderFd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir))
    {
        const std::string name = entry->d_name;
        pid_t pid = 0;
        pid_t tid = 0;
        if (name.compare(0, prefix.size(), prefix) != 0 || !ParseWriter(name.substr(prefix.size()), pid, tid) ||
            WriterMayRun(pid, tid))
        {
            continue;
        }
        struct stat info
        {
        };
        // Looked up relative to the open folder, so the entry checked is in the folder being
        // listed even if that folder's path changes meanwhile.
        if (::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
            info.st_uid == ::geteuid())
        {
            stale.push_back(path.parent_path() / name);
        }
    }
    ::closedir(dir);
    return stale;
}

std::vector<boost::filesystem::path> AtomicFileWriter::RemoveStaleTemporaryFiles(const boost::filesystem::path& path)
{
    std::vector<boost::filesystem::path> removed;
    for (const auto& stale : StaleTemporaryFiles(path))
    {
        // A file that is already gone or cannot be unlinked is just left out of the result; the
        // others are still tried.
        if (::unlink(stale.string().c_str()) == 0)
        {
            removed.push_back(stale);
        }
    }
    return removed;
}

boost::filesystem::path AtomicFileWriter::TemporaryPath(const boost::filesystem::path& path)
{
    return boost::filesystem::path(path.string() + ".tmp." + std::to_string(::getpid()) + "." +
                                   std::to_string(::syscall(SYS_gettid)));
}

bool AtomicFileWriter::WriteTemporary(const boost::filesystem::path& path, std::string_view data, int* errorNumber)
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
            // Tried once more only: if the name is taken again in between, the call fails with
            // EEXIST.
            fd = OpenExclusive(temporary);
        }
        else
        {
            // lstat or unlink may have changed errno, so the reason the open failed is put back
            // for the caller.
            errno = EEXIST;
        }
    }
    if (fd < 0)
    {
        return finish(false, errno);
    }

    int error = 0;
    // The bytes must reach the disk before any rename, or a crash could leave the final name on
    // incomplete content.
    bool written = WriteAll(fd, data) && ::fsync(fd) == 0;
    if (!written)
    {
        error = errno;
    }
    // close can report a late write error, so it counts as a failed write; after an earlier
    // failure the first errno is kept.
    if (::close(fd) != 0 && written)
    {
        written = false;
        error = errno;
    }
    if (!written)
    {
        ::unlink(temporary.c_str());
        return finish(false, error);
    }
    return finish(true, 0);
}

bool AtomicFileWriter::SyncFolder(const boost::filesystem::path& path, int* errorNumber)
{
    const bool synced = SyncDirectory(path.parent_path());
    if (errorNumber != nullptr)
    {
        *errorNumber = synced ? 0 : errno;
    }
    return synced;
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
    int error = 0;
    if (!WriteTemporary(path, data, &error))
    {
        return finish(false, error);
    }
    const std::string temporary = TemporaryPath(path).string();
    // Both names are in one folder, so the rename replaces the target in one step and readers see
    // either the old file or the new one.
    if (::rename(temporary.c_str(), path.string().c_str()) != 0)
    {
        error = errno;
        ::unlink(temporary.c_str());
        return finish(false, error);
    }
    // The rename is durable only once the folder is synced. The new content
    // is in place, but the caller keeps its data marked unsaved and writes
    // again.
    if (!SyncFolder(path, &error))
    {
        return finish(false, error);
    }
    return finish(true, 0);
}

}  // namespace qvfileutils
