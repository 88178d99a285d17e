#pragma once

// One connection to an X server, over libX11 loaded at run time: open a
// display (optionally with a cookie from an XAuthority file), intern atoms,
// the root window, window properties. The first client installs the
// process's X error and fatal I/O error handlers.
//
// A lost server connection must not end the service, and a server that
// stops answering must not hold a thread of it: every Xlib call waits for
// the server without a time limit. The session tracking therefore does its
// display work only through RunDisplayProbe, in a short-lived child that
// is killed at a deadline. Where libX11 has XSetIOErrorExitHandler, a lost
// connection only closes the client and emits its connection-lost signal.
//
// Thread safety: one thread at a time uses a client. Opening a display is
// serialised process-wide, because the cookie Xlib uses is a setting of the
// whole process.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/qvstd/Signal.h"
#include "foundation/qvsystem/SysUser.h"
#include "ossession/qvx11client/XExtension.h"
#include "ossession/qvx11client/XLibTypes.h"

namespace qvx11client
{

// {XAuthority file, value for XAUTHLOCALHOSTNAME}.
using XAuthPair = std::pair<std::string, std::string>;

// The display number a local display name names: ":0" and ":0.0" name
// display 0; anything else (empty, a host before the colon as in
// "localhost:10.0" or "unix:0", no number, trailing text other than a
// screen number) names none (-1).
int DisplayNumberFromName(const char* name);
int DisplayNumberFromName(const std::string& name);

// Whom an XAuthority file is opened as: the account that named it, with
// its own primary group and supplementary group list (none when the
// account has no entry), never the service's groups. Looked up before a
// display probe forks: the lookup may load modules and take locks, which
// the child of a threaded process must not.
struct AuthorityReader
{
    std::int64_t uid = -1;
    std::int64_t gid = -1;
    std::vector<gid_t> groups;

    bool IsValid() const { return uid >= 0 && gid >= 0; }
    // Invalid for an invalid account, and for one without a group of its
    // own (given or from its entry).
    static AuthorityReader Of(const qvsystem::SysUser& account);
};

// The one X socket a display probe may reach, as the caller checked it.
// The probe child connects to the socket file itself, never through a
// symbolic link, the abstract name Xlib tries first or TCP (the child has
// a network namespace of its own, and its X socket folder holds this node
// alone). When `inode` is set, the node found must be that one (the socket
// the caller saw, not one made there since). The node must belong to root
// or to `account` (whose cookie the probe offers), and its server must
// have been started as root or as that account (SO_PEERCRED, asked with
// the account's rights), else nothing is sent. For an account other than
// root the child then becomes that account wholly (groups, gid, uid, no
// capabilities, no_new_privs) before it opens the display: the server
// sees the account's connection alone, and its replies are read with the
// account's rights.
struct XSocketTarget
{
    int display = -1;
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    AuthorityReader account;
};

class XClient;

class XWindowProperty
{
public:
    bool HasData() const { return m_data != nullptr; }
    int GetStatus() const { return m_status; }
    Atom GetType() const { return m_type; }
    int GetFormat() const { return m_format; }
    unsigned long GetItemCount() const { return m_items; }
    unsigned long GetBytesAfter() const { return m_bytesAfter; }
    std::shared_ptr<unsigned char> GetData() const { return m_data; }

private:
    friend class XClient;
    int m_status = -1;
    Atom m_type = 0;
    int m_format = 0;
    unsigned long m_items = 0;
    unsigned long m_bytesAfter = 0;
    std::shared_ptr<unsigned char> m_data;
};

class XClient
{
public:
    // Far above any real XAuthority file (some tens of bytes an entry),
    // and read in a moment on any machine.
    static constexpr std::size_t kMaxAuthorityFileBytes = 1024 * 1024;

    XClient();
    virtual ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    // nullptr: the default display. True exactly when a display is open.
    bool OpenDisplay(const char* name);
    // Reads the XAuthority file and opens the display with its first
    // cookie entry for the display, as the X library does (the later
    // entries are not tried). The file is opened with
    // the calling thread's identity (effective uid, gid and supplementary
    // groups) switched to `reader`, never followed through a symbolic link,
    // and only when it is a regular file; anything unexpected fails closed.
    // Only its first kMaxAuthorityFileBytes are read: an entry beyond them
    // does not count.
    bool OpenDisplayWithAuthority(const XAuthPair& xauth, const std::string& displayName,
                                  const AuthorityReader& reader);
    // The same for the account that named the file, looked up here: not in
    // a probe child.
    bool OpenDisplayWithAuthority(const XAuthPair& xauth, const std::string& displayName,
                                  const qvsystem::SysUser& fileOwner);
    bool CloseDisplay();
    bool IsOpen() const { return m_display != nullptr; }
    // Set once the server connection was lost; the client is closed then.
    bool IsConnectionLost() const { return m_connectionLost; }

