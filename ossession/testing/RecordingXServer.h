#pragma once

// A listener on an X socket run by a process of its own with the given
// ids, as a local user's server would be (its socket node and what
// SO_PEERCRED tells its clients are that account's). It records every
// connection it accepts: the client's uid and pid as the kernel tells them
// (SO_PEERCRED), and, once the client sent its connection setup, the
// length of the cookie that setup carries. It either never answers (a
// client keeps waiting) or refuses every setup, as a server refuses a
// wrong cookie. Root only (it changes ids); every wait is bounded, and the
// process dies with the test (PR_SET_PDEATHSIG) and is killed by pid on
// destruction.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace qvossessiontest
{

class RecordingXServer
{
public:
    enum class Answer
    {
        Never,
        Refuse
    };
    struct Connection
    {
        uid_t uid = 0;
        pid_t pid = 0;
        // The client's parent when it was accepted, 0 when it had gone.
        pid_t parent = 0;
        // -1 until the client's setup arrived.
        int cookieBytes = -1;
    };

    RecordingXServer(uid_t uid, gid_t gid, int first, int last, Answer answer = Answer::Never)
    {
        ::mkdir("/tmp/.X11-unix", 01777);
        for (int number = first; number <= last; ++number)
        {
            if (::access(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), F_OK) != 0 &&
                ::access(SocketPath(number).c_str(), F_OK) != 0)
            {
                m_display = number;
                break;
            }
        }
        int report[2];
        if (m_display < 0 || ::pipe2(report, O_CLOEXEC) != 0)
        {
            return;
        }
        const pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid == 0)
        {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
            {
                ::_exit(126);
            }
            ::close(report[0]);
            ::alarm(600);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
            {
                ::_exit(126);
            }
            Serve(report[1], answer);
            ::_exit(0);
        }
        ::close(report[1]);
        if (m_pid < 0)
        {
            ::close(report[0]);
            return;
        }
        m_report = report[0];
        // The first line says it listens.
        std::string line;
        m_listening = ReadLine(line, std::chrono::seconds(60)) && line == "L";
    }
    ~RecordingXServer()
    {
        if (m_pid > 0)
        {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_report >= 0)
        {
            ::close(m_report);
        }
        if (m_display >= 0)
        {
            ::unlink(SocketPath(m_display).c_str());
        }
    }
    RecordingXServer(const RecordingXServer&) = delete;
    RecordingXServer& operator=(const RecordingXServer&) = delete;

    bool IsListening() const { return m_listening; }
    int Display() const { return m_display; }
    std::string DisplayName() const { return ":" + std::to_string(m_display); }
    std::string Socket() const { return SocketPath(m_display); }
    static std::string SocketPath(int display) { return "/tmp/.X11-unix/X" + std::to_string(display); }

    // Reads what the server recorded until `done` holds of it, or, once
    // `noMoreComes` says nothing more will come, what came until then.
    // Bounded by `bound` in any case.
    std::vector<Connection> Until(const std::function<bool(const std::vector<Connection>&)>& done,
                                  const std::function<bool()>& noMoreComes,
                                  std::chrono::seconds bound = std::chrono::seconds(120))
    {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (!done(m_connections) && std::chrono::steady_clock::now() < end)
        {
            const bool last = noMoreComes();
            std::string line;
            // After the last word, what is queued already.
            while (ReadLine(line, std::chrono::milliseconds(last ? 0 : 20)))
            {
                Take(line);
            }
            if (last)
            {
                break;
            }
        }
        return m_connections;
    }
    const std::vector<Connection>& Connections() const { return m_connections; }

