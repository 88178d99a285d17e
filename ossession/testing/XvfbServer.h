#pragma once

// A real X server for tests: Xvfb on a display number it picks itself
// (-displayfd: the server takes a number no other server listens on and
// reports it once it accepts connections, so there is no race with other
// servers on the machine and no polling for its socket), with its own
// XAuthority file written by the real xauth tool. The server does not reset
// when its last client leaves (-noreset), so what a test sets on it stays.
//
// It runs as root, or with the ids given (setresuid, so the real and the
// effective uid may differ, as in a server a setuid wrapper started); its
// file then belongs to the effective account.
//
// Every wait is bounded; the server dies with the test process
// (PR_SET_PDEATHSIG) and is stopped by pid on destruction.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qvossessiontest
{

class XvfbServer
{
public:
    static bool IsInstalled() { return ::access("/usr/bin/Xvfb", X_OK) == 0 && ::access("/usr/bin/xauth", X_OK) == 0; }

    struct Ids
    {
        uid_t realUid;
        uid_t effectiveUid;
        gid_t gid;
    };

    // `authFile` is created with a fresh cookie for the server's display.
    // A loaded machine may take long to start a server: the bound is wide.
    explicit XvfbServer(const std::string& authFile, std::chrono::seconds startBound = std::chrono::seconds(120))
        : XvfbServer(authFile, std::nullopt, startBound)
    {
    }
    XvfbServer(const std::string& authFile, const Ids& ids, std::chrono::seconds startBound = std::chrono::seconds(120))
        : XvfbServer(authFile, std::optional<Ids>(ids), startBound)
    {
    }
    // A server whose socket file goes into `socketFolder` instead: it runs
    // in a mount namespace of its own where that folder is bound over
    // /tmp/.X11-unix (the server accepts no link there). Root only.
    XvfbServer(const std::string& authFile, const std::string& socketFolder,
               std::chrono::seconds startBound = std::chrono::seconds(120))
        : m_authFile(authFile), m_socketFolder(socketFolder)
    {
        Begin(startBound);
    }
    // A server with further options of Xvfb's own (such as "-nolisten",
    // "local": no abstract socket name beside the socket file).
    XvfbServer(const std::string& authFile, std::vector<std::string> extraArguments,
               std::chrono::seconds startBound = std::chrono::seconds(120))
        : m_authFile(authFile), m_extraArguments(std::move(extraArguments))
    {
        Begin(startBound);
    }
    ~XvfbServer() { Stop(); }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool IsRunning() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    int Display() const { return m_display; }
    std::string DisplayName() const { return ":" + std::to_string(m_display); }
    const std::string& AuthFile() const { return m_authFile; }
    const std::string& Cookie() const { return m_cookie; }
    std::string Socket() const { return SocketPath(m_display); }

    static std::string SocketPath(int display) { return "/tmp/.X11-unix/X" + std::to_string(display); }

    // Sets the root window's "XFree86_VT" property the way a console X
    // server does, with an independent client (python3 over libX11) that
    // opens the display with `authFile`; the script is written to
    // `scriptPath`.
    static bool SetVTProperty(const std::string& displayName, const std::string& authFile, int vt, int format,
                              const std::string& scriptPath)
    {
        {
            std::ofstream script(scriptPath, std::ios::trunc);
            script << R"(import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                              ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x.XCloseDisplay.argtypes = [ctypes.c_void_p]
d = x.XOpenDisplay(sys.argv[1].encode())
if not d:
    sys.exit(2)
fmt = int(sys.argv[3])
value = {8: ctypes.c_ubyte, 16: ctypes.c_ushort, 32: ctypes.c_long}[fmt](int(sys.argv[2]))
INTEGER = 19
x.XChangeProperty(d, x.XDefaultRootWindow(d), x.XInternAtom(d, b"XFree86_VT", 0), INTEGER, fmt, 0,
                  ctypes.byref(value), 1)
x.XSync(d, 0)
x.XCloseDisplay(d)
)";
            if (!script.flush())
            {
                return false;
            }
        }
        const std::string command = "XAUTHORITY='" + authFile + "' timeout 20 /usr/bin/python3 '" + scriptPath + "' " +
                                    displayName + " " + std::to_string(vt) + " " + std::to_string(format);
        return std::system(command.c_str()) == 0;
    }

    // A crash: SIGKILL.
    void Kill()
    {
        if (m_pid > 0)
        {
            ::kill(m_pid, SIGKILL);
            Reap();
        }
    }

    // A clean end: SIGTERM, the server removes its socket itself; a server
    // that does not end within the bound is killed.
    void Stop()
    {
        if (m_pid <= 0)
        {
            return;
        }
        ::kill(m_pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline)
        {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
            {
                Forget();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        Kill();
    }

private:
    XvfbServer(const std::string& authFile, std::optional<Ids> ids, std::chrono::seconds startBound)
        : m_authFile(authFile), m_ids(ids)
    {
        Begin(startBound);
    }

    void Begin(std::chrono::seconds startBound)
    {
        std::random_device seed;
        char cookie[33] = {};
        for (int i = 0; i < 32; ++i)
        {
            cookie[i] = "0123456789abcdef"[seed() % 16];
        }
        m_cookie = cookie;
        // The server takes every cookie of its file, whatever display an
        // entry names; the entry for the display it picks follows below.
        if (!WriteAuthFile(m_authFile, ":0"))
        {
            return;
        }
        Start(startBound);
    }

    // Whether a live server listens on the display: the servers of this
    // system listen on an abstract socket beside the socket file, which goes
    // with the process.
    static bool DisplayIsServed(int display)
    {
        std::ifstream table("/proc/net/unix");
        const std::string name = " @" + SocketPath(display);
        std::string line;
        while (std::getline(table, line))
        {
            if (line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0)
            {
                return true;
            }
        }
        return false;
    }

    void Reap()
    {
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR)
        {
        }
        Forget();
    }

    // The socket file of a server that died without removing it goes as the
    // next server would remove it, unless another server took the display
    // over meanwhile.
    void Forget()
    {
        if (m_display >= 0 && !DisplayIsServed(m_display))
        {
            ::unlink(
                (m_socketFolder.empty() ? SocketPath(m_display) : m_socketFolder + "/X" + std::to_string(m_display))
                    .c_str());
        }
        m_pid = -1;
    }

    // Written beside and renamed over the file, so a reader sees the old
    // file or the new one.
    bool WriteAuthFile(const std::string& path, const std::string& displayName) const
    {
        const std::string next = path + ".next";
        ::unlink(next.c_str());
        const std::string add = "/usr/bin/timeout -s KILL 60 /usr/bin/xauth -q -f '" + next + "' add " + displayName +
                                " MIT-MAGIC-COOKIE-1 " + m_cookie + " >/dev/null 2>&1";
        if (std::system(add.c_str()) != 0)
        {
            return false;
        }
        if (m_ids && ::chown(next.c_str(), m_ids->effectiveUid, m_ids->gid) != 0)
        {
            return false;
        }
        return std::rename(next.c_str(), path.c_str()) == 0;
    }

    void Start(std::chrono::seconds bound)
    {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
        {
            return;
        }
        const std::string readyFd = std::to_string(ready[1]);
        const pid_t parent = ::getpid();
        const pid_t child = ::fork();
        if (child == 0)
        {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
            {
                ::_exit(126);
            }
            // The write end stays open across exec; everything else closes.
            ::fcntl(ready[1], F_SETFD, 0);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (m_ids && (::setgroups(0, nullptr) != 0 || ::setresgid(m_ids->gid, m_ids->gid, m_ids->gid) != 0 ||
                          ::setresuid(m_ids->realUid, m_ids->effectiveUid, m_ids->effectiveUid) != 0))
            {
                ::_exit(126);
            }
            if (!m_socketFolder.empty())
            {
                ::execl("/usr/bin/unshare", "unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                        "mount --bind \"$0\" /tmp/.X11-unix && exec /usr/bin/Xvfb \"$@\"", m_socketFolder.c_str(),
                        "-displayfd", readyFd.c_str(), "-auth", m_authFile.c_str(), "-nolisten", "tcp", "-noreset",
                        "-screen", "0", "64x64x24", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            std::vector<const char*> arguments{
                "Xvfb", "-displayfd", readyFd.c_str(), "-auth", m_authFile.c_str(), "-nolisten",
                "tcp",  "-noreset",   "-screen",       "0",     "64x64x24"};
            for (const std::string& argument : m_extraArguments)
            {
                arguments.push_back(argument.c_str());
            }
            arguments.push_back(nullptr);
            ::execv("/usr/bin/Xvfb", const_cast<char* const*>(arguments.data()));
            ::_exit(127);
        }
        ::close(ready[1]);
        if (child < 0)
        {
            ::close(ready[0]);
            return;
        }
        m_pid = child;
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;)
        {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
            {
                break;
            }
            pollfd entry{ready[0], POLLIN, 0};
            const int polled = ::poll(&entry, 1, static_cast<int>(left.count()));
            if (polled < 0 && errno == EINTR)
            {
                continue;
            }
            if (polled <= 0)
            {
                break;
            }
            char buffer[16];
            const ssize_t got = ::read(ready[0], buffer, sizeof(buffer));
            if (got <= 0)
            {
                break;  // the server ended without a display
            }
            number.append(buffer, static_cast<std::size_t>(got));
            if (number.find('\n') != std::string::npos)
            {
                break;
            }
        }
        ::close(ready[0]);
        char* end = nullptr;
        const long display = std::strtol(number.c_str(), &end, 10);
        if (number.empty() || end == number.c_str() || *end != '\n' || display < 0)
        {
            Kill();
            return;
        }
        m_display = static_cast<int>(display);
        if (!WriteAuthFile(m_authFile, DisplayName()))
        {
            Stop();
        }
    }

    std::string m_authFile;
    std::optional<Ids> m_ids;
    std::string m_socketFolder;
    std::vector<std::string> m_extraArguments;
    std::string m_cookie;
    pid_t m_pid = -1;
    int m_display = -1;
};

}  // namespace qvossessiontest
