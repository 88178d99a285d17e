// The check of who listens on the main daemon's port: on literal proc trees,
// and for real against listeners of this process and of another user.

#include "ipc/qvinterprocessbase/PeerValidator.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/qvapplog/Log.h"
#include "foundation/testing/CapturingLogSink.h"
#include "tests/support/StandinMainDaemon.h"

namespace
{

using qvinterprocessbase::ProcNetPeerValidator;

// FakeProc writes this title line in front of the socket lines of both tables, so even a table
// without sockets holds one line that is not a socket.
const char* const kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// A line of "net/tcp": local endpoint, state, uid and inode.
std::string TcpLine(const std::string& local, const std::string& state, int uid, unsigned long inode)
{
    // The columns follow the kernel's table: state 0A is a listening socket and 01 an established
    // connection, addresses and ports are hexadecimal, uid and inode decimal. The inode is what
    // ties a line to the process that holds the socket.
    return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000 " +
           std::to_string(uid) + "        0 " + std::to_string(inode) + " 1 0000000000000000 100 0 0 10 0\n";
}

std::string Tcp6Line(const std::string& local, int uid, unsigned long inode)
{
    // The remote address has 32 hex digits here instead of 8, and the state is fixed at 0A, so a
    // line made by this function is a listener.
    return "   0: " + local + " 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000 " +
           std::to_string(uid) + "        0 " + std::to_string(inode) + " 1 0000000000000000 100 0 0 10 0\n";
}

// One process folder of the tree. `uidLine` holds the real, effective, saved and file system uid,
// parted by tabs, so "0\t1000\t0\t0" is a process started by root that acts as user 1000.
// `sockets` holds the inodes of its open sockets.
struct Process
{
    std::string pid;
    std::string uidLine;
    std::vector<unsigned long> sockets;
};

class FakeProc
{
public:
    FakeProc()
    {
        // mkdtemp writes the final name into this buffer, so it has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/qv_proc_XXXXXX";
        m_root = mkdtemp(pattern);
        mkdir((m_root + "/net").c_str(), 0755);
    }
    ~FakeProc() { std::system(("rm -rf '" + m_root + "'").c_str()); }

    // The temporary stream is closed at the end of the statement, so the lines are in the file
    // before a validator reads it. A second call replaces the table instead of adding to it.
    void Tcp(const std::string& lines) { std::ofstream(m_root + "/net/tcp") << kTcpHeader << lines; }
    void Tcp6(const std::string& lines) { std::ofstream(m_root + "/net/tcp6") << kTcpHeader << lines; }
    void Add(const Process& process)
    {
        const std::string folder = m_root + "/" + process.pid;
        mkdir(folder.c_str(), 0755);
        mkdir((folder + "/fd").c_str(), 0755);
        std::ofstream(folder + "/status") << "Name:\tdaemon\nUid:\t" << process.uidLine << "\nGid:\t0\t0\t0\t0\n";
        int fd = 3;
        for (const unsigned long inode : process.sockets)
        {
            const std::string link = folder + "/fd/" + std::to_string(fd++);
            // The link points at nothing that exists; its text, such as "socket:[111]", is what
            // matters, as with the real descriptor links in /proc.
            EXPECT_EQ(symlink(("socket:[" + std::to_string(inode) + "]").c_str(), link.c_str()), 0);
        }
        // Descriptor 0 is not a socket, so a search through the folder also has to pass over links
        // of another form.
        EXPECT_EQ(symlink("/dev/null", (folder + "/fd/0").c_str()), 0);
    }
    const std::string& Root() const { return m_root; }

private:
    std::string m_root;
};

TEST(ProcNetPeerValidator, DecidesFromTheProcTree)
{
    // Port 5939 is 0x1733; 127.0.0.1 is printed as 0100007F.
    struct Case
    {
        const char* name;
        std::string tcp;
        std::string tcp6;
        std::vector<Process> processes;
        bool trusted;
        // Part of the text an Error entry has to contain; null leaves the log unchecked for that
        // row.
        const wchar_t* log;
    };
    // Holds inode 111, the one in most of the listener lines below, so a row can change the table
    // or the holder and leave the other side valid.
    const Process rootDaemon{"100", "0\t0\t0\t0", {111}};
    const Case cases[] = {
        {"root listener on loopback", TcpLine("0100007F:1733", "0A", 0, 111), "", {rootDaemon}, true, nullptr},
        {"root listener on any address", TcpLine("00000000:1733", "0A", 0, 111), "", {rootDaemon}, true, nullptr},
        {"root listener on IPv6 any",
         "",
         Tcp6Line("00000000000000000000000000000000:1733", 0, 111),
         {rootDaemon},
         true,
         nullptr},
        {"listener of another user",
         TcpLine("0100007F:1733", "0A", 1000, 111),
         "",
         {rootDaemon},
         false,
         L"belongs to uid 1000"},
        {"process with another effective user",
         TcpLine("0100007F:1733", "0A", 0, 111),
         "",
         {{"100", "0\t1000\t0\t0", {111}}},
         false,
         L"does not run as uid 0"},
        {"second holder of another user",
         TcpLine("0100007F:1733", "0A", 0, 111),
         "",
         {rootDaemon, {"200", "1000\t1000\t1000\t1000", {111}}},
         false,
         L"process 200"},
        {"nobody holds the socket",
         TcpLine("0100007F:1733", "0A", 0, 111),
         "",
         {{"100", "0\t0\t0\t0", {222}}},
         false,
         L"no process found"},
        {"only another port listens",
         TcpLine("0100007F:1734", "0A", 0, 111),
         "",
         {rootDaemon},
         false,
         L"no listening socket found for port 5939"},
        {"only a connection, no listener",
         TcpLine("0100007F:1733", "01", 0, 111),
         "",
         {rootDaemon},
         false,
         L"no listening socket"},
        {"listener on another address",
         TcpLine("0101A8C0:1733", "0A", 0, 111),
         "",
         {rootDaemon},
         false,
         L"no listening socket"},
        {"a second listener of another user",
         TcpLine("0100007F:1733", "0A", 0, 111) + TcpLine("00000000:1733", "0A", 1000, 333),
         "",
         {rootDaemon, {"300", "1000\t1000\t1000\t1000", {333}}},
         false,
         L"belongs to uid 1000"},
        {"garbage lines are skipped",
         "garbage\n" + TcpLine("0100007F:1733", "0A", 0, 111),
         "",
         {rootDaemon},
         true,
         nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeProc proc;
        proc.Tcp(c.tcp);
        proc.Tcp6(c.tcp6);
        for (const Process& process : c.processes)
        {
            proc.Add(process);
        }
        // Has to exist before the validator is asked, or the entry with the reason for a refusal
        // would not be captured.
        qvtesting::CapturingLogSink sink;
        ProcNetPeerValidator validator(proc.Root());
        EXPECT_EQ(validator.IsTrustedPeer(boost::asio::ip::address_v4::loopback(), 5939), c.trusted);
        if (c.log != nullptr)
        {
            EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Error, c.log)) << sink.Dump();
        }
    }
}

