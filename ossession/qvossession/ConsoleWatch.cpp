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

std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
    {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The device's entry in its folder: created, removed, renamed, owner or
// mode changed. Not its reads and writes: a folder like /dev sees a write
// to /dev/null every moment.
constexpr std::uint32_t kFolderEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// A descriptor that could change the device's settings closed. Our own
// reads open it read-only and so never wake us.
constexpr std::uint32_t kDeviceEvents = IN_CLOSE_WRITE;
// Written (sysfs reports its notifications so too), replaced or removed.
constexpr std::uint32_t kAttributeEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB;

}  // namespace

ConsoleWatch::ConsoleWatch(std::string activeTtyFile, std::string devicePath)
    : m_activeTtyFile(std::move(activeTtyFile)),
      m_devicePath(std::move(devicePath)),
      m_deviceFolder(m_devicePath.empty() ? std::string() : FolderOf(m_devicePath)),
      m_deviceName(m_devicePath.empty() ? std::string() : NameOf(m_devicePath)),
      m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

ConsoleWatch::~ConsoleWatch()
{
    CloseAttribute();
    if (m_inotify >= 0)
    {
        ::close(m_inotify);
    }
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
    if (m_attributeWatch >= 0 && m_inotify >= 0)
    {
        ::inotify_rm_watch(m_inotify, m_attributeWatch);
    }
    m_attributeWatch = -1;
    m_attributeOnSysfs = false;
}

void ConsoleWatch::Arm()
{
    if (m_inotify < 0 && !m_inotifyFailed)
    {
        m_inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (m_inotify < 0)
        {
            // Out of inotify instances: the callers poll on their interval.
            m_inotifyFailed = true;
            QV_LOG(qvapplog::LogLevel::Warning, L"ConsoleWatch: no inotify instance (error %1%), polling instead",
                   errno);
        }
    }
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
            else if (m_inotify >= 0)
            {
                m_attributeWatch = ::inotify_add_watch(m_inotify, m_activeTtyFile.c_str(), kAttributeEvents);
            }
        }
    }
    if (!m_devicePath.empty() && m_inotify >= 0)
    {
        if (m_folderWatch < 0)
        {
            m_folderWatch = ::inotify_add_watch(m_inotify, m_deviceFolder.c_str(), kFolderEvents);
        }
        // The same descriptor again while the device is the same file; a new
        // one once it was replaced. Absent: its creation wakes the folder.
        ::inotify_add_watch(m_inotify, m_devicePath.c_str(), kDeviceEvents);
    }
}

bool ConsoleWatch::Watching(bool needActiveVT) const
{
    const bool attribute =
        !needActiveVT || m_activeTtyFile.empty() || (m_attribute >= 0 && (m_attributeOnSysfs || m_attributeWatch >= 0));
    const bool device = m_devicePath.empty() || m_folderWatch >= 0;
    // Without the wake-up descriptor a stop could not end the wait.
    return m_wake >= 0 && attribute && device;
}

bool ConsoleWatch::Drain(bool needActiveVT)
{
    bool relevant = false;
    // Aligned as struct inotify_event requires.
    alignas(inotify_event) std::array<char, 4096> buffer{};
    for (;;)
    {
        const ssize_t length = ::read(m_inotify, buffer.data(), buffer.size());
        if (length <= 0)
        {
            break;
        }
        for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= length;)
        {
            inotify_event event{};
            std::memcpy(&event, buffer.data() + offset, sizeof event);
            const char* name = event.len > 0 ? buffer.data() + offset + sizeof(inotify_event) : "";
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            if ((event.mask & IN_Q_OVERFLOW) != 0)
            {
                // Events were lost: anything may have changed.
                relevant = true;
            }
            else if (event.wd == m_attributeWatch)
            {
                if ((event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0)
                {
                    // Opened again, or given up for the fallback, on the next Arm.
                    if ((event.mask & IN_IGNORED) != 0)
                    {
                        m_attributeWatch = -1;
                    }
                    CloseAttribute();
                }
                relevant = relevant || needActiveVT;
            }
            else if (event.wd == m_folderWatch)
            {
                if ((event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0)
                {
                    if ((event.mask & IN_IGNORED) == 0)
                    {
                        ::inotify_rm_watch(m_inotify, m_folderWatch);
                    }
                    m_folderWatch = -1;
                    relevant = true;
                }
                else if (m_deviceName == name)
                {
                    relevant = true;
                }
            }
            else if ((event.mask & IN_CLOSE_WRITE) != 0)
            {
                // The device's own watch.
                relevant = true;
            }
        }
    }
    return relevant;
}

bool ConsoleWatch::Wait(std::chrono::milliseconds fallback, bool needActiveVT)
{
    const int timeout = Watching(needActiveVT) ? -1 : static_cast<int>(fallback.count());
    for (;;)
    {
        std::array<pollfd, 3> fds{};
        nfds_t count = 0;
        fds[count++] = {m_wake, POLLIN, 0};
        const nfds_t inotifyIndex = count;
        if (m_inotify >= 0)
        {
            fds[count++] = {m_inotify, POLLIN, 0};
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
