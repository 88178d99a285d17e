#include "ossession/qvossession/XSession.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <tuple>

#include <boost/algorithm/string/join.hpp>
#include <boost/filesystem.hpp>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvencrypt/Crc32.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/Environment.h"
#include "foundation/qvsystem/ProcessQueries.h"
#include "foundation/qvsystem/UniqueFd.h"
#include "foundation/qvsystem/UnixVT.h"
#include "foundation/qvtimeutils/DurationClock.h"
#include "ossession/qvossession/ProcessScans.h"
#include "ossession/qvossession/SessionBus.h"
#include "ossession/qvossession/SessionSourceOptions.h"
#include "ossession/qvx11client/XLibraries.h"

namespace qvossession
{

namespace
{

std::string SocketPathOf(const std::string& socketFolder, int display)
{
    return socketFolder + "/X" + std::to_string(display);
}

// The socket node a server made for its display, by which a back-off
// knows the server it is kept for: a server that takes the display makes a
// node of its own (another inode, or the same number made at another
// time), whichever session asks and whatever pid that session found for
// it. A question reaches the server of the node, not the one a session
// found once. A node whose owner or mode is changed later reads as new:
// its server is asked once more. Unknown (all zero) where the folder has
// no socket of the display.
struct DisplaySocket
{
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t changedSeconds = 0;
    std::int64_t changedNanoseconds = 0;
    // Who made the node (bound the socket); -1 when unknown.
    std::int64_t owner = -1;

    bool IsKnown() const { return inode != 0; }
    bool operator==(const DisplaySocket& other) const = default;
};

DisplaySocket SocketOfDisplay(const std::string& socketFolder, int display)
{
    struct stat record
    {
    };
    // The entry itself: a link there is no display's socket.
    if (::lstat(SocketPathOf(socketFolder, display).c_str(), &record) != 0 || !S_ISSOCK(record.st_mode))
    {
        return {};
    }
    return {static_cast<std::uint64_t>(record.st_dev), static_cast<std::uint64_t>(record.st_ino),
            static_cast<std::int64_t>(record.st_ctim.tv_sec), static_cast<std::int64_t>(record.st_ctim.tv_nsec),
            static_cast<std::int64_t>(record.st_uid)};
}

// Displays that let a question time out, and until when they are left
// alone: a frozen server, or a socket that a local user listens on and
// never answers, costs one deadline per back-off, not one per question.
// The back-off is the server's that earned it: a server that has since
// taken the display (a restart is how a frozen display is mended) is asked
// at once. A socket not known on either side keeps the back-off.
// A question asked with the rights of an account that neither runs the
// server nor is root (a user's cookie for root's display) backs the
// display off for that account alone: one user's files never keep the
// display from the others. Entries whose time is over go at every change,
// whether or not their display is asked again.
class DisplayBackoff
{
public:
    static constexpr std::int64_t kEveryone = -1;

    static DisplayBackoff& Instance()
    {
        static DisplayBackoff backoff;
        return backoff;
    }
    bool IsBackingOff(int display, const DisplaySocket& socket, std::int64_t account)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return Holds(display, socket, kEveryone) || (account != kEveryone && Holds(display, socket, account));
    }
    void TimedOut(int display, const DisplaySocket& socket, std::int64_t account, std::chrono::milliseconds backoff)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(m_until, [now](const auto& entry) { return entry.second.until <= now; });
        const bool forEveryone = account == 0 || account < 0 || (socket.owner >= 0 && socket.owner == account);
        m_until[{display, forEveryone ? kEveryone : account}] = {now + backoff, socket};
    }

private:
    bool Holds(int display, const DisplaySocket& socket, std::int64_t account)
    {
        const auto found = m_until.find({display, account});
        if (found == m_until.end())
        {
            return false;
        }
        const bool otherServer =
            socket.IsKnown() && found->second.socket.IsKnown() && !(found->second.socket == socket);
        if (!otherServer && std::chrono::steady_clock::now() < found->second.until)
        {
            return true;
        }
        m_until.erase(found);
        return false;
    }

