#include "settings/qvsettings/StorageTextfileBackend.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvfileutils/AtomicFileWriter.h"
#include "foundation/qvfileutils/FileUtils.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/UniqueFd.h"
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

enum class Lease
{
    Held,
    // Some process has the file open for writing.
    Refused,
    // Not to be had here (another user's file without the capability, a
    // file system without leases): nothing is known of writers.
    Unavailable,
};

// A read lease is refused while any process has the file open for writing,
// and while it is held, a process that opens the file for writing waits
// until it is let go. The kernel then signals the holder: SIGURG, ignored
// unless handled, instead of the deadly default SIGIO.
Lease TakeReadLease(int fd)
{
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0)
    {
        return Lease::Unavailable;
    }
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0)
    {
        return Lease::Held;
    }
    return errno == EAGAIN ? Lease::Refused : Lease::Unavailable;
}

// Reads the file under a read lease: `whole` is false when a process had it
// open for writing, so that the copy may lack its end. False on a read error
// (errno set).
bool ReadCopy(int fd, std::string& content, bool& whole)
{
    const Lease lease = TakeReadLease(fd);
    const bool read = ReadWhole(fd, content);
    const int error = errno;
    if (lease == Lease::Held)
    {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
    }
    whole = lease != Lease::Refused;
    errno = error;
    return read;
}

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

