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
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvfileutils/AtomicFileWriter.h"
#include "foundation/qvfileutils/FileUtils.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/UniqueFd.h"
#include "settings/qvsettings/PropertyFlags.h"
#include "settings/qvsettings/TextfileSaveMark.h"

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

// Parses one entry line; false with `what` set to the kind of error and
// `fault` to what is wrong with the line.
bool ParseLine(std::string_view line, std::wstring& name, StorageTextfileBackend::Entry& entry, const char*& what,
               const char*& fault)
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
        fault = tag == "[_____]" ? "\"[_____]\" marks a value of no known type, which is never read"
                                 : "it does not begin with one of the type tags \"[int32]\", \"[strng]\", "
                                   "\"[bool ]\", \"[bin  ]\", \"[int64]\", \"[float]\"";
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
        const std::string_view rest = line.substr(nameStart, i - nameStart);
        fault = i == nameStart                        ? "there is no name behind the type tag"
                : rest.find('=') != std::string::npos ? "the name must be followed by a blank or tab before \"=\""
                                                      : "there is no \" = \" and value behind the name";
        return false;
    }
    boost::system::error_code conversionError;
    name = qvstd::Utf8ToWideChecked(line.substr(nameStart, i - nameStart), conversionError, false);
    if (conversionError || name.empty())
    {
        what = "name";
        fault = "the name is not valid UTF-8";
        return false;
    }
    i = SkipBlanks(line, i);
    if (i == line.size() || line[i] != '=')
    {
        what = "value";
        fault = "there is no \"=\" behind the name";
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

// A line as the log shows it: cut short, control characters and bytes that
// are not UTF-8 as "?".
std::wstring ShownLine(std::string_view line)
{
    constexpr std::size_t kShown = 160;
    std::string shown(line.substr(0, kShown));
    for (char& c : shown)
    {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
        {
            c = '?';
        }
    }
    boost::system::error_code error;
    std::wstring wide = qvstd::Utf8ToWideChecked(shown, error, false);
    if (error)
    {
        for (char& c : shown)
        {
            if (static_cast<unsigned char>(c) >= 0x80)
            {
                c = '?';
            }
        }
        wide = Wide(shown);
    }
    return line.size() > kShown ? wide + L"..." : wide;
}

// Reads the entry lines behind the first line of `text` into `table`.
void ParseEntryLines(std::string_view text, StorageTextfileBackend::Table& table, const std::string& path)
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
        if (line.find('\0') != std::string_view::npos)
        {
            // What a power cut leaves of a rewrite the disk never got: no
            // writer's value.
            const int saved = errno;
            errno = 0;
            QV_LOG(Error, L"ParseTextfile: line %1% of '%2%' holds NUL bytes; the line is not loaded", lineNumber + 1,
                   Wide(path));
            errno = saved;
            continue;
        }
        std::wstring name;
        StorageTextfileBackend::Entry entry;
        const char* what = "";
        const char* fault = "";
        if (!ParseLine(line, name, entry, what, fault))
        {
            // Not a failed system call: an errno left from before would only
            // mislead.
            const int saved = errno;
            errno = 0;
            QV_LOG(Error,
                   L"ParseTextfile: '%1%' error in line %2% (line %3% of '%4%': \"%5%\"): %6%; the line is not "
                   L"loaded, and the next save of the file leaves it out",
                   Wide(what), lineNumber, lineNumber + 1, Wide(path), ShownLine(line), Wide(fault));
            errno = saved;
            continue;
        }
        table[name] = std::move(entry);
    }
}

// A whole settings file: the header line, no NUL byte, every line ended,
// and a value line (the file's writers never empty it: a header alone is
// what a rewrite cut short leaves). Only such a file is a writer's decision:
// what another one lacks (a file a power cut left as NUL bytes, a rewrite
// cut short, one without the header) was never deleted by anyone.
bool IsSettingsFile(std::string_view content, const std::string& header)
{
    const std::size_t firstEnd = content.find('\n');
    if (content.empty() || content.back() != '\n' || content.find('\0') != std::string_view::npos ||
        Trim(content.substr(0, firstEnd)) != header)
    {
        return false;
    }
    for (std::size_t start = firstEnd + 1; start < content.size(); start = content.find('\n', start) + 1)
    {
        const std::size_t first = SkipBlanks(content, start);
        if (first < content.size() && content[first] == '[')
        {
            return true;
        }
    }
    return false;
}

// Its first line is complete and not the header.
bool HasForeignHeader(std::string_view content, const std::string& header)
{
    const std::size_t firstEnd = content.find('\n');
    return firstEnd != std::string_view::npos && Trim(content.substr(0, firstEnd)) != header;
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
constexpr std::size_t kEarlierTextsKept = 16;

constexpr std::chrono::milliseconds kWriterPoll{20};
constexpr std::chrono::seconds kWriterPollOverdue{2};
constexpr std::chrono::seconds kWriterWaitLogged{5};
// Copies exchanged out that other programs still have open for writing.
constexpr std::size_t kHeldFilesKept = 8;
// Our files placed at the path that a copy is recognised as.
constexpr std::size_t kOwnFilesKept = 8;
// Exchanges that put another writer's newest file back at the path, where
// it keeps replacing the file between two of them.
constexpr int kPutBackExchanges = 4;

// The device and inode: two names of one file (an exchange moved it)
// compare equal.
using FileIdentity = std::pair<dev_t, ino_t>;

std::optional<FileIdentity> IdentityOf(const std::string& path)
{
    struct stat info
    {
    };
    if (::lstat(path.c_str(), &info) != 0)
    {
        return std::nullopt;
    }
    return FileIdentity{info.st_dev, info.st_ino};
}

// The file at `path` is the one named `identity` and holds `text`, with no
// process writing to it.
bool HoldsUntouched(const std::string& path, const FileIdentity& identity, const std::string& text)
{
    const qvsystem::UniqueFd fd(OpenSettingsFile(path));
    struct stat info
    {
    };
    if (!fd.IsValid() || ::fstat(fd.Get(), &info) != 0 || FileIdentity{info.st_dev, info.st_ino} != identity)
    {
        return false;
    }
    std::string content;
    bool whole = false;
    return ReadCopy(fd.Get(), content, whole) && whole && content == text;
}

}  // namespace

StorageTextfileBackend::StorageTextfileBackend(std::string path, int kind, std::chrono::milliseconds failedSaveRetry,
                                               std::chrono::milliseconds writerFolderCheck)
    : m_path(std::move(path)), m_kind(kind), m_failedSaveRetry(failedSaveRetry), m_writerFolderCheck(writerFolderCheck)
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
        Stop();
    }
    catch (...)
    {
        // A destructor must not throw; the failed save was logged.
    }
    qvstd::MutexLock file(m_fileMutex);
    for (const Held& held : m_held)
    {
        ::close(held.fd);
    }
}

bool StorageTextfileBackend::Stop()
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
    if (m_keeper.joinable())
    {
        m_keeper.join();
    }
    return SaveAtStop();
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
    ParseEntryLines(text, result.table, pathForMessages);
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

