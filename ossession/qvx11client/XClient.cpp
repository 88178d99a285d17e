#include "ossession/qvx11client/XClient.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/ProcessControl.h"
#include "ossession/qvx11client/XLibraries.h"

namespace qvx11client
{

struct XClientAccess
{
    static void ConnectionLost(XClient& client) { client.ConnectionLost(); }
};

namespace
{

using Private::XAuthVTable;
using Private::XCoreVTable;

// The core protocol's request names by request code (127: X_NoOperation).
constexpr std::array<const char*, 120> kRequestNames = {"*INVALID*",
                                                        "X_CreateWindow",
                                                        "X_ChangeWindowAttributes",
                                                        "X_GetWindowAttributes",
                                                        "X_DestroyWindow",
                                                        "X_DestroySubwindows",
                                                        "X_ChangeSaveSet",
                                                        "X_ReparentWindow",
                                                        "X_MapWindow",
                                                        "X_MapSubwindows",
                                                        "X_UnmapWindow",
                                                        "X_UnmapSubwindows",
                                                        "X_ConfigureWindow",
                                                        "X_CirculateWindow",
                                                        "X_GetGeometry",
                                                        "X_QueryTree",
                                                        "X_InternAtom",
                                                        "X_GetAtomName",
                                                        "X_ChangeProperty",
                                                        "X_DeleteProperty",
                                                        "X_GetProperty",
                                                        "X_ListProperties",
                                                        "X_SetSelectionOwner",
                                                        "X_GetSelectionOwner",
                                                        "X_ConvertSelection",
                                                        "X_SendEvent",
                                                        "X_GrabPointer",
                                                        "X_UngrabPointer",
                                                        "X_GrabButton",
                                                        "X_UngrabButton",
                                                        "X_ChangeActivePointerGrab",
                                                        "X_GrabKeyboard",
                                                        "X_UngrabKeyboard",
                                                        "X_GrabKey",
                                                        "X_UngrabKey",
                                                        "X_AllowEvents",
                                                        "X_GrabServer",
                                                        "X_UngrabServer",
                                                        "X_QueryPointer",
                                                        "X_GetMotionEvents",
                                                        "X_TranslateCoords",
                                                        "X_WarpPointer",
                                                        "X_SetInputFocus",
                                                        "X_GetInputFocus",
                                                        "X_QueryKeymap",
                                                        "X_OpenFont",
                                                        "X_CloseFont",
                                                        "X_QueryFont",
                                                        "X_QueryTextExtents",
                                                        "X_ListFonts",
                                                        "X_ListFontsWithInfo",
                                                        "X_SetFontPath",
                                                        "X_GetFontPath",
                                                        "X_CreatePixmap",
                                                        "X_FreePixmap",
                                                        "X_CreateGC",
                                                        "X_ChangeGC",
                                                        "X_CopyGC",
                                                        "X_SetDashes",
                                                        "X_SetClipRectangles",
                                                        "X_FreeGC",
                                                        "X_ClearArea",
                                                        "X_CopyArea",
                                                        "X_CopyPlane",
                                                        "X_PolyPoint",
                                                        "X_PolyLine",
                                                        "X_PolySegment",
                                                        "X_PolyRectangle",
                                                        "X_PolyArc",
                                                        "X_FillPoly",
                                                        "X_PolyFillRectangle",
                                                        "X_PolyFillArc",
                                                        "X_PutImage",
                                                        "X_GetImage",
                                                        "X_PolyText8",
                                                        "X_PolyText16",
                                                        "X_ImageText8",
                                                        "X_ImageText16",
                                                        "X_CreateColormap",
                                                        "X_FreeColormap",
                                                        "X_CopyColormapAndFree",
                                                        "X_InstallColormap",
                                                        "X_UninstallColormap",
                                                        "X_ListInstalledColormaps",
                                                        "X_AllocColor",
                                                        "X_AllocNamedColor",
                                                        "X_AllocColorCells",
                                                        "X_AllocColorPlanes",
                                                        "X_FreeColors",
                                                        "X_StoreColors",
                                                        "X_StoreNamedColor",
                                                        "X_QueryColors",
                                                        "X_LookupColor",
                                                        "X_CreateCursor",
                                                        "X_CreateGlyphCursor",
                                                        "X_FreeCursor",
                                                        "X_RecolorCursor",
                                                        "X_QueryBestSize",
                                                        "X_QueryExtension",
                                                        "X_ListExtensions",
                                                        "X_ChangeKeyboardMapping",
                                                        "X_GetKeyboardMapping",
                                                        "X_ChangeKeyboardControl",
                                                        "X_GetKeyboardControl",
                                                        "X_Bell",
                                                        "X_ChangePointerControl",
                                                        "X_GetPointerControl",
                                                        "X_SetScreenSaver",
                                                        "X_GetScreenSaver",
                                                        "X_ChangeHosts",
                                                        "X_ListHosts",
                                                        "X_SetAccessControl",
                                                        "X_SetCloseDownMode",
                                                        "X_KillClient",
                                                        "X_RotateProperties",
                                                        "X_ForceScreenSaver",
                                                        "X_SetPointerMapping",
                                                        "X_GetPointerMapping",
                                                        "X_SetModifierMapping",
                                                        "X_GetModifierMapping"};

const char* RequestName(unsigned int code)
{
    if (code >= 128)
    {
        return "extension";
    }
    if (code == 127)
    {
        return "X_NoOperation";
    }
    return code < kRequestNames.size() ? kRequestNames[code] : "*UNKNOWN*";
}

// Set in a probe child: it logs nothing, since the logger's lock may have
// been held by another thread of the parent at the fork.
bool g_inProbeChild = false;
// The process a probe child belongs to (set in the child only).
pid_t g_probeParent = 0;

// The kernel clears a child's parent-death signal whenever its ids change:
// it is set again after every switch, and the parent looked at again, as
// it may have ended while the signal was off.
void KeepEndingWithParent()
{
    if (g_inProbeChild)
    {
        qvsystem::EndWithParent(g_probeParent);
    }
}

// Set once a probe child could not make its namespaces: no display can be
// asked by this process.
std::atomic<bool> g_probesCannotBeConfined{false};

// Which client opened which display, for the error handlers that Xlib calls
// with the display alone.
class DisplayRegistry
{
public:
    static DisplayRegistry& Instance()
    {
        static DisplayRegistry registry;
        return registry;
    }
    void Enter(Display* display, XClient* client, const std::string& name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries[display] = {client, name};
    }
    void Remove(Display* display)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.erase(display);
    }
    // Runs `action` with the client under the registry's lock, so the
    // client cannot close the display meanwhile.
    template <class Action>
    bool With(Display* display, Action&& action)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_entries.find(display);
        if (found == m_entries.end())
        {
            return false;
        }
        action(*found->second.first, found->second.second);
        return true;
    }

private:
    std::mutex m_mutex;
    std::map<Display*, std::pair<XClient*, std::string>> m_entries;
};