// Kept aside: "<file>.<time stamp>.corrupt", the stamp digits and dashes.
bool IsAsideName(const std::string& name, const std::string& file)
{
    const std::string suffix = ".corrupt";
    if (name.size() <= file.size() + 1 + suffix.size() || name.compare(0, file.size() + 1, file + ".") != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    {
        return false;
    }
    const std::string stamp = name.substr(file.size() + 1, name.size() - file.size() - 1 - suffix.size());
    return stamp.find_first_not_of("0123456789-") == std::string::npos;
}

// A name this backend changed keeps this many of the texts it held before.
constexpr std::size_t kEarlierTextsKept = 4;

constexpr std::chrono::milliseconds kWriterPoll{20};
constexpr std::chrono::seconds kWriterWaitLogged{5};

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
    {
        std::lock_guard lock(m_waiterMutex);
        m_stopWaiter = true;
    }
    m_waiterWake.notify_all();
    if (m_waiter.joinable())
    {
        m_waiter.join();
    }
    try
    {
        SaveOutcome outcome = SaveOutcome::Saved;
        {
            qvstd::MutexLock file(m_fileMutex);
            outcome = TrySave(false, false);
        }
        if (outcome == SaveOutcome::Later)
        {
            SaveAfterWriter(false);
        }
    }
    catch (...)
    {
        // A destructor must not throw; the failed save was logged.
    }
    qvstd::MutexLock file(m_fileMutex);
    if (m_heldOld >= 0)
    {
        ::close(m_heldOld);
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
    {
        qvstd::MutexLock lock(m_mutex);
        if (m_loaded && !m_readAgain)
        {
            return;
        }
    }
    qvstd::MutexLock file(m_fileMutex);
    bool first = false;
    {
        qvstd::MutexLock lock(m_mutex);
        first = !m_loaded;
    }
    if (first)
    {
        for (const auto& removed : qvfileutils::AtomicFileWriter::RemoveStaleTemporaryFiles(m_path))
        {
            QV_LOG(Info, L"StorageTextfileBackend: removed temporary file '%1%' left by an earlier run",
                   Wide(removed.string()));
        }
    }
    const qvsystem::UniqueFd fd(OpenSettingsFile(m_path));
    Copy copy;
    const bool read = fd.Get() >= 0 && ReadCopy(fd.Get(), copy.content, copy.whole);
    const int error = errno;
    if (!first)
    {
        // The first reading met another program writing the file in place:
        // whoever opens it again (the IPC port is read at every connection
        // attempt) gets what it wrote since, until a whole copy is in.
        if (read)
        {
            TakeInCopy(copy);
        }
        return;
    }
    qvstd::MutexLock lock(m_mutex);
    m_readAgain = read && !copy.whole;
    m_loaded = true;
    if (!read)
    {
        if (error != ENOENT)
        {
            // Whatever the file holds is unknown: it must not be replaced by
            // a file holding only what this run sets.
            QV_LOG_FN_BARE(Error, L"Unable to open configuration file '%1%' (RO)", Wide(m_path));
            QV_LOG(Error, L"StorageTextfileBackend: '%1%' is not readable as a settings file (ec: %2%, message: %3%)",
                   Wide(m_path), error, ErrorText(error));
            m_readOnlyForRun = true;
        }
        return;
    }
    if (copy.content.empty())
    {
        ParseTextfile(copy.content, m_kind, m_path);  // reports the empty file
    }
    else
    {
        // There is no earlier reading to fall back on: a last line without
        // its line end (a file edited by hand) counts unless a writer is at
        // work.
        m_foreignAtOpen = ReadEntries(copy.content, copy.whole, m_table) == HeaderState::Foreign;
    }
    m_knownContent = std::move(copy.content);
    m_knownTable = m_table;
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

bool StorageTextfileBackend::TakeInCopy(const Copy& copy)
{
    if (copy.whole)
    {
        qvstd::MutexLock lock(m_mutex);
        m_readAgain = false;
    }
    if (m_knownContent && *m_knownContent == copy.content)
    {
        // Nothing new in it; only its first line may still call for keeping
        // it aside (a file with an unknown header read at start).
        const std::size_t end = copy.content.find('\n');
        return end != std::string::npos &&
               Trim(std::string_view(copy.content).substr(0, end)) != GetTextfileHeader(m_kind);
    }
    Table entries;
    const HeaderState header = ReadEntries(copy.content, copy.whole, entries);
    {
        qvstd::MutexLock lock(m_mutex);
        // A copy cut short by a writer tells nothing by what it lacks.
        Merge(m_knownTable, entries, copy.whole && header != HeaderState::Incomplete);
    }
    if (copy.whole)
    {
        QV_LOG(Info, L"StorageTextfileBackend: '%1%' was changed by another writer; its entries are kept",
               Wide(m_path));
    }
    m_knownContent = copy.content;
    m_knownTable = std::move(entries);
    return header == HeaderState::Foreign;
}

void StorageTextfileBackend::Merge(const Table& base, const Table& copy, bool whole)
{
    auto isEarlier = [](const OwnChange& own, const std::optional<std::string>& text) {
        return std::find(own.earlier.begin(), own.earlier.end(), text) != own.earlier.end();
    };
    for (const auto& [name, entry] : copy)
    {
        const auto current = m_table.find(name);
        const bool same =
            current != m_table.end() && current->second.text == entry.text && current->second.type == entry.type;
        const auto own = m_ownChanges.find(name);
        if (own == m_ownChanges.end())
        {
            // Unless the other writer left it as it found it, and ours came
            // from another copy since.
            const auto found = base.find(name);
            if (!same && (found == base.end() || found->second.text != entry.text || found->second.type != entry.type))
            {
                m_table[name] = entry;
            }
            continue;
        }
        if (same)
        {
            // The other writer has seen our change.
            if (!own->second.unsaved)
            {
                m_ownChanges.erase(own);
            }
            continue;
        }
        // Ours is newer than what it shows: a change not written yet, or a
        // text the name held before our change.
        if (own->second.unsaved || isEarlier(own->second, entry.text))
        {
            continue;
        }
        m_table[name] = entry;
        m_ownChanges.erase(own);
    }
    if (!whole)
    {
        return;
    }
    for (auto it = m_table.begin(); it != m_table.end();)
    {
        if (copy.count(it->first) != 0)
        {
            ++it;
            continue;
        }
        const auto own = m_ownChanges.find(it->first);
        if (own == m_ownChanges.end() && base.count(it->first) == 0)
        {
            ++it;  // learnt from another copy: the other writer never saw it
            continue;
        }
        if (own != m_ownChanges.end())
        {
            // Added by us: a copy made before it lacks it.
            if (own->second.unsaved || isEarlier(own->second, std::nullopt))
            {
                ++it;
                continue;
            }
            m_ownChanges.erase(own);
        }
        it = m_table.erase(it);  // deleted by the other writer
    }
    for (auto it = m_ownChanges.begin(); it != m_ownChanges.end();)
    {
        // Deleted by us, and the other writer's copy lacks it too.
        if (!it->second.unsaved && m_table.count(it->first) == 0 && copy.count(it->first) == 0)
        {
            it = m_ownChanges.erase(it);
        }
        else
        {
            ++it;
        }
    }
}

void StorageTextfileBackend::RememberChange(const std::wstring& name, const std::optional<std::string>& next)
{
    OwnChange& own = m_ownChanges[name];
    const auto current = m_table.find(name);
    const std::optional<std::string> previous =
        current == m_table.end() ? std::nullopt : std::optional<std::string>(current->second.text);
    if (std::find(own.earlier.begin(), own.earlier.end(), previous) == own.earlier.end())
    {
        own.earlier.push_back(previous);
    }
    own.earlier.erase(std::remove(own.earlier.begin(), own.earlier.end(), next), own.earlier.end());
    if (own.earlier.size() > kEarlierTextsKept)
    {
        own.earlier.erase(own.earlier.begin());
    }
    own.unsaved = true;
}

StorageTextfileBackend::SaveOutcome StorageTextfileBackend::TrySave(bool reportOpenFailure, bool despiteWriter)
{
    {
        qvstd::MutexLock lock(m_mutex);
        if (!m_dirty)
        {
            return SaveOutcome::Saved;
        }
        if (!m_loaded)
        {
            return SaveOutcome::Failed;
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
            return SaveOutcome::Failed;
        }
    }
    const std::string temporary = qvfileutils::AtomicFileWriter::TemporaryPath(m_path).string();
    // Each round that finds the file changed under it writes again; a file
    // replaced this often is left to the next save.
    constexpr int kRounds = 8;
    for (int round = 1; round <= kRounds; ++round)
    {
        if (m_heldOld >= 0)
        {
            // Exchanged out while another program had it open for writing.
            // It is older than the file at the path: what it lacks is not
            // taken for deleted.
            Copy old;
            const bool read = ReadCopy(m_heldOld, old.content, old.whole);
            if (read && !old.whole && !despiteWriter)
            {
                return SaveOutcome::Later;
            }
            if (read)
            {
                Table entries;
                ReadEntries(old.content, old.whole, entries);
                qvstd::MutexLock lock(m_mutex);
                Merge(m_knownTable, entries, false);
            }
            ::close(m_heldOld);
            m_heldOld = -1;
        }
        const qvsystem::UniqueFd file(OpenSettingsFile(m_path));
        if (file.Get() < 0 && errno != ENOENT)
        {
            const int error = errno;
            QV_LOG(Warning, L"StorageTextfileBackend: could not read %1% again (ec: %2%, message: %3%)", Wide(m_path),
                   error, ErrorText(error));
            return SaveOutcome::Failed;
        }
        Copy seen;
        bool foreign = false;
        if (file.Get() >= 0)
        {
            if (!ReadCopy(file.Get(), seen.content, seen.whole))
            {
                const int error = errno;
                QV_LOG(Warning, L"StorageTextfileBackend: could not read %1% again (ec: %2%, message: %3%)",
                       Wide(m_path), error, ErrorText(error));
                return SaveOutcome::Failed;
            }
            foreign = TakeInCopy(seen);
            if (!seen.whole && !despiteWriter)
            {
                return SaveOutcome::Later;
            }
        }

        Table written;
        std::uint64_t changes = 0;
        {
            qvstd::MutexLock lock(m_mutex);
            written = m_table;
            changes = m_changes;
        }
        std::string text = FormatTextfile(m_kind, written);
        int error = 0;
        if (!qvfileutils::AtomicFileWriter::WriteTemporary(m_path, text, &error))
        {
            ReportWriteFailure(error, reportOpenFailure);
            return SaveOutcome::Failed;
        }
        bool again = false;
        if (file.Get() < 0)
        {
            // No file to exchange with: the name is taken only while free.
            const bool linked = ::link(temporary.c_str(), m_path.c_str()) == 0;
            error = errno;
            ::unlink(temporary.c_str());
            if (!linked && error != EEXIST)
            {
                ReportWriteFailure(error, reportOpenFailure);
                return SaveOutcome::Failed;
            }
            again = !linked;  // created meanwhile: read it first
        }
        else if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, m_path.c_str(), RENAME_EXCHANGE) != 0)
        {
            error = errno;
            if (error != EINVAL && error != ENOSYS)
            {
                ::unlink(temporary.c_str());
                ReportWriteFailure(error, reportOpenFailure);
                return SaveOutcome::Failed;
            }
            // A file system without the exchange: replaced blindly, a file
            // without the header linked aside first.
            if (foreign)
            {
                KeepAside(m_path, "had an unknown header", true);
            }
            if (::rename(temporary.c_str(), m_path.c_str()) != 0)
            {
                error = errno;
                ::unlink(temporary.c_str());
                ReportWriteFailure(error, reportOpenFailure);
                return SaveOutcome::Failed;
            }
        }
        else
        {
            // The temporary name holds what the path named up to now: the
            // file as read, or what another writer made of it meanwhile.
            Copy replaced;
            const int old = OpenSettingsFile(temporary);
            const bool readable = old >= 0 && ReadCopy(old, replaced.content, replaced.whole);
            if (readable && replaced.content != seen.content)
            {
                // Changed or replaced after it was read: ours lacks that.
                foreign = TakeInCopy(replaced);
                again = true;
            }
            m_knownContent = text;
            m_knownTable = written;
            const bool writerInOld = readable && !replaced.whole;
            if (!readable)
            {
                KeepAside(temporary, "was replaced by something that is not a settings file");
            }
            else if (foreign)
            {
                KeepAside(temporary, "had an unknown header");
            }
            else
            {
                ::unlink(temporary.c_str());
            }
            if (writerInOld && !despiteWriter)
            {
                // A writer opened it after our look and may still write into
                // it: it stays open here, and what it holds once the writer
                // is done is taken in and saved.
                m_heldOld = old;
                qvfileutils::AtomicFileWriter::SyncFolder(m_path);
                return SaveOutcome::Later;
            }
            if (old >= 0)
            {
                ::close(old);
            }
            if (writerInOld)
            {
                QV_LOG(Warning,
                       L"StorageTextfileBackend: replaced '%1%' while another program still had it open for "
                       L"writing; what it writes from now on is lost",
                       Wide(m_path));
            }
        }
        if (again)
        {
            continue;
        }
        if (!qvfileutils::AtomicFileWriter::SyncFolder(m_path, &error))
        {
            ReportWriteFailure(error, reportOpenFailure);
            return SaveOutcome::Failed;
        }
        m_knownContent = std::move(text);
        m_knownTable = std::move(written);
        qvstd::MutexLock lock(m_mutex);
        if (changes != m_changes)
        {
            return SaveOutcome::Failed;  // changed meanwhile: its own save follows
        }
        m_dirty = false;
        for (auto& [name, own] : m_ownChanges)
        {
            own.unsaved = false;
        }
        return SaveOutcome::Saved;
    }
    return SaveOutcome::Later;
}

