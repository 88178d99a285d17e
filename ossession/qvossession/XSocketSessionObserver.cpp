#include "ossession/qvossession/XSocketSessionObserver.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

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

// Sockets made, removed and renamed in or out.
constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// How often a missing folder is looked for (its name is watched as well),
// and how often the sockets of servers that no process descriptor follows
// are knocked at.
constexpr int kFolderLookMs = 10000;
constexpr int kKnockMs = 10000;
// Servers asked at once for their VTs; the displays past them wait for a
// free place, all within the round's one deadline.
constexpr std::size_t kParallelVTLookups = 8;

// A descriptor that becomes readable when the process ends; -1 when the
// kernel has none (older than 5.3) or the process is gone.
int OpenProcess(int pid)
{
#ifdef SYS_pidfd_open
    return pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
#else
    return -1;
#endif
}

bool HasEnded(int processFd)
{
    pollfd entry{processFd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1;
}

}  // namespace

struct XSocketSessionObserver::Round
{
    // The last word of the round about the folder.
    bool gone = false;
    bool relist = false;
    // Display -> its socket appeared (true) or went (false), by the last
    // event of the round.
    std::map<int, bool> displays;
};

XSocketSessionObserver::XSocketSessionObserver(std::weak_ptr<ISysSessionInfoManager> manager, std::string socketFolder)
    : SysSessionObserver(std::move(manager)),
      m_socketFolder(std::move(socketFolder)),
      m_procRoot(GetSessionSourceOptions().procRoot),
      m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    m_folder = m_watch.Add(m_socketFolder, kFolderEvents);
}