    struct Entry
    {
        std::chrono::steady_clock::time_point until;
        DisplaySocket socket;
    };
    std::mutex m_mutex;
    std::map<std::pair<int, std::int64_t>, Entry> m_until;
};

// A VT the server tells (its process's terminal, or its root window's
// property) counts only from a server root started, or where the display's
// owner holds that terminal: a user's own server must not place itself on
// the VT of another's display.
bool MayTellVT(int vt, std::int64_t serverOwner)
{
    if (vt < 0 || serverOwner < 0)
    {
        return false;
    }
    if (serverOwner == 0)
    {
        return true;
    }
    struct stat record
    {
    };
    const std::string tty = GetSessionSourceOptions().ttyDevicePrefix + std::to_string(vt);
    return ::stat(tty.c_str(), &record) == 0 && static_cast<std::int64_t>(record.st_uid) == serverOwner;
}

// The ticks a VT asked again is timed by: the session source options'
// clock (tests step it), else the machine's.
std::uint64_t SessionTickMs()
{
    const std::shared_ptr<qvtimeutils::IDurationClock> clock = GetSessionSourceOptions().clock;
    if (clock)
    {
        return clock->GetCurrentTickMs();
    }
    static qvtimeutils::DurationClock machine;
    return machine.GetCurrentTickMs();
}

// Files of a display that did not open it, by who named them: each is
// tried again only after kCandidateRetry, whatever number of lookups come
// meanwhile, unless another server took the display. Entries whose time
// is over go at every change.
class FailedCandidates
{
public:
    static constexpr auto kCandidateRetry = std::chrono::seconds(30);

    static FailedCandidates& Instance()
    {
        static FailedCandidates candidates;
        return candidates;
    }
    bool IsResting(int display, const DisplaySocket& socket, std::int64_t namer, const std::string& file)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_until.find({display, namer, file});
        if (found == m_until.end())
        {
            return false;
        }
        if (found->second.socket == socket && std::chrono::steady_clock::now() < found->second.until)
        {
            return true;
        }
        m_until.erase(found);
        return false;
    }
    void Failed(int display, const DisplaySocket& socket, std::int64_t namer, const std::string& file)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(m_until, [now](const auto& entry) { return entry.second.until <= now; });
        m_until[{display, namer, file}] = {now + kCandidateRetry, socket};
    }

private:
    struct Entry
    {
        std::chrono::steady_clock::time_point until;
        DisplaySocket socket;
    };
    std::mutex m_mutex;
    std::map<std::tuple<int, std::int64_t, std::string>, Entry> m_until;
};

// The answer of a display that opened but tells no VT.
constexpr int kAnsweredNoVT = 255;

std::shared_ptr<XSession> MakeXSocketSession(int display, int serverPid, const std::string& procRoot,
                                             const std::string& socketFolder)
{
    const std::string key = std::to_string(serverPid) + "::" + std::to_string(display);
    auto session = std::make_shared<XSession>(qvencrypt::ComputeCrc32(key), display, 0, procRoot, socketFolder);
    // The VT is not asked here: its id needs no answer from the server,
    // and a server that does not answer must not keep the session out of
    // the table (DeferVT, LearnVT).
    session->RememberXServerPid(serverPid);
    const DisplaySocket node = SocketOfDisplay(socketFolder, display);
    session->RememberXSocketNode(node.device, node.inode);
    session->SetKey(key);
    return session;
}

}  // namespace

XSession::XSession(std::uint32_t id, int display, int infoSource, std::string procRoot, std::string socketFolder)
    : SysSession(id, kSessionTypeX11, infoSource),
      m_display(display),
      m_displayName(":" + std::to_string(display)),
      m_procRoot(std::move(procRoot)),
      m_socketFolder(std::move(socketFolder)),
      m_xServerPid(std::make_shared<int>(0)),
      m_vtPending(std::make_shared<std::atomic<bool>>(false)),
      m_vtRetry(std::make_shared<VTRetry>()),
      m_socketNode(std::make_shared<std::pair<std::uint64_t, std::uint64_t>>(0, 0))
{
}

