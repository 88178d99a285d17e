#pragma once

// An X11 display as a session. Besides the session fields it finds, on its
// own, the X server process, the server's virtual terminal and an
// XAuthority file that opens the display. XAuthority files are only ever
// read with the rights of the account that named them (the session's
// user for its home file, the real user of the X server for the file on
// its command line, the real user of the process whose environment names
// it; a process that runs with other rights than its real user's, such as
// a setuid program, names none), so one user's cookie never serves
// another.
//
// Also here: the X socket folder's naming and enumeration.
//
// Thread safety: the fields are guarded by the session's own lock; the
// lookups (GetXAuth, QueryVT, IsAccessible, GetSessionProcesses) run on the
// caller's thread and may take seconds: every question to the X server runs
// in a child that is killed at its deadline, and one lookup, however many
// files it tries, asks for no longer than the lookup time of the session
// source options. A display that let a question time out is not asked
// again, by any lookup, for the back-off time, unless another server has
// taken it since (a socket of its own in the folder); a question asked
// with the rights of an account that neither runs the server nor is root
// backs it off for that account alone. One lookup tries at most
// kProbesPerOwner files of each account. Callers hold no lock
// across them that other work waits for.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ossession/qvossession/SysSession.h"
#include "ossession/qvx11client/XClient.h"

namespace qvossession
{

inline constexpr const char* kXSocketFolder = "/tmp/.X11-unix";

class XSession : public SysSession
{
public:
    using XAuth = qvx11client::XAuthPair;
    using Deadline = std::chrono::steady_clock::time_point;

    // `procRoot` and `socketFolder`: where the process and socket lookups
    // look (tests hand trees of their own).
    XSession(std::uint32_t id, int display, int infoSource, std::string procRoot = "/proc",
             std::string socketFolder = kXSocketFolder);
    XSession(const XSession& other);

    std::string ToString() const override;
    void Reset() override;
    std::shared_ptr<SysSession> Clone() const override;
    bool IsSameSession(const SysSession& other) const override;
    std::wstring GetName() const override;
    bool IsAccessible(const qvsystem::SysUser& user) const override;
    std::vector<int> GetSessionProcesses(const qvsystem::SysUser& user) const override;
    bool IsSessionBusAvailable() const override;
    void FillEnvironment(qvsystem::Environment& environment, const qvsystem::SysUser& user) const override;

    int GetDisplayNumber() const override { return m_display; }
    std::string GetDisplayName() const override { return m_displayName; }
    std::uint32_t QueryVT() const override;
    bool IsVTPending() const override;

    // Its VT is asked for later, by LearnVT: the session enters the table
    // without waiting for its X server.
    void DeferVT();
    // Ms until a pending VT may be asked again (0: now): a question that
    // got no answer is asked again after kVTRetryFirst, then at doubling
    // intervals up to kVTRetryLast, in ticks of the session source
    // options' clock.
    int VTAskDelayMs() const;
    static constexpr std::chrono::milliseconds kVTRetryFirst{2000};
    static constexpr std::chrono::milliseconds kVTRetryLast{60000};
    // Files of one account tried in one lookup (each costs a probe child);
    // a file that did not open the display rests for 30 s (unless another
    // server takes the display), whatever number of lookups come.
    static constexpr int kProbesPerOwner = 2;
    // Reads the X server process's VT, else asks the X server for it
    // within `deadline`, and stores it unless the session has a VT by then.
    // The VT is no longer pending afterwards once the server answered
    // (with a VT or without); it stays pending when the deadline had passed
    // before the server could be asked (for the next call) or the question
    // got no answer (for a call after VTAskDelayMs). A VT counts only from
    // a server root started, or where the display's owner holds that
    // terminal (its device under the tty prefix of the session source
    // options). True when the VT changed.
    bool LearnVT(Deadline deadline);
    // The end of a lookup starting now.
    static Deadline LookupDeadline();

