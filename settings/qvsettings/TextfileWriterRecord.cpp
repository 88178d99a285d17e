#include "settings/qvsettings/TextfileWriterRecord.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <cryptopp/sha.h>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvfileutils/AtomicFileWriter.h"
#include "foundation/qvfileutils/FileUtils.h"
#include "foundation/qvstd/StringConversion.h"
#include "settings/qvsettings/TextfileSaveMark.h"

namespace qvsettings
{
namespace
{

constexpr const char* kHeader = "Quorvantis settings writer 1";
constexpr const char* kRecordName = "record";
constexpr const char* kKeptPrefix = "replaced.";
constexpr const char* kDraftName = "draft";
// A second name of the last draft, kept after the exchange took the first,
// "placed.<its digest>": the next start tells our own file at the path from
// a copy of it. The digest is in the name, as the file at the path is the
// same file: another writer rewriting it in place changes what both names
// hold, never what the name says we wrote.
constexpr const char* kPlacedPrefix = "placed";
constexpr const char* kPartName = "part";
constexpr std::size_t kFolderWriterDigits = 16;
// A record holds a settings file and a few texts per name.
constexpr std::size_t kMaxRecordSize = 64 * 1024 * 1024;
constexpr std::size_t kMaxSettingsFile = 16 * 1024 * 1024;

std::string WriterText(std::uint64_t writer)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(writer));
    return text;
}

// "<16 lower-case hex digits>", not 0.
bool ParseWriter(const std::string& text, std::uint64_t& writer)
{
    if (text.size() != kFolderWriterDigits)
    {
        return false;
    }
    writer = 0;
    for (char c : text)
    {
        const bool digit = c >= '0' && c <= '9';
        if (!digit && !(c >= 'a' && c <= 'f'))
        {
            return false;
        }
        writer = writer << 4 | static_cast<std::uint64_t>(digit ? c - '0' : c - 'a' + 10);
    }
    return writer != 0;
}

bool ParseNumber(const std::string& text, std::uint64_t& number)
{
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
    {
        return false;
    }
    number = std::stoull(text);
    return true;
}

// The user files are made for (the file-system user id; -1 changes nothing
// and answers the current one).
uid_t FileSystemUser()
{
    return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
}