XSession::XSession(const XSession& other)
    : SysSession(other),
      m_display(other.m_display),
      m_displayName(other.m_displayName),
      m_procRoot(other.m_procRoot),
      m_socketFolder(other.m_socketFolder),
      m_xauth(other.GetCachedXAuth()),
      m_xServerPid(other.m_xServerPid),
      m_vtPending(other.m_vtPending),
      m_vtRetry(other.m_vtRetry),
      m_socketNode(other.m_socketNode)
{
}

std::string XSession::ToString() const
{
    return "XSession: " + std::to_string(static_cast<unsigned int>(m_display)) + " [" + SysSession::ToString() + "]";
}

void XSession::Reset()
{
    // The display stays what it is; only what the server tells is re-read.
    const int server = GetVTOfServer(LookupDeadline());
    const std::uint32_t vt = server < 0 ? kNoVT : static_cast<std::uint32_t>(server);
    SetVT(vt);
    const int active =
        qvsystem::UnixVT(GetSessionSourceOptions().activeTtyFile, GetSessionSourceOptions().consoleDevice,
                         GetSessionSourceOptions().ttyDevicePrefix)
            .GetActiveVT(false);
    SetActive(vt != kNoVT && static_cast<int>(vt) == active);
}

std::shared_ptr<SysSession> XSession::Clone() const
{
    return std::make_shared<XSession>(*this);
}

bool XSession::IsSameSession(const SysSession& other) const
{
    return other.IsType(kSessionTypeX11) && other.GetDisplayName() == m_displayName;
}

std::wstring XSession::GetName() const
{
    return L"X" + std::to_wstring(m_display);
}

bool XSession::IsAccessible(const qvsystem::SysUser& user) const
{
    // A pair the search has just opened the display with is not opened a
    // second time: each connection costs the server a client, and one that
    // has no other client resets when it leaves, dropping connections that
    // arrive meanwhile.
    const Deadline deadline = LookupDeadline();
    const FoundXAuth found = FindXAuth(user, deadline);
    if (found.opened || (!found.xauth.first.empty() && OpenWithXAuth(found.xauth, found.namedBy, deadline)))
    {
        return true;
    }
    QV_LOG(qvapplog::LogLevel::Warning, L"XSession[%1%]: XAuth information missing or incorrect, cannot open display",
           m_display);
    return false;
}

std::vector<int> XSession::GetSessionProcesses(const qvsystem::SysUser& user) const
{
    std::vector<int> pids;
    if (m_displayName.empty())
    {
        return pids;
    }
    for (const std::int32_t pid : qvsystem::GetProcessList(m_procRoot))
    {
        // By the real user: a setuid program a user started is not root's.
        const qvsystem::SysUser namer = NamerOf(pid, m_procRoot);
        if (!namer.IsValid() || (user.IsComplete() && namer.GetUid() != user.GetUid()))
        {
            continue;
        }
        qvsystem::Environment environment;
        if (!environment.ReadFromProcess(pid, true, m_procRoot) || !environment.Contains("DISPLAY"))
        {
            continue;
        }
        if (qvx11client::DisplayNumberFromName(environment.Get("DISPLAY")) == m_display)
        {
            pids.push_back(pid);
        }
    }
    return pids;
}

bool XSession::IsSessionBusAvailable() const
{
    return FindSessionBus(*this).connection != nullptr;
}

void XSession::FillEnvironment(qvsystem::Environment& environment, const qvsystem::SysUser& user) const
{
    environment["DISPLAY"] = m_displayName;
    const XAuth xauth = GetXAuth(user);
    if (!xauth.first.empty())
    {
        environment["XAUTHORITY"] = xauth.first;
    }
    if (!xauth.second.empty())
    {
        environment["XAUTHLOCALHOSTNAME"] = xauth.second;
    }
}

std::uint32_t XSession::QueryVT() const
{
    const int vt = GetVTOfServer(LookupDeadline());
    return vt < 0 ? kNoVT : static_cast<std::uint32_t>(vt);
}

bool XSession::IsVTPending() const
{
    return m_vtPending->load();
}