void StorageTextfileBackend::Open(bool forWriting)
{
    {
        qvstd::MutexLock lock(m_mutex);
        if (m_loaded && !m_readAgain && (m_claimed || !forWriting))
        {
            return;
        }
    }
    bool busy = false;
    bool restore = false;
    {
        qvstd::MutexLock file(m_fileMutex);
        bool first = false;
        {
            qvstd::MutexLock lock(m_mutex);
            first = !m_loaded;
        }
        if (!first && (m_record != nullptr || !forWriting))
        {
            // The first reading met another program writing the file in
            // place: whoever opens it again (the IPC port is read at every
            // connection attempt) gets what it wrote since, until a whole
            // copy is in.
            ReadAgain();
            return;
        }
        bool resumed = false;
        if (forWriting)
        {
            // Only a process that may write takes a writer's number over: a
            // start that ends without running (refused by the instance lock)
            // reads the file for its log settings, and must leave the
            // running writer's folder and temporary files alone.
            for (const auto& removed : qvfileutils::AtomicFileWriter::RemoveStaleTemporaryFiles(m_path))
            {
                QV_LOG(Info, L"StorageTextfileBackend: removed temporary file '%1%' left by an earlier run",
                       Wide(removed.string()));
            }
            TextfileWriterRecord::Content record;
            std::vector<std::string> stale;
            m_record = TextfileWriterRecord::Claim(m_path, record, stale);
            m_writer = m_record->Writer();
            try
            {
                m_keeper = std::thread([this] { KeepWriterFolder(); });
            }
            catch (const std::system_error& error)
            {
                // Each save still makes the folder again where it is gone.
                QV_LOG(Error, L"StorageTextfileBackend: cannot look after the writer folder of '%1%': %2%",
                       Wide(m_path), Wide(error.what()));
            }
            {
                qvstd::MutexLock lock(m_mutex);
                m_claimed = true;
            }
            m_cutLines.clear();
            m_lastCutCopy.clear();
            // A damaged or older record knows fewer saves than files of ours
            // may carry: our numbers go on above every one found, so that an
            // older copy never passes for one made after a later change.
            std::vector<std::string> carriers = stale;
            carriers.push_back(m_path);
            for (const std::string& name : carriers)
            {
                const qvsystem::UniqueFd carrier(OpenSettingsFile(name));
                std::string content;
                if (carrier.IsValid() && ReadWhole(carrier.Get(), content))
                {
                    Table entries;
                    ReadEntries(content, false, entries);
                    const auto mark = entries.find(TextfileSaveMark::kName);
                    for (const TextfileSaveMark::Stamp& stamp : mark == entries.end()
                                                                    ? std::vector<TextfileSaveMark::Stamp>()
                                                                    : TextfileSaveMark::Parse(mark->second.text))
                    {
                        if (stamp.writer == m_writer && stamp.save > record.saves)
                        {
                            QV_LOG(Warning,
                                   L"StorageTextfileBackend: '%1%' carries save %2% of this writer, which its record "
                                   L"never counted; the count goes on from there",
                                   Wide(name), stamp.save);
                            record.saves = stamp.save;
                        }
                    }
                }
            }
            resumed = Resume(record, stale);
        }
        const qvsystem::UniqueFd fd(OpenSettingsFile(m_path));
        Copy copy;
        const bool read = fd.Get() >= 0 && ReadCopy(fd.Get(), copy.content, copy.whole);
        const int error = errno;
        if (resumed && read)
        {
            // Judged against what our last save wrote, as the run before would.
            TakeInCopy(copy);
        }
        qvstd::MutexLock lock(m_mutex);
        m_readAgain = read && !copy.whole;
        m_loaded = true;
        busy = !read && (error == EAGAIN || error == EWOULDBLOCK);
        // No writer's file (NUL bytes a power cut left, no header line, a
        // last line cut short) and no writer at it: the writer the record
        // knows puts its table back at the path, and the file aside, now,
        // whatever it holds. Without a record, only a change replaces it.
        const bool noSettingsFile = resumed && read && copy.whole && !copy.content.empty() &&
                                    !IsSettingsFile(copy.content, GetTextfileHeader(m_kind));
        if (resumed)
        {
            // Whatever of ours the file lacks (an older copy written back, a
            // save that a kill or a power cut kept from the path) is saved.
            Table atPath;
            if (read)
            {
                ReadEntries(copy.content, false, atPath);
                atPath.erase(TextfileSaveMark::kName);
            }
            const bool differs =
                m_table.size() != atPath.size() ||
                !std::equal(m_table.begin(), m_table.end(), atPath.begin(), [](const auto& a, const auto& b) {
                    return a.first == b.first && a.second.text == b.second.text && a.second.type == b.second.type;
                });
            if ((differs || noSettingsFile) && !busy && (read || error == ENOENT))
            {
                m_dirty = true;
                m_valuesUnsaved = true;
                ++m_changes;
                restore = true;
            }
            if (!read && error == ENOENT)
            {
                return;
            }
        }
        if (busy)
        {
            // Another program's lease is being given back: the file is read
            // as soon as it is, and nothing of it is known until then.
            m_unread = true;
            m_readAgain = true;
            QV_LOG(Warning,
                   L"StorageTextfileBackend: another program is giving back its lease on '%1%'; it is read again "
                   L"shortly",
                   Wide(m_path));
        }
        else if (!read)
        {
            if (error != ENOENT)
            {
                // Whatever the file holds is unknown: it must not be replaced
                // by a file holding only what this run sets.
                QV_LOG_FN_BARE(Error, L"Unable to open configuration file '%1%' (RO)", Wide(m_path));
                QV_LOG(Error,
                       L"StorageTextfileBackend: '%1%' is not readable as a settings file (ec: %2%, message: %3%)",
                       Wide(m_path), error, ErrorText(error));
                m_readOnlyForRun = true;
            }
            return;
        }
        else
        {
            if (copy.content.empty())
            {
                ParseTextfile(copy.content, m_kind, m_path);  // reports the empty file
            }
            else
            {
                // A last line without its line end may be cut short: no value.
                Table entries;
                m_foreignAtOpen = ReadEntries(copy.content, false, entries) == HeaderState::Foreign ||
                                  (copy.whole && !IsSettingsFile(copy.content, GetTextfileHeader(m_kind)));
                if (!resumed)
                {
                    m_otherStamps = TakeMark(entries).others;
                    m_table = std::move(entries);
                }
            }
            if (!resumed)
            {
                m_knownContent = std::move(copy.content);
                m_knownTable = m_table;
            }
        }
    }
    if (busy)
    {
        StartWaiter();
    }
    else if (restore)
    {
        Save(false);
    }
}

void StorageTextfileBackend::ReadAgain()
{
    qvsystem::UniqueFd fd;
    Copy copy;
    const PathState state = LookAtPath(fd, copy);
    const int error = errno;
    if (state == PathState::Read)
    {
        TakeInCopy(copy);
        m_unread = false;
        return;
    }
    if (!m_unread)
    {
        return;
    }
    if (state == PathState::Absent)
    {
        m_unread = false;
        qvstd::MutexLock lock(m_mutex);
        m_readAgain = false;
    }
    else if (state == PathState::Failed)
    {
        m_unread = false;
        qvstd::MutexLock lock(m_mutex);
        m_readAgain = false;
        QV_LOG(Error, L"StorageTextfileBackend: '%1%' is not readable as a settings file (ec: %2%, message: %3%)",
               Wide(m_path), error, ErrorText(error));
        m_readOnlyForRun = true;
    }
}