// The probe children running now, and whether probes are refused. A child
// stays listed until its caller has reaped it, so a kill from here never
// reaches a process that took its id. Never destroyed: a lookup thread the
// stop left behind may still probe while the process ends.
class ProbeChildren
{
public:
    static ProbeChildren& Instance()
    {
        static ProbeChildren* const children = new ProbeChildren();
        return *children;
    }
    bool IsRefused()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_refusals > 0;
    }
    // A refusal made between the caller's check and the fork meets the
    // child here.
    void Add(pid_t child)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running.insert(child);
        if (m_refusals > 0)
        {
            ::kill(child, SIGKILL);
        }
    }
    void Remove(pid_t child)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running.erase(child);
    }
    void Refuse()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_refusals;
        for (const pid_t child : m_running)
        {
            ::kill(child, SIGKILL);
        }
    }
    void Allow()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_refusals;
    }

private:
    std::mutex m_mutex;
    std::set<pid_t> m_running;
    int m_refusals = 0;
};

// Xlib's cookie for the next XOpenDisplay is process-wide: every open holds
// this lock, and an open with a cookie clears the cookie before releasing.
std::mutex& OpenMutex()
{
    static std::mutex mutex;
    return mutex;
}

int OnXError(Display* display, XErrorEvent* event)
{
    unsigned int code = event->error_code;
    std::string name;
    DisplayRegistry::Instance().With(display, [&](const XClient& client, const std::string& displayName) {
        code = client.ErrorCodeInExtension(code);
        name = displayName;
    });
    if (g_inProbeChild)
    {
        return 0;
    }
    char text[500] = {};
    XCoreVTable::Instance().XGetErrorText(display, event->error_code, text, sizeof(text));
    QV_LOG(qvapplog::LogLevel::Error, L"X Error %1% on %2%, Req %3%.%4% [%5%] (#%6% r%7%): %8%", code,
           qvstd::Utf8ToWide(name), static_cast<unsigned int>(event->request_code),
           static_cast<unsigned int>(event->minor_code), qvstd::Utf8ToWide(RequestName(event->request_code)),
           event->serial, event->resourceid, qvstd::Utf8ToWide(text));
    return 0;
}

