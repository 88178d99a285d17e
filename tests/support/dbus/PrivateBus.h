#pragma once

// A private D-Bus bus for tests: a real dbus-daemon with its own
// configuration in a temporary folder, reachable only by this user through
// its own socket, and the small Python services the tests put on it as the
// remote ends. Every process started here runs under a time-out and is
// killed by pid when the bus object goes (or earlier, on request).
//
// Not thread-safe: one test thread drives it.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace qvtesting
{

class PrivateBus
{
public:
    // Starts dbus-daemon; throws std::runtime_error when it does not come up.
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // "unix:path=...,guid=..." as the daemon printed it.
    const std::string& Address() const { return m_address; }
    pid_t DaemonPid() const { return m_daemonPid; }
    // The bus's socket alone ("unix:path=..."): what a client that must
    // reach the bus again after a restart connects to, as the system bus's
    // clients do (the address above names this daemon's guid, which a new
    // daemon does not have).
    std::string SocketAddress() const;

    // Starts `/usr/bin/python3 <script> <arguments...>` with
    // DBUS_SESSION_BUS_ADDRESS and QV_TEST_BUS_ADDRESS set to the bus, and
    // waits until the service writes a line "READY" to its standard output
    // (throws std::runtime_error when it does not within the time-out).
    // The service's other output lines are kept (ServiceOutput).
    // `uid` other than -1: the service runs as that user (and its group).
    pid_t StartService(const std::string& script, const std::vector<std::string>& arguments = {},
                       uid_t uid = static_cast<uid_t>(-1), std::chrono::seconds timeout = std::chrono::seconds(20));
    // Lines the service wrote after "READY", as far as they have arrived.
    std::vector<std::string> ServiceOutput(pid_t pid);
    // Waits until the service has written a line containing `fragment`.
    bool WaitForOutput(pid_t pid, const std::string& fragment,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Kills one started process (SIGKILL) and reaps it.
    void Kill(pid_t pid);
    // Kills the bus daemon itself (connections see the hang-up).
    void KillDaemon();
    // Kills the bus daemon and starts a new one on the same socket, as a
    // restart of the system bus does. The services of the old one are not
    // started again.
    void RestartDaemon();

    // The folder of the Python services that come with the helper.
    static std::string ServiceDirectory();

private:
    struct Child
    {
        pid_t pid = -1;
        int outputFd = -1;
        std::string pending;
        std::vector<std::string> lines;
    };

    void StartDaemon();
    pid_t Spawn(const std::vector<std::string>& argv, int& outputFd, uid_t uid = static_cast<uid_t>(-1));
    void ReadAvailable(Child& child, int waitMs);
    void Reap(Child& child);

    std::string m_folder;
    std::string m_address;
    pid_t m_daemonPid = -1;
    int m_daemonOutput = -1;
    std::map<pid_t, Child> m_services;
};

}  // namespace qvtesting
