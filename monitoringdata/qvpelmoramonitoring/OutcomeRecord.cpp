/*
 * Keeps an append-only file of check result outcomes, one fixed-length line each, so that they
 * outlive a kill of the process between two saves. Load reads the lines back at start and trims a
 * broken end, Append adds a line, and DropUpTo removes those a save has covered, given a position
 * taken earlier from Size. The methods share one descriptor, opened on demand, and the count of
 * bytes in the file, both guarded by the mutex. Close ends the use and removes an empty file.
 */
#include "monitoringdata/qvpelmoramonitoring/OutcomeRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvfileutils/FileUtils.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvpelmoramonitoring
{

namespace
{

std::wstring ErrorText(int error)
{
    return qvstd::Utf8ToWide(std::strerror(error));
}

}  // namespace

// Nothing is opened here; the file is first touched by Load, or created by the first Append.
OutcomeRecord::OutcomeRecord(boost::filesystem::path path) : m_path(std::move(path)) {}

OutcomeRecord::~OutcomeRecord()
{
    qvstd::MutexLock lock(m_mutex);
    if (m_fd >= 0)
    {
        ::close(m_fd);
    }
}

// The caller holds the mutex. Opening again is harmless: an open descriptor is kept, and m_size is
// read from the file just when a new one is made. On failure errno tells the reason, which Append
// reads.
bool OutcomeRecord::OpenLocked()
{
    if (m_fd >= 0)
    {
        return true;
    }
    // Never through a link; a file another user made is no record of ours.
    m_fd = ::open(m_path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_fd < 0)
    {
        return false;
    }
    struct stat info
    {
    };
    // The checks use the descriptor, not the path, so they apply to the very file that was opened,
    // even if the name is changed meanwhile.
    if (::fstat(m_fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
    {
        ::close(m_fd);
        m_fd = -1;
        // Set after the close, which may change errno itself.
        errno = EPERM;
        return false;
    }
    m_size = static_cast<std::uint64_t>(info.st_size);
    return true;
}

// Returns the outcomes in file order; an ID recorded twice comes back twice, the later state last.
// A missing file is the normal first start and gives an empty list without a log line.
std::vector<std::pair<boost::uuids::uuid, CheckResultReportState>> OutcomeRecord::Load()
{
    std::vector<std::pair<boost::uuids::uuid, CheckResultReportState>> outcomes;
    std::string text;
    int error = 0;
    {
        qvstd::MutexLock lock(m_mutex);
        const int fd = qvfileutils::OpenBoundedFile(m_path.string(), kMaxBytes);
        error = fd < 0 ? errno : 0;
        struct stat info
        {
        };
        if (fd >= 0 && (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid()))
        {
            // Not a record of ours.
            error = EPERM;
        }
        else if (fd >= 0)
        {
            if (!qvfileutils::ReadBounded(fd, kMaxBytes, text))
            {
                error = errno;
                text.clear();
            }
        }
        if (error != 0 && error != ENOENT)
        {
            // Its outcomes are sent again and answered "already exists".
            boost::system::error_code ignored;
            boost::filesystem::remove(m_path, ignored);
        }
        if (fd >= 0)
        {
            ::close(fd);
        }
        if (error == 0 && OpenLocked())
        {
            // A line a kill cut short would shift every line after it.
            const std::uint64_t whole = text.size() - text.size() % kLineBytes;
            // With lines of 41 bytes, 100 bytes read hold two whole lines and 18 bytes of a third,
            // so the file is cut to 82. Later appends then start on a line boundary, which the
            // fixed steps of the loop below rely on.
            if (whole != m_size && ::ftruncate(m_fd, static_cast<off_t>(whole)) == 0)
            {
                m_size = whole;
            }
        }
    }
    if (error != 0 && error != ENOENT)
    {
        QV_LOG_FN_OUTCOME(qvapplog::LogLevel::Error,
                          L"outcome record %1% not read (%2%): its outcomes are reported again", m_path.wstring(),
                          ErrorText(error));
        return outcomes;
    }
    boost::uuids::string_generator parse;
    // The bound leaves out an incomplete last line, even if cutting the file failed.
    for (std::size_t at = 0; at + kLineBytes <= text.size(); at += kLineBytes)
    {
        const char* line = text.data() + at;
        // The layout is "{", 36 characters of UUID, "}", a space, one digit and a newline:
        // positions 0, 1 to 36, 37, 38, 39 and 40. The digit must be 0 to 2 for the cast below to
        // give a known state.
        if (line[0] != '{' || line[37] != '}' || line[38] != ' ' || line[39] < '0' || line[39] > '2' ||
            line[40] != '\n')
        {
            continue;
        }
        try
        {
            // The generator throws on text that is no UUID. Just that line is lost, since the next
            // one starts at a fixed distance.
            outcomes.emplace_back(parse(line + 1, line + 37), static_cast<CheckResultReportState>(line[39] - '0'));
        }
        catch (const std::exception&)
        {
        }
    }
    return outcomes;
}

// True once the whole line has been handed to the system in a single write. The file is opened in
// append mode, so the line goes to the end even after DropUpTo has emptied the file.
bool OutcomeRecord::Append(const boost::uuids::uuid& checkResultID, CheckResultReportState state)
{
    std::string line;
    line.reserve(kLineBytes);
    line += '{';
    line += boost::uuids::to_string(checkResultID);
    line += "} ";
    line += static_cast<char>('0' + static_cast<int>(state));
    line += '\n';
    int error = 0;
    bool first = false;
    {
        qvstd::MutexLock lock(m_mutex);
        if (OpenLocked())
        {
            const ssize_t written = ::write(m_fd, line.data(), line.size());
            if (written == static_cast<ssize_t>(line.size()))
            {
                m_size += line.size();
                m_failing = false;
                return true;
            }
            // A short write sets no errno, so a full disk is assumed as the reason.
            error = written < 0 ? errno : ENOSPC;
            if (written > 0)
            {
                // Whole lines only.
                if (::ftruncate(m_fd, static_cast<off_t>(m_size)) != 0)
                {
                    ::close(m_fd);
                    m_fd = -1;
                }
            }
        }
        else
        {
            error = errno;
        }
        // Just the first failure of a series is logged; a successful append resets the flag, so a
        // new series is logged again. The log call itself waits until the lock is released.
        first = !m_failing;
        m_failing = true;
    }
    if (first)
    {
        QV_LOG_FN_OUTCOME(
            qvapplog::LogLevel::Error,
            L"outcome record %1% cannot be written (%2%): a kill before the next save sends results again",
            m_path.wstring(), ErrorText(error));
    }
    return false;
}

// Puts `text` in place of the whole record. The rename is atomic, so a kill leaves either the old
// file or the complete new one. The caller must reopen afterwards, as its descriptor still refers
// to the old file.
bool OutcomeRecord::Replace(const std::string& text, int& error) const
{
    // Renamed over the record, never synced: like every line of the record
    // it has to outlive a kill, not a power loss, and a sync here would
    // hold up the drain for as long as the disk takes.
    const boost::filesystem::path next = NextPath();
    const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        error = errno;
        return false;
    }
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    error = written ? 0 : (errno != 0 ? errno : ENOSPC);
    ::close(fd);
    if (written && ::rename(next.c_str(), m_path.c_str()) == 0)
    {
        return true;
    }
    if (written)
    {
        // Taken before the unlink below, which may overwrite errno.
        error = errno;
    }
    ::unlink(next.c_str());
    return false;
}

boost::filesystem::path OutcomeRecord::NextPath() const
{
    boost::filesystem::path next = m_path;
    next += ".new";
    return next;
}

// A record that still has lines stays on disk for the next Load. A second call finds no descriptor
// and returns early.
void OutcomeRecord::Close()
{
    // A replacement a kill left half made.
    ::unlink(NextPath().c_str());
    qvstd::MutexLock lock(m_mutex);
    if (m_fd < 0)
    {
        return;
    }
    if (m_size == 0)
    {
        ::unlink(m_path.c_str());
    }
    ::close(m_fd);
    m_fd = -1;
}

// A position counted over everything ever recorded, not the file's length: bytes already dropped
// are included, so a value taken before a drop still marks the same line after it.
std::uint64_t OutcomeRecord::Size() const
{
    qvstd::MutexLock lock(m_mutex);
    return m_dropped + m_size;
}

// `bytes` is an earlier result of Size. Suppose a snapshot is taken at 123 and two lines of 41
// bytes follow, making 205: the last 82 bytes are kept, m_dropped becomes 123 and m_size 82, and
// Size still gives 205.
void OutcomeRecord::DropUpTo(std::uint64_t bytes)
{
    int error = 0;
    {
        qvstd::MutexLock lock(m_mutex);
        // A position at or below m_dropped was handled by an earlier call; going on would make the
        // unsigned subtraction below wrap.
        if (m_fd < 0 || bytes <= m_dropped)
        {
            return;
        }
        const std::uint64_t covered = bytes - m_dropped;
        if (covered >= m_size)
        {
            // Everything is covered, so the file is emptied in place and the descriptor stays
            // valid. Moving m_size into m_dropped keeps their sum unchanged.
            if (::ftruncate(m_fd, 0) == 0)
            {
                m_dropped += m_size;
                m_size = 0;
                return;
            }
            error = errno;
        }
        else
        {
            // Outcomes came after the snapshot: they stay, alone.
            std::string tail(static_cast<std::size_t>(m_size - covered), '\0');
            const ssize_t read = ::pread(m_fd, tail.data(), tail.size(), static_cast<off_t>(covered));
            if (read == static_cast<ssize_t>(tail.size()) && Replace(tail, error))
            {
                ::close(m_fd);
                // After the rename this descriptor refers to a file without a name, and lines
                // appended to it would be lost. Hence the reopening, which also reads the new
                // length.
                m_fd = -1;
                m_dropped += covered;
                if (!OpenLocked())
                {
                    // The record is closed now; the next Append tries to open it again and then
                    // takes the length from the file.
                    m_size = 0;
                }
                return;
            }
            // Replace sets its own error, so 0 here means that the read failed or came up short; a
            // short read sets no errno and is logged as EIO.
            if (error == 0)
            {
                error = read < 0 ? errno : EIO;
            }
        }
    }
    // The outcomes stay in the record; applied again at start, they change
    // nothing.
    QV_LOG_FN(qvapplog::LogLevel::Warning, L"outcome record %1% not shortened: %2%", m_path.wstring(),
              ErrorText(error));
}

}  // namespace qvpelmoramonitoring
