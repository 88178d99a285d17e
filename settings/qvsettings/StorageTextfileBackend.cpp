#include "settings/qvsettings/StorageTextfileBackend.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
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

// Reads from the start to the end; false on a read error.
bool ReadWhole(int fd, std::string& content)
{
    content.clear();
    char buffer[65536];
    off_t offset = 0;
    for (;;)
    {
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
        content.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
}

// Writers of the service hold a lock for one save. Anyone who may open the
// folder (or a file others may read) may lock it too, and one who never lets
// go must not stop the settings for good: after this long the lock is given
// up on and the save goes on as without locks.
constexpr int kLockAttempts = 200;
constexpr std::chrono::milliseconds kLockPause{10};

bool Lock(int fd, int operation, const std::string& pathForMessages)
{
    for (int attempt = 1;; ++attempt)
    {
        if (::flock(fd, operation | LOCK_NB) == 0)
        {
            return true;
        }
        if (errno == ENOLCK || errno == EOPNOTSUPP)
        {
            return true;  // a file system without locks: go on as before locks
        }
        if (errno == EINTR)
        {
            continue;
        }
        if (errno != EWOULDBLOCK)
        {
            return false;
        }
        if (attempt == kLockAttempts)
        {
            QV_LOG(Warning, L"StorageTextfileBackend: %1% stays locked by another process; going on without its lock",
                   Wide(pathForMessages));
            return true;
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

// Opens the file and locks it. Writers replace the file by renaming a new
// one over it, so a lock granted on a file that is no longer the one at the
// path is given up and taken again on the new file. -1 with errno ENOENT
// when there is no file.
int OpenLocked(const std::string& path, int operation)
{
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        int fd = -1;
        do
        {
            // O_NONBLOCK: a FIFO at the path would wait for a writer.
            fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0)
        {
            return -1;
        }
        struct stat locked
        {
        };
        struct stat current
        {
        };
        if (!Lock(fd, operation, path) || ::fstat(fd, &locked) != 0)
        {
            const int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
        if (::stat(path.c_str(), &current) == 0 && current.st_dev == locked.st_dev && current.st_ino == locked.st_ino)
        {
            return fd;
        }
        ::close(fd);
    }
    errno = EAGAIN;
    return -1;
}

// Locks the folder of the file. A lock on the file alone is lost with every
// save: the rename puts a new file, which nobody has locked, at the path, and
// a missing file cannot be locked at all. The folder stays. -1 when the
// folder cannot be opened or locked; the caller goes on without it.
int LockFolder(const std::string& path, int operation)
{
    std::string folder = boost::filesystem::path(path).parent_path().string();
    if (folder.empty())
    {
        folder = ".";
    }
    int fd = -1;
    do
    {
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
    {
        return -1;
    }
    if (!Lock(fd, operation, folder))
    {
        ::close(fd);
        return -1;
    }
    return fd;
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
    std::size_t end = text.find('\n');
    const std::string_view header = Trim(text.substr(0, end));
    if (header != GetTextfileHeader(kind))
    {
        QV_LOG(Error, L"ParseTextfile: Unknown header in '%1%': '%2%'", Wide(pathForMessages),
               Wide(std::string(header)));
        result.outcome = ParseOutcome::UnknownHeader;
        return result;
    }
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
        Entry entry;
        const char* what = "";
        if (!ParseLine(line, name, entry, what))
        {
            QV_LOG(Error, L"ParseTextfile: '%1%' error in line %2%", Wide(what), lineNumber);
            continue;
        }
        result.table[name] = std::move(entry);
    }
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
        return;
    }
    m_loaded = true;
    RemoveStaleTemporaryFiles();

    // Shared locks: a writer that locks too is never seen half-way.
    const Descriptor folder(LockFolder(m_path, LOCK_SH));
    const Descriptor file(OpenLocked(m_path, LOCK_SH));
    if (file.Get() < 0)
    {
        if (errno != ENOENT)
        {
            QV_LOG_FN_BARE(Error, L"Unable to open configuration file '%1%' (RO)", Wide(m_path));
            m_readOnlyForRun = true;
        }
        return;
    }
    std::string content;
    if (!ReadWhole(file.Get(), content))
    {
        // Whatever the file holds is unknown: it must not be replaced by a
        // file holding only what this run sets.
        QV_LOG_FN_BARE(Error, L"Unable to open configuration file '%1%' (RO)", Wide(m_path));
        m_readOnlyForRun = true;
        return;
    }
    ParseResult parsed = ParseTextfile(content, m_kind, m_path);
    m_knownContent = std::move(content);
    if (parsed.outcome == ParseOutcome::UnknownHeader)
    {
        m_corruptFilePending = true;
    }
    m_table = std::move(parsed.table);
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
    if (::lstat(m_path.c_str(), &info) != 0)
    {
        if (errno == ENOENT)
        {
            m_corruptFilePending = false;
            return true;
        }
        return false;
    }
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
    m_corruptFilePending = false;
    return true;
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
    // Both locks stay held until the new file has replaced the old one; the
    // folder's lock also covers creating a missing file.
    const Descriptor folder(LockFolder(m_path, LOCK_EX));
    const Descriptor file(OpenLocked(m_path, LOCK_EX));
    if (file.Get() < 0 && errno != ENOENT)
    {
        const int error = errno;
        QV_LOG(Warning, L"StorageTextfileBackend: could not lock %1% (ec: %2%, message: %3%)", Wide(m_path), error,
               ErrorText(error));
        return false;
    }
    if (!m_corruptFilePending && !MergeChangesOnDisk(file.Get()))
    {
        return false;
    }
    return WriteLocked(reportOpenFailure);
}

bool StorageTextfileBackend::MergeChangesOnDisk(int fd)
{
    if (fd < 0)
    {
        // No file: the table is written whole, as at the first save.
        m_knownContent.reset();
        return true;
    }
    std::string content;
    if (!ReadWhole(fd, content))
    {
        const int error = errno;
        QV_LOG(Warning, L"StorageTextfileBackend: could not read %1% again (ec: %2%, message: %3%)", Wide(m_path),
               error, ErrorText(error));
        return false;
    }
    // Only the bytes tell: a writer that rewrites the file in place can
    // leave its size and time stamps as they were.
    if (m_knownContent && *m_knownContent == content)
    {
        return true;
    }
    ParseResult parsed = ParseTextfile(content, m_kind, m_path);
    if (parsed.outcome == ParseOutcome::UnknownHeader)
    {
        // Nothing of it can be kept; it is moved aside as at the start.
        m_corruptFilePending = true;
        return true;
    }
    if (parsed.outcome == ParseOutcome::Parsed)
    {
        Table merged = std::move(parsed.table);
        for (const std::wstring& name : m_changedNames)
        {
            const auto own = m_table.find(name);
            if (own == m_table.end())
            {
                merged.erase(name);
            }
            else
            {
                merged[name] = own->second;
            }
        }
        m_table = std::move(merged);
        QV_LOG(Info, L"StorageTextfileBackend: '%1%' was changed by another writer; its entries are kept",
               Wide(m_path));
    }
    m_knownContent = std::move(content);
    return true;
}

bool StorageTextfileBackend::WriteLocked(bool reportOpenFailure)
{
    if (m_corruptFilePending && !MoveCorruptFileAside())
    {
        m_readOnlyForRun = true;
        m_readOnlyReported = true;
        return false;
    }
    int error = 0;
    std::string text = FormatTextfile(m_kind, m_table);
    if (qvfileutils::AtomicFileWriter::Write(m_path, text, &error))
    {
        m_dirty = false;
        m_changedNames.clear();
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
    if (!m_loaded || m_readOnlyForRun || m_corruptFilePending)
    {
        return;  // never rewrite a file whose content was not taken in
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
