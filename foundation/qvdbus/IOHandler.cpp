#include "foundation/qvdbus/IOHandler.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <vector>

#include "foundation/qvapplog/Log.h"

namespace qvdbus
{

namespace
{

// Only without a wake pipe: then nothing can interrupt a wait, and changes
// to the watches or a stop are seen at the next pass.
constexpr int kUnwakeablePassMs = 1000;

void WakeThrough(int fd, std::size_t bytes)
{
    const char data[8] = {};
    if (fd >= 0)
    {
        // A full pipe already wakes the loop.
        [[maybe_unused]] const ssize_t written = ::write(fd, data, std::min(bytes, sizeof(data)));
    }
}

// Shared between the watch thread and libdbus's watch callbacks, which run
// on whichever thread libdbus calls them from, with the connection's lock
// held. `mutex` is therefore a leaf: nothing calls into libdbus while holding
// it, or a callback waiting for it under the connection's lock and the watch
// thread waiting for the connection's lock under it would block each other.
struct WatchSet
{
    WatchSet(const DBusVTable& table, int wakeFd) : dbus(table), wake(wakeFd) {}

    const DBusVTable& dbus;
    // The watch thread waits without a time limit: a watch that libdbus
    // adds, drops or turns on from another thread (a send that could not
    // write all at once turns on the write watch) must end its wait.
    const int wake;
    std::recursive_mutex mutex;
    std::vector<libdbus::DBusWatch*> watches;

    static libdbus::dbus_bool_t Add(libdbus::DBusWatch* watch, void* data)
    {
        auto* self = static_cast<WatchSet*>(data);
        const std::lock_guard<std::recursive_mutex> lock(self->mutex);
        if (std::find(self->watches.begin(), self->watches.end(), watch) == self->watches.end())
        {
            self->watches.push_back(watch);
        }
        WakeThrough(self->wake, 1);
        return 1;
    }

    static void Remove(libdbus::DBusWatch* watch, void* data)
    {
        auto* self = static_cast<WatchSet*>(data);
        const std::lock_guard<std::recursive_mutex> lock(self->mutex);
        self->watches.erase(std::remove(self->watches.begin(), self->watches.end(), watch), self->watches.end());
        WakeThrough(self->wake, 1);
    }

    static void Toggled(libdbus::DBusWatch* watch, void* data)
    {
        auto* self = static_cast<WatchSet*>(data);
        if (self->dbus.dbus_watch_get_enabled(watch) != 0)
        {
            Add(watch, data);
        }
        else
        {
            Remove(watch, data);
        }
    }
};

bool OnePass(const DBusVTable& dbus, Connection& connection, WatchSet& set, int wakeFd)
{
    switch (connection.Dispatch())
    {
        case libdbus::DBUS_DISPATCH_DATA_REMAINS:
            return true;
        case libdbus::DBUS_DISPATCH_NEED_MEMORY:
            ::sched_yield();
            return true;
        default:
            break;
    }
    const auto now = std::chrono::steady_clock::now();
    // Until the next call's deadline, or until the wake pipe says a stop,
    // a new call or a changed watch.
    const long long longest = wakeFd >= 0 ? INT_MAX : kUnwakeablePassMs;
    int waitMs = wakeFd >= 0 ? -1 : kUnwakeablePassMs;
    if (const auto next = connection.ExpireAsyncCalls(now))
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count() + 1;
        waitMs = static_cast<int>(std::clamp<long long>(left, 0, longest));
    }

