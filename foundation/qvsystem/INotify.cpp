/*
 * Keeps one inotify descriptor and a map from each kernel watch descriptor to its path, so a raw
 * event can be handed on with the path it belongs to. A caller adds watches, waits with
 * WaitForEvents, then takes events with ReadEvents, which blocks if nothing is queued because the
 * descriptor is not opened non-blocking. A failed start or an incomplete event leaves the object
 * closed, after which adding, waiting and reading return false.
 */
#include "foundation/qvsystem/INotify.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvsystem
{

namespace
{

constexpr std::size_t kHeaderSize = sizeof(struct inotify_event);
// One header and the longest name the kernel pads to.
constexpr std::size_t kReadSize = kHeaderSize + 256;

}  // namespace

INotify::INotify()
{
    // Close-on-exec from the start: a child started by another thread in
    // between must not get it.
    const int fd = ::inotify_init1(IN_CLOEXEC);
    if (fd == -1)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"INotify: init error %1%", errno);
        return;
    }
    m_fd = fd;
}

INotify::~INotify()
{
    Close();
    m_watches.clear();
}

void INotify::Close()
{
    if (m_fd != kClosed)
    {
        ::close(m_fd);
        m_fd = kClosed;
    }
}

bool INotify::AddWatch(const std::string& path, int mask)
{
    if (!IsOpen())
    {
        return false;
    }
    if (IsWatched(path))
    {
        // The old watch goes first, so if the add below then fails, the path is no longer watched
        // at all.
        RemoveWatch(path);
    }
    const int wd = ::inotify_add_watch(m_fd, path.c_str(), static_cast<std::uint32_t>(mask));
    if (wd == -1)
    {
        QV_LOG(qvapplog::LogLevel::Warning, L"INotify: unable to add watch for %1%", qvstd::Utf8ToWide(path));
        return false;
    }
    m_watches[wd] = path;
    return true;
}

// The map is keyed by descriptor because that is what events carry; finding a path therefore takes
// a walk over the entries.
bool INotify::RemoveWatch(const std::string& path)
{
    int wd = -1;
    for (const auto& [descriptor, watched] : m_watches)
    {
        if (watched == path)
        {
            wd = descriptor;
            break;
        }
    }
    if (wd == -1)
    {
        return false;
    }
    // The kernel may have dropped the watch itself, as when the file was deleted. The entry is
    // erased in that case too, and false is returned.
    const bool removed = IsOpen() && ::inotify_rm_watch(m_fd, wd) == 0;
    m_watches.erase(wd);
    return removed;
}

bool INotify::IsWatched(const std::string& path) const
{
    for (const auto& entry : m_watches)
    {
        if (entry.second == path)
        {
            return true;
        }
    }
    return false;
}

bool INotify::WaitForEvents(unsigned int timeoutMicroseconds)
{
    if (!IsOpen())
    {
        return false;
    }
    // poll, not select: a long-running daemon's descriptors pass 1024.
    struct pollfd entry
    {
        m_fd, POLLIN, 0
    };
    // Rounded up: 1 microsecond becomes 1 ms instead of 0, which would not wait, and 1500 become 2
    // ms. Zero stays zero.
    const int timeoutMs = static_cast<int>((timeoutMicroseconds + 999U) / 1000U);
    const int ready = ::poll(&entry, 1, timeoutMs);
    return ready > 0 && (entry.revents & POLLIN) != 0;
}

bool INotify::ReadEvents(std::vector<Event>& events)
{
    if (!IsOpen())
    {
        return false;
    }
    // Room for at least one event of the longest name; shorter ones share a read. With a 16-byte
    // header and a name padded to 16, eight fit into the 272 bytes and the rest stay queued.
    alignas(struct inotify_event) char buffer[kReadSize];
    errno = 0;
    const ssize_t got = ::read(m_fd, buffer, sizeof(buffer));
    if (got < 0)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"INotify: error %1%", errno);
        return false;
    }
    const std::size_t length = static_cast<std::size_t>(got);
    std::size_t offset = 0;
    while (length - offset >= kHeaderSize)
    {
        struct inotify_event header;
        std::memcpy(&header, buffer + offset, kHeaderSize);
        const std::size_t next = offset + kHeaderSize + header.len;
        // This check keeps offset at or below length, so the unsigned subtraction in the loop
        // condition cannot wrap. Events appended before an incomplete one stay in the caller's
        // vector although the result is false.
        if (next > length)
        {
            Close();
            return false;
        }
        Event event;
        event.mask = header.mask;
        if (header.len > 0)
        {
            const char* name = buffer + offset + kHeaderSize;
            // The length in the header includes the padding zeros, so the name ends at the first
            // zero or, without one, at that length.
            event.name.assign(name, ::strnlen(name, header.len));
        }
        event.path = m_watches[header.wd];
        events.push_back(std::move(event));
        offset = next;
    }
    return true;
}

}  // namespace qvsystem