XSocketSessionObserver::~XSocketSessionObserver()
{
    for (const auto& [display, fd] : m_servers)
    {
        ::close(fd);
    }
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
    m_notices.clear();
    m_watch.Refresh(m_notices);
    m_lastLook = std::chrono::steady_clock::now();
    m_listed = true;
    if (!m_watch.IsPresent(m_folder))
    {
        // The folder may come later (an X server not started yet).
        m_pollMs = kFolderLookMs;
        return true;
    }
    if (m_watch.IsWatched(m_folder))
    {
        QV_LOG(qvapplog::LogLevel::Info, L"XSocket observer: watching %1%", qvstd::Utf8ToWide(m_socketFolder));
    }
    const auto manager = LockManager();
    if (!manager)
    {
        return false;
    }
    Reconcile(*manager);
    m_pollMs = 250;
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

void XSocketSessionObserver::Fold(const std::vector<qvfileutils::PathWatch::Notice>& notices, Round& round) const
{
    using Change = qvfileutils::PathWatch::Change;
    for (const auto& notice : notices)
    {
        switch (notice.change)
        {
            case Change::Gone:
                round.gone = true;
                round.relist = false;
                round.displays.clear();
                break;
            case Change::Back:
            case Change::Overflow:
                // A listing covers every event before it.
                round.gone = false;
                round.relist = true;
                round.displays.clear();
                break;
            case Change::Event:
            {
                const int display = DisplayOfXSocketName(notice.name);
                if (!round.gone && !round.relist && display >= 0)
                {
                    round.displays[display] = (notice.mask & (IN_CREATE | IN_MOVED_TO)) != 0;
                }
                break;
            }
        }
    }
}

void XSocketSessionObserver::RemoveAll(ISysSessionInfoManager& manager)
{
    std::vector<int> displays;
    for (const auto& [display, session] : m_announced)
    {
        displays.push_back(display);
    }
    for (const int display : displays)
    {
        RemoveDisplay(manager, display, false);
    }
}

void XSocketSessionObserver::Reconcile(ISysSessionInfoManager& manager)
{
    const std::vector<int> listed = ListXSocketDisplays(m_socketFolder);
    std::vector<int> gone;
    for (const auto& [display, session] : m_announced)
    {
        if (!std::binary_search(listed.begin(), listed.end(), display))
        {
            gone.push_back(display);
        }
    }
    for (const int display : gone)
    {
        RemoveDisplay(manager, display, false);
    }
    // The same server on the same socket keeps its session; another one
    // replaces it.
    const auto sessions = CreateXSocketSessions(listed, m_procRoot, m_socketFolder);
    std::set<int> kept;
    for (const auto& session : sessions)
    {
        const int display = session->GetDisplayNumber();
        kept.insert(display);
        const auto announced = m_announced.find(display);
        if (announced != m_announced.end() && announced->second->GetKey() == session->GetKey())
        {
            continue;
        }
        RemoveDisplay(manager, display, true);
        QV_LOG(qvapplog::LogLevel::Info, L"XSocket observer: adding XSession '%1%' for display %2%",
               session->GetUnsignedId(), display);
        Announce(manager, session);
    }
    // Listed, but nobody listens on it any more.
    for (const int display : listed)
    {
        if (kept.count(display) == 0 && m_announced.count(display) != 0)
        {
            RemoveDisplay(manager, display, false);
        }
    }
}

void XSocketSessionObserver::AddDisplays(ISysSessionInfoManager& manager, const std::vector<int>& displays,
                                         bool replace)
{
    std::vector<int> sockets;
    for (const int display : displays)
    {
        // Quietly: a folder churned with other files is no error.
        struct stat record
        {
        };
        const std::string path = m_socketFolder + "/X" + std::to_string(display);
        if (::lstat(path.c_str(), &record) == 0 && S_ISSOCK(record.st_mode))
        {
            sockets.push_back(display);
        }
    }
    for (const auto& session : CreateXSocketSessions(sockets, m_procRoot, m_socketFolder))
    {
        if (replace)
        {
            RemoveDisplay(manager, session->GetDisplayNumber(), true);
        }
        QV_LOG(qvapplog::LogLevel::Info, L"XSocket observer: adding XSession '%1%' for display %2%",
               session->GetUnsignedId(), session->GetDisplayNumber());
        Announce(manager, session);
    }
}

void XSocketSessionObserver::CloseServer(int display)
{
    const auto found = m_servers.find(display);
    if (found != m_servers.end())
    {
        ::close(found->second);
        m_servers.erase(found);
    }
}

void XSocketSessionObserver::FollowServers()
{
    for (auto it = m_servers.begin(); it != m_servers.end();)
    {
        if (m_announced.count(it->first) == 0)
        {
            ::close(it->second);
            it = m_servers.erase(it);
        }
        else
        {
            ++it;
        }
    }
    for (const auto& [display, session] : m_announced)
    {
        if (m_servers.count(display) == 0)
        {
            const int fd = OpenProcess(session->KnownXServerPid());
            if (fd >= 0)
            {
                m_servers[display] = fd;
            }
        }
    }
}

void XSocketSessionObserver::DropRefused(ISysSessionInfoManager& manager, bool all)
{
    std::vector<int> suspects;
    for (const auto& [display, session] : m_announced)
    {
        const auto server = m_servers.find(display);
        const bool ended = server != m_servers.end() && HasEnded(server->second);
        if (ended)
        {
            CloseServer(display);
        }
        if ((ended || (all && server == m_servers.end())) &&
            IsXSocketRefused(m_socketFolder + "/X" + std::to_string(display)))
        {
            suspects.push_back(display);
        }
    }
    if (suspects.empty())
    {
        return;
    }
    // A process that holds the socket is about to listen on it.
    const std::vector<int> holders = FindXServerPids(suspects, m_procRoot, m_socketFolder);
    for (std::size_t index = 0; index < suspects.size(); ++index)
    {
        if (holders[index] == 0)
        {
            QV_LOG(qvapplog::LogLevel::Info, L"XSocket observer: nobody listens on display %1% any more",
                   suspects[index]);
            RemoveDisplay(manager, suspects[index], false);
        }
    }
}

void XSocketSessionObserver::Announce(ISysSessionInfoManager& manager, const std::shared_ptr<XSession>& session)
{
    session->DeferVT();
    // The descriptor of a server this display had before is not this one's.
    CloseServer(session->GetDisplayNumber());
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
    if (!m_watch.IsOpen())
    {
        QV_LOG(qvapplog::LogLevel::Critical, L"XSocket observer: no inotify instance, terminating");
        Stop();
        return false;
    }
    if (!m_listed && !Initialize())
    {
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    m_notices.clear();
    if (!m_watch.IsPresent(m_folder) || !m_watch.IsWatched(m_folder))
    {
        // The look for the folder: also where its name cannot be watched.
        m_watch.Refresh(m_notices);
        m_lastLook = now;
    }
    m_watch.Read(m_notices);
    Round round;
    Fold(m_notices, round);
    {
        const auto manager = LockManager();
        if (!manager)
        {
            return false;
        }
        if (round.gone)
        {
            QV_LOG(qvapplog::LogLevel::Warning,
                   L"XSocket observer: %1% is gone, its sessions end; looking for it again",
                   qvstd::Utf8ToWide(m_socketFolder));
            RemoveAll(*manager);
            m_pollMs = kFolderLookMs;
        }
        else if (round.relist)
        {
            QV_LOG(qvapplog::LogLevel::Info, L"XSocket observer: listing %1% again", qvstd::Utf8ToWide(m_socketFolder));
            Reconcile(*manager);
            m_pollMs = 250;
        }
        else
        {
            std::vector<int> appeared;
            for (const auto& [display, created] : round.displays)
            {
                if (created)
                {
                    appeared.push_back(display);
                }
                else
                {
                    RemoveDisplay(*manager, display, false);
                }
            }
            // One walk over the processes for all the round's servers.
            AddDisplays(*manager, appeared, true);
        }
        const bool knock = now - m_lastKnock >= std::chrono::milliseconds(kKnockMs);
        if (knock)
        {
            m_lastKnock = now;
        }
        if (m_running)
        {
            DropRefused(*manager, knock);
        }
        FollowServers();
    }
    if (!m_running)
    {
        return false;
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
    if (m_wake < 0 || !m_watch.IsPresent(m_folder) || !m_watch.IsWatched(m_folder) || AnyVTPending())
    {
        return m_pollMs;
    }
    for (const auto& [display, session] : m_announced)
    {
        if (m_servers.count(display) == 0)
        {
            // A server no descriptor follows: its socket is knocked at.
            return kKnockMs;
        }
    }
    return -1;
}

void XSocketSessionObserver::WaitForChange(int timeoutMs)
{
    std::vector<pollfd> entries{{m_watch.Descriptor(), POLLIN, 0}, {m_wake, POLLIN, 0}};
    for (const auto& [display, fd] : m_servers)
    {
        entries.push_back({fd, POLLIN, 0});
    }
    if (::poll(entries.data(), entries.size(), timeoutMs) < 0 && errno != EINTR)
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