    std::vector<pollfd> fds;
    std::vector<libdbus::DBusWatch*> polled;
    {
        const std::lock_guard<std::recursive_mutex> lock(set.mutex);
        if (boost::this_thread::interruption_requested())
        {
            return false;
        }
        for (libdbus::DBusWatch* watch : set.watches)
        {
            if (dbus.dbus_watch_get_enabled(watch) == 0)
            {
                continue;
            }
            const unsigned int flags = dbus.dbus_watch_get_flags(watch);
            short events = 0;
            if ((flags & libdbus::DBUS_WATCH_READABLE) != 0)
            {
                events |= POLLIN;
            }
            if ((flags & libdbus::DBUS_WATCH_WRITABLE) != 0)
            {
                events |= POLLOUT;
            }
            fds.push_back(pollfd{dbus.dbus_watch_get_unix_fd(watch), events, 0});
            polled.push_back(watch);
        }
    }
    // With no watch (the link is gone) only the wake pipe and the deadlines.
    fds.push_back(pollfd{wakeFd, POLLIN, 0});
    const int ready = ::poll(fds.data(), fds.size(), waitMs);
    if (ready <= 0)
    {
        return true;
    }
    if ((fds.back().revents & POLLIN) != 0)
    {
        char drain[16];
        while (::read(wakeFd, drain, sizeof(drain)) > 0)
        {
        }
    }
    for (std::size_t i = 0; i < polled.size(); ++i)
    {
        unsigned int condition = 0;
        if ((fds[i].revents & POLLIN) != 0)
        {
            condition |= libdbus::DBUS_WATCH_READABLE;
        }
        if ((fds[i].revents & POLLOUT) != 0)
        {
            condition |= libdbus::DBUS_WATCH_WRITABLE;
        }
        if ((fds[i].revents & (POLLERR | POLLNVAL)) != 0)
        {
            condition |= libdbus::DBUS_WATCH_ERROR;
        }
        if ((fds[i].revents & POLLHUP) != 0)
        {
            condition |= libdbus::DBUS_WATCH_HANGUP;
        }
        if (condition == 0)
        {
            continue;
        }
        // A watch libdbus removed meanwhile may be freed: only listed ones,
        // looked up right before they are handled.
        connection.HandleWatch(polled[i], condition, [&] {
            const std::lock_guard<std::recursive_mutex> lock(set.mutex);
            return std::find(set.watches.begin(), set.watches.end(), polled[i]) != set.watches.end() &&
                   dbus.dbus_watch_get_enabled(polled[i]) != 0;
        });
    }
    return true;
}

}  // namespace

struct IOHandler::WakePipe
{
    WakePipe()
    {
        int fds[2] = {-1, -1};
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0)
        {
            readFd = fds[0];
            writeFd = fds[1];
        }
    }
    ~WakePipe()
    {
        if (readFd >= 0)
        {
            ::close(readFd);
        }
        if (writeFd >= 0)
        {
            ::close(writeFd);
        }
    }
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;

    void Wake(std::size_t bytes) const { WakeThrough(writeFd, bytes); }

    int readFd = -1;
    int writeFd = -1;
};

IOHandler::IOHandler(qvstd::nn<std::shared_ptr<Connection>> connection)
    : m_connection(std::move(connection)), m_wake(std::make_shared<WakePipe>())
{
    // A new call's deadline may lie before the end of the current wait.
    m_connection->SetDeadlineWakeup([wake = m_wake] { wake->Wake(1); });
    std::shared_ptr<Connection> watched = m_connection.as_nullable();
    m_thread = std::make_unique<qvsystem::CThread>([watched, wake = m_wake] { WatchLoop(watched, wake); });
    m_thread->RunThread();
}

IOHandler::~IOHandler()
{
    m_connection->SetDeadlineWakeup(nullptr);
    Stop();
    m_thread.reset();
}

void IOHandler::Stop()
{
    if (!m_thread)
    {
        return;
    }
    boost::thread& thread = m_thread->GetThread();
    thread.interrupt();
    if (!thread.joinable())
    {
        return;
    }
    if (thread.get_id() == boost::this_thread::get_id())
    {
        // The last user let go inside a signal handler: the loop sees the
        // interruption and ends by itself.
        thread.detach();
        return;
    }
    m_wake->Wake(8);
    if (qvsystem::JoinUninterrupted(thread, boost::chrono::steady_clock::now() + boost::chrono::seconds(5)))
    {
        QV_LOG(qvapplog::LogLevel::Info, L"Shutting down DBus IOHandler");
    }
    else
    {
        QV_LOG(qvapplog::LogLevel::Error, L"DBus IOHandler failed to join observer thread in time");
        thread.detach();
    }
}

void IOHandler::WatchLoop(std::shared_ptr<Connection> connection, std::shared_ptr<WakePipe> wake)
{
    const DBusVTable& dbus = DBusVTable::Instance();
    if (!dbus.IsValid())
    {
        QV_LOG(qvapplog::LogLevel::Error, L"DBus Library not found");
        return;
    }
    auto set = std::make_unique<WatchSet>(dbus, wake->writeFd);
    if (!connection->SetWatchFunctions(&WatchSet::Add, &WatchSet::Remove, &WatchSet::Toggled, set.get()))
    {
        return;
    }
    while (!boost::this_thread::interruption_requested())
    {
        if (!OnePass(dbus, *connection, *set, wake->readFd))
        {
            break;
        }
    }
    connection->SetWatchFunctions(nullptr, nullptr, nullptr, nullptr);
}

}  // namespace qvdbus
