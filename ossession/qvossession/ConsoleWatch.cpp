#include "ossession/qvossession/ConsoleWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <fcntl.h>
#include <linux/magic.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "foundation/qvapplog/Log.h"

namespace qvossession
{

namespace
{

// The device: a descriptor that could change its settings closed (our own
// reads open it read-only and so never wake us), its owner or mode changed.
constexpr std::uint32_t kDeviceEvents = IN_CLOSE_WRITE | IN_ATTRIB;
// The attribute written (sysfs reports its notifications so too).
constexpr std::uint32_t kAttributeEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;

}  // namespace

ConsoleWatch::ConsoleWatch(std::string activeTtyFile, std::string devicePath)
    : m_activeTtyFile(std::move(activeTtyFile)),
      m_devicePath(std::move(devicePath)),
      m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (!m_activeTtyFile.empty())
    {
        m_attributeIndex = m_watch.Add(m_activeTtyFile, kAttributeEvents);
    }
    if (!m_devicePath.empty())
    {
        m_deviceIndex = m_watch.Add(m_devicePath, kDeviceEvents);
    }
}

ConsoleWatch::~ConsoleWatch()
{
    CloseAttribute();
    if (m_wake >= 0)
    {
        ::close(m_wake);
    }
}

void ConsoleWatch::Wake()
{
    if (m_wake >= 0)
    {
        const std::uint64_t one = 1;
        // Fails only when the counter is full, which wakes as well.
        [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
    }
}

bool ConsoleWatch::ReadAttribute()
{
    // sysfs reports a change once per reader until the reader reads again.
    std::array<char, 64> buffer{};
    return ::lseek(m_attribute, 0, SEEK_SET) == 0 && ::read(m_attribute, buffer.data(), buffer.size()) >= 0;
}

void ConsoleWatch::CloseAttribute()
{
    if (m_attribute >= 0)
    {
        ::close(m_attribute);
        m_attribute = -1;
    }
    m_attributeOnSysfs = false;
}

void ConsoleWatch::Arm()
{
    // What changed meanwhile is read by the caller next, whatever it was.
    std::vector<qvfileutils::PathWatch::Notice> notices;
    m_watch.Refresh(notices);
    if (m_attribute >= 0)
    {
        // A file replaced under its name (sysfs never does; a file elsewhere
        // may) keeps the old one alive while it is held: follow the name.
        struct stat held
        {
        };
        struct stat named
        {
        };
        if (::fstat(m_attribute, &held) != 0 || ::stat(m_activeTtyFile.c_str(), &named) != 0 ||
            held.st_ino != named.st_ino || held.st_dev != named.st_dev)
        {
            CloseAttribute();
        }
    }
    if (m_attribute < 0 && !m_activeTtyFile.empty())
    {
        m_attribute = ::open(m_activeTtyFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (m_attribute >= 0)
        {
            struct statfs fs
            {
            };
            m_attributeOnSysfs = ::fstatfs(m_attribute, &fs) == 0 && fs.f_type == SYSFS_MAGIC;
            if (!ReadAttribute())
            {
                // Unreadable, it could not be re-armed after a wake-up: polled.
                CloseAttribute();
            }
        }
    }
}

bool ConsoleWatch::Watching(bool needActiveVT) const
{
    const bool attribute = !needActiveVT || m_activeTtyFile.empty() ||
                           (m_attribute >= 0 && (m_attributeOnSysfs || m_watch.IsWatched(m_attributeIndex)));
    const bool device = m_devicePath.empty() || m_watch.IsWatched(m_deviceIndex);
    // Without the wake-up descriptor a stop could not end the wait.
    return m_wake >= 0 && attribute && device;
}

bool ConsoleWatch::Drain(bool needActiveVT)
{
    using Change = qvfileutils::PathWatch::Change;
    std::vector<qvfileutils::PathWatch::Notice> notices;
    m_watch.Read(notices);
    bool relevant = false;
    for (const auto& notice : notices)
    {
        if (notice.change == Change::Overflow)
        {
            // Events were lost: anything may have changed.
            relevant = true;
        }
        else if (notice.path == m_attributeIndex)
        {
            if (notice.change != Change::Event)
            {
                // Opened again, or given up for the fallback, on the next Arm.
                CloseAttribute();
            }
            relevant = relevant || needActiveVT;
        }
        else if (notice.path == m_deviceIndex)
        {
            relevant = true;
        }
    }
    return relevant;
}

bool ConsoleWatch::Wait(std::chrono::milliseconds fallback, bool needActiveVT)
{
    int timeout = Watching(needActiveVT) ? -1 : static_cast<int>(fallback.count());
    // A file in a folder every user may write is looked at on the watch's
    // timer: the wait ends for that look too.
    const int look = m_watch.NextLookMs();
    if (look >= 0 && (timeout < 0 || look < timeout))
    {
        timeout = look;
    }
    for (;;)
    {
        std::array<pollfd, 3> fds{};
        nfds_t count = 0;
        fds[count++] = {m_wake, POLLIN, 0};
        const nfds_t inotifyIndex = count;
        if (m_watch.Descriptor() >= 0)
        {
            fds[count++] = {m_watch.Descriptor(), POLLIN, 0};
        }
        const nfds_t attributeIndex = count;
        if (m_attribute >= 0 && m_attributeOnSysfs)
        {
            fds[count++] = {m_attribute, POLLPRI, 0};
        }
        const int ready = ::poll(fds.data(), count, timeout);
        if (ready == 0)
        {
            return false;
        }
        if (ready < 0)
        {
            if (errno != EINTR)
            {
                // Not for lack of a change: wait as a timed poll would.
                ::poll(nullptr, 0, static_cast<int>(fallback.count()));
            }
            // A signal: look once more, as a poll would.
            return true;
        }
        bool relevant = false;
        if ((fds[0].revents & POLLIN) != 0)
        {
            std::uint64_t value = 0;
            [[maybe_unused]] const ssize_t read = ::read(m_wake, &value, sizeof value);
            relevant = true;
        }
        if (inotifyIndex < count && fds[inotifyIndex].revents != 0)
        {
            relevant = Drain(needActiveVT) || relevant;
        }
        if (attributeIndex < count && m_attribute >= 0 && fds[attributeIndex].revents != 0)
        {
            if (!ReadAttribute() || (fds[attributeIndex].revents & (POLLHUP | POLLNVAL)) != 0)
            {
                CloseAttribute();
            }
            relevant = relevant || needActiveVT;
        }
        if (relevant)
        {
            return true;
        }
        if (!Watching(needActiveVT))
        {
            // A watch went away while nothing needed it: the next Wait
            // decides again.
            return true;
        }
    }
}

}  // namespace qvossession
