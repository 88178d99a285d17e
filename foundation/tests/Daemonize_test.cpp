#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>

#include <boost/filesystem/operations.hpp>
#include <cctype>
#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <thread>

#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/CurrentProcess.h"
#include "foundation/qvsystem/Daemonizer.h"
#include "foundation/qvsystem/InheritedDescriptors.h"
#include "foundation/qvsystem/SignalHandler.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/tests/OsTestSupport.h"

namespace
{

using qvostest::ChildResult;
using qvostest::Report;
using qvostest::RunInChild;
using qvostest::TempDir;
using qvsystem::Daemonizer;

std::string CurrentDirectory()
{
    char buffer[PATH_MAX] = {};
    return ::getcwd(buffer, sizeof(buffer)) != nullptr ? std::string(buffer) : std::string();
}

std::string LinkTarget(const std::string& link)
{
    char buffer[PATH_MAX] = {};
    const ssize_t length = ::readlink(link.c_str(), buffer, sizeof(buffer) - 1);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

// What the process that goes on after Daemonize looks like.
std::string DescribeSelf()
{
    const mode_t mask = ::umask(0);
    return "cwd=" + CurrentDirectory() + " umask=" + std::to_string(mask) +
           " leader=" + std::to_string(::getsid(0) == ::getpid()) + " sid=" + std::to_string(::getsid(0)) +
           " stdin=" + LinkTarget("/proc/self/fd/0") + " stdout=" + LinkTarget("/proc/self/fd/1") +
           " stderr=" + LinkTarget("/proc/self/fd/2");
}

TEST(DaemonizeTest, WithoutDetachingFailuresPrintTheirMessageAndExitWithOne)
{
    TempDir dir;
    qvostest::WriteText(dir / "file", "");
    struct Case
    {
        const char* name;
        std::string directory;
        int status;
        std::string standardError;
        std::string report;
    };
    const Case cases[] = {
        {"no executable directory", "", 1, "prog: the executable's folder could not be found\n", ""},
        {"missing directory", dir / "missing", 1,
         "prog: cannot change into the folder " + (dir / "missing") + ": No such file or directory\n", ""},
        {"a file, not a directory", dir / "file", 1,
         "prog: cannot change into the folder " + (dir / "file") + ": Not a directory\n", ""},
        {"existing directory", dir.Path(), 0, "", "cwd=" + dir.Path() + " umask=18"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const ChildResult child = RunInChild([&](int reportFd) {
            ::umask(077);
            Daemonizer("prog", c.directory, false).Daemonize();
            const mode_t mask = ::umask(0);
            Report(reportFd, "cwd=" + CurrentDirectory() + " umask=" + std::to_string(mask));
            return 0;
        });
        EXPECT_TRUE(child.Exited(c.status)) << child.Describe();
        EXPECT_EQ(c.standardError, child.standardError);
        EXPECT_EQ(c.report, child.report);
    }
}

TEST(DaemonizeTest, DetachingLeavesAGrandchildInANewSessionOnTheNullDevice)
{
    TempDir dir;
    const ChildResult child = RunInChild([&](int reportFd) {
        Report(reportFd, "before sid=" + std::to_string(::getsid(0)) + "\n");
        const pid_t starter = ::getpid();
        Daemonizer("prog", dir.Path(), true).Daemonize();
        Report(reportFd, DescribeSelf());
        // The starter, its subreaper during the start, ends and leaves it
        // to whoever adopts orphans; it adopts none itself.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (::getppid() == starter && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        int subreaper = -1;
        ::prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0);
        Report(reportFd, " parent-is-starter=" + std::to_string(::getppid() == starter) +
                             " subreaper=" + std::to_string(subreaper));
        return 0;
    });
    // The first parent ends with 0 once the detached process goes on; the
    // report arrives once the last process holding the pipe ends.
    ASSERT_TRUE(child.Exited(0)) << child.Describe();
    EXPECT_NE(std::string::npos, child.report.find(" parent-is-starter=0 subreaper=0")) << child.report;
    EXPECT_EQ("", child.standardError);
    const auto newline = child.report.find('\n');
    ASSERT_NE(std::string::npos, newline) << child.report;
    const std::string before = child.report.substr(0, newline);
    const std::string after = child.report.substr(newline + 1);
    EXPECT_EQ("cwd=" + dir.Path() + " umask=18 leader=0", after.substr(0, after.find(" sid=")));
    EXPECT_NE(std::string::npos, after.find(" stdin=/dev/null stdout=/dev/null stderr=/dev/null")) << after;
    EXPECT_EQ(std::string::npos, after.find(before.substr(7) + " ")) << before << " / " << after;
}

// Held: what the detached process says before Release reaches the
// starter's standard error (where its log goes, why its start failed), and
// the starter ends only then, with 0; without Release (the start failed
// and the process ended) the starter ends with 1, and says how the
// detached process ended unless it said why itself (status 1).
TEST(DaemonizeTest, AHeldDetachSpeaksOnTheStartersStandardErrorUntilReleased)
{
    TempDir dir;
    enum class End
    {
        Released,
        ExitOne,
        ExitThree,
        Killed,
        OtherSignal
    };
    struct Case
    {
        const char* name;
        End end;
        int status;
        std::string after;
    };
    const std::string said = "prog: logging to /somewhere\n";
    const std::string ended = "prog: the detached process ended during its start";
    const Case cases[] = {
        {"released", End::Released, 0, ""},
        {"said why and ended with 1", End::ExitOne, 1, ""},
        {"ended with 3", End::ExitThree, 1, ended + ": exit status 3\n"},
        {"killed", End::Killed, 1, ended + ": killed by SIGKILL\n"},
        {"ended by another signal", End::OtherSignal, 1, ended + ": killed by SIGUSR2\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const ChildResult child = RunInChild([&](int reportFd) {
            Daemonizer daemonizer("prog", dir.Path(), true);
            daemonizer.DaemonizeAndHold();
            std::fputs(said.c_str(), stderr);
            std::fflush(stderr);
            switch (c.end)
            {
                case End::Released:
                    break;
                case End::ExitOne:
                    ::_exit(1);
                case End::ExitThree:
                    ::_exit(3);
                case End::Killed:
                    ::kill(::getpid(), SIGKILL);
                    break;
                case End::OtherSignal:
                    ::signal(SIGUSR2, SIG_DFL);
                    ::kill(::getpid(), SIGUSR2);
                    break;
            }
            daemonizer.Release();
            std::fputs("said after the release\n", stderr);
            std::fflush(stderr);
            Report(reportFd, DescribeSelf());
            return 0;
        });
        EXPECT_TRUE(child.Exited(c.status)) << child.Describe();
        EXPECT_EQ(said + c.after, child.standardError);
        if (c.end == End::Released)
        {
            EXPECT_NE(std::string::npos, child.report.find(" stdin=/dev/null stdout=/dev/null stderr=/dev/null"))
                << child.report;
        }
    }
}

// A detached process that fails before it may go on fails its start: the
// started process waits for it and ends with 1, and the reasons are on the
// starter's standard error, which the detached process keeps until then.
TEST(DaemonizeTest, DetachedProcessThatFailsItsStartEndsTheStarterWithOne)
{
    TempDir dir;
    struct Case
    {
        const char* name;
        std::string directory;
        std::string nullDevice;
        std::string standardError;
    };
    // Each says why, once; the starter adds nothing.
    const Case cases[] = {
        {"missing directory", dir / "missing", "/dev/null",
         "prog: cannot change into the folder " + (dir / "missing") + ": No such file or directory\n"},
        {"no executable directory", "", "/dev/null", "prog: the executable's folder could not be found\n"},
        {"no null device", dir.Path(), dir / "no-null-device",
         "prog: cannot open the null device " + (dir / "no-null-device") + ": No such file or directory\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const ChildResult child = RunInChild([&](int reportFd) {
            Report(reportFd, "start;");
            Daemonizer("prog", c.directory, true, c.nullDevice).Daemonize([&] { Report(reportFd, "released;"); });
            Report(reportFd, "went on");
            return 0;
        });
        EXPECT_TRUE(child.Exited(1)) << child.Describe();
        EXPECT_EQ(c.nullDevice == "/dev/null" ? "start;" : "start;released;", child.report);
        EXPECT_EQ(c.standardError, child.standardError);
    }
}