StorageTextfileBackend::Table StorageTextfileBackend::BaseOfWriters() const
{
    Table base = m_knownTable;
    for (const auto& [name, entry] : m_cutLines)
    {
        base[name] = entry;
    }
    return base;
}

StorageTextfileBackend::PathState StorageTextfileBackend::LookAtPath(qvsystem::UniqueFd& fd, Copy& copy)
{
    fd.Reset(OpenSettingsFile(m_path));
    if (!fd.IsValid())
    {
        const int error = errno;
        if (error == ENOENT)
        {
            return PathState::Absent;
        }
        return error == EAGAIN || error == EWOULDBLOCK ? PathState::Busy : PathState::Failed;
    }
    return ReadCopy(fd.Get(), copy.content, copy.whole) ? PathState::Read : PathState::Failed;
}

StorageTextfileBackend::CopyMark StorageTextfileBackend::TakeMark(Table& entries) const
{
    CopyMark mark;
    const auto line = entries.find(TextfileSaveMark::kName);
    if (line == entries.end())
    {
        return mark;
    }
    mark.text = line->second.text;
    mark.all = TextfileSaveMark::Parse(line->second.text);
    for (const TextfileSaveMark::Stamp& stamp : mark.all)
    {
        if (stamp.writer == m_writer)
        {
            // A number we never wrote is no proof of anything.
            mark.seen = stamp.save <= m_savesWritten ? std::max(mark.seen, stamp.save) : mark.seen;
        }
        else if (mark.others.size() + 1 < TextfileSaveMark::kStampsKept)
        {
            mark.others.push_back(stamp);
        }
    }
    entries.erase(line);
    return mark;
}

void StorageTextfileBackend::TakeStamps(const CopyMark& mark, const Merged& merged)
{
    if (!merged.took)
    {
        return;
    }
    if (merged.reflected)
    {
        m_otherStamps = mark.others;
        return;
    }
    // The table is part the copy's, part what it held before: only what
    // both say of a writer holds for the mix.
    std::vector<TextfileSaveMark::Stamp> both;
    for (const TextfileSaveMark::Stamp& stamp : m_otherStamps)
    {
        const auto theirs =
            std::find_if(mark.others.begin(), mark.others.end(),
                         [&](const TextfileSaveMark::Stamp& other) { return other.writer == stamp.writer; });
        if (theirs != mark.others.end())
        {
            both.push_back({stamp.writer, std::min(stamp.save, theirs->save)});
        }
    }
    m_otherStamps = std::move(both);
}

bool StorageTextfileBackend::Resume(const TextfileWriterRecord::Content& record, const std::vector<std::string>& stale)
{
    m_savesWritten = record.saves;
    if (record.table.empty())
    {
        return false;
    }
    Table table;
    ReadEntries(record.table, false, table);
    m_otherStamps = TakeMark(table).others;
    Table known;
    if (record.known)
    {
        ReadEntries(*record.known, true, known);
        TakeMark(known);
    }
    m_knownContent = record.known;
    m_knownTable = known;
    m_ownDraft = record.placed;
    m_ownFiles = record.ownFiles;
    {
        qvstd::MutexLock lock(m_mutex);
        m_table = std::move(table);
        for (const TextfileWriterRecord::Change& change : record.changes)
        {
            OwnChange& own = m_ownChanges[change.name];
            own.earlier = change.earlier;
            own.unsaved = false;
            own.own = change.own;
            own.file = change.file;
            own.shownIn = change.shownIn;
            own.source = change.source;
            own.exchangedBy = change.exchanged;
        }
    }
    for (const std::string& name : stale)
    {
        // A copy a killed save exchanged out of the path: it was there after
        // the file our last save started from, and the path is judged
        // against that file still.
        const qvsystem::UniqueFd fd(OpenSettingsFile(name));
        Copy copy;
        if (fd.IsValid() && ReadCopy(fd.Get(), copy.content, copy.whole))
        {
            QV_LOG(Info, L"StorageTextfileBackend: taking in '%1%', which a save of an earlier run replaced",
                   Wide(name));
            copy.whole = true;  // nobody writes there
            // Exchanged out by one of our saves up to the last the record took.
            m_exchangingSave = record.saves;
            const bool aside = TakeInCopy(copy);
            m_exchangingSave = 0;
            m_knownContent = record.known;
            m_knownTable = known;
            m_cutLines.clear();
            if (aside)
            {
                KeepAside(name, "was replaced by something that is not a settings file");
                continue;
            }
        }
        m_kept.push_back(name);
    }
    return true;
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
        ParseEntryLines(usable, entries, m_path);
        return HeaderState::Ours;
    }
    ParseTextfile(usable, m_kind, m_path);  // reports the unknown header
    // Not this backend's layout, but every value line in it is kept: a file
    // without the header line still holds other programs' values.
    const std::string_view first = usable.substr(0, usable.find('\n'));
    std::wstring name;
    Entry entry;
    const char* what = "";
    const char* fault = "";
    if (ParseLine(first, name, entry, what, fault))
    {
        entries[name] = std::move(entry);
    }
    ParseEntryLines(usable, entries, m_path);
    return HeaderState::Foreign;
}

bool StorageTextfileBackend::TakeInCopy(const Copy& copy)
{
    const std::string header = GetTextfileHeader(m_kind);
    // Only a whole settings file that no writer had open says what its
    // writer dropped; any other copy adds its complete lines at most.
    const bool decides = copy.whole && IsSettingsFile(copy.content, header);
    // No writer is at it, and it is no settings file: kept aside once replaced.
    const bool keepAside = (copy.whole && !copy.content.empty() && !decides) || HasForeignHeader(copy.content, header);
    if (copy.whole)
    {
        qvstd::MutexLock lock(m_mutex);
        m_readAgain = false;
    }
    if ((m_knownContent && *m_knownContent == copy.content) || (!decides && copy.content == m_lastCutCopy))
    {
        return keepAside;  // nothing new in it
    }
    if (!decides)
    {
        m_lastCutCopy = copy.content;  // read again and again while its writer is at it
    }
    if (copy.whole && !decides && !copy.content.empty())
    {
        QV_LOG(Warning,
               L"StorageTextfileBackend: '%1%' is no whole settings file (no header line, NUL bytes or a last line "
               L"cut short); nothing it lacks counts as deleted, and it is kept aside once replaced",
               Wide(m_path));
    }
    Table entries;
    // A last line without its end is cut short ("= 59" of "= 5939"): no value.
    ReadEntries(copy.content, false, entries);
    CopyMark mark = TakeMark(entries);
    const std::string digest = *TextfileWriterRecord::Digest(copy.content);
    mark.ownDraft = m_ownDraft == digest || std::find(m_ownFiles.begin(), m_ownFiles.end(), digest) != m_ownFiles.end();
    {
        const Table base = BaseOfWriters();
        Merged merged;
        {
            qvstd::MutexLock lock(m_mutex);
            merged = Merge(base, entries, decides, mark);
            if (decides && merged.took && !mark.ownDraft)
            {
                // Another writer's table (one of our files changes nothing).
                MarkRemovalsSeen(entries, mark);
            }
        }
        TakeStamps(mark, merged);
    }
    if (!decides)
    {
        // Each complete line was in the file while its writer had it open:
        // the file it started from, or what it writes now (and keeps).
        for (auto& [name, entry] : entries)
        {
            m_cutLines[name] = std::move(entry);
        }
        return keepAside;
    }
    QV_LOG(Info, L"StorageTextfileBackend: '%1%' was changed by another writer; its entries are kept", Wide(m_path));
    // A copy cut short stays no base: what its writer deletes is judged
    // against the whole file it started from.
    m_knownContent = copy.content;
    m_knownTable = std::move(entries);
    m_cutLines.clear();
    return keepAside;
}