int XSession::VTAskDelayMs() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const std::uint64_t now = SessionTickMs();
    return m_vtRetry->dueMs > now ? static_cast<int>(m_vtRetry->dueMs - now) : 0;
}

void XSession::DeferVT()
{
    m_vtPending->store(true);
}

bool XSession::LearnVT(Deadline deadline)
{
    // The server process's terminal costs a read of /proc, never a wait on
    // the server: it is read whatever the deadline. Only the question to
    // the display needs time left; a session that had none stays pending
    // and is asked in a later round.
    // A question that got no answer (no cookie opened the display yet, the
    // display backing off, a probe that failed) is asked again later, at a
    // growing interval; no display can be asked while probes are refused
    // (a stop) or cannot be confined.
    int vt = GetVTOfServerProcess();
    bool settled = true;
    if (vt < 0 && !qvx11client::XClient::AreProbesRefused() && qvx11client::XClient::CanProbesBeConfined())
    {
        if (std::chrono::steady_clock::now() < deadline)
        {
            bool answered = false;
            vt = AskDisplayForVT(deadline, answered);
            settled = answered;
            if (!answered)
            {
                const std::uint64_t now = SessionTickMs();
                std::lock_guard<std::recursive_mutex> lock(m_mutex);
                m_vtRetry->delay = std::clamp(m_vtRetry->delay * 2, kVTRetryFirst, kVTRetryLast);
                m_vtRetry->dueMs = now + static_cast<std::uint64_t>(m_vtRetry->delay.count());
            }
        }
        else
        {
            settled = false;
        }
    }
    bool changed = false;
    {
        // What a provider stored meanwhile stays.
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (vt >= 0 && GetVT() == kNoVT)
        {
            changed = SetVT(static_cast<std::uint32_t>(vt));
        }
    }
    if (settled)
    {
        m_vtPending->store(false);
    }
    return changed;
}

XSession::XAuth XSession::GetXAuth(const qvsystem::SysUser& user) const
{
    return FindXAuth(user, LookupDeadline()).xauth;
}

XSession::Deadline XSession::LookupDeadline()
{
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(GetSessionSourceOptions().xLookupMs);
}

int XSession::AskDisplay(const std::function<int()>& probe, int failure, Deadline deadline,
                         const qvx11client::AuthorityReader& account) const
{
    const SessionSourceOptions options = GetSessionSourceOptions();
    // The server the question reaches now, whichever server this session
    // found before: one stat, no walk over the processes.
    const DisplaySocket socket = SocketOfDisplay(m_socketFolder, m_display);
    if (DisplayBackoff::Instance().IsBackingOff(m_display, socket, account.uid))
    {
        return failure;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0)
    {
        QV_LOG(qvapplog::LogLevel::Verbose, L"XSession[%1%]: lookup out of time, display not asked", m_display);
        return failure;
    }
    qvx11client::XSocketTarget target;
    target.display = m_display;
    target.path = SocketPathOf(m_socketFolder, m_display);
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        target.device = m_socketNode->first;
        target.inode = m_socketNode->second;
    }
    target.account = account;
    bool timedOut = false;
    const int result = qvx11client::XClient::RunDisplayProbe(
        target, probe, failure, static_cast<int>(std::min<long long>(left, options.xProbeTimeoutMs)), timedOut);
    if (timedOut)
    {
        DisplayBackoff::Instance().TimedOut(m_display, socket, account.uid,
                                            std::chrono::milliseconds(options.xBackoffMs));
        QV_LOG(qvapplog::LogLevel::Warning, L"XSession[%1%]: X server did not answer in time, not asked for %2% ms",
               m_display, options.xBackoffMs);
    }
    return result;
}

void XSession::SetXAuth(const XAuth& xauth)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_xauth = xauth;
}

XSession::XAuth XSession::GetCachedXAuth() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_xauth;
}