// Stop requests around the detaching: one the starter took before it
// detached holds in the detached process, and one that reaches the starter
// while it waits for the detached process is passed on to it; the starter
// itself still ends with 0, not by the signal.
TEST(DaemonizeTest, StopRequestsOfTheStartReachTheDetachedProcess)
{
    TempDir dir;
    struct Case
    {
        const char* name;
        bool beforeDetaching;
    };
    for (const Case& c : {Case{"taken before detaching", true}, Case{"sent while the starter waits", false}})
    {
        SCOPED_TRACE(c.name);
        int inDaemon[2];
        int go[2];
        int starterGone[2];
        ASSERT_EQ(0, ::pipe(inDaemon));
        ASSERT_EQ(0, ::pipe(go));
        ASSERT_EQ(0, ::pipe(starterGone));
        int starterStatus = -1;
        pid_t starterPid = 0;
        const ChildResult starter = RunInChild(
            [&](int reportFd) {
                ::close(inDaemon[0]);
                ::close(go[1]);
                ::close(starterGone[1]);
                qvsystem::SignalHandler::Install(nullptr);
                if (c.beforeDetaching)
                {
                    ::kill(::getpid(), SIGTERM);
                }
                Daemonizer("prog", dir.Path(), true).Daemonize([&] {
                    (void)!::write(inDaemon[1], "d", 1);
                    char byte = 0;
                    (void)!::read(go[0], &byte, 1);
                });
                // Once the starter has ended, what it passed on was handled.
                char byte = 0;
                (void)!::read(starterGone[0], &byte, 1);
                const int pending = qvsystem::SignalHandler::PeekPendingSignal();
                const auto report = qvsystem::SignalHandler::TakeTerminationReport();
                Report(reportFd,
                       std::to_string(pending) + " from " + std::to_string(report ? report->senderProcessId : -1));
                return 0;
            },
            [&](pid_t pid) {
                starterPid = pid;
                ::close(inDaemon[1]);
                ::close(go[0]);
                ::close(starterGone[0]);
                char byte = 0;
                if (::read(inDaemon[0], &byte, 1) == 1 && !c.beforeDetaching)
                {
                    ::kill(pid, SIGTERM);
                }
                ::close(go[1]);
                starterStatus = qvostest::AwaitEndWithoutReaping(pid);
                ::close(starterGone[1]);
            });
        ::close(inDaemon[0]);
        EXPECT_EQ(0, starterStatus);
        EXPECT_TRUE(starter.Exited(0)) << starter.Describe();
        // Taken before detaching, the sender is the starter itself; passed
        // on, it is the starter too.
        EXPECT_EQ(std::to_string(SIGTERM) + " from " + std::to_string(starterPid), starter.report);
    }
}