StorageTextfileBackend::Merged StorageTextfileBackend::Merge(const Table& base, const Table& copy, bool whole,
                                                             const CopyMark& mark)
{
    Merged merged;
    auto seenBy = [&](const OwnChange& held) {
        // A copy without a mark proves nothing of our files: a writer that
        // strips it may have read the file again since, whoever wrote it
        // last. But a change taken in from a copy without a mark came from
        // the table of the writer that strips it (every writer of ours marks
        // its files), which holds its own changes and writes them with every
        // copy: its later copy without a mark says what it decided since (a
        // name it added deleted, a value set back), as a copy with the same
        // mark does.
        return (held.file != 0 && mark.seen >= held.file) ||
               std::find(held.shownIn.begin(), held.shownIn.end(), mark.text) != held.shownIn.end();
    };
    auto judge = [&](const std::wstring& name, const Entry* theirs) QV_REQUIRES(m_fileMutex, m_mutex) {
        const auto current = m_table.find(name);
        const Entry* ours = current == m_table.end() ? nullptr : &current->second;
        const auto held = m_ownChanges.find(name);
        const bool same = ours == nullptr
                              ? theirs == nullptr
                              : theirs != nullptr && ours->text == theirs->text && ours->type == theirs->type;
        if (same)
        {
            return;
        }
        const std::optional<std::string> text =
            theirs == nullptr ? std::nullopt : std::optional<std::string>(theirs->text);
        const std::optional<std::string> digest = TextfileWriterRecord::Digest(text);
        bool take = false;
        auto unseenEarlier = [&](const OwnChange& change) {
            return std::find(change.earlier.begin(), change.earlier.end(), digest) != change.earlier.end();
        };
        // Our own draft (not a copy another writer made of it) of the save
        // that exchanged the copy this change came from out of the path, or
        // of an earlier one: made from a look before that copy. Only a kill
        // or a power cut puts such a file of ours back, so one older than a
        // save this run saw reach the disk whole is another writer's table
        // that happens to read the same (a main daemon writing back what it
        // read at its start), and decides as its copy would.
        const bool beforeExchange = held != m_ownChanges.end() && held->second.exchangedBy != 0 && mark.ownDraft &&
                                    !mark.all.empty() && mark.all.front().writer == m_writer &&
                                    mark.all.front().save <= held->second.exchangedBy &&
                                    mark.all.front().save >= m_durableSave;
        if (held != m_ownChanges.end() && held->second.own && held->second.unsaved)
        {
            take = false;  // in no file yet: no copy has seen it
        }
        else if (beforeExchange)
        {
            // Our older table, whatever it shows there (a text our look took
            // in after the record was written included): no decision on it.
            take = false;
        }
        else if (held != m_ownChanges.end() && !held->second.own && held->second.source.writer != 0 &&
                 !mark.text.empty())
        {
            // Taken in from a file of a writer whose stamp this copy holds
            // at that file or later: its writer saw it.
            const TextfileSaveMark::Stamp& source = held->second.source;
            const bool covered = std::any_of(mark.all.begin(), mark.all.end(),
                                             [&](const TextfileSaveMark::Stamp& stamp) QV_REQUIRES(m_fileMutex) {
                                                 return stamp.writer == source.writer && stamp.save >= source.save &&
                                                        (stamp.writer != m_writer || stamp.save <= m_savesWritten);
                                             });
            take = covered || seenBy(held->second) || !unseenEarlier(held->second);
        }
        else if (held != m_ownChanges.end() && seenBy(held->second))
        {
            take = true;  // decided after seeing ours
        }
        else if (held != m_ownChanges.end() && (held->second.file != 0 || !held->second.own))
        {
            // Ours is newer than what it shows where that is a text the name
            // held before it. A change taken in is so from the moment it is
            // in the table, not only once a file of ours held it: the copy
            // the exchange brings out next may be one its writer made from
            // an older file, and the file last read (the base) holds the
            // change itself, so by the base that older text would count as
            // a change of the copy's writer and the name would go back.
            take = std::find(held->second.earlier.begin(), held->second.earlier.end(), digest) ==
                   held->second.earlier.end();
        }
        else
        {
            // Changed by the copy's writer where it differs from what that
            // writer started from; a name missing there was never seen by it.
            const auto found = base.find(name);
            take = theirs == nullptr ? found != base.end()
                                     : found == base.end() || found->second.text != theirs->text ||
                                           found->second.type != theirs->type;
        }
        if (!take && !(held != m_ownChanges.end() && held->second.own))
        {
            // Kept a text that is no change of ours against the copy's: the
            // table does not show that name as the copy's writer left it.
            merged.reflected = false;
        }
        if (!take)
        {
            return;
        }
        // Another writer's file it came from (or the main daemon's copy of
        // one); a copy of one of ours is the main daemon's, whose changes
        // our file did not hold.
        const bool another = !mark.all.empty() && mark.all.front().writer != m_writer;
        RememberTaken(name, text, mark.text, another ? mark.all.front() : TextfileSaveMark::Stamp());
        if (theirs == nullptr)
        {
            m_table.erase(name);
        }
        else
        {
            m_table[name] = *theirs;
        }
        merged.took = true;
    };
    for (const auto& [name, entry] : copy)
    {
        judge(name, &entry);
    }
    if (!whole)
    {
        return merged;
    }
    std::vector<std::wstring> lacking;
    for (const auto& [name, entry] : m_table)
    {
        if (copy.count(name) == 0)
        {
            lacking.push_back(name);
        }
    }
    for (const auto& [name, held] : m_ownChanges)
    {
        if (copy.count(name) == 0 && m_table.count(name) == 0)
        {
            lacking.push_back(name);
        }
    }
    for (const std::wstring& name : lacking)
    {
        judge(name, nullptr);
    }
    return merged;
}

void StorageTextfileBackend::MarkRemovalsSeen(const Table& copy, const CopyMark& mark)
{
    if (mark.seen == 0)
    {
        return;  // made from none of our files: it proves nothing of ours seen
    }
    for (auto& [name, change] : m_ownChanges)
    {
        if (change.file != 0 && change.file <= mark.seen && copy.count(name) == 0 && m_table.count(name) == 0)
        {
            change.seenAtPath = true;
        }
    }
}