XSession::FoundXAuth XSession::FindXAuth(const qvsystem::SysUser& user, Deadline deadline) const
{
    const qvsystem::SysUser sessionUser = GetUser();
    const XAuth cached = GetCachedXAuth();
    if (!cached.first.empty() && user.IsValid() && user.GetUid() == sessionUser.GetUid())
    {
        return {cached, sessionUser};
    }
    // The session lookups are stopping, or no display can be asked here
    // (which was said once): no file could be tried, so the process table
    // is not read for them either.
    if (qvx11client::XClient::AreProbesRefused() || !qvx11client::XClient::CanProbesBeConfined())
    {
        return {};
    }
    if (user.IsValid())
    {
        const std::string path = user.GetHomeDirectory() + "/.Xauthority";
        boost::system::error_code error;
        const auto status = boost::filesystem::symlink_status(path, error);
        if (!error && status.type() != boost::filesystem::file_not_found &&
            OpenWithXAuth({path, std::string()}, user, deadline))
        {
            QV_LOG(qvapplog::LogLevel::Verbose, L"XSession[%1%]: Retrieved XAuth from home", m_display);
            return {{path, std::string()}, user, true};
        }
    }
    if (!qvx11client::XClient::CanProbesBeConfined())
    {
        return {};
    }
    // The file the X server itself was started with, read as the account
    // that runs the server: a server a user started cannot make root read
    // a file for it that the user could not read.
    const XServerAuthority server = FindXServerAuthority(GetXServerPid(), m_procRoot);
    if (!server.file.empty())
    {
        const XAuth pair(server.file, std::string());
        if (server.reader.IsValid() && OpenWithXAuth(pair, server.reader, deadline))
        {
            QV_LOG(qvapplog::LogLevel::Verbose, L"XSession[%1%]: Retrieved XAuth from commandline", m_display);
            return {pair, server.reader, true};
        }
        QV_LOG(qvapplog::LogLevel::Verbose,
               L"XSession[%3%]: No valid authorisation record found for %1% in possible files %2%",
               qvstd::Utf8ToWide(m_displayName), qvstd::Utf8ToWide(server.file), m_display);
    }
    if (!qvx11client::XClient::CanProbesBeConfined())
    {
        return {};
    }
    // The files the desktop's own processes use, each read as the real user
    // of the process that names it.
    std::vector<FoundXAuth> candidates;
    for (const std::int32_t pid : qvsystem::GetProcessList(m_procRoot))
    {
        qvsystem::Environment environment;
        if (!environment.ReadFromProcess(pid, true, m_procRoot) || !environment.Contains("DISPLAY") ||
            !environment.Contains("XAUTHORITY"))
        {
            continue;
        }
        if (qvx11client::DisplayNumberFromName(environment.Get("DISPLAY")) != m_display)
        {
            continue;
        }
        const qvsystem::SysUser owner = NamerOf(pid, m_procRoot);
        const std::string& file = environment.Get("XAUTHORITY");
        if (file.empty() || !owner.IsValid())
        {
            continue;
        }
        bool known = false;
        for (const FoundXAuth& candidate : candidates)
        {
            known = known || (candidate.xauth.first == file && candidate.namedBy.GetUid() == owner.GetUid());
        }
        if (!known)
        {
            candidates.push_back({{file, environment.Get("XAUTHLOCALHOSTNAME")}, owner});
        }
    }
    // Each candidate costs a probe child, so an account's many files cost
    // no more than kProbesPerOwner of them a lookup; an account the display
    // backs off for is passed over, not the others behind it.
    std::vector<std::string> tried;
    std::map<std::int64_t, int> probesOf;
    for (const FoundXAuth& candidate : candidates)
    {
        const std::int64_t owner = candidate.namedBy.GetUid();
        const DisplaySocket socket = SocketOfDisplay(m_socketFolder, m_display);
        // The lookup's time is spent, or the display stopped answering.
        if (std::chrono::steady_clock::now() >= deadline ||
            DisplayBackoff::Instance().IsBackingOff(m_display, socket, DisplayBackoff::kEveryone))
        {
            break;
        }
        if (probesOf[owner] >= kProbesPerOwner || DisplayBackoff::Instance().IsBackingOff(m_display, socket, owner) ||
            FailedCandidates::Instance().IsResting(m_display, socket, owner, candidate.xauth.first))
        {
            continue;
        }
        ++probesOf[owner];
        if (OpenWithXAuth(candidate.xauth, candidate.namedBy, deadline))
        {
            QV_LOG(qvapplog::LogLevel::Verbose, L"XSession[%1%]: Retrieved XAuth from environment (!)", m_display);
            FoundXAuth opened = candidate;
            opened.opened = true;
            return opened;
        }
        // Only a file that had its time: one left without any is tried again.
        if (std::chrono::steady_clock::now() < deadline)
        {
            FailedCandidates::Instance().Failed(m_display, socket, owner, candidate.xauth.first);
        }
        tried.push_back(candidate.xauth.first);
    }
    if (!qvx11client::XClient::CanProbesBeConfined())
    {
        // Why no display can be asked was said once.
        return {};
    }
    if (!candidates.empty())
    {
        QV_LOG(qvapplog::LogLevel::Verbose,
               L"XSession[%3%]: No valid authorisation record found for %1% in possible files %2%",
               qvstd::Utf8ToWide(m_displayName), qvstd::Utf8ToWide(boost::algorithm::join(tried, ", ")), m_display);
    }
    QV_LOG(qvapplog::LogLevel::Warning, L"XSession[%1%]: Unable to get XAuth", m_display);
    return {};
}

