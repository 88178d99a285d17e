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
#include <chrono>
#include <exception>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/thread/thread.hpp>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/CThread.h"
#include "foundation/qvtimeutils/DurationClock.h"
#include "ossession/qvossession/SessionSourceOptions.h"
#include "ossession/qvx11client/XLibraries.h"

namespace qvossession
{

namespace
{

// Sockets made, removed and renamed in or out.
constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// How often the folder is looked at where events cannot follow it, and
// how often the sockets of servers that no process descriptor follows are
// knocked at.
constexpr int kFolderLookMs = static_cast<int>(qvfileutils::PathWatch::kLookInterval.count());
constexpr int kKnockMs = 10000;
// How often one owner other than root may have a server of its asked for
// its VT, however often its sockets come and go.
constexpr std::uint64_t kOwnerAskMs = 250;
// Servers asked at once for their VTs; the displays past them wait for a
// free place, all within the round's one deadline.
constexpr std::size_t kParallelVTLookups = 8;
// How long the watch is left unread after a read that brought nothing for
// a round: a folder churned with other names wakes the loop this often at
// most, each read taking all that came meanwhile (well within the
// kernel's queue of 16384 events).
constexpr int kReadGapMs = 20;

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

// The owner of the socket at the path, by the same look as the socket
// checks of the folder; no value when it is no socket.
std::optional<uid_t> SocketOwner(const std::string& path)
{
    struct stat record
    {
    };
    // The node itself: a user's link to root's socket is the user's entry,
    // and is no display at all.
    if (::lstat(path.c_str(), &record) != 0 || !S_ISSOCK(record.st_mode))
    {
        return std::nullopt;
    }
    return record.st_uid;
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
      m_clock(GetSessionSourceOptions().clock ? GetSessionSourceOptions().clock
                                              : std::make_shared<qvtimeutils::DurationClock>()),
      m_watch(m_clock),
      m_pending(std::make_unique<Round>()),
      m_socketFolder(std::move(socketFolder)),
      m_procRoot(GetSessionSourceOptions().procRoot),
      m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    m_folder = m_watch.Add(m_socketFolder, kFolderEvents);
}

XSocketSessionObserver::~XSocketSessionObserver()
{
    for (const auto& [pid, fd] : m_processes)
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
    m_notices.clear();
    m_listed = true;
    if (!m_watch.IsOpen())
    {
        QV_LOG(qvapplog::LogLevel::Warning, L"XSocket observer: no inotify instance, looking at %1% every %2% s",
               qvstd::Utf8ToWide(m_socketFolder), kFolderLookMs / 1000);
    }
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
    else if (m_watch.IsOpen())
    {
        QV_LOG(qvapplog::LogLevel::Warning, L"XSocket observer: %1% cannot be watched, looking at it every %2% s",
               qvstd::Utf8ToWide(m_socketFolder), kFolderLookMs / 1000);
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
            case Change::Look:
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
    const std::vector<int> found = ListXSocketDisplays(m_socketFolder);
    std::vector<int> gone;
    for (const auto& [display, session] : m_announced)
    {
        if (!std::binary_search(found.begin(), found.end(), display))
        {
            gone.push_back(display);
        }
    }
    for (const int display : gone)
    {
        RemoveDisplay(manager, display, false);
    }
    // What waits is decided anew from the listing.
    m_waiting.clear();
    const std::vector<int> listed = Admit(found);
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
    // Listed, but nobody listens on it any more, or its owner's share is
    // taken by others.
    for (const int display : found)
    {
        if (kept.count(display) == 0 && m_announced.count(display) != 0)
        {
            RemoveDisplay(manager, display, false);
        }
    }
}

std::size_t XSocketSessionObserver::HeldBy(uid_t owner) const
{
    std::size_t held = 0;
    for (const auto& [display, session] : m_announced)
    {
        const auto found = m_owners.find(display);
        held += found != m_owners.end() && found->second == owner ? 1 : 0;
    }
    return held;
}

std::vector<int> XSocketSessionObserver::Admit(const std::vector<int>& displays)
{
    struct Candidate
    {
        int display;
        uid_t owner;
        bool announced;
    };
    std::vector<Candidate> candidates;
    for (const int display : displays)
    {
        if (const auto owner = SocketOwner(m_socketFolder + "/X" + std::to_string(display)))
        {
            candidates.push_back({display, *owner, m_announced.count(display) != 0});
        }
        m_waiting.erase(display);
    }
    // Root's first, then the sessions an owner keeps, then by number.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if ((a.owner == 0) != (b.owner == 0))
        {
            return a.owner == 0;
        }
        if (a.announced != b.announced)
        {
            return a.announced;
        }
        return a.display < b.display;
    });
    // What each owner holds besides the displays decided here.
    std::map<uid_t, std::size_t> held;
    for (const auto& [display, session] : m_announced)
    {
        const auto owner = m_owners.find(display);
        if (owner != m_owners.end() && owner->second != 0 &&
            std::find(displays.begin(), displays.end(), display) == displays.end())
        {
            ++held[owner->second];
        }
    }
    std::vector<int> admitted;
    for (const Candidate& candidate : candidates)
    {
        if (candidate.owner != 0 && held[candidate.owner] >= kOwnerShare)
        {
            m_waiting[candidate.display] = candidate.owner;
            if (m_toldWaiting.insert(candidate.owner).second)
            {
                QV_LOG(qvapplog::LogLevel::Warning,
                       L"XSocket observer: the sockets of uid %1% have %2% sessions, the others wait for room",
                       candidate.owner, kOwnerShare);
            }
            continue;
        }
        if (candidate.owner != 0)
        {
            ++held[candidate.owner];
        }
        m_owners[candidate.display] = candidate.owner;
        admitted.push_back(candidate.display);
    }
    std::sort(admitted.begin(), admitted.end());
    return admitted;
}

std::vector<int> XSocketSessionObserver::TakeWaiting()
{
    std::vector<int> taken;
    std::map<uid_t, std::size_t> room;
    for (auto it = m_waiting.begin(); it != m_waiting.end();)
    {
        auto left = room.find(it->second);
        if (left == room.end())
        {
            const std::size_t held = HeldBy(it->second);
            left = room.emplace(it->second, held < kOwnerShare ? kOwnerShare - held : 0).first;
        }
        if (left->second == 0)
        {
            ++it;
            continue;
        }
        // A socket nobody listens on any more (its process ended) waits
        // for nothing: dropped here, it costs no walk over the processes.
        if (!IsXSocketRefused(m_socketFolder + "/X" + std::to_string(it->first)))
        {
            --left->second;
            taken.push_back(it->first);
        }
        it = m_waiting.erase(it);
    }
    return taken;
}

bool XSocketSessionObserver::AnyWaitingWithRoom() const
{
    std::set<uid_t> full;
    for (const auto& [display, owner] : m_waiting)
    {
        if (full.count(owner) == 0)
        {
            if (HeldBy(owner) < kOwnerShare)
            {
                return true;
            }
            full.insert(owner);
        }
    }
    return false;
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

    // Root's first; another owner's within its share, the rest wait.
    sockets = Admit(sockets);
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
    const auto found = m_serverOfDisplay.find(display);
    if (found == m_serverOfDisplay.end())
    {
        return;
    }
    const int pid = found->second;
    m_serverOfDisplay.erase(found);
    for (const auto& [other, server] : m_serverOfDisplay)
    {
        if (server == pid)
        {
            return;
        }
    }
    const auto process = m_processes.find(pid);
    if (process != m_processes.end())
    {
        ::close(process->second);
        m_processes.erase(process);
    }
}

void XSocketSessionObserver::FollowServers()
{
    std::vector<int> unfollowed;
    for (const auto& [display, pid] : m_serverOfDisplay)
    {
        if (m_announced.count(display) == 0)
        {
            unfollowed.push_back(display);
        }
    }
    for (const int display : unfollowed)
    {
        CloseServer(display);
    }
    std::set<int> serving;
    for (const auto& [display, session] : m_announced)
    {
        const int pid = session->KnownXServerPid();
        serving.insert(pid);
        if (pid <= 0 || m_serverOfDisplay.count(display) != 0 || m_ended.count(pid) != 0)
        {
            continue;
        }
        if (m_processes.count(pid) == 0)
        {
            const int fd = OpenProcess(pid);
            if (fd < 0)
            {
                continue;
            }
            m_processes[pid] = fd;
        }
        m_serverOfDisplay[display] = pid;
    }
    for (auto it = m_ended.begin(); it != m_ended.end();)
    {
        it = serving.count(*it) == 0 ? m_ended.erase(it) : std::next(it);
    }
    for (auto it = m_owners.begin(); it != m_owners.end();)
    {
        it = m_announced.count(it->first) == 0 ? m_owners.erase(it) : std::next(it);
    }
    // An owner's last ask is kept while it may still hold the next one
    // back, sessions or not: a socket made again must not make its owner
    // one never asked.
    const std::uint64_t now = m_clock->GetCurrentTickMs();
    for (auto it = m_askedAt.begin(); it != m_askedAt.end();)
    {
        it = now - it->second >= kOwnerAskMs ? m_askedAt.erase(it) : std::next(it);
    }
    for (auto it = m_toldWaiting.begin(); it != m_toldWaiting.end();)
    {
        const uid_t owner = *it;
        const bool waits = std::any_of(m_waiting.begin(), m_waiting.end(),
                                       [owner](const auto& entry) { return entry.second == owner; });
        it = waits ? std::next(it) : m_toldWaiting.erase(it);
    }
}

void XSocketSessionObserver::DropRefused(ISysSessionInfoManager& manager, bool all)
{
    std::set<int> ended;
    for (const auto& [pid, fd] : m_processes)
    {
        if (HasEnded(fd))
        {
            ended.insert(pid);
        }
    }
    std::vector<int> suspects;
    for (const auto& [display, session] : m_announced)
    {
        const auto server = m_serverOfDisplay.find(display);
        const bool followed = server != m_serverOfDisplay.end();
        const bool serverEnded = followed && ended.count(server->second) != 0;
        if (serverEnded)
        {
            CloseServer(display);
        }
        if ((serverEnded || (all && !followed)) && IsXSocketRefused(m_socketFolder + "/X" + std::to_string(display)))
        {
            suspects.push_back(display);
        }
    }
    m_ended.insert(ended.begin(), ended.end());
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
    // Root's servers first; of another owner's, one a round and no more
    // often than kOwnerAskMs, so that a user's sockets cannot hold the
    // round for long nor, churned, keep the loop asking.
    const std::uint64_t now = m_clock->GetCurrentTickMs();
    std::vector<std::shared_ptr<XSession>> pending;
    std::vector<std::shared_ptr<XSession>> others;
    std::set<uid_t> asked;
    for (const auto& [display, session] : m_announced)
    {
        // A question that got no answer waits for its time to ask again.
        if (!session->IsVTPending() || session->VTAskDelayMs() > 0)
        {
            continue;
        }
        const auto owner = m_owners.find(display);
        if (owner == m_owners.end() || owner->second == 0)
        {
            pending.push_back(session);
        }
        else if (asked.insert(owner->second).second)
        {
            const auto last = m_askedAt.find(owner->second);
            if (last == m_askedAt.end() || now - last->second >= kOwnerAskMs)
            {
                m_askedAt[owner->second] = now;
                others.push_back(session);
            }
        }
    }
    pending.insert(pending.end(), others.begin(), others.end());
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

bool XSocketSessionObserver::Concerns(const qvfileutils::PathWatch::Notice& notice) const
{
    // Other files made in the folder are no display.
    return notice.change != qvfileutils::PathWatch::Change::Event || DisplayOfXSocketName(notice.name) >= 0;
}

bool XSocketSessionObserver::Poll()
{
    if (!m_listed && !Initialize())
    {
        return false;
    }
    // Where events cannot follow the folder, the watch looks at it on its
    // timer. A missing folder is looked for at every round (on a timer as
    // well as by its name).
    if (!m_watch.IsPresent(m_folder))
    {
        m_watch.Refresh(m_notices);
    }
    m_watch.Read(m_notices);
    Fold(m_notices, *m_pending);
    m_notices.clear();
    // Files of other names leave nothing for a round.
    m_anyPending = m_pending->gone || m_pending->relist || !m_pending->displays.empty();
    // Churn may bring events at any pace: they wait, folded, for the next
    // round, so that rounds (each may walk every process's descriptors,
    // list the folder, ask servers) come at most every kRoundGapMs.
    const std::uint64_t start = m_clock->GetCurrentTickMs();
    if (m_rounds != 0 && start - m_lastRoundMs < static_cast<std::uint64_t>(m_roundGapMs))
    {
        return m_running;
    }
    m_lastRoundMs = start;
    ++m_rounds;
    Round round = std::move(*m_pending);
    *m_pending = Round{};
    m_anyPending = false;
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
            m_waiting.clear();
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
                    m_waiting.erase(display);
                    RemoveDisplay(*manager, display, false);
                }
            }
            // Sockets that waited for their owner's room, where there is room
            // now.
            for (const int display : TakeWaiting())
            {
                if (round.displays.count(display) == 0)
                {
                    appeared.push_back(display);
                }
            }
            // One walk over the processes for all the round's servers.
            AddDisplays(*manager, appeared, true);
        }
        const std::uint64_t now = m_clock->GetCurrentTickMs();
        const bool knock = !m_knocked || now - m_lastKnockMs >= static_cast<std::uint64_t>(kKnockMs);
        if (knock)
        {
            m_lastKnockMs = now;
            m_knocked = true;
        }
        // New sessions' servers are followed first: a server known by its
        // process is never knocked at (the knock is a connection of root's,
        // which a user's server must not see).
        FollowServers();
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
    const bool going = LearnPendingVTs();
    // The gap runs from the round's end: a round that takes long (a walk
    // over a great many descriptors, a server slow to answer) still leaves
    // the thread idle for the whole gap before the next, and the gap grows
    // with what the round cost: a user whose processes hold descriptors by
    // the hundred thousand makes every round costly, and churn would
    // otherwise keep the thread busy most of the time.
    m_lastRoundMs = m_clock->GetCurrentTickMs();
    const std::uint64_t cost = m_lastRoundMs >= start ? m_lastRoundMs - start : 0;
    m_roundGapMs = static_cast<int>(std::clamp<std::uint64_t>(kRoundCostTimes * cost, kRoundGapMs, MaxRoundGapMs()));
    return going;
}