std::size_t StorageTextfileBackend::ForgetRemovedNames()
{
    // A copy on disk that only our memory has taken in (kept for the next
    // start) or one a writer still has open may come from before a removal
    // seen since: it is judged with the removal still known.
    const bool onlyThePath = m_kept.empty() && m_held.empty();
    std::vector<std::map<std::wstring, OwnChange>::iterator> removals;
    for (auto it = m_ownChanges.begin(); it != m_ownChanges.end();)
    {
        if (m_table.count(it->first) != 0)
        {
            ++it;
        }
        else if (onlyThePath && it->second.seenAtPath)
        {
            it = m_ownChanges.erase(it);
        }
        else
        {
            removals.push_back(it++);
        }
    }
    // Newest first: in no file yet, then by the first file that held them
    // (a start knows no more of their age), then by the change count.
    auto age = [](const OwnChange& change) {
        return std::make_pair(change.file == 0 ? std::numeric_limits<std::uint64_t>::max() : change.file,
                              change.change);
    };
    std::sort(removals.begin(), removals.end(),
              [&age](const auto& a, const auto& b) { return age(a->second) > age(b->second); });
    std::size_t kept = 0;
    std::size_t bytes = 0;
    std::size_t dropped = 0;
    for (const auto& it : removals)
    {
        bytes += qvstd::WideToUtf8(it->first).size();
        if (kept < kRemovedNamesKept && bytes <= kRemovedNameBytesKept)
        {
            ++kept;
        }
        else
        {
            m_ownChanges.erase(it);
            ++dropped;
        }
    }
    return dropped;
}

void StorageTextfileBackend::RememberChange(const std::wstring& name, const std::optional<std::string>& next)
{
    OwnChange& own = m_ownChanges[name];
    const auto current = m_table.find(name);
    const std::optional<std::string> previous = TextfileWriterRecord::Digest(
        current == m_table.end() ? std::nullopt : std::optional<std::string>(current->second.text));
    if (std::find(own.earlier.begin(), own.earlier.end(), previous) == own.earlier.end())
    {
        own.earlier.push_back(previous);
    }
    own.earlier.erase(std::remove(own.earlier.begin(), own.earlier.end(), TextfileWriterRecord::Digest(next)),
                      own.earlier.end());
    if (own.earlier.size() > kEarlierTextsKept)
    {
        own.earlier.erase(own.earlier.begin());
    }
    own.unsaved = true;
    own.own = true;
    own.file = 0;
    own.exchangedBy = 0;
    own.seenAtPath = false;
    own.shownIn.clear();
    // The count of changes once this one is made.
    own.change = m_changes + 1;
}

void StorageTextfileBackend::RememberTaken(const std::wstring& name, const std::optional<std::string>& next,
                                           const std::string& markText, const TextfileSaveMark::Stamp& source)
{
    RememberChange(name, next);
    OwnChange& taken = m_ownChanges[name];
    taken.unsaved = false;
    taken.own = false;
    taken.source = source;
    taken.exchangedBy = m_exchangingSave;
    // Its writer's later copies carry the same mark.
    taken.shownIn.push_back(markText);
    // Numbered like a change of ours, so that the first of our files holding
    // it is known.
    ++m_changes;
}

StorageTextfileBackend::SaveOutcome StorageTextfileBackend::TrySave(bool reportOpenFailure, bool despiteWriter)
{
    TakeInHeld(false);
    if (const auto outcome = CheckSaveWanted())
    {
        return *outcome;
    }
    if (m_record == nullptr)
    {
        return SaveOutcome::Refused;  // opened for reading only
    }
    std::vector<PlacedFile> placed;
    // Each round that finds the file changed under it writes again; a file
    // replaced this often is left to the next save.
    constexpr int kRounds = 8;
    for (int round = 1; round <= kRounds; ++round)
    {
        // The record first, outside the moments between the look and the
        // exchange: whatever of this round reaches the path, a kill or a
        // power cut leaves a record that knows its number and our changes.
        if (!WriteRecord(reportOpenFailure))
        {
            return SaveOutcome::Failed;
        }
        Look look;
        if (const auto outcome = LookBeforeSave(despiteWriter, look))
        {
            return *outcome;
        }
        Draft draft;
        if (!WriteDraft(reportOpenFailure, draft))
        {
            return SaveOutcome::Failed;
        }
        if (look.owner)
        {
            // The file is the main daemon's as much as ours: the one put in
            // its place keeps its owner and group (where we may give them).
            [[maybe_unused]] const int kept =
                ::lchown(m_record->DraftPath().c_str(), look.owner->first, look.owner->second);
        }
        const Placement placement = look.state == PathState::Absent ? PlaceAtFreePath(draft, reportOpenFailure)
                                                                    : ExchangeWithPath(look, draft, reportOpenFailure);
        if (placement == Placement::Failed)
        {
            return SaveOutcome::Failed;
        }
        if (placement == Placement::Placed || placement == Placement::PlacedButChanged)
        {
            placed.push_back(PlacedFile{draft.save, draft.changes});
            m_ownFiles.push_back(*TextfileWriterRecord::Digest(draft.text));
            if (m_ownFiles.size() > kOwnFilesKept)
            {
                m_ownFiles.erase(m_ownFiles.begin());
            }
            if (look.state == PathState::Read && look.mode != 0600)
            {
                // The file is shared: whoever relied on its old mode is told.
                char modes[32];
                std::snprintf(modes, sizeof(modes), "%04o", static_cast<unsigned>(look.mode));
                QV_LOG(Info, L"StorageTextfileBackend: '%1%' had mode %2%; written anew with mode 0600", Wide(m_path),
                       qvstd::Utf8ToWide(modes));
            }
        }
        if (placement == Placement::Placed)
        {
            if (const auto outcome = Settle(std::move(draft), placed, reportOpenFailure))
            {
                return *outcome;
            }
        }
    }
    return SaveOutcome::Later;
}

std::optional<StorageTextfileBackend::SaveOutcome> StorageTextfileBackend::CheckSaveWanted()
{
    qvstd::MutexLock lock(m_mutex);
    if (!m_dirty)
    {
        return SaveOutcome::Saved;
    }
    if (!m_loaded)
    {
        return SaveOutcome::Refused;
    }
    if (m_readOnlyForRun)
    {
        if (!m_readOnlyReported)
        {
            QV_LOG(Warning,
                   L"StorageTextfileBackend: file '%1%' could not be read at start; changes are kept in memory only",
                   Wide(m_path));
            m_readOnlyReported = true;
        }
        return SaveOutcome::Refused;
    }
    return std::nullopt;
}

std::optional<StorageTextfileBackend::SaveOutcome> StorageTextfileBackend::LookBeforeSave(bool despiteWriter,
                                                                                          Look& look)
{
    qvsystem::UniqueFd file;
    look.state = LookAtPath(file, look.copy);
    if (look.state == PathState::Busy)
    {
        return SaveOutcome::Later;  // a lease being given back
    }
    if (look.state == PathState::Failed)
    {
        const int error = errno;
        QV_LOG(Warning, L"StorageTextfileBackend: could not read %1% again (ec: %2%, message: %3%)", Wide(m_path),
               error, ErrorText(error));
        return SaveOutcome::Failed;
    }
    if (look.state == PathState::Read)
    {
        struct stat info
        {
        };
        if (::fstat(file.Get(), &info) == 0)
        {
            look.mode = info.st_mode & 07777;
            look.owner = std::make_pair(info.st_uid, info.st_gid);
        }
        else
        {
            look.mode = 0600;
        }
        // What the look takes in is in this round's draft, and the exchange
        // puts this copy (or a later one) out of the path: any file of ours
        // made up to this round, at the path after a kill or a power cut,
        // was made before it, as for a copy the exchange itself brings out.
        m_exchangingSave = m_savesWritten;
        look.foreign = TakeInCopy(look.copy);
        m_exchangingSave = 0;
        if (!look.copy.whole)
        {
            if (!despiteWriter)
            {
                return SaveOutcome::Later;
            }
            look.forced = true;
        }
    }
    return std::nullopt;
}