void StorageTextfileBackend::KeepAside(const std::string& source, const char* why, bool byLink) const
{
    const boost::filesystem::path path(m_path);
    const std::string fileName = path.filename().string();
    std::vector<std::string> kept;
    boost::system::error_code error;
    for (boost::filesystem::directory_iterator it(path.parent_path().empty() ? "." : path.parent_path(), error), end;
         !error && it != end; it.increment(error))
    {
        struct stat info
        {
        };
        const std::string full = it->path().string();
        if (IsAsideName(it->path().filename().string(), fileName) && ::lstat(full.c_str(), &info) == 0 &&
            S_ISREG(info.st_mode))
        {
            kept.push_back(full);
        }
    }
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &parts);
    const std::string target = m_path + "." + stamp + ".corrupt";
    // Only the latest copy is kept, and never two at a time: the new one
    // takes the place of the one kept so far, then its time stamp.
    const std::string first = kept.empty() ? target : kept.front();
    if (byLink)
    {
        ::unlink(first.c_str());
    }
    if ((byLink ? ::link(source.c_str(), first.c_str()) : ::rename(source.c_str(), first.c_str())) != 0)
    {
        const int failure = errno;
        QV_LOG(Error,
               L"StorageTextfileBackend: settings file '%1%' %2%; it could not be moved aside (ec: %3%, message: "
               L"%4%) and stays as '%5%'",
               Wide(m_path), Wide(why), failure, ErrorText(failure), Wide(source));
        return;
    }
    const std::string& name = first == target || ::rename(first.c_str(), target.c_str()) == 0 ? target : first;
    for (const std::string& other : kept)
    {
        if (other != first && other != target)
        {
            ::unlink(other.c_str());
        }
    }
    QV_LOG(Error, L"StorageTextfileBackend: settings file '%1%' %2%; moved aside to '%3%'", Wide(m_path), Wide(why),
           Wide(name));
}