    // An XAuthority pair that opens the display, empty when none does.
    XAuth GetXAuth(const qvsystem::SysUser& user) const;
    void SetXAuth(const XAuth& xauth);
    void ClearXAuth() override { SetXAuth({}); }
    XAuth GetCachedXAuth() const;
    // The X server's VT, -1 when unknown: the server process's terminal,
    // else the server's "XFree86_VT" root-window property; either only from
    // a server root started, or where the display's owner holds that
    // terminal.
    int GetVTOfServer() const;
    // Pid of the process that holds the display's socket, 0 when none;
    // found once and kept.
    int GetXServerPid() const;
    void RememberXServerPid(int pid);
    // The pid found so far, without looking; 0 when none.
    int KnownXServerPid() const;
    // The socket node the session was made for (its device and inode), as
    // the socket folder showed it: questions reach that node or nothing.
    // A session from another source takes the socket it finds when it asks.
    void RememberXSocketNode(std::uint64_t device, std::uint64_t inode);
    // Opens the display with the pair, the file read as `fileOwner`.
    bool OpenWithXAuth(const XAuth& xauth, const qvsystem::SysUser& fileOwner) const;

private:
    struct FoundXAuth
    {
        XAuth xauth;
        qvsystem::SysUser namedBy;
        // The display opened with it just now (not a cached pair).
        bool opened = false;
    };
    FoundXAuth FindXAuth(const qvsystem::SysUser& user, Deadline deadline) const;
    int GetVTOfServer(Deadline deadline) const;
    // The terminal of the X server process, -1 when unknown; reads /proc.
    int GetVTOfServerProcess() const;
    // The "XFree86_VT" property of the root window, -1 when unknown;
    // `answered`: the display opened and was asked.
    int AskDisplayForVT(Deadline deadline) const;
    int AskDisplayForVT(Deadline deadline, bool& answered) const;
    bool OpenWithXAuth(const XAuth& xauth, const qvsystem::SysUser& fileOwner, Deadline deadline) const;
    // A question to the display within the lookup's deadline; `failure`
    // without asking once the deadline has passed or while the display is
    // backing off. It reaches the display's socket file alone (the node
    // this session was made for, when it was made for one), with the
    // rights of `account`, whose cookie it offers, and only a server of
    // root or of that account.
    int AskDisplay(const std::function<int()>& probe, int failure, Deadline deadline,
                   const qvx11client::AuthorityReader& account) const;

    const int m_display;
    const std::string m_displayName;
    const std::string m_procRoot;
    const std::string m_socketFolder;
    XAuth m_xauth;
    // Shared by clones: the server found once stays this session's server.
    std::shared_ptr<int> m_xServerPid;
    // Shared by clones, as the answer it waits for.
    std::shared_ptr<std::atomic<bool>> m_vtPending;
    // When a VT that got no answer may be asked again; shared by clones.
    // In ticks of the session source options' clock (the machine's when
    // it has none).
    struct VTRetry
    {
        std::uint64_t dueMs = 0;
        std::chrono::milliseconds delay{kVTRetryFirst / 2};
    };
    std::shared_ptr<VTRetry> m_vtRetry;
    // Shared by clones, as the server: {device, inode}, zero when none.
    std::shared_ptr<std::pair<std::uint64_t, std::uint64_t>> m_socketNode;
};

// The pid of the first process holding the display's socket open, 0 when
// none does. The socket table is read once for the whole walk.
int FindXServerPid(int display, const std::string& procRoot = "/proc",
                   const std::string& socketFolder = kXSocketFolder);
// The holders of several displays' sockets, in the order of `displays`:
// one read of the socket table and one walk over the processes for all.
std::vector<int> FindXServerPids(const std::vector<int>& displays, const std::string& procRoot = "/proc",
                                 const std::string& socketFolder = kXSocketFolder);
// True when the entry at the path is a socket that nobody listens on (a
// connection is refused): its server is gone and left it behind.
bool IsXSocketRefused(const std::string& path);
// The display of a name in the socket folder ("X<n>"), -1 for another name.
int DisplayOfXSocketName(std::string_view name);
// The XAuthority file an X server was started with: the word after the
// first "-auth" of its command line, empty when there is none. `reader` is
// the account to read it as, the server's real user; invalid when the
// server runs with other rights than its real user's (a setuid wrapper a
// user started names its file as that user, but would read it as root).
struct XServerAuthority
{
    std::string file;
    qvsystem::SysUser reader;
};
XServerAuthority FindXServerAuthority(int pid, const std::string& procRoot = "/proc");
// The display number of an X socket path ("<folder>/X<n>"), -1 when the
// path is no X socket (and, with checkSocket, when it is not a socket).
int ParseXSocket(const std::string& path, bool checkSocket, const std::string& socketFolder = kXSocketFolder);
std::shared_ptr<XSession> CreateXSocketSession(int display, const std::string& procRoot = "/proc",
                                               const std::string& socketFolder = kXSocketFolder);
// Sessions for the displays; a socket that nobody listens on and nobody
// holds (a killed server's) gets none.
std::vector<std::shared_ptr<XSession>> CreateXSocketSessions(const std::vector<int>& displays,
                                                             const std::string& procRoot = "/proc",
                                                             const std::string& socketFolder = kXSocketFolder);
// The displays of the sockets in the folder, in order.
std::vector<int> ListXSocketDisplays(const std::string& socketFolder = kXSocketFolder);
// The sessions of the sockets in the folder that a server listens on.
std::vector<std::shared_ptr<XSession>> EnumerateXSockets(const std::string& procRoot = "/proc",
                                                         const std::string& socketFolder = kXSocketFolder);

}  // namespace qvossession