bool StorageTextfileBackend::WriteDraft(bool reportOpenFailure, Draft& draft)
{
    {
        qvstd::MutexLock lock(m_mutex);
        draft.table = m_table;
        draft.changes = m_changes;
    }
    draft.save = m_savesWritten;  // reserved by the record
    draft.text = MarkedText(draft.table, draft.save);
    if (!m_record->WriteDraft(draft.text))
    {
        ReportWriteFailure(errno, reportOpenFailure);
        return false;
    }
    m_ownDraft = TextfileWriterRecord::Digest(draft.text);
    return true;
}

std::string StorageTextfileBackend::MarkedText(const Table& table, std::uint64_t save) const
{
    std::vector<TextfileSaveMark::Stamp> stamps{{m_writer, save}};
    stamps.insert(stamps.end(), m_otherStamps.begin(), m_otherStamps.end());
    Table marked = table;
    marked[TextfileSaveMark::kName] = Entry{TextfileSaveMark::Format(stamps), PropertyFlag::TypeString};
    return FormatTextfile(m_kind, marked);
}

TextfileWriterRecord::Content StorageTextfileBackend::RecordNow(bool reserving) const
{
    TextfileWriterRecord::Content record;
    record.saves = m_savesWritten;
    record.known = m_knownContent;
    record.ownFiles = m_ownFiles;
    qvstd::MutexLock lock(m_mutex);
    record.table = MarkedText(m_table, record.saves);
    for (const auto& [name, held] : m_ownChanges)
    {
        TextfileWriterRecord::Change change;
        change.name = name;
        change.own = held.own;
        // As once the draft this save number is for is at the path.
        change.file = reserving && held.file == 0 && held.change <= m_changes ? record.saves : held.file;
        change.earlier = held.earlier;
        change.shownIn = held.shownIn;
        change.source = held.source;
        change.exchanged = held.exchangedBy;
        record.changes.push_back(std::move(change));
    }
    return record;
}

bool StorageTextfileBackend::WriteRecord(bool reportOpenFailure)
{
    ++m_savesWritten;
    std::size_t dropped = 0;
    {
        qvstd::MutexLock lock(m_mutex);
        dropped = ForgetRemovedNames();
    }
    if (dropped != 0 && !m_removalsDropped)
    {
        m_removalsDropped = true;
        QV_LOG(Warning,
               L"StorageTextfileBackend: more names of '%1%' were removed than its writer record keeps (%2% names, "
               L"%3% bytes of names) while another writer has not shown it saw them; %4% of the oldest are "
               L"forgotten, and an older copy that still holds one of them can bring it back (logged once a run)",
               Wide(m_path), kRemovedNamesKept, kRemovedNameBytesKept, dropped);
    }
    if (!m_record->Write(RecordNow(true)))
    {
        ReportWriteFailure(errno, reportOpenFailure);
        return false;
    }
    return true;
}

StorageTextfileBackend::Placement StorageTextfileBackend::PlaceAtFreePath(const Draft&, bool reportOpenFailure)
{
    const std::string temporary = m_record->DraftPath();
    // No file to exchange with: the name is taken only while free.
    const bool linked = ::link(temporary.c_str(), m_path.c_str()) == 0;
    const int error = errno;
    ::unlink(temporary.c_str());
    if (linked)
    {
        return Placement::Placed;
    }
    if (error == EEXIST)
    {
        return Placement::Again;  // made meanwhile: read it first
    }
    ReportWriteFailure(error, reportOpenFailure);
    return Placement::Failed;
}

StorageTextfileBackend::Placement StorageTextfileBackend::ExchangeWithPath(const Look& look, const Draft& draft,
                                                                           bool reportOpenFailure)
{
    const std::string temporary = m_record->DraftPath();
    // Only this writer's saves name files in its folder: what the name holds
    // now is our draft until the exchange.
    const std::optional<FileIdentity> ours = IdentityOf(temporary);
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, m_path.c_str(), RENAME_EXCHANGE) == 0)
    {
        return TakeInExchanged(look, draft, ours);
    }
    int error = errno;
    if (error != EINVAL && error != ENOSYS)
    {
        ::unlink(temporary.c_str());
        ReportWriteFailure(error, reportOpenFailure);
        return Placement::Failed;
    }
    // A file system without the exchange: replaced blindly, a file without
    // the header linked aside first.
    if (look.foreign)
    {
        KeepAside(m_path, "had an unknown header", true);
    }
    if (::rename(temporary.c_str(), m_path.c_str()) != 0)
    {
        error = errno;
        ::unlink(temporary.c_str());
        ReportWriteFailure(error, reportOpenFailure);
        return Placement::Failed;
    }
    return Placement::Placed;
}

StorageTextfileBackend::Placement StorageTextfileBackend::TakeInExchanged(const Look& look, const Draft& draft,
                                                                          const std::optional<FileIdentity>& ours)
{
    const std::string temporary = m_record->DraftPath();
    // The temporary name holds what the path named up to now: the file as
    // read, or what another writer made of it meanwhile.
    Copy replaced;
    int old = OpenSettingsFile(temporary);
    bool readable = old >= 0 && ReadCopy(old, replaced.content, replaced.whole);
    // Another writer replaced or rewrote the file after our look, or opened
    // it to do so: ours lacks that, and a reader that finds ours at the path
    // until the next round placed a merge sees that writer's change undone
    // (and the main daemon writes back what it read). Its file goes back at
    // once, unless a forced save replaces it on purpose.
    if (readable && ours && !look.forced && (replaced.content != look.copy.content || !replaced.whole))
    {
        const PutBack back = PutBackAtPath(old, *ours, draft);
        if (back == PutBack::Done)
        {
            ::close(old);
            return Placement::PutBack;
        }
        if (back == PutBack::Newer)
        {
            // The path holds a file of that writer newer than ours, and the
            // temporary name the one it replaced (or ours): taken in as any
            // file an exchange brings out.
            ::close(old);
            replaced = Copy();
            old = OpenSettingsFile(temporary);
            readable = old >= 0 && ReadCopy(old, replaced.content, replaced.whole);
        }
    }
    bool foreign = look.foreign;
    bool changed = false;
    if (readable && replaced.content != look.copy.content)
    {
        // Changed or replaced after it was read: ours lacks that.
        m_exchangingSave = draft.save;
        foreign = TakeInCopy(replaced);
        m_exchangingSave = 0;
        changed = true;
    }
    // The file a writer that still has the old one open started from.
    const bool writerInOld = readable && !replaced.whole;
    Table before = writerInOld ? BaseOfWriters() : Table();
    m_knownContent = draft.text;
    m_knownTable = draft.table;
    m_cutLines.clear();
    if (!readable)
    {
        KeepAside(temporary, "was replaced by something that is not a settings file");
    }
    else if (foreign)
    {
        KeepAside(temporary, "had an unknown header");
    }
    else if (!changed)
    {
        ::unlink(temporary.c_str());  // what the look took in, which our file holds
    }
    else
    {
        // Only our memory holds what it holds beyond our file: it stays on
        // disk, where the next start takes it in, until a file holding it
        // stands at the path.
        const std::string kept = m_record->Keep(temporary);
        m_kept.push_back(kept.empty() ? temporary : kept);
    }
    if (writerInOld)
    {
        // Its writer opened it after our look, or had it open all along (a
        // forced save): what it holds once the writer is done is taken in
        // and saved.
        if (look.forced && !m_stopping)
        {
            QV_LOG(Warning,
                   L"StorageTextfileBackend: replaced '%1%' after waiting %2% s although another program still has "
                   L"it open for writing; what it writes there is taken in once it closes it",
                   Wide(m_path), static_cast<long long>(kWriterWaitLimit.count()));
        }
        HoldForWriter(old, std::move(before));
        old = -1;
    }
    if (old >= 0)
    {
        ::close(old);
    }
    return changed ? Placement::PlacedButChanged : Placement::Placed;
}