private:
    bool ReadLine(std::string& line, std::chrono::milliseconds wait)
    {
        const auto end = std::chrono::steady_clock::now() + wait;
        for (;;)
        {
            const std::size_t newline = m_buffer.find('\n');
            if (newline != std::string::npos)
            {
                line = m_buffer.substr(0, newline);
                m_buffer.erase(0, newline + 1);
                return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            pollfd entry{m_report, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(left > 0 ? left : 0)) != 1)
            {
                return false;
            }
            char bytes[512];
            const ssize_t got = ::read(m_report, bytes, sizeof(bytes));
            if (got <= 0)
            {
                return false;
            }
            m_buffer.append(bytes, static_cast<std::size_t>(got));
        }
    }

    void Take(const std::string& line)
    {
        std::istringstream fields(line);
        char kind = 0;
        long first = 0;
        long second = 0;
        long third = 0;
        fields >> kind >> first >> second >> third;
        if (kind == 'A')
        {
            m_connections.push_back(
                {static_cast<uid_t>(first), static_cast<pid_t>(second), static_cast<pid_t>(third), -1});
        }
        else if (kind == 'S')
        {
            for (Connection& connection : m_connections)
            {
                if (connection.pid == static_cast<pid_t>(first) && connection.cookieBytes < 0)
                {
                    connection.cookieBytes = static_cast<int>(second);
                    break;
                }
            }
        }
    }

    // pid (comm) state ppid ...: 0 when the process has gone.
    static pid_t ParentOf(pid_t pid)
    {
        char path[64];
        std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
        {
            return 0;
        }
        char text[1024] = {};
        const ssize_t got = ::read(fd, text, sizeof(text) - 1);
        ::close(fd);
        const char* end = got > 0 ? std::strrchr(text, ')') : nullptr;
        int parent = 0;
        char state = 0;
        return end != nullptr && std::sscanf(end + 1, " %c %d", &state, &parent) == 2 ? parent : 0;
    }

    // In the server's process: accepts, records, and answers never or
    // with a refusal.
    void Serve(int report, Answer answer) const
    {
        const auto say = [report](const std::string& text) {
            if (::write(report, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            {
                ::_exit(0);
            }
        };
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", SocketPath(m_display).c_str());
        // As X servers make theirs: anybody may connect.
        ::umask(0);
        if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listener, 64) != 0)
        {
            ::_exit(125);
        }
        say("L\n");
        struct Client
        {
            pid_t pid;
            std::string setup;
            bool reported;
        };
        std::map<int, Client> clients;
        for (;;)
        {
            std::vector<pollfd> entries{{listener, POLLIN, 0}};
            for (const auto& [fd, client] : clients)
            {
                entries.push_back({fd, POLLIN, 0});
            }
            if (::poll(entries.data(), entries.size(), -1) < 0)
            {
                continue;
            }
            if (entries[0].revents & POLLIN)
            {
                const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                ucred peer{};
                socklen_t size = sizeof(peer);
                if (connection >= 0 && ::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0)
                {
                    clients[connection] = {peer.pid, std::string(), false};
                    say("A " + std::to_string(peer.uid) + " " + std::to_string(peer.pid) + " " +
                        std::to_string(ParentOf(peer.pid)) + "\n");
                }
            }
            for (std::size_t index = 1; index < entries.size(); ++index)
            {
                if ((entries[index].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                {
                    continue;
                }
                const int fd = entries[index].fd;
                Client& client = clients[fd];
                char bytes[4096];
                const ssize_t got = ::read(fd, bytes, sizeof(bytes));
                if (got <= 0)
                {
                    ::close(fd);
                    clients.erase(fd);
                    continue;
                }
                client.setup.append(bytes, static_cast<std::size_t>(got));
                // byte order, pad, major, minor, name length, data length, pad
                if (client.reported || client.setup.size() < 12)
                {
                    continue;
                }
                const bool little = client.setup[0] == 'l';
                const auto word = [&client, little](std::size_t at) {
                    const auto high = static_cast<unsigned char>(client.setup[little ? at + 1 : at]);
                    const auto low = static_cast<unsigned char>(client.setup[little ? at : at + 1]);
                    return (high << 8) | low;
                };
                const int nameLength = word(6);
                const int dataLength = word(8);
                const std::size_t whole = 12 + ((nameLength + 3) & ~3) + ((dataLength + 3) & ~3);
                if (client.setup.size() < whole)
                {
                    continue;
                }
                client.reported = true;
                say("S " + std::to_string(client.pid) + " " + std::to_string(dataLength) + "\n");
                if (answer == Answer::Refuse)
                {
                    // Failed, reason "No", protocol 11.0, two words follow.
                    const std::string reason = "No";
                    std::string reply(8, '\0');
                    reply[0] = 0;
                    reply[1] = static_cast<char>(reason.size());
                    reply[little ? 2 : 3] = 11;
                    reply[little ? 6 : 7] = 1;
                    reply += reason;
                    reply.append(4 - reason.size(), '\0');
                    [[maybe_unused]] const ssize_t sent = ::write(fd, reply.data(), reply.size());
                    ::close(fd);
                    clients.erase(fd);
                }
            }
        }
    }

    int m_display = -1;
    pid_t m_pid = -1;
    int m_report = -1;
    bool m_listening = false;
    std::string m_buffer;
    std::vector<Connection> m_connections;
};

}  // namespace qvossessiontest