int OnXIOError(Display* display)
{
    if (!g_inProbeChild)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"XClient fatal XIOError - X server connection lost");
    }
    if (XCoreVTable::Instance().XSetIOErrorExitHandler == nullptr)
    {
        // Xlib ends the process when this returns: this is a probe child.
        DisplayRegistry::Instance().With(
            display, [](XClient& client, const std::string&) { XClientAccess::ConnectionLost(client); });
        std::_Exit(1);
    }
    return 0;
}

// Called by Xlib instead of exit() after a lost connection.
void OnXIOErrorExit(Display* display, void*)
{
    DisplayRegistry::Instance().With(
        display, [](XClient& client, const std::string&) { XClientAccess::ConnectionLost(client); });
}

void InitializeXlibOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        XCoreVTable& x = XCoreVTable::Instance();
        x.XInitThreads();
        x.XSetErrorHandler(&OnXError);
        x.XSetIOErrorHandler(&OnXIOError);
    });
}

std::optional<unsigned int> ParseUnsigned(const std::string& text)
{
    if (text.empty() || text.size() > 9)
    {
        return std::nullopt;
    }
    unsigned int value = 0;
    for (const char c : text)
    {
        if (c < '0' || c > '9')
        {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned int>(c - '0');
    }
    return value;
}

// The calling thread's ids and groups alone: the raw system calls, since
// glibc's wrappers change every thread of the process.
bool SetThreadGroups(const std::vector<gid_t>& groups)
{
    return ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}
bool SetThreadEffectiveGid(gid_t gid)
{
    return ::syscall(SYS_setresgid, static_cast<gid_t>(-1), gid, static_cast<gid_t>(-1)) == 0;
}
bool SetThreadEffectiveUid(uid_t uid)
{
    return ::syscall(SYS_setresuid, static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)) == 0;
}

// Runs `action` (a system call or two, returning a descriptor or -1 with
// errno set) with the calling thread's identity switched to `account`:
// its uid, gid and groups, never the service's. -1 with errno set when the
// switch fails. No lookup, lock or log: this runs in probe children.
template <typename Action>
int WithRightsOf(const AuthorityReader& account, Action action)
{
    if (!account.IsValid())
    {
        errno = EPERM;
        return -1;
    }
    uid_t realUid = 0;
    uid_t effectiveUid = 0;
    uid_t savedUid = 0;
    gid_t realGid = 0;
    gid_t effectiveGid = 0;
    gid_t savedGid = 0;
    ::getresuid(&realUid, &effectiveUid, &savedUid);
    ::getresgid(&realGid, &effectiveGid, &savedGid);
    const bool switchIds = static_cast<std::int64_t>(effectiveUid) != account.uid;
    std::vector<gid_t> ownGroups;
    // The way back: root again first, then the groups and gid, the uid last.
    const auto restore = [&]() {
        bool restored = effectiveUid == 0 || realUid == 0 || savedUid == 0 ? SetThreadEffectiveUid(0) : true;
        restored = SetThreadGroups(ownGroups) && restored;
        restored = SetThreadEffectiveGid(effectiveGid) && restored;
        return SetThreadEffectiveUid(effectiveUid) && restored;
    };
    if (switchIds)
    {
        const int count = ::getgroups(0, nullptr);
        if (count < 0)
        {
            errno = EPERM;
            return -1;
        }
        ownGroups.resize(static_cast<std::size_t>(count));
        if (::getgroups(count, ownGroups.data()) != count)
        {
            errno = EPERM;
            return -1;
        }
        // Changing groups needs root; get it back first when the thread
        // gave it up only for the effective id.
        if (effectiveUid != 0 && (realUid == 0 || savedUid == 0) && !SetThreadEffectiveUid(0))
        {
            errno = EPERM;
            return -1;
        }
        if (!SetThreadGroups(account.groups) || !SetThreadEffectiveGid(static_cast<gid_t>(account.gid)) ||
            !SetThreadEffectiveUid(static_cast<uid_t>(account.uid)))
        {
            restore();
            KeepEndingWithParent();
            errno = EPERM;
            return -1;
        }
        KeepEndingWithParent();
    }
    const int result = action();
    const int actionError = errno;
    if (switchIds && !restore())
    {
        // A thread that cannot be itself again must not go on.
        if (g_inProbeChild)
        {
            ::_exit(2);
        }
        std::abort();
    }
    if (switchIds)
    {
        KeepEndingWithParent();
    }
    errno = actionError;
    return result;
}