// A folder of the user we write as, opened without following a link.
int OpenOwnFolder(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info
    {
    };
    if (fd >= 0 && (::fstat(fd, &info) != 0 || info.st_uid != FileSystemUser()))
    {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

bool ReadRecordFile(const std::string& path, std::size_t bound, std::string& text)
{
    const int fd = qvfileutils::OpenBoundedFile(path, bound);
    if (fd < 0)
    {
        return false;
    }
    const bool read = qvfileutils::ReadBounded(fd, bound, text);
    ::close(fd);
    return read;
}

struct Folder
{
    std::string path;
    std::uint64_t writer = 0;
};

// The writer folders beside `settingsPath`, in name order.
std::vector<Folder> WriterFolders(const std::string& settingsPath)
{
    const std::size_t slash = settingsPath.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : settingsPath.substr(0, slash);
    const std::string prefix =
        (slash == std::string::npos ? settingsPath : settingsPath.substr(slash + 1)) + ".writer.";
    std::vector<Folder> found;
    DIR* const dir = ::opendir(folder.c_str());
    if (dir == nullptr)
    {
        return found;
    }
    while (const dirent* entry = ::readdir(dir))
    {
        const std::string name = entry->d_name;
        Folder candidate;
        if (name.compare(0, prefix.size(), prefix) == 0 && ParseWriter(name.substr(prefix.size()), candidate.writer))
        {
            candidate.path = folder + "/" + name;
            found.push_back(candidate);
        }
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end(), [](const Folder& a, const Folder& b) { return a.path < b.path; });
    return found;
}

// The regular files in `folder` whose names start with `prefix`.
std::vector<std::string> FilesStartingWith(const std::string& folder, const std::string& prefix)
{
    std::vector<std::string> kept;
    DIR* const dir = ::opendir(folder.c_str());
    if (dir == nullptr)
    {
        return kept;
    }
    while (const dirent* entry = ::readdir(dir))
    {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) == 0 && entry->d_type != DT_DIR)
        {
            kept.push_back(folder + "/" + name);
        }
    }
    ::closedir(dir);
    // In the order they were numbered: "replaced.10" was kept after
    // "replaced.9", and what it holds is the later file.
    std::sort(kept.begin(), kept.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return kept;
}

// Where a writer folder is made before it gets its name: no start takes it
// over ("<file>.writer-new.<writer>.<pid>.<random>" for
// "<file>.writer.<writer>").
std::string MakingName(const std::string& folder)
{
    const std::size_t at = folder.rfind(".writer.");
    return folder.substr(0, at) + ".writer-new." + folder.substr(at + std::string(".writer.").size());
}

// Removes the folders a killed writer left while it made its folder (empty,
// nobody holds them).
void RemoveUnheldMaking(const std::string& settingsPath)
{
    const std::size_t slash = settingsPath.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : settingsPath.substr(0, slash);
    const std::string prefix =
        (slash == std::string::npos ? settingsPath : settingsPath.substr(slash + 1)) + ".writer-new.";
    DIR* const dir = ::opendir(folder.c_str());
    if (dir == nullptr)
    {
        return;
    }
    std::vector<std::string> found;
    while (const dirent* entry = ::readdir(dir))
    {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) == 0)
        {
            found.push_back(folder + "/" + name);
        }
    }
    ::closedir(dir);
    for (const std::string& making : found)
    {
        const int fd = OpenOwnFolder(making);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
        {
            ::rmdir(making.c_str());
        }
        if (fd >= 0)
        {
            ::close(fd);
        }
    }
}

}  // namespace

TextfileWriterRecord::TextfileWriterRecord(std::string folder, std::uint64_t writer, int lockFd)
    : m_folder(std::move(folder)), m_writer(writer), m_lockFd(lockFd)
{
    if (m_lockFd >= 0)
    {
        // Copies kept before: numbered on.
        for (const std::string& kept : FilesStartingWith(m_folder, kKeptPrefix))
        {
            std::uint64_t number = 0;
            if (ParseNumber(kept.substr(kept.rfind('.') + 1), number) && number >= m_kept)
            {
                m_kept = number + 1;
            }
        }
    }
}

TextfileWriterRecord::~TextfileWriterRecord()
{
    if (m_lockFd >= 0)
    {
        ::close(m_lockFd);  // gives the writer number to the next start
    }
}