StorageTextfileBackend::PutBack StorageTextfileBackend::PutBackAtPath(int exchanged, const FileIdentity& ours,
                                                                      const Draft& draft)
{
    const std::string temporary = m_record->DraftPath();
    struct stat info
    {
    };
    if (::fstat(exchanged, &info) != 0)
    {
        return PutBack::Failed;
    }
    // Ours is still at the path as written: exchanged again, the other
    // writer's file stands where it stood. Had that writer replaced ours or
    // written to it meanwhile, its newest file is at the path already.
    if (!HoldsUntouched(m_path, ours, draft.text))
    {
        return PutBack::Newer;
    }
    FileIdentity atPath = ours;
    FileIdentity in{info.st_dev, info.st_ino};
    for (int exchange = 0; exchange < kPutBackExchanges; ++exchange)
    {
        if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, m_path.c_str(), RENAME_EXCHANGE) != 0)
        {
            // The first failed: ours stays at the path, as without a put back.
            return exchange == 0 ? PutBack::Failed : PutBack::Newer;
        }
        const std::optional<FileIdentity> out = IdentityOf(temporary);
        if (exchange == 0 && out && *out == ours && HoldsUntouched(temporary, ours, draft.text))
        {
            return PutBack::Done;  // our draft is back under its name, as written
        }
        if (exchange > 0 && out && *out == atPath)
        {
            return PutBack::Newer;
        }
        // The path changed between two exchanges (replaced, or ours written
        // to): what came out is newer than what went in, and goes back.
        if (!out)
        {
            return PutBack::Newer;
        }
        const FileIdentity newer = *out;
        atPath = in;
        in = newer;
    }
    return PutBack::Newer;
}

void StorageTextfileBackend::HoldForWriter(int fd, Table base)
{
    if (m_held.size() >= kHeldFilesKept)
    {
        QV_LOG(Warning,
               L"StorageTextfileBackend: too many replaced copies of '%1%' are still open in other programs; the "
               L"oldest is taken in as it is now",
               Wide(m_path));
        m_held.front().base.clear();
        Held oldest = std::move(m_held.front());
        m_held.erase(m_held.begin());
        Copy partial;
        if (ReadCopy(oldest.fd, partial.content, partial.whole))
        {
            TakeInCopy(partial);
        }
        ::close(oldest.fd);
    }
    m_held.push_back(Held{fd, std::move(base)});
}

std::optional<StorageTextfileBackend::SaveOutcome> StorageTextfileBackend::Settle(Draft draft,
                                                                                  const std::vector<PlacedFile>& placed,
                                                                                  bool reportOpenFailure)
{
    int error = 0;
    if (!qvfileutils::AtomicFileWriter::SyncFolder(m_path, &error))
    {
        ReportWriteFailure(error, reportOpenFailure);
        return SaveOutcome::Failed;
    }
    m_durableSave = draft.save;
    m_ownDraft.reset();
    m_knownContent = std::move(draft.text);
    m_knownTable = std::move(draft.table);
    m_cutLines.clear();
    {
        qvstd::MutexLock lock(m_mutex);
        for (auto& [name, own] : m_ownChanges)
        {
            if (own.file != 0 || own.change > draft.changes)
            {
                continue;
            }
            own.unsaved = false;
            // The first of our files at the path that held it: a copy made
            // from that one on has seen it.
            for (const PlacedFile& file : placed)
            {
                if (file.changes >= own.change)
                {
                    own.file = file.save;
                    break;
                }
            }
        }
    }
    // The record of the round knew the table before the look: what the look
    // and the exchange took in, our file now at the path and the file each
    // change first reached are what a start after a kill must go on from.
    // The folder sync the save pays anyway makes it durable.
    if (!m_record->WriteBeforeFolderSync(RecordNow(false)) || !m_record->SyncFolder())
    {
        ReportWriteFailure(errno, reportOpenFailure);
        return SaveOutcome::Failed;
    }
    // A file holding what they held stands at the path.
    for (const std::string& kept : m_kept)
    {
        ::unlink(kept.c_str());
    }
    m_kept.clear();
    m_record->ForgetPlaced();
    qvstd::MutexLock lock(m_mutex);
    if (draft.changes != m_changes)
    {
        return std::nullopt;  // changed meanwhile: written again
    }
    m_dirty = false;
    m_valuesUnsaved = false;
    return SaveOutcome::Saved;
}

void StorageTextfileBackend::TakeInHeld(bool atStop)
{
    for (auto it = m_held.begin(); it != m_held.end();)
    {
        Copy old;
        const bool read = ReadCopy(it->fd, old.content, old.whole);
        if (read && !old.whole && !atStop)
        {
            ++it;
            continue;
        }
        if (read)
        {
            Table entries;
            const bool decides = old.whole && IsSettingsFile(old.content, GetTextfileHeader(m_kind));
            ReadEntries(old.content, false, entries);
            const CopyMark mark = TakeMark(entries);
            Merged merged;
            {
                qvstd::MutexLock lock(m_mutex);
                // Complete once its writer closed it: what it lacks of the file
                // that writer started from, the writer deleted.
                merged = Merge(it->base, entries, decides, mark);
                if (merged.took)
                {
                    m_dirty = true;
                    m_valuesUnsaved = true;
                    ++m_changes;
                }
            }
            TakeStamps(mark, merged);
            if (old.whole)
            {
                QV_LOG(Info,
                       L"StorageTextfileBackend: took in what another program wrote to '%1%' after it was "
                       L"replaced, once that program closed it",
                       Wide(m_path));
            }
            else
            {
                QV_LOG(Warning,
                       L"StorageTextfileBackend: another program still has a replaced copy of '%1%' open for "
                       L"writing at the stop; its complete lines are taken in, what it writes from now on is lost",
                       Wide(m_path));
            }
        }
        ::close(it->fd);
        it = m_held.erase(it);
    }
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
    if (m_record != nullptr && !m_record->IsAtName())
    {
        // Not a lack of rights: the draft went with the folder. The next try
        // makes the folder again.
        QV_LOG(Warning,
               L"StorageTextfileBackend: '%1%' could not be saved: the writer folder beside it was removed during "
               L"the save (ec: %2%, message: %3%); tried again",
               Wide(m_path), error, ErrorText(error));
        return;
    }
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
    bool wait = false;
    {
        qvstd::MutexLock file(m_fileMutex);
        outcome = TrySave(reportOpenFailure, false);
        // A failed write (a full disk, a folder made read-only) is tried
        // again at a steady pace: nothing else may change for long.
        wait = outcome == SaveOutcome::Later || outcome == SaveOutcome::Failed || !m_held.empty();
    }
    if (wait)
    {
        StartWaiter(outcome == SaveOutcome::Failed);
    }
    return outcome == SaveOutcome::Saved;
}