int XSession::GetXServerPid() const
{
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (*m_xServerPid != 0)
        {
            return *m_xServerPid;
        }
    }
    const int pid = FindXServerPid(m_display, m_procRoot, m_socketFolder);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (*m_xServerPid == 0)
    {
        *m_xServerPid = pid;
    }
    return *m_xServerPid;
}

int XSession::KnownXServerPid() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return *m_xServerPid;
}

void XSession::RememberXSocketNode(std::uint64_t device, std::uint64_t inode)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    *m_socketNode = {device, inode};
}

void XSession::RememberXServerPid(int pid)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    *m_xServerPid = pid;
}

int XSession::GetVTOfServer() const
{
    return GetVTOfServer(LookupDeadline());
}

int XSession::GetVTOfServer(Deadline deadline) const
{
    const int vt = GetVTOfServerProcess();
    if (vt != -1)
    {
        return vt;
    }
    return AskDisplayForVT(deadline);
}

int XSession::GetVTOfServerProcess() const
{
    const int server = GetXServerPid();
    if (server == 0)
    {
        return -1;
    }
    const int vt = qvsystem::GetProcessVirtualTerminal(server, m_procRoot);
    // A process that runs with other rights than its real user's tells none.
    const qvsystem::SysUser starter = NamerOf(server, m_procRoot);
    return vt >= 0 && starter.IsValid() && MayTellVT(vt, starter.GetUid()) ? vt : -1;
}

int XSession::AskDisplayForVT(Deadline deadline) const
{
    bool answered = false;
    return AskDisplayForVT(deadline, answered);
}

int XSession::AskDisplayForVT(Deadline deadline, bool& answered) const
{
    answered = false;
    if (!qvx11client::XClient::CanProbesBeConfined())
    {
        return -1;
    }
    QV_LOG(qvapplog::LogLevel::Warning, L"XSession: Reading TTY from X-Server process failed.");
    const FoundXAuth found = FindXAuth(GetUser(), deadline);
    if (found.xauth.first.empty())
    {
        return -1;
    }
    const std::string displayName = m_displayName;
    const qvx11client::AuthorityReader reader = qvx11client::AuthorityReader::Of(found.namedBy);
    const int vt = AskDisplay(
        [&found, &displayName, &reader]() -> int {
            qvx11client::XClient client;
            if (!client.OpenDisplayWithAuthority(found.xauth, displayName, reader))
            {
                return -1;
            }
            const qvx11client::Atom atom = client.InternAtom("XFree86_VT", true);
            if (atom == 0)
            {
                return kAnsweredNoVT;
            }
            const qvx11client::XWindowProperty property =
                client.GetWindowProperty(client.GetRootWindow(), atom, 0, 1, false, qvx11client::kAnyPropertyType);
            if (property.GetStatus() != qvx11client::kSuccess || !property.HasData() || property.GetItemCount() < 1)
            {
                return kAnsweredNoVT;
            }
            const unsigned char* data = property.GetData().get();
            long value = -1;
            switch (property.GetFormat())
            {
                case 8:
                    value = *data;
                    break;
                case 16:
                    value = *reinterpret_cast<const unsigned short*>(data);
                    break;
                case 32:
                    // Xlib hands 32-bit items as longs.
                    value = *reinterpret_cast<const long*>(data);
                    break;
                default:
                    break;
            }
            return value >= 0 && value < kAnsweredNoVT ? static_cast<int>(value) : kAnsweredNoVT;
        },
        -1, deadline, reader);
    answered = vt >= 0;
    // The server the question reached: a user's own server tells no VT but
    // one its owner holds.
    return vt >= 0 && vt != kAnsweredNoVT && MayTellVT(vt, SocketOfDisplay(m_socketFolder, m_display).owner) ? vt : -1;
}

