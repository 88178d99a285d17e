#include "ossession/qvossession/XSocketSessionObserver.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/thread/thread.hpp>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/CThread.h"
#include "ossession/qvossession/SessionSourceOptions.h"
#include "ossession/qvx11client/XLibraries.h"

namespace qvossession
{

namespace
{

constexpr int kWatchMask = IN_CREATE | IN_DELETE | IN_DELETE_SELF;
// Servers asked at once for their VTs; the displays past them wait for a
// free place, all within the round's one deadline.
constexpr std::size_t kParallelVTLookups = 8;

}  // namespace

XSocketSessionObserver::XSocketSessionObserver(std::weak_ptr<ISysSessionInfoManager> manager, std::string socketFolder)
    : SysSessionObserver(std::move(manager)),
      m_socketFolder(std::move(socketFolder)),
      m_procRoot(GetSessionSourceOptions().procRoot),
      m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

XSocketSessionObserver::~XSocketSessionObserver()
{
    if (m_wake >= 0)
    {
        ::close(m_wake);
    }
}

void XSocketSessionObserver::Stop()
{
    m_running = false;
    if (m_wake >= 0)
    {
        const std::uint64_t one = 1;
        // Full only after 2^64-2 stops: the wait is woken either way.
        [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof(one));
    }
}

bool XSocketSessionObserver::Initialize()
{
    if (!qvx11client::IsXlibAvailable())
    {
        QV_LOG(qvapplog::LogLevel::Info, L"XSocket observer: No X11 library available, XSessions are disabled");
        return false;
    }
    boost::system::error_code error;
    const auto status = boost::filesystem::status(m_socketFolder, error);
    if (!error && status.type() != boost::filesystem::file_not_found && !m_watch.IsWatched(m_socketFolder))
    {
        if (m_watch.AddWatch(m_socketFolder, kWatchMask))
        {
            QV_LOG(qvapplog::LogLevel::Info, L"XSocket observer: watching %1%", qvstd::Utf8ToWide(m_socketFolder));
        }
        else
        {
            QV_LOG(qvapplog::LogLevel::Error, L"XSocket observer: adding watch failed (%1%)", errno);
        }
    }
    if (m_watch.IsWatched(m_socketFolder))
    {
        const auto manager = LockManager();
        if (!manager)
        {
            return false;
        }
        for (const auto& session : EnumerateXSockets(m_procRoot, m_socketFolder))
        {
            Announce(*manager, session);
        }
        m_pollMs = 250;
        return true;
    }
    // The folder may come later (an X server not started yet).
    m_pollMs = 10000;
    return true;
}

std::shared_ptr<SysSession> XSocketSessionObserver::FindMatchingSession(int display)
{
    std::shared_ptr<SysSession> found;
    const auto manager = LockManager();
    if (!manager)
    {
        return found;
    }
    manager->ForEachSession([&found, display](const std::shared_ptr<SysSession>& session) {
        if (session->IsType(kSessionTypeX11) &&
            qvx11client::DisplayNumberFromName(session->GetDisplayName()) == display)
        {
            found = session;
            return false;
        }
        return true;
    });
    return found;
}

bool XSocketSessionObserver::HandleEvent(ISysSessionInfoManager& manager, const qvsystem::INotify::Event& event)
{
    if ((event.mask & IN_DELETE_SELF) != 0)
    {
        QV_LOG(qvapplog::LogLevel::Critical, L"XSocket observer: %1% has been deleted from disk, stopping monitor",
               qvstd::Utf8ToWide(m_socketFolder));
        return false;
    }
    if (event.name.empty())
    {
        return true;
    }
    const int display = ParseXSocket(m_socketFolder + "/" + event.name, (event.mask & IN_CREATE) != 0, m_socketFolder);
    if (display == -1)
    {
        return true;
    }
    if ((event.mask & IN_CREATE) != 0)
    {
        RemoveDisplay(manager, display, true);
        auto session = CreateXSocketSession(display, m_procRoot, m_socketFolder);
        QV_LOG(qvapplog::LogLevel::Info, L"XSocket observer: adding XSession '%1%' for display %2%",
               session->GetUnsignedId(), display);
        Announce(manager, session);
    }
    else if ((event.mask & IN_DELETE) != 0)
    {
        RemoveDisplay(manager, display, false);
    }
    return true;
}

void XSocketSessionObserver::Announce(ISysSessionInfoManager& manager, const std::shared_ptr<XSession>& session)
{
    session->DeferVT();
    m_announced[session->GetDisplayNumber()] = session;
    manager.AddSession(session);
}

bool XSocketSessionObserver::LearnPendingVTs()
{
    std::vector<std::shared_ptr<XSession>> pending;
    for (const auto& [display, session] : m_announced)
    {
        if (session->IsVTPending())
        {
            pending.push_back(session);
        }
    }
    if (pending.empty())
    {
        return true;
    }
    // Side by side under one deadline: a server that does not answer costs
    // the whole round one deadline, not one per display behind it.
    const XSession::Deadline deadline = XSession::LookupDeadline();
    std::atomic<std::size_t> next{0};
    // Each session is announced as soon as its VT is known, not after the
    // slowest server of the round.
    // The manager is held only to hand it an update, never across a lookup:
    // a stop that drops it while a server keeps a lookup waiting must not
    // leave this thread the manager's last holder, which would stop its own
    // sources from here and outlive the stop.
    std::atomic<bool> managerGone{false};
    const auto learn = [&]() {
        for (std::size_t index = next++; index < pending.size() && m_running && !managerGone; index = next++)
        {
            const auto& session = pending[index];
            try
            {
                if (session->LearnVT(deadline))
                {
                    QV_LOG(qvapplog::LogLevel::Info, L"XSocket observer: XSession '%1%' for display %2% is on VT %3%",
                           session->GetUnsignedId(), session->GetDisplayNumber(), session->GetVT());
                    if (const auto manager = LockManager())
                    {
                        manager->UpdateSession(session);
                    }
                    else
                    {
                        managerGone = true;
                    }
                }
            }
            catch (const std::exception& e)
            {
                QV_LOG_EXCEPTION(L"XSocket observer: asking an X server for its VT", e);
            }
        }
    };
    std::vector<std::thread> helpers;
    for (std::size_t count = 1; count < std::min(pending.size(), kParallelVTLookups); ++count)
    {
        try
        {
            helpers.emplace_back(learn);
        }
        catch (const std::system_error&)
        {
            break;
        }
    }
    learn();
    for (auto& helper : helpers)
    {
        helper.join();
    }
    return !managerGone;
}

void XSocketSessionObserver::RemoveDisplay(ISysSessionInfoManager& manager, int display, bool obsolete)
{
    std::vector<std::shared_ptr<SysSession>> sessions;
    const auto announced = m_announced.find(display);
    if (announced != m_announced.end())
    {
        sessions.push_back(announced->second);
        m_announced.erase(announced);
    }
    if (const auto existing = FindMatchingSession(display);
        existing && (sessions.empty() || sessions.front()->GetUnsignedId() != existing->GetUnsignedId()))
    {
        sessions.push_back(existing);
    }
    for (const auto& session : sessions)
    {
        if (obsolete)
        {
            QV_LOG(qvapplog::LogLevel::Info, L"XSocket observer: removing obsolete XSession '%1%' for display %2%",
                   session->GetUnsignedId(), display);
        }
        else
        {
            QV_LOG(qvapplog::LogLevel::Info, L"XSocket observer: removing XSession '%1%' for display %2%",
                   session->GetUnsignedId(), display);
        }
        manager.RemoveSession(session);
    }
}

bool XSocketSessionObserver::Poll()
{
    if (!m_watch.IsOpen() || m_failures > 5)
    {
        QV_LOG(qvapplog::LogLevel::Critical, L"XSocket observer: caught error, terminating [fd=%1%, fail=%2%]",
               m_watch.IsOpen(), m_failures);
        Stop();
        return false;
    }
    if (!m_watch.IsWatched(m_socketFolder) && !Initialize())
    {
        return false;
    }
    if (!m_announced.empty() && !LearnPendingVTs())
    {
        return false;
    }
    m_events.clear();
    if (m_watch.WaitForEvents(0))
    {
        if (m_watch.ReadEvents(m_events))
        {
            m_failures = 0;
        }
        else
        {
            ++m_failures;
        }
    }
    if (m_events.empty())
    {
        return true;
    }
    {
        const auto manager = LockManager();
        if (!manager)
        {
            return false;
        }
        for (const auto& event : m_events)
        {
            if (!m_running || !HandleEvent(*manager, event))
            {
                return false;
            }
        }
    }
    return LearnPendingVTs();
}

bool XSocketSessionObserver::AnyVTPending() const
{
    return std::any_of(m_announced.begin(), m_announced.end(),
                       [](const auto& entry) { return entry.second->IsVTPending(); });
}

int XSocketSessionObserver::NextWaitMs() const
{
    if (m_wake < 0 || !m_watch.IsWatched(m_socketFolder) || AnyVTPending())
    {
        return m_pollMs;
    }
    return -1;
}

void XSocketSessionObserver::WaitForChange(int timeoutMs)
{
    pollfd entries[] = {{m_watch.Descriptor(), POLLIN, 0}, {m_wake, POLLIN, 0}};
    if (::poll(entries, 2, timeoutMs) < 0 && errno != EINTR)
    {
        // Never a busy loop on a wait that fails at once.
        boost::this_thread::sleep_for(boost::chrono::milliseconds(m_pollMs));
        return;
    }
    if ((entries[1].revents & POLLIN) != 0)
    {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(m_wake, &count, sizeof(count));
    }
}

void XSocketSessionObserver::Run()
{
    if (m_started.exchange(true))
    {
        return;
    }
    qvsystem::SetCurrentThreadName(L"XSocket");
    try
    {
        while (m_running)
        {
            if (!Poll() || !m_running)
            {
                break;
            }
            WaitForChange(NextWaitMs());
        }
    }
    catch (const boost::thread_interrupted&)
    {
        QV_LOG(qvapplog::LogLevel::Info, L"XSocket observer: thread_interrupted");
    }
    m_running = false;
    m_started = false;
}

}  // namespace qvossession
