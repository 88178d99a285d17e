#pragma once

// What any local user can leave in the X socket folder: a listening socket
// that never answers. A client's connection is queued and the client waits
// for the server's greeting for ever. The display number is the first free
// one of a range (no lock file, no socket file, nobody on its abstract
// name, which Xlib tries first). Also an XAuthority file for it, written in
// the file's own format.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ossession/testing/XSocketFile.h"

namespace qvossessiontest
{

class SilentXServer
{
public:
    SilentXServer(int first, int last)
    {
        ::mkdir("/tmp/.X11-unix", 01777);
        for (int number = first; number <= last && m_listener < 0; ++number)
        {
            if (::access(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), F_OK) == 0 ||
                ::access(SocketPath(number).c_str(), F_OK) == 0 || HasAbstractName(number))
            {
                continue;
            }
            m_listener = BindSocket(SocketPath(number));
            m_display = number;
        }
        if (m_listener >= 0 && ::listen(m_listener, 64) != 0)
        {
            Close();
        }
    }
    ~SilentXServer() { Close(); }
    SilentXServer(const SilentXServer&) = delete;
    SilentXServer& operator=(const SilentXServer&) = delete;

    bool IsListening() const { return m_listener >= 0; }
    int Display() const { return m_display; }
    std::string DisplayName() const { return ":" + std::to_string(m_display); }
    static std::string SocketPath(int display) { return "/tmp/.X11-unix/X" + std::to_string(display); }
    // The inode of the listening socket ("socket:[inode]" in /proc/<pid>/fd).
    ino_t ListenerInode() const
    {
        struct stat record
        {
        };
        return ::fstat(m_listener, &record) == 0 ? record.st_ino : 0;
    }

    // The pid of the next client that connects (its connection is kept, so
    // it goes on waiting); -1 once `noMoreComes` says no client will come.
    pid_t NextClient(const std::function<bool()>& noMoreComes)
    {
        for (;;)
        {
            pollfd entry{m_listener, POLLIN, 0};
            if (::poll(&entry, 1, 20) == 1)
            {
                const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection >= 0)
                {
                    m_connections.push_back(connection);
                    ucred peer{};
                    socklen_t size = sizeof(peer);
                    return ::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 ? peer.pid : -1;
                }
            }
            else if (noMoreComes())
            {
                return -1;
            }
        }
    }

    // An XAuthority file with one cookie for the display (family local,
    // address "qvtest"), each field a 16-bit big-endian length and bytes.
    bool WriteAuthFile(const std::string& path) const { return WriteAuthFileFor(path, m_display); }
    static bool WriteAuthFileFor(const std::string& path, int display)
    {
        std::string bytes;
        const auto field = [&bytes](const std::string& text) {
            bytes += static_cast<char>((text.size() >> 8) & 0xFF);
            bytes += static_cast<char>(text.size() & 0xFF);
            bytes += text;
        };
        bytes += '\x01';
        bytes += '\x00';
        field("qvtest");
        field(std::to_string(display));
        field("MIT-MAGIC-COOKIE-1");
        field(std::string(16, '\x5a'));
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << bytes;
        return static_cast<bool>(file.flush());
    }

private:
    static bool HasAbstractName(int display)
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

    void Close()
    {
        for (const int connection : m_connections)
        {
            ::close(connection);
        }
        m_connections.clear();
        if (m_listener >= 0)
        {
            ::close(m_listener);
            ::unlink(SocketPath(m_display).c_str());
        }
        m_listener = -1;
    }

    int m_display = -1;
    int m_listener = -1;
    std::vector<int> m_connections;
};

}  // namespace qvossessiontest