std::unique_ptr<TextfileWriterRecord> TextfileWriterRecord::Claim(const std::string& settingsPath, Content& content,
                                                                  std::vector<std::string>& stale)
{
    content = Content();
    RemoveUnheldMaking(settingsPath);
    for (const Folder& folder : WriterFolders(settingsPath))
    {
        const int fd = OpenOwnFolder(folder.path);
        if (fd < 0)
        {
            continue;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        {
            ::close(fd);  // its writer runs
            continue;
        }
        std::string text;
        bool unreadable = false;
        if (ReadRecordFile(folder.path + "/" + kRecordName, kMaxRecordSize, text))
        {
            if (auto record = Parse(text))
            {
                content = std::move(*record);
            }
            else
            {
                unreadable = true;
            }
        }
        else
        {
            unreadable = errno != ENOENT;
        }
        Folder taken = folder;
        if (unreadable)
        {
            // Files at the path may carry later saves of this number than
            // anything left says: a new number, the folder (and what its
            // saves kept) moved under it, locked all along.
            const std::uint64_t fresh = TextfileSaveMark::NewWriter();
            const std::string renamed = settingsPath + ".writer." + WriterText(fresh);
            if (::rename(folder.path.c_str(), renamed.c_str()) == 0)
            {
                taken = Folder{renamed, fresh};
                ::unlink((renamed + "/" + kRecordName).c_str());
                qvfileutils::AtomicFileWriter::SyncFolder(renamed);  // the folder holding it
            }
        }
        // Whoever wrote in the folder held its lock: its process has ended.
        for (const std::string& partial : FilesStartingWith(taken.path, std::string(kPartName) + ".tmp."))
        {
            ::unlink(partial.c_str());  // a draft cut short
        }
        for (const std::string& placed : FilesStartingWith(taken.path, std::string(kPlacedPrefix) + "."))
        {
            content.placed = placed.substr(placed.rfind('.') + 1);
        }
        // Whole: a file a killed save exchanged out of the path, or our
        // draft, never exchanged, which holds what its look took in (the
        // only copy of another writer's change when the file at the path
        // was since turned into NUL bytes or cut short in place).
        const std::string draft = taken.path + "/" + kDraftName;
        std::string copy;
        if (ReadRecordFile(draft, kMaxSettingsFile, copy))
        {
            stale.push_back(draft);
        }
        for (const std::string& partial : FilesStartingWith(taken.path, std::string(kRecordName) + ".tmp."))
        {
            ::unlink(partial.c_str());  // a record the kill kept from its place
        }
        for (const std::string& kept : FilesStartingWith(taken.path, kKeptPrefix))
        {
            stale.push_back(kept);
        }
        return std::unique_ptr<TextfileWriterRecord>(new TextfileWriterRecord(taken.path, taken.writer, fd));
    }
    const std::uint64_t writer = TextfileSaveMark::NewWriter();
    return std::unique_ptr<TextfileWriterRecord>(
        new TextfileWriterRecord(settingsPath + ".writer." + WriterText(writer), writer, -1));
}

std::string TextfileWriterRecord::DraftPath() const
{
    return m_folder + "/" + kDraftName;
}

bool TextfileWriterRecord::WriteDraft(const std::string& text)
{
    if (!EnsureFolder())
    {
        return false;
    }
    int error = 0;
    const std::string part = m_folder + "/" + kPartName;
    if (!qvfileutils::AtomicFileWriter::WriteTemporary(part, text, &error))
    {
        errno = error;
        return false;
    }
    const std::string temporary = qvfileutils::AtomicFileWriter::TemporaryPath(part).string();
    if (::rename(temporary.c_str(), DraftPath().c_str()) != 0)
    {
        error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        return false;
    }
    ForgetPlaced();
    const std::string placed = m_folder + "/" + kPlacedPrefix + "." + *Digest(text);
    if (::link(DraftPath().c_str(), placed.c_str()) != 0)
    {
        error = errno;
        ::unlink(DraftPath().c_str());
        errno = error;
        return false;
    }
    return true;
}

void TextfileWriterRecord::ForgetPlaced()
{
    for (const std::string& placed : FilesStartingWith(m_folder, kPlacedPrefix))
    {
        ::unlink(placed.c_str());
    }
}

bool TextfileWriterRecord::SyncFolder()
{
    return m_lockFd >= 0 && ::fsync(m_lockFd) == 0;
}

bool TextfileWriterRecord::IsAtName() const
{
    if (m_lockFd < 0)
    {
        return true;
    }
    struct stat held
    {
    };
    struct stat named
    {
    };
    return ::fstat(m_lockFd, &held) == 0 && ::lstat(m_folder.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

bool TextfileWriterRecord::EnsureFolder()
{
    if (m_lockFd >= 0)
    {
        if (IsAtName())
        {
            return true;
        }
        // Removed (or replaced) while we ran: the lock guards a folder no
        // start finds, and the record must be where the next one looks.
        QV_LOG(qvapplog::LogLevel::Warning,
               L"TextfileWriterRecord: the writer folder '%1%' was removed while in use; it is made again",
               qvstd::Utf8ToWide(m_folder));
        ::close(m_lockFd);
        m_lockFd = -1;
    }
    // A start takes over any writer folder that nobody holds: ours gets its
    // name only once it is locked, or a start meanwhile would take our
    // number, and our saves would fail for as long as it runs. A start
    // removes such a folder that nobody holds (its maker was killed), which
    // may be ours between its making and its lock: made once more then.
    // Its last part is drawn afresh for each try, so that nothing anyone
    // put at a name beforehand (a link, a file, a folder of another user)
    // stands in the way, nor is removed.
    int error = 0;
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        const std::string making =
            MakingName(m_folder) + "." + std::to_string(::getpid()) + "." + WriterText(TextfileSaveMark::NewWriter());
        if (::mkdir(making.c_str(), 0700) != 0)
        {
            error = errno;
            if (error != EEXIST || attempt > 0)
            {
                errno = error;
                return false;
            }
            continue;
        }
        const int fd = OpenOwnFolder(making);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            (::renameat2(AT_FDCWD, making.c_str(), AT_FDCWD, m_folder.c_str(), RENAME_NOREPLACE) == 0 ||
             (errno == EINVAL && ::rename(making.c_str(), m_folder.c_str()) == 0)))
        {
            m_lockFd = fd;
            // The folder's name must last as long as the record in it.
            return qvfileutils::AtomicFileWriter::SyncFolder(m_folder);
        }
        error = errno;
        if (fd >= 0)
        {
            ::close(fd);
        }
        ::rmdir(making.c_str());
        if (error == EEXIST || error == ENOTEMPTY)
        {
            break;
        }
    }
    if (error != EEXIST && error != ENOTEMPTY)
    {
        errno = error;
        return false;
    }
    // A folder stands at the name already (put back from a backup): ours if
    // nobody holds it.
    const int fd = OpenOwnFolder(m_folder);
    if (fd < 0)
    {
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        error = errno;
        ::close(fd);
        errno = error;
        return false;
    }
    m_lockFd = fd;
    return qvfileutils::AtomicFileWriter::SyncFolder(m_folder);
}

bool TextfileWriterRecord::Write(const Content& content)
{
    if (!EnsureFolder())
    {
        return false;
    }
    int error = 0;
    if (!qvfileutils::AtomicFileWriter::Write(m_folder + "/" + kRecordName, Format(content), &error))
    {
        errno = error;
        return false;
    }
    return true;
}

bool TextfileWriterRecord::WriteBeforeFolderSync(const Content& content)
{
    if (!EnsureFolder())
    {
        return false;
    }
    int error = 0;
    const std::string record = m_folder + "/" + kRecordName;
    if (!qvfileutils::AtomicFileWriter::WriteTemporary(record, Format(content), &error))
    {
        errno = error;
        return false;
    }
    const std::string temporary = qvfileutils::AtomicFileWriter::TemporaryPath(record).string();
    if (::rename(temporary.c_str(), record.c_str()) != 0)
    {
        error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        return false;
    }
    return true;
}

std::string TextfileWriterRecord::Keep(const std::string& source)
{
    if (!EnsureFolder())
    {
        return {};
    }
    const std::string target = m_folder + "/" + kKeptPrefix + std::to_string(m_kept++);
    return ::rename(source.c_str(), target.c_str()) == 0 ? target : std::string();
}

std::optional<std::string> TextfileWriterRecord::Digest(const std::optional<std::string>& text)
{
    if (!text)
    {
        return std::nullopt;
    }
    CryptoPP::SHA256 hash;
    CryptoPP::byte sum[CryptoPP::SHA256::DIGESTSIZE];
    hash.CalculateDigest(sum, reinterpret_cast<const CryptoPP::byte*>(text->data()), text->size());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * sizeof(sum));
    for (const CryptoPP::byte b : sum)
    {
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
    }
    return hex;
}