TEST(ProcNetPeerValidator, RealListeners)
{
    // Only root can change to user 65534 in the child, and the first check needs this process's
    // own listener to belong to uid 0.
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "needs root to listen as another user";
    }
    // The stand-in listens in this process, as root.
    qvstandin::StandinMainDaemon daemon;
    ProcNetPeerValidator validator;
    EXPECT_TRUE(validator.IsTrustedPeer(boost::asio::ip::address_v4::loopback(), daemon.Port()));

    // A listener of user 65534 in a child process.
    int ready[2];
    // `ready` carries the port from child to parent; `release` carries no data, and its closing
    // tells the child to end.
    int release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    if (child == 0)
    {
        close(ready[0]);
        // Without this the child would itself keep a write end open, and its read below would
        // never see the end of the pipe.
        close(release[1]);
        // Stays 0 if any step below fails. The parent asserts on that, so the child needs no test
        // assertions of its own.
        std::uint16_t port = 0;
        // The group goes first: after setuid has given up root, setgid would no longer be
        // permitted.
        if (setgid(65534) == 0 && setuid(65534) == 0)
        {
            const int s = socket(AF_INET, SOCK_STREAM, 0);
            // The port is left at zero, so the kernel picks a free one at bind and getsockname
            // reads it back.
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof(address);
            if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(s, 1) == 0 &&
                getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            {
                port = ntohs(address.sin_port);
            }
        }
        (void)write(ready[1], &port, sizeof(port));
        // The read blocks until the parent closes its end, which keeps the listener open while the
        // parent checks it.
        char ignored = 0;
        (void)read(release[0], &ignored, 1);
        // Leaves without running the exit handlers and destructors copied from the parent, and
        // without going on into the rest of the test.
        _exit(0);
    }
    // With the parent's write end closed, a child that dies early gives a short read below instead
    // of a wait without end.
    close(ready[1]);
    close(release[0]);
    std::uint16_t port = 0;
    ASSERT_EQ(read(ready[0], &port, sizeof(port)), static_cast<ssize_t>(sizeof(port)));
    ASSERT_NE(port, 0);
    // The same listener is refused when root is expected and accepted when user 65534 is, so the
    // refusal rests on the user and not on a failure to find the socket.
    EXPECT_FALSE(validator.IsTrustedPeer(boost::asio::ip::address_v4::loopback(), port));
    EXPECT_TRUE(ProcNetPeerValidator("/proc", 65534).IsTrustedPeer(boost::asio::ip::address_v4::loopback(), port));
    close(release[1]);
    close(ready[0]);
    int status = 0;
    // Returns once the child has ended and its listening socket is closed; without the wait the
    // last check could still find the listener.
    waitpid(child, &status, 0);
    // Nobody listens there any more.
    EXPECT_FALSE(validator.IsTrustedPeer(boost::asio::ip::address_v4::loopback(), port));
}

}  // namespace
