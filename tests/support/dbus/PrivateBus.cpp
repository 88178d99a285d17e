/*
 * Runs a dbus-daemon and Python services as child processes and follows them through pipes on
 * their standard output. The constructor makes the folder and configuration, then StartDaemon
 * takes the bus address from the daemon's first line. Spawn hands that address to each later
 * child, so a service can only be started usefully once the daemon is up. ReadAvailable is the one
 * place that reads a pipe, and only when a method calls it; no thread collects output in between.
 */
#include "tests/support/dbus/PrivateBus.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

namespace qvtesting
{

namespace
{

// Longest any helper process may live: a test that hangs still ends.
constexpr const char* kLifetimeSeconds = "300";

std::string MakeFolder()
{
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the X characters in place, so the pattern must be a writable string and
    // afterwards holds the folder's name.
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qvbus-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
    {
        throw std::runtime_error("PrivateBus: mkdtemp failed");
    }
    return pattern;
}

}  // namespace

std::string PrivateBus::ServiceDirectory()
{
    return QV_TESTBUS_DIR;
}

// mkdtemp creates the folder with mode 0700. It is widened so that a service started under another
// uid can reach the socket inside.
PrivateBus::PrivateBus() : m_folder(MakeFolder())
{
    ::chmod(m_folder.c_str(), 0755);
    const std::string config = m_folder + "/bus.conf";
    {
        // The inner block closes the stream, so the whole configuration is on disk before the
        // daemon reads it.
        std::ofstream out(config);
        out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>unix:path="
            << m_folder
            << "/bus</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n"
               "    <allow own=\"*\"/>\n"
               "    <allow user=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n";
    }
    StartDaemon();
}

void PrivateBus::StartDaemon()
{
    const std::string config = m_folder + "/bus.conf";
    // The pid kept is that of timeout, with the daemon as its child; --nofork keeps the daemon
    // from detaching from it.
    m_daemonPid = Spawn({"/usr/bin/timeout", "-s", "KILL", kLifetimeSeconds, "/usr/bin/dbus-daemon",
                         "--config-file=" + config, "--print-address", "--nofork", "--nopidfile"},
                        m_daemonOutput);
    Child reader;
    reader.outputFd = m_daemonOutput;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (reader.lines.empty() && std::chrono::steady_clock::now() < deadline)
    {
        ReadAvailable(reader, 100);
    }
    if (reader.lines.empty())
    {
        KillDaemon();
        throw std::runtime_error("PrivateBus: dbus-daemon printed no address");
    }
    // A restart replaces this text, so a reference obtained from Address() then shows the new
    // daemon's address.
    m_address = reader.lines.front();
}

void PrivateBus::RestartDaemon()
{
    // The old daemon is waited for before the new one listens on the same path. Folder and
    // configuration are reused.
    KillDaemon();
    StartDaemon();
}

std::string PrivateBus::SocketAddress() const
{
    return "unix:path=" + m_folder + "/bus";
}

PrivateBus::~PrivateBus()
{
    for (auto& [pid, child] : m_services)
    {
        Reap(child);
    }
    m_services.clear();
    KillDaemon();
    // With an error code, a folder that can't be removed doesn't throw out of the destructor.
    boost::system::error_code error;
    boost::filesystem::remove_all(m_folder, error);
}

// Starts argv[0] with its standard output on a pipe and gives the caller the read end. A failed
// exec is not reported here: the child exits with 127, and the reader sees only the end of its
// output.
pid_t PrivateBus::Spawn(const std::vector<std::string>& argv, int& outputFd, uid_t uid)
{
    int fds[2];
    // Close-on-exec keeps these descriptors out of the programs started. The copy that dup2 makes
    // on descriptor 1 lacks the flag and survives the exec.
    if (::pipe2(fds, O_CLOEXEC) != 0)
    {
        throw std::runtime_error("PrivateBus: pipe failed");
    }
    // Both pointer arrays are built before the fork, leaving the child only system calls to make.
    // They point into argv and environment, which must outlive the exec.
    std::vector<char*> args;
    for (const std::string& arg : argv)
    {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    // This is the child's whole environment; nothing is inherited. Without PYTHONUNBUFFERED,
    // Python would hold back "READY" in its buffer, because a pipe is not a terminal.
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=" + m_address,
                                            "QV_TEST_BUS_ADDRESS=" + m_address, "PYTHONUNBUFFERED=1",
                                            "PYTHONDONTWRITEBYTECODE=1"};
    std::vector<char*> envp;
    for (const std::string& entry : environment)
    {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
    {
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error("PrivateBus: fork failed");
    }
    if (pid == 0)
    {
        ::dup2(fds[1], 1);
        if (uid != static_cast<uid_t>(-1))
        {
            // The group id is the same number as the user id, not looked up. Groups must change
            // before the user, since a process that has given up root may no longer change them.
            const gid_t gid = static_cast<gid_t>(uid);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
            {
                ::_exit(126);
            }
        }
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent's write end is closed by now; while it stayed open, the pipe would never report
    // its end.
    outputFd = fds[0];
    return pid;
}

// Does at most one wait and one read of up to 4096 bytes, then moves complete lines from pending
// to lines. If "REA" is pending and "DY\nab" arrives, the line "READY" is added and "ab" stays
// pending. At the end of output the descriptor becomes -1, and an unfinished last line never
// reaches lines.
void PrivateBus::ReadAvailable(Child& child, int waitMs)
{
    if (child.outputFd < 0)
    {
        return;
    }
    pollfd entry{child.outputFd, POLLIN, 0};
    if (::poll(&entry, 1, waitMs) <= 0)
    {
        return;
    }
    char buffer[4096];
    const ssize_t got = ::read(child.outputFd, buffer, sizeof(buffer));
    if (got <= 0)
    {
        ::close(child.outputFd);
        child.outputFd = -1;
        return;
    }
    child.pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t newline = 0;
    while ((newline = child.pending.find('\n')) != std::string::npos)
    {
        child.lines.push_back(child.pending.substr(0, newline));
        child.pending.erase(0, newline + 1);
    }
}

pid_t PrivateBus::StartService(const std::string& script, const std::vector<std::string>& arguments, uid_t uid,
                               std::chrono::seconds timeout)
{
    std::vector<std::string> argv = {"/usr/bin/timeout", "-s", "KILL", kLifetimeSeconds, "/usr/bin/python3", script};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Child child;
    child.pid = Spawn(argv, child.outputFd, uid);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline && child.outputFd >= 0)
    {
        ReadAvailable(child, 100);
        for (std::size_t i = 0; i < child.lines.size(); ++i)
        {
            if (child.lines[i] == "READY")
            {
                // Drops "READY" and what came before it, but keeps lines that arrived after it in
                // the same read. With "READY" at index 2, three lines go.
                child.lines.erase(child.lines.begin(), child.lines.begin() + static_cast<long>(i) + 1);
                const pid_t pid = child.pid;
                m_services.emplace(pid, std::move(child));
                return pid;
            }
        }
    }
    // Reached on time-out or when the output ends early. The child is not in m_services yet, so
    // the destructor would not reap it.
    Reap(child);
    throw std::runtime_error("PrivateBus: service " + script + " did not become ready");
}

std::vector<std::string> PrivateBus::ServiceOutput(pid_t pid)
{
    auto it = m_services.find(pid);
    if (it == m_services.end())
    {
        return {};
    }
    // Takes in at most one read without waiting. Lines are not consumed, so each call returns them
    // all from the start.
    ReadAvailable(it->second, 0);
    return it->second.lines;
}

bool PrivateBus::WaitForOutput(pid_t pid, const std::string& fragment, std::chrono::milliseconds timeout)
{
    auto it = m_services.find(pid);
    if (it == m_services.end())
    {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true)
    {
        // Lines already collected count too, so a fragment written before the call matches at
        // once, even with a time-out of zero.
        for (const std::string& line : it->second.lines)
        {
            if (line.find(fragment) != std::string::npos)
            {
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline || it->second.outputFd < 0)
        {
            return false;
        }
        ReadAvailable(it->second, 50);
    }
}

void PrivateBus::Reap(Child& child)
{
    // kill treats 0 and negative pids as groups of processes, so an unset pid must not get there.
    // Resetting both fields makes a second call do nothing.
    if (child.pid > 0)
    {
        // timeout(1) runs the service as its child; both go.
        ::kill(child.pid, SIGTERM);
        int status = 0;
        ::waitpid(child.pid, &status, 0);
        child.pid = -1;
    }
    if (child.outputFd >= 0)
    {
        ::close(child.outputFd);
        child.outputFd = -1;
    }
}

void PrivateBus::Kill(pid_t pid)
{
    // Only pids returned by StartService are found here; others, the daemon's included, are
    // ignored. The service's collected output goes with its entry.
    auto it = m_services.find(pid);
    if (it != m_services.end())
    {
        Reap(it->second);
        m_services.erase(it);
    }
}

// Does nothing when repeated, which lets the destructor run after an explicit call. Services stay
// in m_services and are not stopped.
void PrivateBus::KillDaemon()
{
    if (m_daemonPid > 0)
    {
        ::kill(m_daemonPid, SIGTERM);
        int status = 0;
        ::waitpid(m_daemonPid, &status, 0);
        m_daemonPid = -1;
    }
    if (m_daemonOutput >= 0)
    {
        ::close(m_daemonOutput);
        m_daemonOutput = -1;
    }
}

}  // namespace qvtesting