void StorageTextfileBackend::StartWaiter(bool afterFailure)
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
    if (!afterFailure)
    {
        QV_LOG(Info,
               L"StorageTextfileBackend: another program has '%1%' open for writing, is replacing it or is giving "
               L"back its lease on it; what is left is done once it is through",
               Wide(m_path));
    }
    try
    {
        m_waiter = std::thread([this] {
            for (;;)
            {
                SaveAfterWriter();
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

void StorageTextfileBackend::SaveAfterWriter()
{
    const auto start = std::chrono::steady_clock::now();
    bool logged = false;
    bool failing = false;
    for (;;)
    {
        const bool overdue = std::chrono::steady_clock::now() - start >= kWriterWaitLimit;
        {
            std::unique_lock lock(m_waiterMutex);
            // A copy held for a writer that keeps it open for long is looked
            // at less often, a write that failed less often still.
            const std::chrono::milliseconds pause =
                failing
                    ? m_failedSaveRetry
                    : std::chrono::duration_cast<std::chrono::milliseconds>(overdue ? kWriterPollOverdue : kWriterPoll);
            if (m_waiterWake.wait_for(lock, pause, [this] { return m_stopWaiter; }))
            {
                return;  // the last save of the destructor takes over
            }
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        SaveOutcome outcome = SaveOutcome::Saved;
        bool pending = false;
        {
            qvstd::MutexLock file(m_fileMutex);
            if (m_unread)
            {
                ReadAgain();
            }
            outcome = TrySave(false, waited >= kWriterWaitLimit);
            pending = outcome == SaveOutcome::Later || !m_held.empty() || m_unread;
        }
        if (outcome == SaveOutcome::Refused)
        {
            return;  // nothing may be saved in this run
        }
        if (outcome == SaveOutcome::Failed)
        {
            if (!failing)
            {
                QV_LOG(Warning, L"StorageTextfileBackend: '%1%' could not be saved; tried again every %2% ms",
                       Wide(m_path), static_cast<long long>(m_failedSaveRetry.count()));
            }
            failing = true;
            continue;
        }
        if (failing && outcome == SaveOutcome::Saved)
        {
            QV_LOG(Info, L"StorageTextfileBackend: '%1%' saved on a later try", Wide(m_path));
        }
        failing = false;
        if (!pending)
        {
            if (logged && waited < kWriterWaitLimit)
            {
                QV_LOG(Info, L"StorageTextfileBackend: '%1%' saved once the other program was done", Wide(m_path));
            }
            return;
        }
        if (!logged && outcome == SaveOutcome::Later && waited >= kWriterWaitLogged)
        {
            QV_LOG(Warning,
                   L"StorageTextfileBackend: another program keeps '%1%' open for writing or keeps replacing it; "
                   L"the change waits (at most %2% s)",
                   Wide(m_path), static_cast<long long>(kWriterWaitLimit.count()));
            logged = true;
        }
    }
}

void StorageTextfileBackend::KeepWriterFolder()
{
    for (;;)
    {
        {
            std::unique_lock lock(m_waiterMutex);
            if (m_waiterWake.wait_for(lock, m_writerFolderCheck, [this] { return m_stopWaiter; }))
            {
                return;
            }
        }
        qvstd::MutexLock file(m_fileMutex);
        RestoreWriterFolder();
    }
}

void StorageTextfileBackend::RestoreWriterFolder()
{
    if (m_record == nullptr || m_record->IsAtName())
    {
        return;
    }
    // Logged by the record when it is made again.
    if (m_record->Write(RecordNow(false)))
    {
        m_folderRestoreFailed = false;
        return;
    }
    const int error = errno;
    if (!m_folderRestoreFailed)
    {
        QV_LOG(Warning,
               L"StorageTextfileBackend: the writer folder of '%1%' was removed and cannot be made again (ec: %2%, "
               L"message: %3%); a start after this run may lose changes of ours; tried again",
               Wide(m_path), error, ErrorText(error));
    }
    m_folderRestoreFailed = true;
}

bool StorageTextfileBackend::SaveAtStop()
{
    const auto deadline = std::chrono::steady_clock::now() + kStopWriterWait;
    SaveOutcome outcome = SaveOutcome::Saved;
    for (;;)
    {
        bool held = false;
        {
            qvstd::MutexLock file(m_fileMutex);
            if (m_unread)
            {
                ReadAgain();
            }
            outcome = TrySave(false, false);
            held = !m_held.empty();
        }
        if ((outcome != SaveOutcome::Later && !held) || std::chrono::steady_clock::now() >= deadline)
        {
            break;
        }
        std::this_thread::sleep_for(kWriterPoll);
    }
    qvstd::MutexLock file(m_fileMutex);
    TakeInHeld(true);
    RestoreWriterFolder();
    bool values = false;
    bool dirty = false;
    {
        qvstd::MutexLock lock(m_mutex);
        values = m_valuesUnsaved;
        dirty = m_dirty;
    }
    if (!dirty)
    {
        return true;
    }
    if (outcome != SaveOutcome::Later && outcome != SaveOutcome::Saved)
    {
        // The failure itself was logged; what it costs is said here, once.
        if (values)
        {
            QV_LOG_UNLIMITED(Error, L"StorageTextfileBackend: '%1%' could not be saved at the stop; the change is lost",
                             Wide(m_path));
        }
        return !values;
    }
    if (!values)
    {
        QV_LOG(Info,
               L"StorageTextfileBackend: another program still has '%1%' open for writing at the stop; its file "
               L"mode is repaired at the next start",
               Wide(m_path));
        return true;
    }
    m_stopping = true;
    outcome = TrySave(false, true);
    // Whatever a writer still adds to the copy just replaced is lost.
    for (const Held& held : m_held)
    {
        ::close(held.fd);
    }
    m_held.clear();
    if (outcome == SaveOutcome::Saved)
    {
        QV_LOG(Warning,
               L"StorageTextfileBackend: '%1%' saved at the stop although another program has it open for writing; "
               L"what that program writes to it from now on is lost",
               Wide(m_path));
        return true;
    }
    QV_LOG_UNLIMITED(Error,
                     L"StorageTextfileBackend: '%1%' could not be saved at the stop (another program holds it or its "
                     L"lease); the change is lost",
                     Wide(m_path));
    return false;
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
    // The mark of our saves is no value of anyone's.
    if (name.empty() || name.find_first_of(L" \t\r\n") != std::wstring::npos ||
        text.find_first_of("\r\n") != std::string::npos || name == TextfileSaveMark::kName)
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
        m_valuesUnsaved = true;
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
        m_valuesUnsaved = true;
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