bool XSocketSessionObserver::AnyVTPending() const
{
    return std::any_of(m_announced.begin(), m_announced.end(), [](const auto& entry) {
        return entry.second->IsVTPending() && entry.second->VTAskDelayMs() == 0;
    });
}

int XSocketSessionObserver::NextVTAskMs() const
{
    int next = -1;
    for (const auto& [display, session] : m_announced)
    {
        if (session->IsVTPending())
        {
            const int delay = session->VTAskDelayMs();
            next = next < 0 ? delay : std::min(next, delay);
        }
    }
    return next;
}

std::uint64_t XSocketSessionObserver::MaxRoundGapMs()
{
    // A round may spend a whole lookup's deadline on servers (and a little
    // more on its walks): the gap after it must be kRoundCostTimes that, or
    // the thread would round for more than a third of the time.
    const auto lookup = static_cast<std::uint64_t>(std::max(GetSessionSourceOptions().xLookupMs, 0));
    return std::max<std::uint64_t>(kMaxRoundGapMs, kRoundCostTimes * (lookup + kRoundGapMs));
}

int XSocketSessionObserver::NextWaitMs() const
{
    // The watch's own look, where events cannot follow the folder.
    int wait = m_watch.NextLookMs();
    const auto bound = [&wait](int ms) { wait = wait < 0 ? ms : std::min(wait, ms); };
    if (m_wake < 0 || !m_watch.IsPresent(m_folder) || AnyVTPending() || AnyWaitingWithRoom())
    {
        bound(m_pollMs);
    }
    if (const int ask = NextVTAskMs(); ask > 0)
    {
        bound(std::max(ask, m_pollMs));
    }
    if (m_anyPending)
    {
        // Read before its round was due.
        bound(RoundGapLeftMs());
    }
    for (const auto& [display, session] : m_announced)
    {
        if (m_serverOfDisplay.count(display) == 0)
        {
            // A server no descriptor follows: its socket is knocked at.
            bound(kKnockMs);
            break;
        }
    }
    return wait;
}