std::string TextfileWriterRecord::Format(const Content& content)
{
    std::string text = std::string(kHeader) + "\nsaves " + std::to_string(content.saves) + "\n";
    for (const std::string& own : content.ownFiles)
    {
        text += "own " + own + "\n";
    }
    for (const Change& change : content.changes)
    {
        text += "change " + std::string(change.own ? "1" : "0") + " " + std::to_string(change.file) + " " +
                qvstd::WideToUtf8(change.name) + "\n";
        for (const auto& earlier : change.earlier)
        {
            text += earlier ? "digest " + *earlier + "\n" : std::string("absent\n");
        }
        for (const std::string& mark : change.shownIn)
        {
            text += "shown " + mark + "\n";
        }
        if (change.source.writer != 0)
        {
            text += "source " + TextfileSaveMark::Format({change.source}) + "\n";
        }
        if (change.exchanged != 0)
        {
            text += "exchanged " + std::to_string(change.exchanged) + "\n";
        }
    }
    text += "table " + std::to_string(content.table.size()) + "\n" + content.table;
    if (content.known)
    {
        text += "known " + std::to_string(content.known->size()) + "\n" + *content.known;
    }
    return text + "end\n";
}

std::optional<TextfileWriterRecord::Content> TextfileWriterRecord::Parse(const std::string& text)
{
    Content content;
    std::size_t at = 0;
    auto nextLine = [&](std::string& line) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
        {
            return false;
        }
        line = text.substr(at, end - at);
        at = end + 1;
        return true;
    };
    std::string line;
    if (!nextLine(line) || line != kHeader || !nextLine(line) || line.compare(0, 6, "saves ") != 0 ||
        !ParseNumber(line.substr(6), content.saves))
    {
        return std::nullopt;
    }
    while (nextLine(line))
    {
        if (line.compare(0, 6, "table ") == 0 || line.compare(0, 6, "known ") == 0)
        {
            std::uint64_t size = 0;
            if (!ParseNumber(line.substr(6), size) || size > text.size() - at)
            {
                return std::nullopt;
            }
            (line[0] == 't' ? content.table : content.known.emplace()) = text.substr(at, size);
            at += size;
            continue;
        }
        if (line == "end")
        {
            return content;
        }
        if (line.compare(0, 4, "own ") == 0)
        {
            content.ownFiles.push_back(line.substr(4));
            continue;
        }
        if (line.compare(0, 7, "change ") == 0)
        {
            // "change <own> <file> <name>"
            const std::size_t second = line.find(' ', 7);
            const std::size_t third = second == std::string::npos ? second : line.find(' ', second + 1);
            Change change;
            if (third == std::string::npos || !ParseNumber(line.substr(second + 1, third - second - 1), change.file))
            {
                return std::nullopt;
            }
            change.own = line.substr(7, second - 7) == "1";
            boost::system::error_code error;
            change.name = qvstd::Utf8ToWideChecked(line.substr(third + 1), error, false);
            if (error || change.name.empty())
            {
                return std::nullopt;
            }
            content.changes.push_back(std::move(change));
            continue;
        }
        if (content.changes.empty())
        {
            return std::nullopt;
        }
        Change& change = content.changes.back();
        if (line == "absent")
        {
            change.earlier.emplace_back(std::nullopt);
        }
        else if (line.compare(0, 7, "digest ") == 0)
        {
            change.earlier.emplace_back(line.substr(7));
        }
        else if (line.compare(0, 8, "earlier ") == 0)
        {
            change.earlier.emplace_back(Digest(line.substr(8)));  // written whole before
        }
        else if (line.compare(0, 6, "shown ") == 0)
        {
            change.shownIn.push_back(line.substr(6));
        }
        else if (line.compare(0, 10, "exchanged ") == 0)
        {
            if (!ParseNumber(line.substr(10), change.exchanged))
            {
                return std::nullopt;
            }
        }
        else if (line.compare(0, 7, "source ") == 0)
        {
            const auto stamps = TextfileSaveMark::Parse(line.substr(7));
            change.source = stamps.empty() ? TextfileSaveMark::Stamp() : stamps.front();
        }
        else
        {
            return std::nullopt;
        }
    }
    return std::nullopt;  // cut short: no file line
}

}  // namespace qvsettings
