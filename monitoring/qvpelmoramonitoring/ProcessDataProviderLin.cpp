#include "monitoring/qvpelmoramonitoring/ProcessDataProviderLin.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvpelmoramonitoring
{

namespace fs = std::filesystem;

namespace
{

// Nearly every command line fits one read of this size.
constexpr std::size_t kCmdlineChunk = 512;
// The kernel keeps at most this many bytes of a process name in "stat".
constexpr std::size_t kCommLength = 15;

// The target of a symbolic link, or the errno why there is none (EINVAL:
// not a link).
int ReadLinkAt(int dirFd, const char* path, std::string& target)
{
    char buffer[PATH_MAX];
    const ssize_t length = ::readlinkat(dirFd, path, buffer, sizeof(buffer));
    if (length < 0)
    {
        return errno;
    }
    target.assign(buffer, static_cast<std::size_t>(length));
    return 0;
}

// The "exe" target of a process whose binary was removed or replaced while
// it runs (a package upgrade does that to every running service) reads
// "<path> (deleted)"; the process still runs the program of that path.
std::string_view WithoutDeletedMark(std::string_view target)
{
    constexpr std::string_view kDeleted = " (deleted)";
    if (target.size() > kDeleted.size() && target.substr(target.size() - kDeleted.size()) == kDeleted)
    {
        return target.substr(0, target.size() - kDeleted.size());
    }
    return target;
}

std::string_view FileName(std::string_view path)
{
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Reads a "cmdline" file piece by piece, only as far as the caller asks.
class CmdlineReader
{
public:
    CmdlineReader(int fd, std::string& buffer) : m_fd(fd), m_buffer(buffer) { m_buffer.clear(); }

    // Reads on until a NUL follows `from` or the file ends; the position of
    // that NUL, or npos when the file ended first (or grew too long).
    std::size_t FindNul(std::size_t from)
    {
        for (;;)
        {
            const auto nul = m_buffer.find('\0', from);
            if (nul != std::string::npos || m_end)
            {
                return nul;
            }
            if (m_buffer.size() > ProcessDataProviderLin::kMaxFirstArgument)
            {
                m_tooLong = true;
                return std::string::npos;
            }
            ReadChunk();
        }
    }
    bool TooLong() const { return m_tooLong; }
    const std::string& Data() const { return m_buffer; }

private:
    void ReadChunk()
    {
        const std::size_t old = m_buffer.size();
        m_buffer.resize(old + kCmdlineChunk);
        ssize_t got = 0;
        do
        {
            got = ::read(m_fd, m_buffer.data() + old, kCmdlineChunk);
        } while (got < 0 && errno == EINTR);
        m_buffer.resize(old + static_cast<std::size_t>(got > 0 ? got : 0));
        // The kernel fills a read of "cmdline" as far as the arguments go:
        // a short one is the end, and asking again would cost a call.
        m_end = got < static_cast<ssize_t>(kCmdlineChunk);
    }

    const int m_fd;
    std::string& m_buffer;
    bool m_end = false;
    bool m_tooLong = false;
};

struct Arguments
{
    std::string_view first;
    // The first argument after `first` that is not an option: the script
    // when `first` is its interpreter.
    std::string_view script;
};

std::optional<Arguments> ReadArguments(CmdlineReader& reader, bool wantScript)
{
    const std::size_t firstEnd = reader.FindNul(0);
    if (reader.TooLong() || firstEnd == 0 || reader.Data().empty())
    {
        return std::nullopt;
    }
    std::size_t scriptBegin = 0;
    std::size_t scriptLength = 0;
    if (wantScript && firstEnd != std::string::npos)
    {
        for (std::size_t begin = firstEnd + 1;;)
        {
            const std::size_t end = reader.FindNul(begin);
            if (reader.TooLong())
            {
                break;
            }
            const std::size_t length = (end == std::string::npos ? reader.Data().size() : end) - begin;
            if (length != 0 && reader.Data()[begin] != '-')
            {
                scriptBegin = begin;
                scriptLength = length;
                break;
            }
            if (end == std::string::npos)
            {
                break;
            }
            begin = end + 1;
        }
    }
    // Views only now: the buffer may have grown while looking.
    const std::string_view all(reader.Data());
    return Arguments{all.substr(0, firstEnd), all.substr(scriptBegin, scriptLength)};
}

// Up to `size` - 1 bytes of a regular file's start, NUL-terminated; the count
// read, or -1 with errno set. The path comes from another process's command
// line: a FIFO there must not block the open or the read (one swapped in
// after the first look is opened without blocking and not read), and a link
// is not followed (it could lead anywhere; EINVAL for what is no regular
// file).
ssize_t ReadHead(int dirFd, const char* path, char* buffer, std::size_t size)
{
    buffer[0] = '\0';
    // Not even opened unless it is a regular file: opening a FIFO lets a
    // writer waiting for a reader go on, opening a device may act on it.
    struct stat before
    {
    };
    if (::fstatat(dirFd, path, &before, AT_SYMLINK_NOFOLLOW) != 0)
    {
        return -1;
    }
    if (!S_ISREG(before.st_mode))
    {
        errno = EINVAL;
        return -1;
    }
    const int fd = ::openat(dirFd, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0)
    {
        return -1;
    }
    struct stat info
    {
    };
    const bool statusRead = ::fstat(fd, &info) == 0;
    if (!statusRead || !S_ISREG(info.st_mode))
    {
        const int error = statusRead ? EINVAL : errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    ssize_t got = 0;
    do
    {
        got = ::read(fd, buffer, size - 1);
    } while (got < 0 && errno == EINTR);
    const int error = errno;
    ::close(fd);
    if (got >= 0)
    {
        buffer[got] = '\0';
    }
    errno = error;
    return got;
}

// Errors that say nothing about the process examined but that this process
// is short of descriptors or memory: a walk that met one has not seen every
// process, so it cannot tell that a process does not run.
bool IsOwnShortage(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOMEM;
}

std::wstring ProcessDirText(const fs::path& root, const std::string& pid)
{
    return qvstd::Utf8ToWide((root / pid).string());
}

}  // namespace

ProcessDataProviderLin::ProcessDataProviderLin(fs::path procRoot) : m_procRoot(std::move(procRoot)) {}

bool ProcessDataProviderLin::IsProcessFolderName(std::string_view name)
{
    if (name.empty())
    {
        return false;
    }
    for (const char c : name)
    {
        if (c < '0' || c > '9')
        {
            return false;
        }
    }
    return true;
}

bool ProcessDataProviderLin::NameMatches(std::string_view path, std::string_view name)
{
    if (name.empty())
    {
        return false;
    }
    if (name.front() == '/')
    {
        return path == name;
    }
    return FileName(path) == name;
}

std::optional<std::string> ProcessDataProviderLin::GetExecutableFromProcPath(const fs::path& processDir)
{
    const fs::path exe = processDir / "exe";
    std::string target;
    const int error = ReadLinkAt(AT_FDCWD, exe.c_str(), target);
    if (error == 0)
    {
        return target;
    }
    if (error == EINVAL)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"'%1%' is not a symlink!", qvstd::Utf8ToWide(exe.string()));
    }
    else if (error != ENOENT)
    {
        QV_LOG_FN(qvapplog::LogLevel::Warning, L"Failed to get executable from PID dir '%1%': %2%",
                  qvstd::Utf8ToWide(processDir.string()), qvstd::Utf8ToWide(std::generic_category().message(error)));
    }
    return std::nullopt;
}

std::optional<std::string> ProcessDataProviderLin::ReadCmdlineFile(const fs::path& cmdlinePath)
{
    const int fd = ::open(cmdlinePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        if (errno == ENOENT)
        {
            QV_LOG_FN(qvapplog::LogLevel::Info, L"File %1% does not exist.", qvstd::Utf8ToWide(cmdlinePath.string()));
        }
        else
        {
            QV_LOG_FN(qvapplog::LogLevel::Error, L"Failed to open input stream for %1%",
                      qvstd::Utf8ToWide(cmdlinePath.string()));
        }
        return std::nullopt;
    }
    std::string buffer;
    CmdlineReader reader(fd, buffer);
    const auto arguments = ReadArguments(reader, false);
    ::close(fd);
    if (!arguments)
    {
        return std::nullopt;
    }
    return std::string(arguments->first);
}

void ProcessDataProviderLin::NoteUnreadable(const std::string& pid, const char* file, int error,
                                            std::vector<std::string>& unreadable)
{
    unreadable.push_back(pid);
    {
        const std::lock_guard<std::mutex> lock(m_unreadableMutex);
        if (!m_loggedUnreadable.insert(pid).second)
        {
            return;
        }
    }
    // Once per process: a process of another user stays unreadable for its
    // whole life, and the check runs every few minutes.
    if (std::strcmp(file, "exe") == 0)
    {
        QV_LOG(qvapplog::LogLevel::Warning,
               L"ProcessDataProviderLin::GetExecutableFromProcPath(): Failed to get executable from PID dir '%1%': %2%",
               ProcessDirText(m_procRoot, pid), qvstd::Utf8ToWide(std::generic_category().message(error)));
    }
    else
    {
        QV_LOG(qvapplog::LogLevel::Error,
               L"ProcessDataProviderLin::ReadCmdlineFile(): Failed to open input stream for %1%",
               qvstd::Utf8ToWide((m_procRoot / pid / file).string()));
    }
}

ProcessDataProviderLin::Found ProcessDataProviderLin::ExamineProcess(int procFd, const std::string& pid,
                                                                     const std::string& name, std::string& buffer,
                                                                     std::vector<std::string>& unreadable,
                                                                     int& shortage)
{
    std::string file = pid + "/exe";
    {
        // Straight to readlink: a status call first would double the cost
        // of the only answer most processes need.
        const int error = ReadLinkAt(procFd, file.c_str(), buffer);
        if (error == 0)
        {
            if (NameMatches(buffer, name) || NameMatches(WithoutDeletedMark(buffer), name))
            {
                return Found::Yes;
            }
        }
        else if (error == EINVAL)
        {
            QV_LOG(qvapplog::LogLevel::Error,
                   L"ProcessDataProviderLin::GetExecutableFromProcPath(): '%1%' is not a symlink!",
                   qvstd::Utf8ToWide((m_procRoot / file).string()));
        }
        else if (IsOwnShortage(error))
        {
            shortage = error;
            return Found::Failed;
        }
        else if (error != ENOENT)
        {
            // Still matched by its command line, which every user may read.
            NoteUnreadable(pid, "exe", error, unreadable);
        }
    }

    file = pid + "/cmdline";
    const int fd = ::openat(procFd, file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        const int error = errno;
        if (error == ENOENT)
        {
            QV_LOG(qvapplog::LogLevel::Info, L"ProcessDataProviderLin::ReadCmdlineFile(): File %1% does not exist.",
                   qvstd::Utf8ToWide((m_procRoot / file).string()));
            return Found::No;
        }
        if (IsOwnShortage(error))
        {
            shortage = error;
            return Found::Failed;
        }
        NoteUnreadable(pid, "cmdline", error, unreadable);
        return Found::Unreadable;
    }
    CmdlineReader reader(fd, buffer);
    // The first argument decides most processes; the script argument is
    // looked at only when the first does not match.
    auto arguments = ReadArguments(reader, false);
    if (!arguments || NameMatches(arguments->first, name))
    {
        ::close(fd);
        return arguments ? Found::Yes : Found::No;
    }
    arguments = ReadArguments(reader, true);
    ::close(fd);
    if (!arguments || arguments->script.empty())
    {
        return Found::No;
    }

    // Cheap tests first: most candidates fail on their file name alone.
    const std::string_view script = arguments->script;
    if (FileName(script) != (name.front() == '/' ? FileName(name) : std::string_view(name)))
    {
        return Found::No;
    }
    std::optional<std::string> scriptPath;
    if (script.front() == '/')
    {
        scriptPath = fs::path(script).lexically_normal().string();
    }
    else if (std::string cwd; ReadLinkAt(procFd, (pid + "/cwd").c_str(), cwd) == 0)
    {
        scriptPath = (fs::path(cwd) / fs::path(script)).lexically_normal().string();
    }
    if (name.front() == '/' && scriptPath != name)
    {
        return Found::No;
    }
    return IsRunByInterpreter(procFd, pid, arguments->first, script, scriptPath, shortage);
}

ProcessDataProviderLin::Found ProcessDataProviderLin::IsRunByInterpreter(int procFd, const std::string& pid,
                                                                         std::string_view first,
                                                                         std::string_view script,
                                                                         const std::optional<std::string>& scriptPath,
                                                                         int& shortage)
{
    // A "#!" script started by the kernel: the process is named after the
    // script, not after its interpreter.
    char text[256];
    const ssize_t statRead = ReadHead(procFd, (pid + "/stat").c_str(), text, sizeof(text));
    if (statRead > 0)
    {
        const std::string_view statLine(text);
        const auto open = statLine.find('(');
        const auto close = statLine.rfind(')');
        if (open != std::string_view::npos && close != std::string_view::npos && close > open &&
            statLine.substr(open + 1, close - open - 1) == FileName(script).substr(0, kCommLength))
        {
            return Found::Yes;
        }
    }
    else if (statRead < 0 && IsOwnShortage(errno))
    {
        shortage = errno;
        return Found::Failed;
    }
    // "bash /opt/job.sh", "sh ./job.sh": the program the script's "#!" line
    // names runs it. Without that line, "cat job.sh" could not be told apart.
    if (!scriptPath)
    {
        return Found::No;
    }
    const ssize_t headRead = ReadHead(AT_FDCWD, scriptPath->c_str(), text, sizeof(text));
    if (headRead < 2)
    {
        if (headRead < 0 && IsOwnShortage(errno))
        {
            shortage = errno;
            return Found::Failed;
        }
        return Found::No;
    }
    const std::string_view head(text);
    if (head.substr(0, 2) != "#!")
    {
        return Found::No;
    }
    const auto line =
        head.substr(2, head.find('\n') == std::string_view::npos ? std::string_view::npos : head.find('\n') - 2);
    constexpr std::string_view kBlanks = " \t\r";
    std::vector<std::string_view> words;
    for (std::size_t at = line.find_first_not_of(kBlanks); at != std::string_view::npos;
         at = line.find_first_not_of(kBlanks, at))
    {
        const auto end = line.find_first_of(kBlanks, at);
        words.push_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        at = end;
    }
    if (words.empty())
    {
        return Found::No;
    }
    std::string_view interpreter = words.front();
    if (FileName(interpreter) == "env")
    {
        // "#!/usr/bin/env python3": env looks the interpreter up and runs it.
        interpreter = {};
        for (std::size_t i = 1; i < words.size() && interpreter.empty(); ++i)
        {
            if (words[i].front() != '-')
            {
                interpreter = words[i];
            }
        }
    }
    return !interpreter.empty() && FileName(interpreter) == FileName(first) ? Found::Yes : Found::No;
}

std::optional<bool> ProcessDataProviderLin::IsProcessRunning(const std::string& name)
{
    if (name.empty())
    {
        return std::nullopt;
    }
    const int procFd = ::open(m_procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0)
    {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
        {
            QV_LOG_FN(qvapplog::LogLevel::Error, L"'%1%' is not a directory!", qvstd::Utf8ToWide(m_procRoot.string()));
        }
        else
        {
            QV_LOG_FN(qvapplog::LogLevel::Error, L"Failed to enumerate processes: %1%",
                      qvstd::Utf8ToWide(std::generic_category().message(error)));
        }
        return std::nullopt;
    }
    DIR* const dir = ::fdopendir(procFd);
    if (!dir)
    {
        ::close(procFd);
        return std::nullopt;
    }
    std::string buffer;
    buffer.reserve(kCmdlineChunk);
    std::string pid;
    std::vector<std::string> unreadable;
    bool found = false;
    int listError = 0;
    // Processes that could not be examined for want of descriptors or
    // memory, and the error.
    std::size_t unexamined = 0;
    int shortage = 0;
    for (;;)
    {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry)
        {
            listError = errno;
            break;
        }
        if (!IsProcessFolderName(entry->d_name))
        {
            continue;
        }
        if (entry->d_type != DT_DIR)
        {
            struct stat entryStat
            {
            };
            if (entry->d_type != DT_UNKNOWN || ::fstatat(procFd, entry->d_name, &entryStat, 0) != 0 ||
                !S_ISDIR(entryStat.st_mode))
            {
                continue;
            }
        }
        pid.assign(entry->d_name);
        const Found result = ExamineProcess(procFd, pid, name, buffer, unreadable, shortage);
        if (result == Found::Yes)
        {
            found = true;
            break;
        }
        if (result == Found::Failed)
        {
            ++unexamined;
        }
    }
    ::closedir(dir);
    if (listError != 0)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"Failed to enumerate processes: %1%",
                  qvstd::Utf8ToWide(std::generic_category().message(listError)));
        return std::nullopt;
    }
    if (!found && unexamined > 0)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"could not examine %1% processes: %2%", unexamined,
                  qvstd::Utf8ToWide(std::generic_category().message(shortage)));
        return std::nullopt;
    }
    if (!found)
    {
        // A whole walk saw every process: forget those that are gone.
        const std::lock_guard<std::mutex> lock(m_unreadableMutex);
        m_loggedUnreadable = std::unordered_set<std::string>(unreadable.begin(), unreadable.end());
    }
    return found;
}

}  // namespace qvpelmoramonitoring
