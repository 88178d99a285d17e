/*
 * Checks the process queries twice, once on text and folders written by the tests and once on the
 * live /proc. The parsers take their text as an argument, and the fake tests pass the temporary
 * root as the last argument of a query, which the live tests leave out. A fixture lays down the
 * terminal driver table, and each test adds the process folders it needs before it queries them.
 * The live tests start real children and have to wait for their arguments, or for their end,
 * before the expected values hold.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/Environment.h"
#include "foundation/qvsystem/ProcessQueries.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/tests/OsTestSupport.h"

extern char** environ;

namespace
{

using qvostest::TempDir;
using qvostest::WriteText;
using namespace qvsystem;

// /proc/<pid>/stat of a real `cat`, taken on Debian 12; the tests put other
// names, states and terminals into it.
std::string StatLine(const std::string& pid, const std::string& name, char state, unsigned ttyNumber = 0)
{
    // After the state come parent 19626, group 19626, session 4463 and the terminal number; the
    // start time 67120 follows much later. The parser test repeats these numbers, so both have to
    // change together.
    return pid + " (" + name + ") " + state + " 19626 19626 4463 " + std::to_string(ttyNumber) +
           " -1 4194304 99 0 0 0 0 1 0 0 20 0 1 0 67120 3133440 389 18446744073709551615 94474449752064 "
           "94474449771945 140725595908272 0 0 0 0 0 0 0 0 0 17 6 0 0 0 0 0 94474449787952 94474449789568 "
           "94475212533760 140725595916743 140725595916763 140725595916763 140725595918315 0\n";
}

// /proc/tty/drivers of the same machine.
const char* const kTtyDrivers =
    "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
    "/dev/console         /dev/console    5       1 system:console\n"
    "/dev/ptmx            /dev/ptmx       5       2 system\n"
    "/dev/vc/0            /dev/vc/0       4       0 system:vtmaster\n"
    "serial               /dev/ttyS       4      64 serial\n"
    "pty_slave            /dev/pts      136 0-1048575 pty:slave\n"
    "pty_master           /dev/ptm      128 0-1048575 pty:master\n"
    "unknown              /dev/tty        4 1-63 console\n";

TEST(ProcessStatTest, NameIsReadUpToTheLastParenthesis)
{
    struct Case
    {
        std::string name;
        char state;
    };
    // The kernel puts the name between parentheses without escaping it, so a name may look like
    // the end of the field. For "x) Z 1 2 3 (y" in state D, a reader stopping at the first closing
    // parenthesis would report the name x and state Z.
    const Case cases[] = {
        {"cat", 'R'}, {"a b", 'S'}, {") Z (", 'S'}, {"x) Z 1 2 3 (y", 'D'}, {"", 'T'}, {"((", 'Z'},
    };
    for (const Case& c : cases)
    {
        // 1027 is major 4, minor 3 in the packed form of a device number (4 * 256 + 3), the same
        // terminal as makedev(4, 3) in the tests below.
        const auto stat = ParseProcessStat(StatLine("19628", c.name, c.state, 1027));
        ASSERT_TRUE(stat) << c.name;
        EXPECT_EQ(c.name, stat->name);
        EXPECT_EQ(c.state, stat->state) << c.name;
        EXPECT_EQ(19626, stat->parentId) << c.name;
        EXPECT_EQ(19626, stat->processGroupId);
        EXPECT_EQ(4463, stat->sessionId);
        EXPECT_EQ(1027u, stat->ttyNumber) << c.name;
        EXPECT_EQ(67120u, stat->startTime) << c.name;
    }
    // Each line goes wrong at another place: nothing at all, no parentheses, no state, a state of
    // two letters, and an end before the start time. The parser has to return nothing rather than
    // a half-filled result.
    for (const char* broken : {"", "19628 cat R 1 2 3", "19628 (cat)", "19628 (cat) RR 1 1 1 0",
                               "19628 (cat) R 19626 19626 4463 0 -1 4194304 99 0"})
    {
        EXPECT_FALSE(ParseProcessStat(broken)) << broken;
    }
}

TEST(ProcessStatTest, VirtualTerminalFromTheDriverTable)
{
    struct Case
    {
        dev_t ttyNumber;
        int terminal;
    };
    // Several drivers share major 4, so the minor decides: the table gives the console driver
    // 1-63, which makes 1 and 63 the edges, while 0 belongs to system:vtmaster and 64 to serial.
    // Pseudo terminals (136), the major 5 devices and the number 0 of a process without a terminal
    // give -1.
    const Case cases[] = {
        {makedev(4, 3), 3},   {makedev(4, 1), 1},  {makedev(4, 63), 63},
        {makedev(4, 64), -1}, {makedev(4, 0), -1}, {makedev(136, 2), -1},
        {makedev(5, 0), -1},  {makedev(5, 1), -1}, {0, -1},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.terminal, VirtualTerminalFromDrivers(c.ttyNumber, kTtyDrivers)) << c.ttyNumber;
    }
    EXPECT_EQ(-1, VirtualTerminalFromDrivers(makedev(4, 3), ""));
}

// A proc tree in a temporary folder.
class FakeProcTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ::mkdir((root_ / "tty").c_str(), 0755);
        ::mkdir((root_ / "net").c_str(), 0755);
        WriteText(root_ / "tty/drivers", kTtyDrivers);
    }

    // Makes the folder of one process and returns its path; the caller adds the files. The
    // parameter is wider than a process id so that ProcessList can make a name that does not fit
    // one.
    std::string Process(long long pid)
    {
        const std::string folder = root_ / std::to_string(pid);
        ::mkdir(folder.c_str(), 0755);
        return folder;
    }

    TempDir root_;
};

TEST_F(FakeProcTest, StatFileQueries)
{
    WriteText(Process(101) + "/stat", StatLine("101", "evil) Z (x", 'S', makedev(4, 3)));
    WriteText(Process(102) + "/stat", StatLine("102", "a b", 'Z'));
    WriteText(Process(103) + "/stat", StatLine("103", "pts", 'S', makedev(136, 0)));
    Process(104);                                     // no stat file
    ::mkdir((Process(105) + "/stat").c_str(), 0755);  // unreadable as a file
    WriteText(Process(106) + "/stat", "106 (cut) S 1");

    struct Case
    {
        int pid;
        bool zombie;
        int terminal;
    };
    // The last three have no stat file, a folder in its place and a line cut short. They count as
    // no zombie and no terminal instead of raising an error.
    const Case cases[] = {{101, false, 3},  {102, true, -1},  {103, false, -1},
                          {104, false, -1}, {105, false, -1}, {106, false, -1}};
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.zombie, IsZombieProcess(c.pid, root_.Path())) << c.pid;
        EXPECT_EQ(c.terminal, GetProcessVirtualTerminal(c.pid, root_.Path())) << c.pid;
    }

    // Without the driver table no terminal is known.
    ::unlink((root_ / "tty/drivers").c_str());
    EXPECT_EQ(-1, GetProcessVirtualTerminal(101, root_.Path()));
}

TEST_F(FakeProcTest, ProcessList)
{
    Process(1);
    Process(4711);
    Process(2147483647);
    Process(99999999999);  // does not fit an id
    ::mkdir((root_ / "12abc").c_str(), 0755);
    ::symlink("4711", (root_ / "self").c_str());
    auto list = GetProcessList(root_.Path());
    std::sort(list.begin(), list.end());
    // The folder 12abc counts as 12, because the digits at its start are taken. The link self and
    // the folders tty and net start with no digit and stay out.
    EXPECT_EQ((std::vector<std::int32_t>{1, 12, 4711, 2147483647}), list);

    qvtesting::CapturingLogSink log;
    EXPECT_TRUE(GetProcessList(root_ / "missing").empty());
    EXPECT_TRUE(log.Contains(300, L"GetProcessList: Could not open '" + qvstd::Utf8ToWide(root_ / "missing") +
                                      L"'. errno: 2\t (No such file or directory)"));
}

TEST_F(FakeProcTest, CommandLineExecutableAndEnvironment)
{
    struct Case
    {
        std::string cmdline;
        std::vector<std::string> arguments;
    };
    // The lengths are given because a zero byte would end a plain literal. "\0005" is a zero byte
    // followed by the digit 5, as an octal escape takes three digits at most, so the first case is
    // 10 + 1 + 1 + 1 = 13 bytes. An empty argument ends the list, hence {"a"} for the second case
    // and nothing for the last.
    const Case cases[] = {
        {std::string("/bin/sleep\0005\0", 13), {"/bin/sleep", "5"}},
        {std::string("a\0\0b\0", 5), {"a"}},
        {"", {}},  // kernel thread
        {"no terminator", {"no terminator"}},
        {std::string("\0x\0", 3), {}},
    };
    int pid = 200;
    for (const Case& c : cases)
    {
        WriteText(Process(++pid) + "/cmdline", c.cmdline);
        EXPECT_EQ(c.arguments, GetProcessCommandLine(pid, root_.Path())) << pid;
    }
    EXPECT_TRUE(GetProcessCommandLine(299, root_.Path()).empty());
    EXPECT_TRUE(GetProcessCommandLine(0, root_.Path()).empty());

    const std::string folder = Process(300);
    ::symlink("/usr/bin/tool (deleted)", (folder + "/exe").c_str());
    bool deleted = false;
    // Linux appends " (deleted)" to the link of a program whose file is gone. The query cuts that
    // ending off and reports it through the flag.
    EXPECT_EQ("/usr/bin/tool", GetProcessExecutablePath(300, nullptr, &deleted, root_.Path()));
    EXPECT_TRUE(deleted);
    ::symlink("/opt/a (deleted)/tool", (Process(301) + "/exe").c_str());
    // Here the word stands in the middle of the path and is part of it. The flag is still true
    // from the call before, so the check below also shows that the query writes false into it.
    EXPECT_EQ("/opt/a (deleted)/tool", GetProcessExecutablePath(301, nullptr, &deleted, root_.Path()));
    EXPECT_FALSE(deleted);
    int error = 0;
    EXPECT_EQ("", GetProcessExecutablePath(302, &error, nullptr, root_.Path()));
    EXPECT_EQ(ENOENT, error);

    // A huge environment (4 MiB) comes back whole.
    std::string environ;
    // Each entry takes about 100 bytes, so 40000 of them come to about 4 million. LAST goes to the
    // very end, where a reader that stopped early would lose it.
    for (int i = 0; i < 40000; ++i)
    {
        environ += "VAR" + std::to_string(i) + "=" + std::string(90, 'v') + '\0';
    }
    environ += std::string("LAST=x y\0", 9);
    WriteText(Process(303) + "/environ", environ);
    Environment read;
    ASSERT_TRUE(read.ReadFromProcess(303, true, root_.Path()));
    EXPECT_EQ(40001u, read.Size());
    EXPECT_EQ("x y", read.Get("LAST"));
}

// A unix socket bound to a path, listening.
class ListeningSocket
{
public:
    explicit ListeningSocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        // The braces set the whole address to zero, so the path stays terminated: copy adds no
        // zero itself and is held to one byte less than the field. A longer path would be cut.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof(address.sun_path) - 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd_, 1) != 0)
        {
            throw std::runtime_error("bind failed");
        }
    }
    ~ListeningSocket() { ::close(fd_); }
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;

private:
    int fd_;
};

TEST_F(FakeProcTest, SocketTableAndOpenFiles)
{
    // Lines as the kernel writes them: a listening socket with a path, its
    // accepted connection (same path), an unbound one, an abstract one, a
    // path with a blank and an inode past 32 bits.
    TempDir sockets;
    const std::string socketPath = sockets / "X0";
    const std::string blankPath = sockets / "a b";
    ListeningSocket listening(socketPath);
    ListeningSocket blank(blankPath);
    const std::string table =
        "Num       RefCount Protocol Flags    Type St Inode Path\n"
        "00000000b1305690: 00000002 00000000 00010000 0001 01 5000000000 " +
        socketPath +
        "\n"
        "00000000dd33fb28: 00000003 00000000 00000000 0001 03    59\n"
        "00000000aa33fb28: 00000003 00000000 00000000 0001 03 5000000001 " +
        socketPath +
        "\n"
        "000000004c3a61c4: 00000002 00000000 00010000 0001 01 31338 @/tmp/dbus-abstract\n"
        "000000004c3a61c5: 00000002 00000000 00010000 0001 01 77 " +
        blankPath + "\n";
    WriteText(root_ / "net/unix", table);

    const UnixSocketTable parsed = UnixSocketTable::Parse(table);
    // Counts paths, not lines: five sockets give three entries, because X0 appears twice and the
    // socket 59 has no path.
    EXPECT_EQ(3u, parsed.Size());
    ASSERT_TRUE(parsed.InodesOf(socketPath));
    // Both inodes of X0 are kept, in the order of the table and in 64 bits. The second one matters
    // because process 401 below holds the accepted connection without the listening socket.
    EXPECT_EQ((std::vector<std::uint64_t>{5000000000ULL, 5000000001ULL}), *parsed.InodesOf(socketPath));
    ASSERT_TRUE(parsed.InodesOf(blankPath));
    EXPECT_EQ(77u, parsed.InodesOf(blankPath)->front());
    EXPECT_TRUE(parsed.InodesOf("@/tmp/dbus-abstract"));
    EXPECT_FALSE(parsed.InodesOf("59"));

    const std::string regular = sockets / "file";
    WriteText(regular, "x");
    const std::string fifo = sockets / "fifo";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));

    // 401 holds the accepted connection, the file and the FIFO; 402 holds
    // an unrelated socket; 403 has no fd folder.
    const std::string fd401 = Process(401) + "/fd";
    ::mkdir(fd401.c_str(), 0755);
    ::symlink("socket:[5000000001]", (fd401 + "/3").c_str());
    ::symlink(regular.c_str(), (fd401 + "/4").c_str());
    ::symlink(fifo.c_str(), (fd401 + "/5").c_str());
    ::symlink("/dev/null", (fd401 + "/0").c_str());
    const std::string fd402 = Process(402) + "/fd";
    ::mkdir(fd402.c_str(), 0755);
    ::symlink("socket:[705032704]", (fd402 + "/3").c_str());  // 5000000000 cut to 32 bits
    ::symlink("socket:[77]", (fd402 + "/4").c_str());
    Process(403);

    struct Case
    {
        int pid;
        std::string path;
        bool open;
    };
    // 401 has X0 open through the accepted connection alone. 402 does not: its link says
    // 705032704, which is 5000000000 - 4294967296, and an inode kept in 32 bits would match it by
    // mistake. A FIFO gives false although descriptor 5 points to it.
    const Case cases[] = {
        {401, socketPath, true}, {401, regular, true},           {401, fifo, false},
        {401, blankPath, false}, {402, socketPath, false},       {402, blankPath, true},
        {403, regular, false},   {401, sockets / "none", false}, {0, regular, false},
    };
    const UnixSocketTable read = UnixSocketTable::Read(root_.Path());
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.open, HasFileOpen(c.pid, c.path, root_.Path())) << c.pid << " " << c.path;
        EXPECT_EQ(c.open, HasFileOpen(c.pid, c.path, read, root_.Path())) << c.pid << " " << c.path;
    }
    EXPECT_EQ(0u, UnixSocketTable::Read(root_ / "missing").Size());
}

// A child of the test: /bin/sleep, or a shell that stays a shell.
class Child
{
public:
    // Takes the strings by value because the spawn call wants writable pointers into them, and
    // they have to stay alive until it returns. Both pointer lists end with a null. An empty
    // environment means that of the test, so a child without variables cannot be made here.
    explicit Child(std::vector<std::string> argv, std::vector<std::string> environment = {})
    {
        std::vector<char*> arguments;
        for (std::string& argument : argv)
        {
            arguments.push_back(argument.data());
        }
        arguments.push_back(nullptr);
        std::vector<char*> entries;
        for (std::string& entry : environment)
        {
            entries.push_back(entry.data());
        }
        entries.push_back(nullptr);
        if (::posix_spawn(&pid_, arguments.front(), nullptr, nullptr, arguments.data(),
                          environment.empty() ? environ : entries.data()) != 0)
        {
            throw std::runtime_error("spawn failed");
        }
    }
    ~Child()
    {
        // Skips a child that was reaped: its id is -1 then, and kill with -1 would signal every
        // process the test may reach.
        if (pid_ > 0)
        {
            ::kill(pid_, SIGKILL);
            Reap();
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return pid_; }
    // The parent of a spawn goes on before the kernel has set up the new
    // program's arguments; until then the command line reads empty.
    bool AwaitArguments()
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (qvostest::ReadText("/proc/" + std::to_string(pid_) + "/cmdline").empty())
        {
            if (std::chrono::steady_clock::now() > until)
            {
                return false;
            }
            ::usleep(1000);
        }
        return true;
    }
    // Waits (bounded) until the child is a zombie, without reaping it.
    bool AwaitZombie()
    {
        siginfo_t info{};
        // WNOWAIT leaves the zombie in place, so a later Reap still finds it. The call blocks
        // until the child ends, so the child must have been told to end before.
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0;
    }
    void Reap()
    {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR)
        {
        }
        // Keeps the destructor from signalling an id that may belong to another process by now.
        // Pid returns -1 from here on, so a test that needs the old id has to copy it first.
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

std::string RealPath(const std::string& path)
{
    // The kernel reports a program's real file, and /bin is a link to /usr/bin on many systems, so
    // expected paths have to be resolved too. A path that cannot be resolved gives an empty
    // string.
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

TEST(RealProcTest, OwnProcessAndAChild)
{
    const pid_t self = ::getpid();
    EXPECT_TRUE(IsProcessRunning(self));
    EXPECT_FALSE(IsZombieProcess(self));
    EXPECT_EQ(RealPath(program_invocation_name), GetProcessExecutablePath(self));
    const auto own = GetProcessList();
    EXPECT_NE(own.end(), std::find(own.begin(), own.end(), self));
    struct stat owner
    {
    };
    ASSERT_TRUE(GetProcessOwnerStat(owner, self));
    EXPECT_EQ(::geteuid(), owner.st_uid);

    Child child({"/bin/sleep", "60"}, {"QV_PROBE=found it", "PATH=/bin"});
    const pid_t pid = child.Pid();
    ASSERT_TRUE(child.AwaitArguments());
    EXPECT_TRUE(IsProcessRunning(pid));
    EXPECT_EQ(RealPath("/bin/sleep"), GetProcessExecutablePath(pid));
    EXPECT_EQ((std::vector<std::string>{"/bin/sleep", "60"}), GetProcessCommandLine(pid));
    EXPECT_EQ("found it", Environment(pid).Get("QV_PROBE"));
    const auto stat = ReadProcessStat(pid);
    ASSERT_TRUE(stat);
    EXPECT_EQ(self, stat->parentId);
    EXPECT_EQ("sleep", stat->name);
    // Start times count in clock ticks, so a child started in the same tick as the test may have
    // the same value; hence not strictly greater.
    EXPECT_GE(stat->startTime, ReadProcessStat(self)->startTime);
    EXPECT_TRUE(GetProcessOwnerStat(owner, pid));
    // A child of a test run has no virtual console (a pseudo terminal at most).
    EXPECT_EQ(-1, GetProcessVirtualTerminal(pid));

    ::kill(pid, SIGKILL);
    ASSERT_TRUE(child.AwaitZombie());
    EXPECT_TRUE(IsZombieProcess(pid));
    // A zombie still has its id, yet it counts as not running, its command line reads empty and
    // its owner is no longer given.
    EXPECT_FALSE(IsProcessRunning(pid));
    EXPECT_FALSE(GetProcessOwnerStat(owner, pid));
    EXPECT_TRUE(GetProcessCommandLine(pid).empty());
    child.Reap();
    EXPECT_FALSE(IsProcessRunning(pid));
    EXPECT_FALSE(IsZombieProcess(pid));
    EXPECT_TRUE(GetProcessCommandLine(pid).empty());
    EXPECT_EQ("", GetProcessExecutablePath(pid));
    // Id 0 is the own process group.
    EXPECT_TRUE(IsProcessRunning(0));
    EXPECT_FALSE(GetProcessOwnerStat(owner, 0));
}

TEST(RealProcTest, EmptyArgumentEndsTheCommandLine)
{
    // The shell stays alive (a second command), so its own arguments are read.
    Child shell({"/bin/sh", "-c", "/bin/sleep 60; :", "a", "", "b"});
    ASSERT_TRUE(shell.AwaitArguments());
    EXPECT_EQ((std::vector<std::string>{"/bin/sh", "-c", "/bin/sleep 60; :", "a"}), GetProcessCommandLine(shell.Pid()));
    ::kill(shell.Pid(), SIGKILL);
}

TEST(RealProcTest, OpenFilesAndSockets)
{
    TempDir dir;
    const std::string socketPath = dir / "sock";
    const std::string regular = dir / "file";
    const std::string fifo = dir / "fifo";
    WriteText(regular, "x");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    const pid_t self = ::getpid();

    EXPECT_FALSE(HasFileOpen(self, socketPath));
    EXPECT_FALSE(HasFileOpen(self, regular));
    {
        ListeningSocket listening(socketPath);
        const int file = ::open(regular.c_str(), O_RDONLY | O_CLOEXEC);
        // Opening a FIFO for both reading and writing does not wait for a second party, so the
        // test cannot hang here.
        const int pipeEnd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        EXPECT_TRUE(HasFileOpen(self, socketPath));
        EXPECT_TRUE(HasFileOpen(self, socketPath, UnixSocketTable::Read()));
        EXPECT_TRUE(HasFileOpen(self, regular));
        EXPECT_FALSE(HasFileOpen(self, fifo));
        // The socket and both files carry close-on-exec, so the sleep inherits none of them.
        // Without it the two checks below would find them open in the child.
        Child other({"/bin/sleep", "60"});
        EXPECT_FALSE(HasFileOpen(other.Pid(), socketPath));
        EXPECT_FALSE(HasFileOpen(other.Pid(), regular));
        ::close(file);
        ::close(pipeEnd);
    }
    EXPECT_FALSE(HasFileOpen(self, regular));
}

}  // namespace