bool XSession::OpenWithXAuth(const XAuth& xauth, const qvsystem::SysUser& fileOwner) const
{
    return OpenWithXAuth(xauth, fileOwner, LookupDeadline());
}

bool XSession::OpenWithXAuth(const XAuth& xauth, const qvsystem::SysUser& fileOwner, Deadline deadline) const
{
    const std::string displayName = m_displayName;
    // Looked up here: the child of this threaded process looks nothing up.
    const qvx11client::AuthorityReader reader = qvx11client::AuthorityReader::Of(fileOwner);
    return AskDisplay(
               [&] {
                   qvx11client::XClient client;
                   return client.OpenDisplayWithAuthority(xauth, displayName, reader) ? 1 : 0;
               },
               0, deadline, reader) == 1;
}

int FindXServerPid(int display, const std::string& procRoot, const std::string& socketFolder)
{
    return FindXServerPids({display}, procRoot, socketFolder).front();
}

std::vector<int> FindXServerPids(const std::vector<int>& displays, const std::string& procRoot,
                                 const std::string& socketFolder)
{
    std::vector<std::string> paths;
    paths.reserve(displays.size());
    for (const int display : displays)
    {
        paths.push_back(SocketPathOf(socketFolder, display));
    }
    std::vector<int> pids;
    for (const pid_t pid : qvsystem::FindFirstHolders(paths, qvsystem::UnixSocketTable::Read(procRoot), procRoot))
    {
        pids.push_back(static_cast<int>(pid));
    }
    return pids;
}

bool IsXSocketRefused(const std::string& path)
{
    // The entry itself, never what a link there names: a user's link must
    // not make the service knock at another program's socket.
    const qvsystem::UniqueFd entry(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat record
    {
    };
    if (!entry.IsValid() || ::fstat(entry.Get(), &record) != 0 || !S_ISSOCK(record.st_mode))
    {
        return false;
    }
    const qvsystem::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe.IsValid())
    {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "/proc/self/fd/%d", entry.Get());
    // Non-blocking: a server whose queue is full (EAGAIN), or one that
    // never accepts, is not refused. The connection closes at once.
    return ::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 &&
           errno == ECONNREFUSED;
}

int DisplayOfXSocketName(std::string_view name)
{
    // Only the server's own spelling: "X00" or "X07" is not display 0 or 7,
    // or anyone could end a display's session by making and removing such
    // a name in the folder.
    if (name.size() < 2 || name.size() > 10 || name.front() != 'X' || (name[1] == '0' && name.size() > 2))
    {
        return -1;
    }
    int display = 0;
    for (const char digit : name.substr(1))
    {
        if (digit < '0' || digit > '9')
        {
            return -1;
        }
        display = display * 10 + (digit - '0');
    }
    return display;
}

XServerAuthority FindXServerAuthority(int pid, const std::string& procRoot)
{
    XServerAuthority authority;
    if (pid <= 0)
    {
        return authority;
    }
    const std::vector<std::string> words = qvsystem::GetProcessCommandLine(pid, procRoot);
    const auto option = std::find(words.begin(), words.end(), "-auth");
    if (option == words.end() || option + 1 == words.end())
    {
        return authority;
    }
    authority.file = *(option + 1);
    authority.reader = NamerOf(pid, procRoot);
    return authority;
}