void StorageTextfileBackend::ReportWriteFailure(int error, bool reportOpenFailure) const
{
    const bool noAccess = error == EACCES || error == EPERM || error == EROFS || error == ENOENT || error == ENOTDIR;
    if (!noAccess)
    {
        QV_LOG(Warning, L"StorageTextfileBackend: could not replace %1% (ec: %2%, message: %3%)", Wide(m_path), error,
               ErrorText(error));
    }
    else if (reportOpenFailure)
    {
        QV_LOG(Info, L"StorageTextfileBackend: file '%1%' is not accessible for writing", Wide(m_path));
    }
}

bool StorageTextfileBackend::Save(bool reportOpenFailure)
{
    SaveOutcome outcome = SaveOutcome::Saved;
    {
        qvstd::MutexLock file(m_fileMutex);
        outcome = TrySave(reportOpenFailure, false);
    }
    if (outcome == SaveOutcome::Later)
    {
        StartWaiter();
    }
    return outcome == SaveOutcome::Saved;
}

void StorageTextfileBackend::StartWaiter()
{
    std::lock_guard lock(m_waiterMutex);
    if (m_stopWaiter)
    {
        return;
    }
    if (m_waiterRunning)
    {
        m_waiterAgain = true;
        return;
    }
    if (m_waiter.joinable())
    {
        m_waiter.join();  // done with its last wait
    }
    QV_LOG(Info,
           L"StorageTextfileBackend: another program has '%1%' open for writing or is replacing it; the change "
           L"is saved once it is done",
           Wide(m_path));
    try
    {
        m_waiter = std::thread([this] {
            for (;;)
            {
                SaveAfterWriter(true);
                std::lock_guard again(m_waiterMutex);
                if (m_stopWaiter || !m_waiterAgain)
                {
                    m_waiterRunning = false;
                    return;
                }
                m_waiterAgain = false;
            }
        });
        m_waiterRunning = true;
    }
    catch (const std::system_error& error)
    {
        // The change stays in memory; the next change or the last save
        // writes it.
        QV_LOG(Error, L"StorageTextfileBackend: cannot wait for the writer of '%1%': %2%", Wide(m_path),
               Wide(error.what()));
    }
}