// The first bytes that reach `fd`: "" at end of file, a note when nothing
// comes within a minute (a bound for failures only).
std::string FirstArrival(int fd)
{
    pollfd ready{fd, POLLIN, 0};
    int polled = 0;
    while ((polled = ::poll(&ready, 1, 60 * 1000)) < 0 && errno == EINTR)
    {
    }
    if (polled <= 0)
    {
        return "(nothing within a minute)";
    }
    char buffer[256];
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

// What arrives at `fd` up to and with `end` (or until end of file).
std::string ArrivalsUpTo(int fd, char end)
{
    std::string text;
    while (text.find(end) == std::string::npos)
    {
        const std::string more = FirstArrival(fd);
        if (more.empty() || more[0] == '(')
        {
            return text + more;
        }
        text += more;
    }
    return text;
}

// A descriptor its caller left open (without close-on-exec) is let go of by
// the detached process before its start is released, while it runs on: the
// far end of a caller's pipe or socket sees the end (the caller's pipeline
// ends), a caller's file is no longer written. The number stays taken, by
// the null device with close-on-exec. What the process opened itself after
// its first moment stays, also under a number it took again after closing
// the inherited one (an eventfd looks like any other: one inode for all);
// so does the loader's trace file, under whatever name the loader gave it
// (an empty value, one near the longest path), and everything in the
// foreground. A caller's file is let go of also where the trace variable
// names it without the process id, or where the trace's name is a link to
// it (the loader opens neither).
TEST(DaemonizeTest, TheDetachedProcessLetsGoOfWhatItsCallerLeftOpen)
{
    TempDir dir;
    enum class Kind
    {
        Pipe,
        Socket,
        File,
        LoaderTrace,
        PipeTakenAgain,
        EventfdTakenAgain
    };
    // The value of LD_DEBUG_OUTPUT.
    enum class TraceName
    {
        // A file in the test's folder.
        Usual,
        // The loader's file is ".<process id>" in the folder it started in.
        Empty,
        // Folders deep enough that the file's name is a few characters
        // short of the longest a path may be.
        NearTheLongest,
        // The caller's file.
        CallersFile,
        // A name whose trace file is a link to the caller's file.
        LinkToCallersFile,
    };
    struct Case
    {
        const char* name;
        Kind kind;
        bool detach;
        // What is under the number once released.
        bool nullDevice;
        // What the caller's end or file got of the process's write after
        // the release ("" at end of file).
        std::string callerGot;
        TraceName traceName = TraceName::Usual;
    };
    const Case cases[] = {
        {"a pipe", Kind::Pipe, true, true, ""},
        {"a socket", Kind::Socket, true, true, ""},
        {"a file", Kind::File, true, true, ""},
        {"a pipe in the foreground", Kind::Pipe, false, false, "x"},
        {"the loader's trace file", Kind::LoaderTrace, true, false, "x"},
        {"the loader's trace file, named by an empty value", Kind::LoaderTrace, true, false, "x", TraceName::Empty},
        {"the loader's trace file, its name near the longest path", Kind::LoaderTrace, true, false, "x",
         TraceName::NearTheLongest},
        {"a file the trace variable names without the process id", Kind::File, true, true, "", TraceName::CallersFile},
        {"a file the trace's name links to", Kind::File, true, true, "", TraceName::LinkToCallersFile},
        {"the number taken again for a pipe", Kind::PipeTakenAgain, true, false, ""},
        {"the number taken again for an eventfd", Kind::EventfdTakenAgain, true, false, ""},
    };
    // PATH_MAX counts the terminating zero: the trace file's name (the
    // value, '.' and a process id of at most 7 digits) is a path of 4094
    // characters at most, the value longer than the longest path less 12.
    std::string nearTheLongest = dir.Path();
    while (nearTheLongest.size() + 1 + 200 + 1 < 4086)
    {
        nearTheLongest += "/" + std::string(200, 'd');
        ASSERT_EQ(0, ::mkdir(nearTheLongest.c_str(), 0700));
    }
    nearTheLongest += "/" + std::string(4086 - nearTheLongest.size() - 1, 'l');
    ASSERT_GT(nearTheLongest.size() + 12, static_cast<std::size_t>(PATH_MAX));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string file = dir / "caller-file";
        std::string traceValue = dir / "ld";
        switch (c.traceName)
        {
            case TraceName::Usual:
                break;
            case TraceName::Empty:
                traceValue = "";
                break;
            case TraceName::NearTheLongest:
                traceValue = nearTheLongest;
                break;
            case TraceName::CallersFile:
                traceValue = file;
                break;
            case TraceName::LinkToCallersFile:
                traceValue = dir / "link";
                break;
        }
        const std::string loaderVariable = "LD_DEBUG_OUTPUT=" + traceValue;
        const char* const environment[] = {loaderVariable.c_str(), nullptr};
        // The trace file of a process, as the loader names it: relative to
        // the folder the process started in, which is `dir`.
        const auto traceOf = [&](pid_t pid) {
            const std::string name = traceValue + "." + std::to_string(pid);
            return name[0] == '/' ? name : dir / name;
        };
        // What the caller leaves open: the far end it keeps, the one given.
        int callerEnd = -1;
        int given = -1;
        switch (c.kind)
        {
            case Kind::Pipe:
            case Kind::PipeTakenAgain:
            {
                int ends[2];
                ASSERT_EQ(0, ::pipe(ends));
                callerEnd = ends[0];
                given = ends[1];
                break;
            }
            case Kind::Socket:
            {
                int ends[2];
                ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, ends));
                callerEnd = ends[0];
                given = ends[1];
                break;
            }
            case Kind::File:
                given = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                break;
            case Kind::EventfdTakenAgain:
                given = ::eventfd(0, 0);
                break;
            case Kind::LoaderTrace:
                break;
        }
        ASSERT_TRUE(c.kind == Kind::LoaderTrace || given >= 0);
        int events[2];
        int go[2];
        ASSERT_EQ(0, ::pipe2(events, O_CLOEXEC));
        ASSERT_EQ(0, ::pipe2(go, O_CLOEXEC));
        std::string trace;
        std::string atNumber;
        std::string callerGot;
        std::string end;
        const ChildResult child = RunInChild(
            [&](int) {
                ::close(events[0]);
                ::close(go[1]);
                int number = given;
                if (::chdir(dir.Path().c_str()) != 0)
                {
                    return 1;
                }
                if (c.kind == Kind::LoaderTrace)
                {
                    // As the loader opens it, before the program's first
                    // moment.
                    const std::string path = traceValue + "." + std::to_string(::getpid());
                    number = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
                }
                if (c.traceName == TraceName::LinkToCallersFile &&
                    ::symlink(file.c_str(), traceOf(::getpid()).c_str()) != 0)
                {
                    return 1;
                }
                // The program's first moment.
                const auto record = std::make_unique<qvsystem::InheritedDescriptors>();
                record->Record(environment);
                // Opened after it: the process's own.
                const int toTest = ::fcntl(events[1], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
                const int fromTest = ::fcntl(go[0], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
                if (c.kind == Kind::PipeTakenAgain || c.kind == Kind::EventfdTakenAgain)
                {
                    int own[2] = {-1, -1};
                    if (c.kind == Kind::PipeTakenAgain)
                    {
                        (void)!::pipe2(own, O_CLOEXEC);
                    }
                    else
                    {
                        own[1] = ::eventfd(0, EFD_CLOEXEC);
                    }
                    ::close(number);
                    ::dup3(own[1], number, O_CLOEXEC);
                    ::close(own[1]);
                }
                Daemonizer("prog", dir.Path(), c.detach, "/dev/null", record->Recorded()).Daemonize();
                // A late write to the number goes where the number leads.
                const bool wrote = ::write(number, c.kind == Kind::EventfdTakenAgain ? "12345678" : "x",
                                           c.kind == Kind::EventfdTakenAgain ? 8 : 1) > 0;
                const int flags = ::fcntl(number, F_GETFD);
                Report(toTest, std::to_string(::getpid()) + " " +
                                   LinkTarget("/proc/self/fd/" + std::to_string(number)) +
                                   " close-on-exec=" + std::to_string(flags >= 0 && (flags & FD_CLOEXEC) != 0) +
                                   (wrote ? "" : " (not written)") + ";");
                // Alive until the test has looked.
                char byte = 0;
                (void)!::read(fromTest, &byte, 1);
                Report(toTest, "ended");
                return 0;
            },
            [&](pid_t pid) {
                trace = traceOf(pid);
                if (given >= 0)
                {
                    ::close(given);
                }
                ::close(events[1]);
                ::close(go[0]);
                atNumber = ArrivalsUpTo(events[0], ';');
                // While the process that goes on waits for the test.
                if (callerEnd >= 0)
                {
                    callerGot = FirstArrival(callerEnd);
                }
                else if (c.kind == Kind::File || c.kind == Kind::LoaderTrace)
                {
                    callerGot = qvostest::ReadText(c.kind == Kind::File ? file : trace);
                }
                ::close(go[1]);
                end = ArrivalsUpTo(events[0], '\n');
                if (end != "ended" && !atNumber.empty() && std::isdigit(static_cast<unsigned char>(atNumber[0])) != 0)
                {
                    // Its reports keep the child's result open.
                    ::kill(std::stoi(atNumber), SIGKILL);
                }
                atNumber = atNumber.substr(atNumber.find(' ') + 1);
            });
        ::close(events[0]);
        if (callerEnd >= 0)
        {
            ::close(callerEnd);
        }
        EXPECT_TRUE(child.Exited(0)) << child.Describe();
        EXPECT_EQ("", child.standardError);
        EXPECT_EQ(c.callerGot, callerGot);
        EXPECT_EQ("ended", end) << "the process that went on ended before the test looked";
        if (c.nullDevice)
        {
            EXPECT_EQ("/dev/null close-on-exec=1;", atNumber);
        }
        else
        {
            EXPECT_EQ(std::string::npos, atNumber.find("/dev/null")) << atNumber;
            EXPECT_EQ(std::string::npos, atNumber.find("not written")) << atNumber;
            EXPECT_NE(std::string::npos, atNumber.find(c.kind == Kind::LoaderTrace ? trace : ":[")) << atNumber;
        }
    }
}