int ParseXSocket(const std::string& path, bool checkSocket, const std::string& socketFolder)
{
    if (checkSocket)
    {
        struct stat record
        {
        };
        // The entry itself: a link to a socket elsewhere (a root-only one,
        // another user's) is no display.
        if (::lstat(path.c_str(), &record) != 0)
        {
            QV_LOG(qvapplog::LogLevel::Error, L"XSocket observer: stat failed %1%", qvstd::Utf8ToWide(path));
            return -1;
        }
        if (!S_ISSOCK(record.st_mode))
        {
            QV_LOG(qvapplog::LogLevel::Warning, L"XSocket observer: no socket %1%", qvstd::Utf8ToWide(path));
            return -1;
        }
    }
    const std::string prefix = socketFolder + "/X";
    std::size_t digits = 0;
    if (path.compare(0, prefix.size(), prefix) == 0)
    {
        while (prefix.size() + digits < path.size() && digits < 9 && path[prefix.size() + digits] >= '0' &&
               path[prefix.size() + digits] <= '9')
        {
            ++digits;
        }
    }
    if (digits == 0)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"XSocket observer: unable to parse X socket %1%", qvstd::Utf8ToWide(path));
        return -1;
    }
    return std::stoi(path.substr(prefix.size(), digits));
}

std::shared_ptr<XSession> CreateXSocketSession(int display, const std::string& procRoot,
                                               const std::string& socketFolder)
{
    return MakeXSocketSession(display, FindXServerPid(display, procRoot, socketFolder), procRoot, socketFolder);
}

std::vector<std::shared_ptr<XSession>> CreateXSocketSessions(const std::vector<int>& displays,
                                                             const std::string& procRoot,
                                                             const std::string& socketFolder)
{
    std::vector<std::shared_ptr<XSession>> sessions;
    const std::vector<int> servers = FindXServerPids(displays, procRoot, socketFolder);
    for (std::size_t index = 0; index < displays.size(); ++index)
    {
        // Nobody listens and nobody holds it: a server killed left it. (A
        // server between its bind and its listen holds it.)
        const std::string path = SocketPathOf(socketFolder, displays[index]);
        if (servers[index] == 0 && IsXSocketRefused(path))
        {
            QV_LOG(qvapplog::LogLevel::Info, L"XSocket observer: nobody listens on %1%", qvstd::Utf8ToWide(path));
            continue;
        }
        sessions.push_back(MakeXSocketSession(displays[index], servers[index], procRoot, socketFolder));
    }
    return sessions;
}

std::vector<int> ListXSocketDisplays(const std::string& socketFolder)
{
    std::vector<int> displays;
    boost::system::error_code error;
    boost::filesystem::directory_iterator entry(socketFolder, error);
    for (; !error && entry != boost::filesystem::directory_iterator(); entry.increment(error))
    {
        const int display = DisplayOfXSocketName(entry->path().filename().string());
        struct stat record
        {
        };
        if (display >= 0 && ::lstat(entry->path().c_str(), &record) == 0 && S_ISSOCK(record.st_mode))
        {
            displays.push_back(display);
        }
    }
    std::sort(displays.begin(), displays.end());
    return displays;
}

std::vector<std::shared_ptr<XSession>> EnumerateXSockets(const std::string& procRoot, const std::string& socketFolder)
{
    // One read of the socket table and one walk over the processes for all.
    std::vector<std::shared_ptr<XSession>> sessions =
        CreateXSocketSessions(ListXSocketDisplays(socketFolder), procRoot, socketFolder);
    for (const auto& session : sessions)
    {
        QV_LOG(qvapplog::LogLevel::Info, L"XSocketEnumerator: adding XSession '%1%' for display %2%",
               session->GetUnsignedId(), session->GetDisplayNumber());
    }
    return sessions;
}

}  // namespace qvossession