    Atom InternAtom(const char* name, bool onlyIfExists);
    Window GetRootWindow();
    XWindowProperty GetWindowProperty(Window window, Atom property, long offset, long length, bool deleteProperty,
                                      Atom requestedType);

    virtual qvstd::SignalConnection RegisterConnectionLost(std::function<void(const XClient&)> callback);

    // The display while it is open, for calls through the extension
    // tables; null while closed. Valid until the client closes it: the
    // client stays its only owner, so closing really closes it.
    Display* GetDisplay() const { return m_display.get(); }

    // The extension wrappers: bound to the display from its opening to its
    // closing, initialised only on request.
    XFixes& GetXFixes() { return m_xfixes; }
    XInput& GetXInput() { return m_xinput; }
    XTest& GetXTest() { return m_xtest; }
    XShape& GetXShape() { return m_xshape; }
    XShm& GetXShm() { return m_xshm; }
    XKb& GetXKb() { return m_xkb; }
    XDamage& GetXDamage() { return m_xdamage; }
    XRandR& GetXRandR() { return m_xrandr; }
    const XFixes& GetXFixes() const { return m_xfixes; }
    const XInput& GetXInput() const { return m_xinput; }
    const XTest& GetXTest() const { return m_xtest; }
    const XShape& GetXShape() const { return m_xshape; }
    const XShm& GetXShm() const { return m_xshm; }
    const XKb& GetXKb() const { return m_xkb; }
    const XDamage& GetXDamage() const { return m_xdamage; }
    const XRandR& GetXRandR() const { return m_xrandr; }

    // What an X error of `code` is reported as: the code less the largest
    // error base not above it among the initialised extensions that raise
    // errors of their own (RandR's are left out).
    unsigned int ErrorCodeInExtension(unsigned int code) const;

    // Whether this libX11 lets a lost connection return to the caller.
    static bool CanSurviveConnectionLoss();
    // Runs `probe` in a child process that ends after it (results 0 to 255
    // travel back; a child that dies or takes longer than `timeoutMs` is
    // killed and gives `failure`). Returns within about `timeoutMs`
    // whatever the server does; no lock may be held across it that other
    // work waits for. Xlib is loaded and set up here first, so the child
    // loads nothing; the probe must prepare what else it needs (an
    // AuthorityReader) before, and logs nothing in the child. The child
    // holds none of the process's descriptors but the one its answer takes
    // (standard input and output are /dev/null), and gets SIGKILL when the
    // calling thread ends, and so when the process ends however it ends
    // (set again after each change of its ids, which clears it), and at a
    // deadline of its own a little after `timeoutMs`.
    // While a ProbeRefusal lives, gives `failure` at once.
    // The display the probe opens is reached only through `target` (see
    // XSocketTarget); a child that cannot set that up (no right to make
    // namespaces) opens none, which is logged once. Without a target, the child reaches no
    // display at all. (Outside a probe child a display name is resolved as
    // libX11 does it: only tests open displays there.)
    static int RunDisplayProbe(const XSocketTarget& target, const std::function<int()>& probe, int failure,
                               int timeoutMs = 5000);
    // As above; `timedOut` tells whether the child was killed at the
    // deadline (rather than answering, failing or being refused).
    static int RunDisplayProbe(const XSocketTarget& target, const std::function<int()>& probe, int failure,
                               int timeoutMs, bool& timedOut);
    static int RunDisplayProbe(const std::function<int()>& probe, int failure, int timeoutMs = 5000);
    static int RunDisplayProbe(const std::function<int()>& probe, int failure, int timeoutMs, bool& timedOut);

    // While one lives, no display probe starts (each gives its failure at
    // once), and the probe children running when it was made are killed:
    // their callers reap them and go on with the failure. The stop of the
    // session lookups holds one until its threads have ended, so an X
    // server that stopped answering holds no stop, and no probe child
    // outlives it. Any thread may make and drop one.
    class ProbeRefusal
    {
    public:
        ProbeRefusal();
        ~ProbeRefusal();
        ProbeRefusal(const ProbeRefusal&) = delete;
        ProbeRefusal& operator=(const ProbeRefusal&) = delete;
    };
    // Whether a ProbeRefusal lives now: a lookup need not prepare a probe.
    static bool AreProbesRefused();
    // False once a probe child could not make its namespaces (logged once):
    // no display is asked then, and lookups need not say so each time.
    static bool CanProbesBeConfined();

private:
    friend struct XClientAccess;
    void ConnectionLost();
    // Every wrapper anew, bound to the open display (or to none).
    void BindExtensions();

    std::shared_ptr<Display> m_display;
    XFixes m_xfixes;
    XInput m_xinput;
    XTest m_xtest;
    XShape m_xshape;
    XShm m_xshm;
    XKb m_xkb;
    XDamage m_xdamage;
    XRandR m_xrandr;
    std::string m_displayName;
    bool m_connectionLost = false;
    qvstd::DirectSignal<void(const XClient&)> m_connectionLostSignal;
};

}  // namespace qvx11client