int XSocketSessionObserver::RoundGapLeftMs() const
{
    const std::uint64_t since = m_clock->GetCurrentTickMs() - m_lastRoundMs;
    return m_rounds == 0 || since >= static_cast<std::uint64_t>(m_roundGapMs) ? 0
                                                                              : m_roundGapMs - static_cast<int>(since);
}

void XSocketSessionObserver::WaitForChange(int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    // Until the next round is due only a stop ends the wait: what comes
    // meanwhile (the kernel queues it) waits for that round anyway, and an
    // ended server's descriptor would stay readable.
    if (const int gap = RoundGapLeftMs(); gap > 0)
    {
        pollfd entry{m_wake, POLLIN, 0};
        const int hold = timeoutMs >= 0 ? std::min(gap, timeoutMs) : gap;
        // Without the eventfd a stop waits for the hold's end.
        if (::poll(&entry, m_wake >= 0 ? 1 : 0, hold) > 0)
        {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(m_wake, &count, sizeof(count));
            return;
        }
        if (!m_running || hold == timeoutMs)
        {
            return;
        }
    }
    // After a read that brought no round, the watch rests for kReadGapMs.
    auto readAgain = std::chrono::steady_clock::now();
    for (;;)
    {
        const auto now = std::chrono::steady_clock::now();
        const bool resting = now < readAgain;
        std::vector<pollfd> entries{{resting ? -1 : m_watch.Descriptor(), POLLIN, 0}, {m_wake, POLLIN, 0}};
        for (const auto& [pid, fd] : m_processes)
        {
            entries.push_back({fd, POLLIN, 0});
        }
        int left = -1;
        if (timeoutMs >= 0)
        {
            left = static_cast<int>(std::max<long long>(
                0,
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count()));
        }
        if (resting)
        {
            const int rest =
                static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(readAgain - now).count()) + 1;
            left = left < 0 ? rest : std::min(left, rest);
        }
        const int ready = ::poll(entries.data(), entries.size(), left);
        if (ready < 0 && errno != EINTR)
        {
            // Never a busy loop on a wait that fails at once.
            boost::this_thread::sleep_for(boost::chrono::milliseconds(m_pollMs));
            return;
        }
        if (ready == 0 && resting && (timeoutMs < 0 || std::chrono::steady_clock::now() < end))
        {
            continue;
        }
        if (ready <= 0)
        {
            return;
        }
        if ((entries[1].revents & POLLIN) != 0)
        {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(m_wake, &count, sizeof(count));
            return;
        }
        if (std::any_of(entries.begin() + 2, entries.end(), [](const pollfd& entry) { return entry.revents != 0; }))
        {
            return;
        }
        // Only the watch: a round only for what concerns the folder's
        // displays, not for every other file a program makes in it.
        const std::size_t before = m_notices.size();
        m_watch.Read(m_notices);
        if (std::any_of(m_notices.begin() + static_cast<std::ptrdiff_t>(before), m_notices.end(),
                        [this](const auto& notice) { return Concerns(notice); }))
        {
            return;
        }
        m_notices.resize(before);
        readAgain = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadGapMs);
        if (!m_running || (timeoutMs >= 0 && std::chrono::steady_clock::now() >= end))
        {
            return;
        }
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
