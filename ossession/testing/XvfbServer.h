#pragma once

// A real X server for tests: Xvfb on a free display number, with its own
// XAuthority file written by the real xauth tool. Stopped (SIGKILL) by pid
// on destruction; every wait has a time-out.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

namespace qvossessiontest
{

class XvfbServer
{
public:
    static bool IsInstalled() { return ::access("/usr/bin/Xvfb", X_OK) == 0 && ::access("/usr/bin/xauth", X_OK) == 0; }

    // `authFile` is created with a fresh cookie for the chosen display.
    explicit XvfbServer(const std::string& authFile) : m_authFile(authFile)
    {
        std::random_device seed;
        std::mt19937 random(seed());
        for (int attempt = 0; attempt < 20 && m_pid <= 0; ++attempt)
        {
            const int display = 200 + static_cast<int>(random() % 600);
            if (::access(SocketPath(display).c_str(), F_OK) == 0 ||
                ::access(("/tmp/.X" + std::to_string(display) + "-lock").c_str(), F_OK) == 0)
            {
                continue;
            }
            Start(display);
        }
    }
    ~XvfbServer() { Kill(); }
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

    void Kill()
    {
        if (m_pid > 0)
        {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
            // A killed server leaves its socket and lock behind.
            ::unlink(SocketPath(m_display).c_str());
            ::unlink(("/tmp/.X" + std::to_string(m_display) + "-lock").c_str());
        }
    }

private:
    void Start(int display)
    {
        std::random_device seed;
        char cookie[33] = {};
        for (int i = 0; i < 32; ++i)
        {
            cookie[i] = "0123456789abcdef"[seed() % 16];
        }
        m_cookie = cookie;
        ::unlink(m_authFile.c_str());
        const std::string add = "/usr/bin/xauth -q -f '" + m_authFile + "' add :" + std::to_string(display) +
                                " MIT-MAGIC-COOKIE-1 " + m_cookie + " >/dev/null 2>&1";
        if (std::system(add.c_str()) != 0)
        {
            return;
        }
        const pid_t child = ::fork();
        if (child == 0)
        {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            const std::string name = ":" + std::to_string(display);
            ::execl("/usr/bin/Xvfb", "Xvfb", name.c_str(), "-auth", m_authFile.c_str(), "-nolisten", "tcp",
                    "-screen", "0", "64x64x24", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (child < 0)
        {
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline)
        {
            int status = 0;
            if (::waitpid(child, &status, WNOHANG) == child)
            {
                return;  // display taken meanwhile, or no server
            }
            struct stat record
            {
            };
            if (::stat(SocketPath(display).c_str(), &record) == 0 && S_ISSOCK(record.st_mode))
            {
                m_pid = child;
                m_display = display;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
    }

    std::string m_authFile;
    std::string m_cookie;
    pid_t m_pid = -1;
    int m_display = -1;
};

}  // namespace qvossessiontest