TEST(ExecutablePathTest, DirectoryRuleForQvBin)
{
    struct Case
    {
        const char* path;
        const wchar_t* directory;
    };
    const Case cases[] = {
        {"/opt/product/qv_bin/daemon", L"/opt/product/"},
        {"/opt/product/bin/daemon", L"/opt/product/bin/"},
        {"/opt/product/qv_bin2/daemon", L"/opt/product/qv_bin2/"},
        {"/opt/qv_bin/product/daemon", L"/opt/qv_bin/product/"},
        {"/qv_bin/daemon", L"/"},
        {"/daemon", L"/"},
        {"", L""},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.directory, qvsystem::ExecutableDirectoryOf(c.path)) << c.path;
    }
}

TEST(ExecutablePathTest, ReadsTheLinkOfTheRunningExecutable)
{
    TempDir dir;
    boost::filesystem::create_directories(dir / "install/qv_bin");
    qvostest::WriteText(dir / "install/qv_bin/daemon", "");
    ASSERT_EQ(0, ::symlink((dir / "install/qv_bin/daemon").c_str(), (dir / "exe").c_str()));
    EXPECT_EQ(dir / "install/qv_bin/daemon", qvsystem::GetExecutablePath(dir / "exe"));
    EXPECT_EQ(qvstd::Utf8ToWide(dir / "install/"), qvsystem::GetExecutableDirectory(dir / "exe"));

    // This test program itself.
    const std::string self = LinkTarget("/proc/self/exe");
    EXPECT_EQ(self, qvsystem::GetExecutablePath());
    EXPECT_EQ(qvstd::Utf8ToWide(self), qvsystem::GetExecutablePathW());
    EXPECT_EQ(qvstd::Utf8ToWide(boost::filesystem::path(self).parent_path().string() + "/"),
              qvsystem::GetExecutableDirectory());

    qvtesting::CapturingLogSink sink;
    EXPECT_EQ("", qvsystem::GetExecutablePath(dir / "no-link"));
    EXPECT_EQ(L"", qvsystem::GetExecutableDirectory(dir / "no-link"));
    EXPECT_TRUE(sink.Contains(300, L"GetExecutablePath: cannot get app dir")) << sink.Dump();
}

TEST(ExecutablePathTest, ProcessIdentityWrappers)
{
    EXPECT_EQ(::getpid(), qvsystem::GetCurrentProcessId());
    EXPECT_EQ(::getuid() == 0, qvsystem::IsRootUser());
    EXPECT_EQ(static_cast<std::int64_t>(::getpid()), qvsystem::GetCurrentThreadId());  // gtest's main thread
}

}  // namespace
