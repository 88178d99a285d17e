#include "settings/qvsettings/StorageTextfileBackend.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvfileutils/AtomicFileWriter.h"
#include "foundation/qvfileutils/FileUtils.h"
#include "foundation/qvstd/StringConversion.h"
#include "settings/qvsettings/PropertyFlags.h"

namespace qvsettings
{
namespace
{

using qvapplog::LogLevel::Error;
using qvapplog::LogLevel::Info;
using qvapplog::LogLevel::Warning;

struct TagRow
{
    const char* tag;
    std::uint64_t type;
};

// In the order the reader tries them.
constexpr TagRow kTags[] = {
    {"[int32]", PropertyFlag::TypeInt32},  {"[strng]", PropertyFlag::TypeString}, {"[bool ]", PropertyFlag::TypeBool},
    {"[bin  ]", PropertyFlag::TypeBinary}, {"[int64]", PropertyFlag::TypeInt64},  {"[float]", PropertyFlag::TypeDouble},
};
constexpr std::size_t kTagLength = 7;

constexpr std::string_view kTrimmed = " \t\n\v\f\r";

std::string_view Trim(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(kTrimmed);
    if (first == std::string_view::npos)
    {
        return {};
    }
    const std::size_t last = text.find_last_not_of(kTrimmed);
    return text.substr(first, last - first + 1);
}

bool IsLineBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

std::size_t SkipBlanks(std::string_view line, std::size_t i)
{
    while (i < line.size() && IsLineBlank(line[i]))
    {
        ++i;
    }
    return i;
}

std::wstring Wide(const std::string& text)
{
    return qvstd::Utf8ToWide(text);
}

std::wstring ErrorText(int error)
{
    return Wide(std::strerror(error));
}

// Parses one entry line; false with `what` set to the kind of error.
bool ParseLine(std::string_view line, std::wstring& name, StorageTextfileBackend::Entry& entry, const char*& what)
{
    std::size_t i = SkipBlanks(line, 0);
    const std::string_view tag = line.substr(i, kTagLength);
    const TagRow* row = nullptr;
    for (const auto& candidate : kTags)
    {
        if (tag == candidate.tag)
        {
            row = &candidate;
            break;
        }
    }
    if (row == nullptr)
    {
        what = "type";
        return false;
    }
    i = SkipBlanks(line, i + kTagLength);
    const std::size_t nameStart = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t')
    {
        ++i;
    }
    if (i == nameStart || i == line.size())
    {
        what = "name";
        return false;
    }
    boost::system::error_code conversionError;
    name = qvstd::Utf8ToWideChecked(line.substr(nameStart, i - nameStart), conversionError, false);
    if (conversionError || name.empty())
    {
        what = "name";
        return false;
    }
    i = SkipBlanks(line, i);
    if (i == line.size() || line[i] != '=')
    {
        what = "value";
        return false;
    }
    i = SkipBlanks(line, i + 1);
    // An empty text is a value: an empty vector or byte array written so
    // that clearing a value survives a restart.
    entry.text = std::string(Trim(line.substr(i)));
    entry.type = row->type;
    return true;
}

// Reads from the start to the end; false on a read error or when the file
// grows beyond the cap (errno EFBIG).
bool ReadWhole(int fd, std::string& content)
{
    return qvfileutils::ReadBounded(fd, StorageTextfileBackend::kMaxFileSize, content);
}

// Opens the settings file for reading: a regular file only, never through a
// link and never waiting for a writer (a FIFO), no larger than the cap. -1
// with errno set otherwise (ENOENT when there is no file).
int OpenSettingsFile(const std::string& path)
{
    return qvfileutils::OpenBoundedFile(path, StorageTextfileBackend::kMaxFileSize);
}

bool SameState(const struct stat& a, const struct stat& b)
{
    return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

enum class CopyState
{
    Whole,
    // Another writer may be at work: the copy may lack its end, and its
    // last line may be cut.
    Torn,
    Failed,
};

// Whether some process has the file open for writing: a read lease is
// refused then. The lease is let go at once; a writer that opens the file in
// that moment waits for that and makes the kernel send a signal, which is
// SIGURG (ignored unless handled) instead of the deadly SIGIO. False when
// leases are not to be had.
bool OpenForWriting(int fd)
{
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0)
    {
        return false;
    }
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0)
    {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        return false;
    }
    return errno == EAGAIN;
}

// One copy of the file. It is whole when a second read gives the same bytes,
// the file's size and times stayed as they were and the size is that of the
// copy, it ends in a line end (every writer ends its last line) and nobody
// has the file open for writing (a writer that pauses mid-way).
CopyState ReadCopy(int fd, std::string& content, bool* writerAtWork = nullptr)
{
    struct stat before
    {
    };
    struct stat after
    {
    };
    std::string first;
    if (::fstat(fd, &before) != 0 || !ReadWhole(fd, first) || !ReadWhole(fd, content))
    {
        return CopyState::Failed;
    }
    const bool writer = OpenForWriting(fd);
    if (writerAtWork != nullptr)
    {
        *writerAtWork = writer;
    }
    if (::fstat(fd, &after) != 0)
    {
        return CopyState::Failed;
    }
    const bool whole = !writer && first == content && SameState(before, after) &&
                       static_cast<std::uintmax_t>(after.st_size) == content.size() && !content.empty() &&
                       content.back() == '\n';
    return whole ? CopyState::Whole : CopyState::Torn;
}

// A writer that rewrites the file in place is given a moment to finish. One
// that still has the file open for writing after that is waited for longer:
// replaced in its pause, the file would lose what it writes after the pause
// into the old one. Past that, or without a writer (a file that merely lacks
// its last line end), the file is read as it is (torn).
constexpr int kSettleAttempts = 200;
constexpr std::chrono::milliseconds kSettlePause{1};
constexpr std::chrono::milliseconds kWriterWait{2000};
constexpr std::chrono::milliseconds kWriterPause{10};

// `waitedOut` is the file as it was when a writer was last waited out: a
// program that keeps the file open for writing and has not written since
// (a shell's `exec 3>>file`, an editor) is not waited for again at every
// read.
CopyState ReadSettled(int fd, std::string& content, std::optional<struct stat>& waitedOut, const std::string& path)
{
    const auto writerDeadline = std::chrono::steady_clock::now() + kWriterWait;
    for (int attempt = 1;; ++attempt)
    {
        bool writer = false;
        const CopyState state = ReadCopy(fd, content, &writer);
        if (state != CopyState::Torn)
        {
            return state;
        }
        if (attempt < kSettleAttempts)
        {
            std::this_thread::sleep_for(kSettlePause);
            continue;
        }
        if (!writer)
        {
            return state;
        }
        struct stat now
        {
        };
        const bool known = ::fstat(fd, &now) == 0;
        // Not its change time: the file's own replacement changes that.
        if (known && waitedOut && waitedOut->st_dev == now.st_dev && waitedOut->st_ino == now.st_ino &&
            waitedOut->st_size == now.st_size && waitedOut->st_mtim.tv_sec == now.st_mtim.tv_sec &&
            waitedOut->st_mtim.tv_nsec == now.st_mtim.tv_nsec)
        {
            return state;
        }
        if (std::chrono::steady_clock::now() >= writerDeadline)
        {
            if (known)
            {
                waitedOut = now;
            }
            QV_LOG(Warning, L"StorageTextfileBackend: another program keeps '%1%' open for writing; read as it is",
                   Wide(path));
            return state;
        }
        std::this_thread::sleep_for(kWriterPause);
    }
}

// The service's writers hold the lock for one save. Nobody else can open the
// lock file, but a writer of the service that hangs must not stop the
// settings for good: after this long the save goes on without the lock.
constexpr std::chrono::seconds kLockWait{5};
constexpr std::chrono::milliseconds kLockPause{1};

bool Lock(int fd, std::chrono::steady_clock::time_point deadline, const std::string& pathForMessages)
{
    for (;;)
    {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        {
            return true;
        }
        if (errno == EINTR)
        {
            continue;
        }
        if (errno != EWOULDBLOCK)
        {
            return false;  // e.g. a file system without locks
        }
        if (std::chrono::steady_clock::now() >= deadline)
        {
            QV_LOG(Warning, L"StorageTextfileBackend: %1% stays locked by another process; going on without its lock",
                   Wide(pathForMessages));
            return false;
        }
        std::this_thread::sleep_for(kLockPause);
    }
}

// Closes the descriptor (and so drops its lock) when it goes.
class Descriptor
{
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
        {
            ::close(m_fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return m_fd; }

private:
    const int m_fd;
};

// Whether the path names the file open as `fd` (not through a link).
bool PathNames(const std::string& path, int fd)
{
    struct stat open
    {
    };
    struct stat named
    {
    };
    return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

// The user this thread creates files as (the effective user unless the
// file-system user was switched); -1 is no user, so nothing changes.
uid_t FileSystemUid()
{
    return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
}

// A lock file only we can open: a regular file of ours, with one name and
// no permission for anyone else.
bool IsOwnLockFile(const struct stat& info)
{
    return S_ISREG(info.st_mode) && info.st_uid == FileSystemUid() && info.st_nlink == 1 && (info.st_mode & 077) == 0;
}

// Holds the lock file of a save; removes it (while still locked) and closes
// it when it goes, so that the folder keeps no trace of the save. A writer
// that waited for the removed file finds it gone once locked and takes the
// next one.
class SaveLock
{
public:
    SaveLock(std::string path, int fd) : m_path(std::move(path)), m_fd(fd) {}
    ~SaveLock()
    {
        if (m_fd >= 0)
        {
            if (PathNames(m_path, m_fd))
            {
                ::unlink(m_path.c_str());
            }
            ::close(m_fd);
        }
    }
    SaveLock(const SaveLock&) = delete;
    SaveLock& operator=(const SaveLock&) = delete;

private:
    const std::string m_path;
    const int m_fd;
};

// Reads the entry lines behind the first line of `text` into `table`.
void ParseEntryLines(std::string_view text, StorageTextfileBackend::Table& table)
{
    // Lines count from the one after the first line.
    std::size_t end = text.find('\n');
    std::size_t lineNumber = 0;
    while (end != std::string_view::npos && end + 1 < text.size())
    {
        const std::size_t start = end + 1;
        end = text.find('\n', start);
        const std::string_view line =
            end == std::string_view::npos ? text.substr(start) : text.substr(start, end - start);
        ++lineNumber;

        const std::size_t first = SkipBlanks(line, 0);
        if (first == line.size() || line[first] == '#')
        {
            continue;
        }
        std::wstring name;
        StorageTextfileBackend::Entry entry;
        const char* what = "";
        if (!ParseLine(line, name, entry, what))
        {
            QV_LOG(Error, L"ParseTextfile: '%1%' error in line %2%", Wide(what), lineNumber);
            continue;
        }
        table[name] = std::move(entry);
    }
}

}  // namespace

StorageTextfileBackend::StorageTextfileBackend(std::string path, int kind) : m_path(std::move(path)), m_kind(kind)
{
    if (m_path.empty())
    {
        QV_LOG(qvapplog::LogLevel::Critical, L"StorageTextfileBackend: created without a path");
        std::abort();
    }
}

StorageTextfileBackend::~StorageTextfileBackend()
{
    try
    {
        std::lock_guard lock(m_mutex);
        Save(false);
    }
    catch (...)
    {
        // A destructor must not throw; the failed save was logged.
    }
}

std::string StorageTextfileBackend::GetTextfileHeader(int kind)
{
    switch (kind)
    {
        case 1:
        case 3:
            return "Quorvantis Global Settings";
        case 2:
        case 4:
            return "Quorvantis User Settings";
        default:
            return "Quorvantis settings file";
    }
}

const char* StorageTextfileBackend::GetTypeTag(std::uint64_t type)
{
    for (const auto& row : kTags)
    {
        if ((type & row.type) != 0)
        {
            return row.tag;
        }
    }
    return "[_____]";
}

StorageTextfileBackend::ParseResult StorageTextfileBackend::ParseTextfile(std::string_view text, int kind,
                                                                          const std::string& pathForMessages)
{
    ParseResult result;
    if (text.empty())
    {
        QV_LOG(Error, L"ParseTextfile: Cannot read settings file.");
        result.outcome = ParseOutcome::Unreadable;
        return result;
    }
    const std::string_view header = Trim(text.substr(0, text.find('\n')));
    if (header != GetTextfileHeader(kind))
    {
        QV_LOG(Error, L"ParseTextfile: Unknown header in '%1%': '%2%'", Wide(pathForMessages),
               Wide(std::string(header)));
        result.outcome = ParseOutcome::UnknownHeader;
        return result;
    }
    ParseEntryLines(text, result.table);
    return result;
}

std::string StorageTextfileBackend::FormatTextfile(int kind, const Table& table)
{
    std::size_t size = 128;
    for (const auto& [name, entry] : table)
    {
        size += 16 + name.size() * 2 + entry.text.size();
    }
    std::string text;
    text.reserve(size);
    text += GetTextfileHeader(kind);
    text += '\n';
    text += kCommentLine;
    text += "\n\n\n";
    for (const auto& [name, entry] : table)
    {
        text += GetTypeTag(entry.type);
        text += ' ';
        text += qvstd::WideToUtf8(name);
        text += " = ";
        text += entry.text;
        text += '\n';
    }
    return text;
}

void StorageTextfileBackend::Open()
{
    std::lock_guard lock(m_mutex);
    if (m_loaded)
    {
        if (m_openedTorn)
        {
            // The first reading met another program writing the file in
            // place: whoever opens it again (the IPC port is read at every
            // connection attempt) gets it read again, until a whole copy
            // has been taken in.
            const Descriptor file(OpenSettingsFile(m_path));
            std::string content;
            if (file.Get() >= 0 && ReadSettled(file.Get(), content, m_writerWaitedOut, m_path) == CopyState::Whole)
            {
                bool foreign = false;
                TakeInCopy(content, true, foreign);
                m_openedTorn = false;
            }
        }
        return;
    }
    m_loaded = true;
    RemoveStaleTemporaryFiles();

    // No lock: the service's writers replace the file whole (rename), and a
    // writer at work in place is told by the copy itself.
    const Descriptor file(OpenSettingsFile(m_path));
    std::string content;
    const CopyState state =
        file.Get() < 0 ? CopyState::Failed : ReadSettled(file.Get(), content, m_writerWaitedOut, m_path);
    m_openedTorn = state == CopyState::Torn;
    if (state == CopyState::Failed)
    {
        if (errno != ENOENT)
        {
            // Whatever the file holds is unknown: it must not be replaced by
            // a file holding only what this run sets.
            const int error = errno;
            QV_LOG_FN_BARE(Error, L"Unable to open configuration file '%1%' (RO)", Wide(m_path));
            QV_LOG(Error, L"StorageTextfileBackend: '%1%' is not readable as a settings file (ec: %2%, message: %3%)",
                   Wide(m_path), error, ErrorText(error));
            m_readOnlyForRun = true;
        }
        return;
    }
    if (content.empty())
    {
        ParseTextfile(content, m_kind, m_path);  // reports the empty file
    }
    else
    {
        // There is no earlier reading to fall back on: a last line without
        // its line end (a file edited by hand) is taken as it is.
        m_foreignAtOpen = ReadEntries(content, true, m_table) == HeaderState::Foreign;
    }
    m_knownContent = std::move(content);
}

StorageTextfileBackend::HeaderState StorageTextfileBackend::ReadEntries(std::string_view content,
                                                                        bool takeUnterminatedLine, Table& entries) const
{
    const std::string header = GetTextfileHeader(m_kind);
    const std::size_t firstEnd = content.find('\n');
    if (firstEnd == std::string_view::npos)
    {
        const std::string_view partial = Trim(content);
        // A header still being written, or nothing yet.
        if (partial.empty() || header.compare(0, partial.size(), partial) == 0)
        {
            return partial == header ? HeaderState::Ours : HeaderState::Incomplete;
        }
        if (!takeUnterminatedLine)
        {
            return HeaderState::Foreign;
        }
    }
    std::string_view usable = content;
    if (!takeUnterminatedLine)
    {
        // The last line may be cut short: "= 59" of "= 5939".
        usable = content.substr(0, content.rfind('\n') + 1);
    }
    if (Trim(content.substr(0, firstEnd)) == header)
    {
        ParseEntryLines(usable, entries);
        return HeaderState::Ours;
    }
    ParseTextfile(usable, m_kind, m_path);  // reports the unknown header
    // Not this backend's layout, but every value line in it is kept: a file
    // without the header line still holds other programs' values.
    const std::string_view first = usable.substr(0, usable.find('\n'));
    std::wstring name;
    Entry entry;
    const char* what = "";
    if (ParseLine(first, name, entry, what))
    {
        entries[name] = std::move(entry);
    }
    ParseEntryLines(usable, entries);
    return HeaderState::Foreign;
}

void StorageTextfileBackend::RemoveStaleTemporaryFiles() const
{
    const boost::filesystem::path path(m_path);
    boost::filesystem::path folder = path.parent_path();
    if (folder.empty())
    {
        folder = ".";
    }
    const std::string prefix = path.filename().string() + ".tmp.";
    boost::system::error_code error;
    for (boost::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    {
        const std::string name = it->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0)
        {
            continue;
        }
        // "<file>.tmp.<process id>.<thread id>", the atomic writer's name.
        const std::string rest = name.substr(prefix.size());
        const std::size_t dot = rest.find('.');
        if (dot == 0 || dot == std::string::npos || rest.find_first_not_of("0123456789.") != std::string::npos)
        {
            continue;
        }
        const long pid = std::strtol(rest.substr(0, dot).c_str(), nullptr, 10);
        if (pid <= 0 || pid == ::getpid())
        {
            continue;
        }
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
        {
            continue;  // its writer may still be at work
        }
        struct stat info
        {
        };
        const std::string full = it->path().string();
        if (::lstat(full.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
            ::unlink(full.c_str()) == 0)
        {
            QV_LOG(Info, L"StorageTextfileBackend: removed temporary file '%1%' left by an earlier run", Wide(full));
        }
    }
}

bool StorageTextfileBackend::MoveCorruptFileAside()
{
    struct stat info
    {
    };
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &parts);
    std::string target = m_path + "." + stamp + ".corrupt";
    for (int n = 1; ::lstat(target.c_str(), &info) == 0 && n < 1000; ++n)
    {
        target = m_path + "." + stamp + "-" + std::to_string(n) + ".corrupt";
    }
    if (::rename(m_path.c_str(), target.c_str()) != 0)
    {
        const int error = errno;
        QV_LOG(Error,
               L"StorageTextfileBackend: could not move settings file '%1%' with an unknown header aside "
               L"(ec: %2%, message: %3%); it is not overwritten",
               Wide(m_path), error, ErrorText(error));
        return false;
    }
    QV_LOG(Error, L"StorageTextfileBackend: settings file '%1%' had an unknown header; moved aside to '%2%'",
           Wide(m_path), Wide(target));
    return true;
}

int StorageTextfileBackend::LockSettings() const
{
    const std::string path = m_path + ".lock";
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    for (int replaced = 0; replaced < 3;)
    {
        int fd = -1;
        do
        {
            // O_NONBLOCK: a FIFO planted at the name must not hold the save.
            fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        struct stat info
        {
        };
        if (fd >= 0 && (::fstat(fd, &info) != 0 || info.st_nlink == 0 || !PathNames(path, fd)))
        {
            // Its holder removed it between our open and now, and the name
            // may already be the next holder's file: never take that for a
            // stranger's. Open again.
            ::close(fd);
            if (std::chrono::steady_clock::now() >= deadline)
            {
                return -1;
            }
            continue;
        }
        if (fd >= 0 && IsOwnLockFile(info))
        {
            if (!Lock(fd, deadline, path))
            {
                ::close(fd);
                return -1;
            }
            // Its holder removes the file before letting go: a file no longer
            // at the path is nobody's lock any more.
            if (PathNames(path, fd))
            {
                return fd;
            }
            ::close(fd);
            continue;
        }
        const int error = errno;
        if (fd >= 0)
        {
            ::close(fd);
        }
        else if (::lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode))
        {
            // It cannot be created (a read-only folder): the save goes on
            // without the lock.
            return -1;
        }
        // Someone else's file, a link or a file others may open: whoever
        // can open it could hold every save up. It goes; the next attempt
        // creates our own.
        QV_LOG(Warning, L"StorageTextfileBackend: lock file '%1%' is not the service's own (ec: %2%); replacing it",
               Wide(path), fd >= 0 ? 0 : error);
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        {
            return -1;
        }
        ++replaced;
    }
    return -1;
}

bool StorageTextfileBackend::Save(bool reportOpenFailure)
{
    std::lock_guard lock(m_mutex);
    if (!m_dirty)
    {
        return true;
    }
    if (!m_loaded)
    {
        return false;
    }
    if (m_readOnlyForRun)
    {
        if (!m_readOnlyReported)
        {
            QV_LOG(Warning,
                   L"StorageTextfileBackend: file '%1%' could not be read at start; changes are kept in "
                   L"memory only",
                   Wide(m_path));
            m_readOnlyReported = true;
        }
        return false;
    }
    // Held until the new file has replaced the old one.
    const SaveLock saveLock(m_path + ".lock", LockSettings());

    constexpr int kRounds = 4;
    for (int round = 1;; ++round)
    {
        const Descriptor file(OpenSettingsFile(m_path));
        if (file.Get() < 0 && errno != ENOENT)
        {
            const int error = errno;
            QV_LOG(Warning, L"StorageTextfileBackend: could not read %1% again (ec: %2%, message: %3%)", Wide(m_path),
                   error, ErrorText(error));
            return false;
        }
        std::string seen;
        CopyState seenState = CopyState::Whole;
        bool foreign = false;
        if (file.Get() >= 0)
        {
            seenState = ReadSettled(file.Get(), seen, m_writerWaitedOut, m_path);
            if (seenState == CopyState::Failed)
            {
                const int error = errno;
                QV_LOG(Warning, L"StorageTextfileBackend: could not read %1% again (ec: %2%, message: %3%)",
                       Wide(m_path), error, ErrorText(error));
                return false;
            }
            TakeInCopy(seen, seenState == CopyState::Whole, foreign);
            // Decided from what is there now; a writer still at work on its
            // header is no reason.
            if (foreign)
            {
                if (!PathNames(m_path, file.Get()))
                {
                    if (round == kRounds)
                    {
                        return false;
                    }
                    continue;  // replaced meanwhile: read the new one
                }
                if (!MoveCorruptFileAside())
                {
                    m_readOnlyForRun = true;
                    m_readOnlyReported = true;
                    return false;
                }
            }
        }
        if (!WriteTable(reportOpenFailure))
        {
            return false;
        }
        if (file.Get() < 0 || foreign)
        {
            break;
        }
        // A writer that opened the old file before the rename may have
        // written into it since it was read, or may still be at it: what it
        // wrote would be lost with the old file. It is merged and the file
        // written again.
        std::string after;
        CopyState state = ReadCopy(file.Get(), after);
        if (state == CopyState::Failed || (after == seen && seenState == CopyState::Whole))
        {
            break;
        }
        if (state != CopyState::Whole)
        {
            state = ReadSettled(file.Get(), after, m_writerWaitedOut, m_path);
        }
        if (state == CopyState::Failed || after == seen)
        {
            break;  // a writer that pauses longer: nothing more to take in
        }
        // Only what the writer changed in it since it was read: the rest of
        // it may be older than what the file at the path told since.
        Table before;
        Table now;
        ReadEntries(seen, false, before);
        ReadEntries(after, false, now);
        TakeInChanges(before, std::move(now), state == CopyState::Whole);
        if (round == kRounds)
        {
            // A writer that keeps at it: what it wrote is in the table and
            // goes to the file with the next save (the last one at the
            // latest).
            QV_LOG(Warning,
                   L"StorageTextfileBackend: '%1%' keeps being written by another program while it is replaced",
                   Wide(m_path));
            return false;
        }
        QV_LOG(Info,
               L"StorageTextfileBackend: '%1%' was written by another program while it was replaced; saving again",
               Wide(m_path));
    }
    m_dirty = false;
    m_changedNames.clear();
    return true;
}

void StorageTextfileBackend::TakeInCopy(const std::string& content, bool whole, bool& foreign)
{
    if (m_knownContent && *m_knownContent == content)
    {
        // Nothing new in it; only its first line may still call for moving
        // it aside (a file with an unknown header read at start).
        const std::size_t end = content.find('\n');
        foreign =
            end != std::string::npos && Trim(std::string_view(content).substr(0, end)) != GetTextfileHeader(m_kind);
        return;
    }
    Table before;
    Table now;
    if (m_knownContent)
    {
        ReadEntries(*m_knownContent, false, before);
    }
    foreign = ReadEntries(content, false, now) == HeaderState::Foreign;
    TakeInChanges(before, std::move(now), whole);
    if (whole)
    {
        QV_LOG(Info, L"StorageTextfileBackend: '%1%' was changed by another writer; its entries are kept",
               Wide(m_path));
    }
    else
    {
        QV_LOG(Info,
               L"StorageTextfileBackend: '%1%' is being written by another program; the entries it has not "
               L"written yet are kept",
               Wide(m_path));
    }
    m_knownContent = content;
}

void StorageTextfileBackend::TakeInChanges(const Table& before, Table now, bool whole)
{
    for (auto& [name, entry] : now)
    {
        const auto it = before.find(name);
        const bool changed = it == before.end() || it->second.text != entry.text || it->second.type != entry.type;
        // The names this backend changed keep its values (or stay deleted).
        if (changed && m_changedNames.count(name) == 0)
        {
            m_table[name] = std::move(entry);
        }
    }
    if (!whole)
    {
        return;  // cut short by a writer still at work: what it lacks stays
    }
    // Dropped by the other writer. Only what it saw can it have dropped: a
    // name this backend learnt elsewhere meanwhile (from a file it replaced)
    // stays.
    for (const auto& [name, entry] : before)
    {
        if (now.count(name) == 0 && m_changedNames.count(name) == 0)
        {
            m_table.erase(name);
        }
    }
}

bool StorageTextfileBackend::WriteTable(bool reportOpenFailure)
{
    int error = 0;
    std::string text = FormatTextfile(m_kind, m_table);
    if (qvfileutils::AtomicFileWriter::Write(m_path, text, &error))
    {
        // What this backend wrote, not whatever is at the path by now: a
        // writer without a lock may already have replaced it.
        m_knownContent = std::move(text);
        return true;
    }
    const bool noAccess = error == EACCES || error == EPERM || error == EROFS || error == ENOENT || error == ENOTDIR;
    if (noAccess)
    {
        if (reportOpenFailure)
        {
            QV_LOG(Info, L"StorageTextfileBackend: file '%1%' is not accessible for writing", Wide(m_path));
        }
    }
    else
    {
        QV_LOG(Warning, L"StorageTextfileBackend: could not replace %1% (ec: %2%, message: %3%)", Wide(m_path), error,
               ErrorText(error));
    }
    return false;
}

std::pair<std::string, std::uint64_t> StorageTextfileBackend::GetValue(const std::wstring& name) const
{
    std::lock_guard lock(m_mutex);
    if (!m_loaded)
    {
        return {};
    }
    const auto it = m_table.find(name);
    if (it == m_table.end())
    {
        return {};
    }
    return {it->second.text, it->second.type};
}

void StorageTextfileBackend::SetValue(const std::wstring& name, const std::string& text, std::uint64_t type)
{
    // A name ends at a blank or tab and a line at a line feed: such a name
    // would never read back, or would forge other lines of the file.
    if (name.empty() || name.find_first_of(L" \t\r\n") != std::wstring::npos ||
        text.find_first_of("\r\n") != std::string::npos)
    {
        QV_LOG(Error, L"StorageTextfileBackend: '%1%' cannot be stored in a settings file", name);
        return;
    }
    std::lock_guard lock(m_mutex);
    if (!m_loaded)
    {
        return;
    }
    const auto it = m_table.find(name);
    if (it != m_table.end() && it->second.text == text)
    {
        return;
    }
    m_table[name] = Entry{text, type};
    m_changedNames.insert(name);
    m_dirty = true;
    Save(true);
}

bool StorageTextfileBackend::DeleteValue(const std::wstring& name)
{
    std::lock_guard lock(m_mutex);
    if (m_table.erase(name) == 0)
    {
        return false;
    }
    m_changedNames.insert(name);
    m_dirty = true;
    Save(true);
    return true;
}

bool StorageTextfileBackend::HasValue(const std::wstring& name) const
{
    std::lock_guard lock(m_mutex);
    return m_table.count(name) != 0;
}

std::vector<std::wstring> StorageTextfileBackend::GetValueNames() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::wstring> names;
    names.reserve(m_table.size());
    for (const auto& entry : m_table)
    {
        names.push_back(entry.first);
    }
    return names;
}

void StorageTextfileBackend::EnsureFileMode()
{
    std::lock_guard lock(m_mutex);
    struct stat info
    {
    };
    if (::stat(m_path.c_str(), &info) != 0 || (info.st_mode & 07777) == 0600)
    {
        return;
    }
    if (!m_loaded || m_readOnlyForRun || m_foreignAtOpen)
    {
        return;  // a file not in this layout is rewritten only for a change
    }
    m_dirty = true;
    Save(true);
}

bool StorageTextfileBackend::IsLoaded() const
{
    std::lock_guard lock(m_mutex);
    return m_loaded;
}

bool StorageTextfileBackend::IsDirty() const
{
    std::lock_guard lock(m_mutex);
    return m_dirty;
}

bool StorageTextfileBackend::IsReadOnlyForRun() const
{
    std::lock_guard lock(m_mutex);
    return m_readOnlyForRun;
}

}  // namespace qvsettings