void StorageTextfileBackend::SaveAfterWriter(bool stoppable)
{
    const auto start = std::chrono::steady_clock::now();
    bool logged = false;
    for (;;)
    {
        if (stoppable)
        {
            std::unique_lock lock(m_waiterMutex);
            if (m_waiterWake.wait_for(lock, kWriterPoll, [this] { return m_stopWaiter; }))
            {
                return;  // the last save of the destructor takes over
            }
        }
        else
        {
            std::this_thread::sleep_for(kWriterPoll);
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        const bool overdue = waited >= kWriterWaitLimit;
        SaveOutcome outcome = SaveOutcome::Saved;
        {
            qvstd::MutexLock file(m_fileMutex);
            outcome = TrySave(false, overdue);
        }
        if (outcome == SaveOutcome::Later && overdue)
        {
            QV_LOG(Error,
                   L"StorageTextfileBackend: '%1%' keeps being replaced by another program; the change is saved "
                   L"with the next one",
                   Wide(m_path));
            return;
        }
        if (outcome != SaveOutcome::Later)
        {
            if (logged && outcome == SaveOutcome::Saved)
            {
                QV_LOG(Info, L"StorageTextfileBackend: '%1%' saved once the other program was done", Wide(m_path));
            }
            return;
        }
        if (!logged && waited >= kWriterWaitLogged)
        {
            QV_LOG(Warning,
                   L"StorageTextfileBackend: another program keeps '%1%' open for writing or keeps replacing it; "
                   L"the change waits (at most %2% s)",
                   Wide(m_path), static_cast<long long>(kWriterWaitLimit.count()));
            logged = true;
        }
    }
}

std::pair<std::string, std::uint64_t> StorageTextfileBackend::GetValue(const std::wstring& name) const
{
    qvstd::MutexLock lock(m_mutex);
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
    {
        qvstd::MutexLock lock(m_mutex);
        if (!m_loaded)
        {
            return;
        }
        const auto it = m_table.find(name);
        if (it != m_table.end() && it->second.text == text)
        {
            return;
        }
        RememberChange(name, text);
        m_table[name] = Entry{text, type};
        m_dirty = true;
        ++m_changes;
    }
    Save(true);
}

bool StorageTextfileBackend::DeleteValue(const std::wstring& name)
{
    {
        qvstd::MutexLock lock(m_mutex);
        if (m_table.count(name) == 0)
        {
            return false;
        }
        RememberChange(name, std::nullopt);
        m_table.erase(name);
        m_dirty = true;
        ++m_changes;
    }
    Save(true);
    return true;
}

bool StorageTextfileBackend::HasValue(const std::wstring& name) const
{
    qvstd::MutexLock lock(m_mutex);
    return m_table.count(name) != 0;
}

std::vector<std::wstring> StorageTextfileBackend::GetValueNames() const
{
    qvstd::MutexLock lock(m_mutex);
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
    struct stat info
    {
    };
    if (::stat(m_path.c_str(), &info) != 0 || (info.st_mode & 07777) == 0600)
    {
        return;
    }
    {
        qvstd::MutexLock lock(m_mutex);
        if (!m_loaded || m_readOnlyForRun || m_foreignAtOpen)
        {
            return;  // a file not in this layout is rewritten only for a change
        }
        m_dirty = true;
        ++m_changes;
    }
    Save(true);
}

bool StorageTextfileBackend::IsLoaded() const
{
    qvstd::MutexLock lock(m_mutex);
    return m_loaded;
}

bool StorageTextfileBackend::IsDirty() const
{
    qvstd::MutexLock lock(m_mutex);
    return m_dirty;
}

bool StorageTextfileBackend::IsReadOnlyForRun() const
{
    qvstd::MutexLock lock(m_mutex);
    return m_readOnlyForRun;
}

}  // namespace qvsettings