// Opens the XAuthority file as `reader`: no symbolic link at the end, no
// blocking on a FIFO, regular files only. -1 with errno set otherwise. No
// lookup, lock or log: this runs in probe children.
int OpenAuthorityFile(const std::string& path, const AuthorityReader& reader)
{
    if (!reader.IsValid() || path.empty())
    {
        errno = EPERM;
        return -1;
    }
    const int fd = WithRightsOf(
        reader, [&path] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY); });
    if (fd < 0)
    {
        return -1;
    }
    struct stat record
    {
    };
    if (::fstat(fd, &record) != 0 || !S_ISREG(record.st_mode))
    {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// The X socket folder every libX11 takes a local display from.
constexpr char kXSocketFolder[] = "/tmp/.X11-unix";

// A unix address naming the node an open descriptor holds: connecting to
// it reaches that very node, whatever its name is now.
sockaddr_un AddressOfDescriptor(int fd)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "/proc/self/fd/%d", fd);
    return address;
}

// Whether the listener of the socket node `node` is the server the target
// allows: a connection made with the account's rights (so the account
// could reach it as well), whose peer was started as root or as the
// account. The connection stays open in `check` for the life of the
// child: the server does not see its last client leave (and reset) while
// the probe's own connection is being made.
bool CheckServerOfNode(int node, const XSocketTarget& target, int& check)
{
    check = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (check < 0)
    {
        return false;
    }
    const sockaddr_un address = AddressOfDescriptor(node);
    const int connected = WithRightsOf(target.account, [&] {
        int result = -1;
        do
        {
            result = ::connect(check, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        } while (result != 0 && errno == EINTR);
        return result;
    });
    if (connected != 0)
    {
        return false;
    }
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(check, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof(peer) || peer.pid <= 0)
    {
        return false;
    }
    return peer.uid == 0 || static_cast<std::int64_t>(peer.uid) == target.account.uid;
}

// The exit status of a probe child that could not make the namespaces it
// needs (no right to, as in a container without the capability): it
// reaches no display at all, and the parent says so once.
constexpr int kNoNamespacesStatus = 3;

// Makes this probe child the account for good, before it talks X to the
// account's server: its groups, gid and uid (real, effective and saved),
// no capability left in any set, and no_new_privs. The server and the
// replies it sends then meet the account's rights alone. False when any
// part fails. No lookup, lock or log: this runs in probe children.
bool BecomeAccount(const AuthorityReader& account)
{
    if (!account.IsValid())
    {
        return false;
    }
    const auto uid = static_cast<uid_t>(account.uid);
    const auto gid = static_cast<gid_t>(account.gid);
    // The bounding set goes while the child may still change it; a number
    // beyond the kernel's last capability fails harmlessly.
    for (int capability = 0; capability <= 63; ++capability)
    {
        ::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
    }
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    const bool switched = ::syscall(SYS_setgroups, account.groups.size(), account.groups.data()) == 0 &&
                          ::syscall(SYS_setresgid, gid, gid, gid) == 0 && ::syscall(SYS_setresuid, uid, uid, uid) == 0;
    KeepEndingWithParent();
    if (!switched || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    {
        return false;
    }
    uid_t uids[3] = {};
    gid_t gids[3] = {};
    ::getresuid(&uids[0], &uids[1], &uids[2]);
    ::getresgid(&gids[0], &gids[1], &gids[2]);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct capabilities[2] = {};
    if (::syscall(SYS_capget, &header, capabilities) != 0)
    {
        return false;
    }
    for (const auto& set : capabilities)
    {
        if (set.effective != 0 || set.permitted != 0 || set.inheritable != 0)
        {
            return false;
        }
    }
    return uids[0] == uid && uids[1] == uid && uids[2] == uid && gids[0] == gid && gids[1] == gid && gids[2] == gid;
}

// What a probe child may reach (set in the child only) and whether it has
// been confined yet.
const XSocketTarget* g_probeTarget = nullptr;
enum class Confinement
{
    None,
    Done,
    Failed
};
Confinement g_confinement = Confinement::None;

// Makes the target's socket the only X server this probe child can reach,
// once, before its first display is opened (after it read its XAuthority
// file, which the private /tmp made here may hide):
// - a network namespace of its own: no abstract socket name and no TCP
//   port of anybody else's is reachable;
// - a mount namespace of its own with an empty /tmp, whose X socket folder
//   holds one node: the target's socket file, bound there from the
//   descriptor that checked it (a real socket, no link, the node the
//   caller saw), whose server was checked as well.
// No lookup, lock or log: this runs in probe children.
bool ConfineProbeChild()
{
    if (g_confinement != Confinement::None)
    {
        return g_confinement == Confinement::Done;
    }
    g_confinement = Confinement::Failed;
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    {
        ::_exit(kNoNamespacesStatus);
    }
    const XSocketTarget* target = g_probeTarget;
    int node = -1;
    int check = -1;
    if (target != nullptr && target->display >= 0)
    {
        // Opened in this namespace: a bind takes its source from the
        // caller's own mounts only.
        node = ::open(target->path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat record
        {
        };
        // The node is made by whoever bound it: one of another account than
        // root or the target's is not even knocked at (root's knock would
        // reach a user's server).
        if (node < 0 || ::fstat(node, &record) != 0 || !S_ISSOCK(record.st_mode) ||
            (target->inode != 0 && (static_cast<std::uint64_t>(record.st_dev) != target->device ||
                                    static_cast<std::uint64_t>(record.st_ino) != target->inode)) ||
            (record.st_uid != 0 && static_cast<std::int64_t>(record.st_uid) != target->account.uid) ||
            !CheckServerOfNode(node, *target, check))
        {
            return false;
        }
    }
    if (::mount("qv-x-probe", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755,size=64k") != 0 ||
        ::mkdir(kXSocketFolder, 0755) != 0)
    {
        ::_exit(kNoNamespacesStatus);
    }
    if (node >= 0)
    {
        char name[sizeof(kXSocketFolder) + 16];
        std::snprintf(name, sizeof(name), "%s/X%d", kXSocketFolder, target->display);
        const int placeholder = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (placeholder < 0)
        {
            return false;
        }
        ::close(placeholder);
        const sockaddr_un source = AddressOfDescriptor(node);
        if (::mount(source.sun_path, name, nullptr, MS_BIND, nullptr) != 0)
        {
            return false;
        }
        ::close(node);
    }
    // An account other than root talks to its display as itself alone; root
    // reaches root's servers only (checked above).
    if (target != nullptr && target->display >= 0 && target->account.uid != 0 && !BecomeAccount(target->account))
    {
        return false;
    }
    g_confinement = Confinement::Done;
    return true;
}

// Kills this probe child `timeoutMs` (and a little) from now. No lookup,
// lock or log: this runs in probe children.
void EndAtDeadline(int timeoutMs)
{
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGKILL;
    timer_t timer{};
    const long long ms = static_cast<long long>(std::max(timeoutMs, 0)) + 1000;
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(ms / 1000);
    when.it_value.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0 || ::timer_settime(timer, 0, &when, nullptr) != 0)
    {
        ::_exit(2);
    }
}

// Whether this thread may open a display now: anywhere outside a probe
// child; inside one only once it is confined.
bool MayOpenDisplay()
{
    return !g_inProbeChild || ConfineProbeChild();
}

// Up to `limit` bytes from the start of the open file. No lookup, lock or
// log: this runs in probe children.
bool ReadHead(int fd, std::size_t limit, std::string& head)
{
    head.assign(limit, '\0');
    std::size_t got = 0;
    while (got < limit)
    {
        const ssize_t count = ::read(fd, head.data() + got, limit - got);
        if (count < 0 && errno == EINTR)
        {
            continue;
        }
        if (count < 0)
        {
            head.clear();
            return false;
        }
        if (count == 0)
        {
            break;
        }
        got += static_cast<std::size_t>(count);
    }
    head.resize(got);
    return true;
}

bool EntryServesDisplay(const Xauth& entry, int display)
{
    static constexpr char kCookieScheme[] = "MIT-MAGIC-COOKIE-1";
    constexpr std::size_t kSchemeLength = sizeof(kCookieScheme) - 1;
    if (entry.name == nullptr || entry.name_length != kSchemeLength ||
        std::memcmp(entry.name, kCookieScheme, kSchemeLength) != 0 || entry.data == nullptr)
    {
        return false;
    }
    if (entry.number == nullptr)
    {
        return false;
    }
    const auto number = ParseUnsigned(std::string(entry.number, entry.number_length));
    return number && static_cast<int>(*number) == display;
}

}  // namespace

int DisplayNumberFromName(const char* name)
{
    if (name == nullptr)
    {
        return -1;
    }
    return DisplayNumberFromName(std::string(name));
}

int DisplayNumberFromName(const std::string& name)
{
    // A host before the colon (an ssh-forwarded "localhost:10.0", "unix:0")
    // is no display of this machine's sessions, whatever its number.
    if (name.empty() || name[0] != ':')
    {
        return -1;
    }
    std::string rest = name.substr(1);
    const std::size_t point = rest.find('.');
    if (point != std::string::npos)
    {
        if (!ParseUnsigned(rest.substr(point + 1)))
        {
            return -1;
        }
        rest.resize(point);
    }
    const auto number = ParseUnsigned(rest);
    return number ? static_cast<int>(*number) : -1;
}

XClient::XClient()
{
    InitializeXlibOnce();
}

XClient::~XClient()
{
    CloseDisplay();
}

bool XClient::OpenDisplay(const char* name)
{
    CloseDisplay();
    Display* handle = nullptr;
    if (!MayOpenDisplay())
    {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(OpenMutex());
        handle = XCoreVTable::Instance().XOpenDisplay(name);
    }
    if (handle == nullptr)
    {
        return false;
    }
    XCoreVTable& x = XCoreVTable::Instance();
    m_displayName = name != nullptr ? name : "";
    m_connectionLost = false;
    DisplayRegistry::Instance().Enter(handle, this, m_displayName);
    if (x.XSetIOErrorExitHandler != nullptr)
    {
        x.XSetIOErrorExitHandler(handle, &OnXIOErrorExit, nullptr);
    }
    m_display = std::shared_ptr<Display>(handle, [](Display* display) {
        DisplayRegistry::Instance().Remove(display);
        XCoreVTable::Instance().XCloseDisplay(display);
    });
    BindExtensions();
    return true;
}

AuthorityReader AuthorityReader::Of(const qvsystem::SysUser& account)
{
    AuthorityReader reader;
    if (!account.IsValid())
    {
        return reader;
    }
    const auto uid = static_cast<uid_t>(account.GetUid());
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
    {
        buffer.resize(buffer.size() * 2);
    }
    const std::int64_t gid = account.HasGid() ? account.GetGid() : (found != nullptr ? found->pw_gid : -1);
    if (gid < 0)
    {
        return reader;
    }
    reader.uid = uid;
    reader.gid = gid;
    if (found != nullptr)
    {
        int count = 64;
        std::vector<gid_t> groups(static_cast<std::size_t>(count));
        while (::getgrouplist(found->pw_name, static_cast<gid_t>(gid), groups.data(), &count) < 0 &&
               count > static_cast<int>(groups.size()))
        {
            groups.resize(static_cast<std::size_t>(count));
        }
        if (count >= 0 && static_cast<std::size_t>(count) <= groups.size())
        {
            groups.resize(static_cast<std::size_t>(count));
            reader.groups = std::move(groups);
        }
    }
    return reader;
}

bool XClient::OpenDisplayWithAuthority(const XAuthPair& xauth, const std::string& displayName,
                                       const qvsystem::SysUser& fileOwner)
{
    return OpenDisplayWithAuthority(xauth, displayName, AuthorityReader::Of(fileOwner));
}

bool XClient::OpenDisplayWithAuthority(const XAuthPair& xauth, const std::string& displayName,
                                       const AuthorityReader& reader)
{
    CloseDisplay();
    const int fd = OpenAuthorityFile(xauth.first, reader);
    if (fd < 0 && g_inProbeChild)
    {
        return false;
    }
    if (fd < 0)
    {
        const int error = errno;
        std::string shown = displayName;
        if (shown.empty())
        {
            const char* fromEnvironment = std::getenv("DISPLAY");
            shown = fromEnvironment != nullptr ? fromEnvironment : "*NULL*";
        }
        QV_LOG(qvapplog::LogLevel::Info, L"XClient[%2%]: Unable to open XAuthority file \"%1%\" (err=%3%)",
               qvstd::Utf8ToWide(xauth.first), qvstd::Utf8ToWide(shown), error);
        return false;
    }
    // Only the head of the file: a probe that reads a file of any size
    // (a sparse terabyte, a log at the name) until its deadline makes a
    // display that answers look frozen.
    std::string head;
    const bool read = ReadHead(fd, kMaxAuthorityFileBytes, head);
    ::close(fd);
    if (!read || head.empty())
    {
        return false;
    }
    std::FILE* stream = ::fmemopen(head.data(), head.size(), "r");
    if (stream == nullptr)
    {
        return false;
    }
    const int display = DisplayNumberFromName(displayName);
    if (!MayOpenDisplay())
    {
        std::fclose(stream);
        return false;
    }
    XAuthVTable& xau = XAuthVTable::Instance();
    XCoreVTable& x = XCoreVTable::Instance();
    Display* handle = nullptr;
    if (display >= 0 && xau.IsValid())
    {
        // The first entry for the display is the one offered, as the X
        // library itself does: a file of many entries costs the server one
        // connection, not one per entry.
        for (bool offered = false; !offered;)
        {
            Xauth* entry = xau.XauReadAuth(stream);
            if (entry == nullptr)
            {
                break;
            }
            if (EntryServesDisplay(*entry, display))
            {
                offered = true;
                std::lock_guard<std::mutex> lock(OpenMutex());
                x.XSetAuthorization(entry->name, entry->name_length, entry->data, entry->data_length);
                handle = x.XOpenDisplay(displayName.c_str());
                // The next open, whoever makes it, must not inherit this cookie.
                x.XSetAuthorization(nullptr, 0, nullptr, 0);
            }
            xau.XauDisposeAuth(entry);
        }
    }
    std::fclose(stream);
    if (handle == nullptr)
    {
        return false;
    }
    m_displayName = displayName;
    m_connectionLost = false;
    DisplayRegistry::Instance().Enter(handle, this, m_displayName);
    if (x.XSetIOErrorExitHandler != nullptr)
    {
        x.XSetIOErrorExitHandler(handle, &OnXIOErrorExit, nullptr);
    }
    m_display = std::shared_ptr<Display>(handle, [](Display* closing) {
        DisplayRegistry::Instance().Remove(closing);
        XCoreVTable::Instance().XCloseDisplay(closing);
    });
    BindExtensions();
    return true;
}

bool XClient::CloseDisplay()
{
    if (!m_display)
    {
        return false;
    }
    m_display.reset();
    BindExtensions();
    return true;
}

void XClient::BindExtensions()
{
    const std::weak_ptr<Display> display = m_display;
    m_xfixes = XFixes(display);
    m_xinput = XInput(display);
    m_xtest = XTest(display);
    m_xshape = XShape(display);
    m_xshm = XShm(display);
    m_xkb = XKb(display);
    m_xdamage = XDamage(display);
    m_xrandr = XRandR(display);
}

unsigned int XClient::ErrorCodeInExtension(unsigned int code) const
{
    const XExtension* const raising[] = {&m_xfixes, &m_xinput, &m_xtest, &m_xshape, &m_xshm, &m_xkb, &m_xdamage};
    std::int64_t base = -1;
    for (const XExtension* extension : raising)
    {
        const std::int64_t errorBase = extension->GetErrorBase();
        if (extension->GetEventBase() >= 0 && errorBase >= 0 && errorBase <= code && errorBase > base)
        {
            base = errorBase;
        }
    }
    return base >= 0 ? code - static_cast<unsigned int>(base) : code;
}

Atom XClient::InternAtom(const char* name, bool onlyIfExists)
{
    if (!m_display || m_connectionLost)
    {
        return 0;
    }
    return XCoreVTable::Instance().XInternAtom(m_display.get(), name, onlyIfExists ? 1 : 0);
}

Window XClient::GetRootWindow()
{
    if (!m_display || m_connectionLost)
    {
        return 0;
    }
    return XCoreVTable::Instance().XRootWindow(m_display.get(), 0);
}

XWindowProperty XClient::GetWindowProperty(Window window, Atom property, long offset, long length, bool deleteProperty,
                                           Atom requestedType)
{
    XWindowProperty result;
    if (!m_display || m_connectionLost)
    {
        return result;
    }
    unsigned char* data = nullptr;
    result.m_status = XCoreVTable::Instance().XGetWindowProperty(
        m_display.get(), window, property, offset, length, deleteProperty ? 1 : 0, requestedType, &result.m_type,
        &result.m_format, &result.m_items, &result.m_bytesAfter, &data);
    if (data != nullptr)
    {
        result.m_data =
            std::shared_ptr<unsigned char>(data, [](unsigned char* bytes) { XCoreVTable::Instance().XFree(bytes); });
    }
    return result;
}

qvstd::SignalConnection XClient::RegisterConnectionLost(std::function<void(const XClient&)> callback)
{
    return m_connectionLostSignal.Connect(std::move(callback));
}

void XClient::ConnectionLost()
{
    // Runs inside Xlib on the thread that used the client: the display is
    // not closed here (Xlib still holds it), only marked, and every later
    // call of the client returns at once until it is closed.
    m_connectionLost = true;
    m_connectionLostSignal.Emit(*this);
}

bool XClient::CanSurviveConnectionLoss()
{
    return XCoreVTable::Instance().XSetIOErrorExitHandler != nullptr;
}

int XClient::RunDisplayProbe(const std::function<int()>& probe, int failure, int timeoutMs)
{
    bool timedOut = false;
    return RunDisplayProbe(XSocketTarget(), probe, failure, timeoutMs, timedOut);
}

int XClient::RunDisplayProbe(const std::function<int()>& probe, int failure, int timeoutMs, bool& timedOut)
{
    return RunDisplayProbe(XSocketTarget(), probe, failure, timeoutMs, timedOut);
}

int XClient::RunDisplayProbe(const XSocketTarget& target, const std::function<int()>& probe, int failure, int timeoutMs)
{
    bool timedOut = false;
    return RunDisplayProbe(target, probe, failure, timeoutMs, timedOut);
}

XClient::ProbeRefusal::ProbeRefusal()
{
    ProbeChildren::Instance().Refuse();
}

XClient::ProbeRefusal::~ProbeRefusal()
{
    ProbeChildren::Instance().Allow();
}

bool XClient::AreProbesRefused()
{
    return ProbeChildren::Instance().IsRefused();
}

bool XClient::CanProbesBeConfined()
{
    return !g_probesCannotBeConfined;
}

int XClient::RunDisplayProbe(const XSocketTarget& target, const std::function<int()>& probe, int failure, int timeoutMs,
                             bool& timedOut)
{
    timedOut = false;
    ProbeChildren& children = ProbeChildren::Instance();
    if (children.IsRefused())
    {
        return failure;
    }
    // Always in a child, also where a lost connection could return here:
    // Xlib waits for a server that stopped answering without end, and only
    // a child can be killed at the deadline. What the child would otherwise
    // load or set up for the first time (under the loader's and the
    // statics' locks) is done here.
    if (IsXlibAvailable())
    {
        InitializeXlibOnce();
        XAuthVTable::Instance();
        DisplayRegistry::Instance();
        OpenMutex();
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
    {
        return failure;
    }
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0)
    {
        ::close(fds[0]);
        ::close(fds[1]);
        return failure;
    }
    if (child == 0)
    {
        g_inProbeChild = true;
        g_probeParent = parent;
        g_probeTarget = &target;
        // First of all: a child that a server holds must not outlive the
        // process, nor hold its lock, log file or sockets while it waits.
        qvsystem::EndWithParent(parent);
        // And a deadline of its own, in case the parent's kill never comes:
        // SIGKILL from a timer ends it even while stopped, whatever ids it
        // takes on.
        EndAtDeadline(timeoutMs);
        // The service's signal handlers (its crash handler among them) are
        // not the child's: a signal, which the account may send it once it
        // took the account's ids, ends it plainly, and leaves no core of the
        // service's memory.
        struct sigaction plain
        {
        };
        plain.sa_handler = SIG_DFL;
        ::sigemptyset(&plain.sa_mask);
        for (int signal = 1; signal < NSIG; ++signal)
        {
            if (signal != SIGKILL && signal != SIGSTOP)
            {
                ::sigaction(signal, &plain, nullptr);
            }
        }
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        int answer = fds[1];
        if (answer <= STDERR_FILENO)
        {
            answer = ::fcntl(answer, F_DUPFD, STDERR_FILENO + 1);
        }
        qvsystem::StandardDescriptorsToNull();
        qvsystem::CloseDescriptorsFrom(STDERR_FILENO + 1, answer);
        const int value = probe();
        const unsigned char byte = static_cast<unsigned char>(value);
        const bool fits = value >= 0 && value <= 255;
        if (fits)
        {
            [[maybe_unused]] const ssize_t written = ::write(answer, &byte, 1);
        }
        ::_exit(fits ? 0 : 2);
    }
    ::close(fds[1]);
    children.Add(child);
    int result = failure;
    pollfd waiting{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
        {
            timedOut = true;
            break;
        }
        const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
        {
            continue;
        }
        timedOut = ready == 0;
        if (ready > 0)
        {
            unsigned char byte = 0;
            if (::read(fds[0], &byte, 1) == 1)
            {
                result = byte;
            }
        }
        break;
    }
    ::close(fds[0]);
    ::kill(child, SIGKILL);
    children.Remove(child);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespacesStatus)
    {
        g_probesCannotBeConfined = true;
        static std::once_flag once;
        std::call_once(once, [] {
            QV_LOG(qvapplog::LogLevel::Error,
                   L"XClient: display probes cannot make namespaces of their own, X displays are not asked");
        });
    }
    return result;
}

}  // namespace qvx11client
