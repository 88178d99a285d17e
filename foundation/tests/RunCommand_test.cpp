#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/qvsystem/Environment.h"
#include "foundation/qvsystem/RunCommand.h"
#include "foundation/qvsystem/UniqueFd.h"
#include "foundation/tests/OsTestSupport.h"
#include "foundation/tests/TestLatch.h"

namespace
{

using qvsystem::CommandOptions;
using qvsystem::CommandResult;
using qvsystem::RunCommand;
using namespace std::chrono_literals;

// Package name -> version as dpkg itself keeps them, read straight from its
// status file (only installed packages).
std::map<std::string, std::string> InstalledFromStatusFile()
{
    std::map<std::string, std::string> packages;
    std::ifstream status("/var/lib/dpkg/status");
    std::string line;
    std::string package;
    std::string version;
    bool installed = false;
    auto flush = [&] {
        if (!package.empty() && installed)
        {
            packages[package] = version;
        }
        package.clear();
        version.clear();
        installed = false;
    };
    while (std::getline(status, line))
    {
        if (line.empty())
        {
            flush();
        }
        else if (line.rfind("Package: ", 0) == 0)
        {
            package = line.substr(9);
        }
        else if (line.rfind("Version: ", 0) == 0)
        {
            version = line.substr(9);
        }
        else if (line.rfind("Status: ", 0) == 0)
        {
            installed = line.find(" installed") != std::string::npos;
        }
    }
    flush();
    return packages;
}

// State letter of a process from its stat file, after the command name;
// nullopt when the process is gone.
std::optional<char> ProcessState(pid_t pid)
{
    const std::string stat = qvostest::ReadText("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size())
    {
        return std::nullopt;
    }
    return stat[close + 2];
}

bool IsRunning(pid_t pid)
{
    const auto state = ProcessState(pid);
    return state && *state != 'Z' && *state != 'X';
}

TEST(RunCommandTest, DpkgQueryListsTheInstalledPackages)
{
    if (!qvostest::CommandExists("/usr/bin/dpkg-query"))
    {
        GTEST_SKIP() << "dpkg-query is not installed";
    }
    const CommandResult result =
        RunCommand({"/usr/bin/dpkg-query", "-W", "-f=${Package}\\t${Version}\\t${db:Status-Status}\\n"});
    ASSERT_TRUE(result.Succeeded()) << result.Describe() << " " << result.errorOutput;
    EXPECT_EQ(0, result.exitCode);
    EXPECT_EQ("", result.errorOutput);

    std::map<std::string, std::string> listed;
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line))
    {
        const auto first = line.find('\t');
        const auto second = line.find('\t', first + 1);
        ASSERT_NE(std::string::npos, second) << line;
        if (line.substr(second + 1) == "installed")
        {
            listed[line.substr(0, first)] = line.substr(first + 1, second - first - 1);
        }
    }
    const auto expected = InstalledFromStatusFile();
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(expected, listed);
    EXPECT_TRUE(listed.count("dpkg"));
}

TEST(RunCommandTest, FailuresAreSeenAndStreamsStayApart)
{
    struct Case
    {
        std::vector<std::string> argv;
        int exitCode;
        int signalNumber;
        std::string output;
        std::string errorFragment;
    };
    const Case cases[] = {
        // A real tool's complaint goes to standard error only.
        {{"/usr/bin/dpkg-query", "-W", "qv-no-such-package"}, 1, 0, "", "no packages found matching"},
        {{"/bin/sh", "-c", "echo out; echo warning >&2; exit 1"}, 1, 0, "out\n", "warning"},
        {{"/bin/ls", "/qv-no-such-folder"}, 2, 0, "", "No such file"},
        {{"/bin/sh", "-c", "echo before; kill -TERM $$"}, -1, SIGTERM, "before\n", ""},
        {{"/bin/sh", "-c", "printf 'a\\000b'"}, 0, 0, std::string("a\0b", 3), ""},
    };
    for (const Case& c : cases)
    {
        const CommandResult result = RunCommand(c.argv);
        SCOPED_TRACE(c.argv.back());
        EXPECT_EQ(c.exitCode, result.exitCode);
        EXPECT_EQ(c.signalNumber, result.signalNumber);
        EXPECT_EQ(c.output, result.output);
        EXPECT_NE(std::string::npos, result.errorOutput.find(c.errorFragment)) << result.errorOutput;
        EXPECT_EQ(c.exitCode == 0, result.Succeeded());
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(0, result.startError);
    }
}

TEST(RunCommandTest, ProgramsThatCannotStart)
{
    struct Case
    {
        std::vector<std::string> argv;
        int startError;
    };
    const Case cases[] = {
        {{}, EINVAL},
        {{"ls", "/"}, EINVAL},
        {{"bin/ls"}, EINVAL},
        {{"/qv-no-such-program"}, ENOENT},
    };
    for (const Case& c : cases)
    {
        const CommandResult result = RunCommand(c.argv);
        EXPECT_EQ(c.startError, result.startError) << (c.argv.empty() ? "" : c.argv.front());
        EXPECT_FALSE(result.Succeeded());
        EXPECT_EQ(-1, result.exitCode);
        EXPECT_EQ(0u, result.output.size());
    }
}

// Every way exec fails reaches the caller as the errno, in whatever build:
// the child reports it through a pipe, and starts from several threads at
// once each get their own outcome, not a neighbour's.
TEST(RunCommandTest, EveryExecFailureIsReportedToItsOwnCaller)
{
    qvostest::TempDir dir;
    qvostest::WriteText(dir / "plain", "echo never\n");
    ::chmod((dir / "plain").c_str(), 0644);
    qvostest::WriteText(dir / "garbage", std::string("\x7f\x01\x02\x03") + " not a program");
    ::chmod((dir / "garbage").c_str(), 0755);
    qvostest::WriteText(dir / "orphan", "#!/qv-no-such-interpreter\n");
    ::chmod((dir / "orphan").c_str(), 0755);
    struct Case
    {
        std::string program;
        int startError;
    };
    const std::vector<Case> cases = {
        {"/bin/true", 0},     {"/qv-no-such-program", ENOENT}, {dir / "plain", EACCES},
        {dir.Path(), EACCES}, {dir / "garbage", ENOEXEC},      {dir / "orphan", ENOENT},
    };
    std::mutex mutex;
    std::vector<std::string> wrong;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
    {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 12; ++round)
            {
                const Case& c = cases[static_cast<std::size_t>(t + round) % cases.size()];
                const CommandResult result = RunCommand({c.program});
                const bool right = result.startError == c.startError &&
                                   (c.startError != 0 ? result.exitCode == -1 : result.exitCode == 0);
                if (!right)
                {
                    const std::lock_guard<std::mutex> lock(mutex);
                    wrong.push_back(c.program + ": startError " + std::to_string(result.startError) + ", exit " +
                                    std::to_string(result.exitCode));
                }
            }
        });
    }
    for (std::thread& thread : threads)
    {
        thread.join();
    }
    for (const std::string& line : wrong)
    {
        ADD_FAILURE() << line;
    }
}

TEST(RunCommandTest, TimeOutKillsTheWholeGroup)
{
    // The grandchild reports its pid, then both hang. A time-out that ends
    // the shell before it reported (a slow, loaded machine) proves nothing,
    // so the time-out grows until the pid is in the output; the first round
    // suffices when the machine keeps up.
    CommandOptions options;
    CommandResult result;
    for (options.timeout = 300ms; options.timeout <= qvtesting::kGenerousTimeout; options.timeout *= 4)
    {
        result = RunCommand({"/bin/sh", "-c", "/bin/sleep 60 & echo $!; /bin/sleep 60"}, options);
        if (!result.output.empty())
        {
            break;
        }
    }
    ASSERT_FALSE(result.output.empty()) << "the shell never reported its child";
    EXPECT_TRUE(result.timedOut);
    EXPECT_FALSE(result.Succeeded());
    EXPECT_EQ(SIGKILL, result.signalNumber);
    EXPECT_EQ("timed out", result.Describe());

    const pid_t grandchild = std::stoi(result.output);
    ASSERT_GT(grandchild, 0);
    // SIGKILL of the group has been sent before RunCommand returned; the
    // kernel finishes the grandchild off at its own pace.
    const auto until = std::chrono::steady_clock::now() + qvtesting::kGenerousTimeout;
    while (IsRunning(grandchild) && std::chrono::steady_clock::now() < until)
    {
        ::usleep(1000);
    }
    EXPECT_FALSE(IsRunning(grandchild));
}

// The tool ends while something it started in the background keeps one of
// its streams open (and keeps it well past the time-out): the run ends with
// the tool, with its own exit status and what it wrote.
TEST(RunCommandTest, AToolThatEndedIsDoneWhileItsBackgroundChildHoldsItsOutput)
{
    struct Case
    {
        const char* name;
        const char* background;
    };
    const Case cases[] = {
        {"holds both streams", "/bin/sleep 600 &"},
        {"holds standard output", "/bin/sleep 600 2>/dev/null &"},
        {"holds standard error", "/bin/sleep 600 >/dev/null &"},
    };
    for (const Case& c : cases)
    {
        CommandOptions options;
        options.timeout = 20s;
        const CommandResult result = RunCommand(
            {"/bin/sh", "-c", std::string("echo hi; echo warning >&2; ") + c.background + " echo $!; exit 3"}, options);
        std::istringstream lines(result.output);
        std::string first;
        pid_t background = -1;
        lines >> first >> background;
        if (background > 0)
        {
            ::kill(background, SIGKILL);
        }
        EXPECT_FALSE(result.timedOut) << c.name;
        EXPECT_EQ(3, result.exitCode) << c.name;
        EXPECT_EQ(0, result.signalNumber) << c.name;
        EXPECT_EQ("exit 3", result.Describe()) << c.name;
        EXPECT_EQ("hi", first) << c.name;
        EXPECT_GT(background, 0) << c.name;
        EXPECT_EQ("warning\n", result.errorOutput) << c.name;
    }
}

TEST(RunCommandTest, OutputIsCappedAndTheToolKilled)
{
    // 100 MiB against the default cap of 64 MiB.
    const CommandResult result = RunCommand({"/usr/bin/head", "-c", "104857600", "/dev/zero"});
    EXPECT_TRUE(result.outputTruncated);
    EXPECT_FALSE(result.Succeeded());
    EXPECT_EQ(CommandOptions::kDefaultMaxOutputBytes, result.output.size());
    EXPECT_EQ(std::string::npos, result.output.find_first_not_of('\0'));
    EXPECT_EQ(SIGKILL, result.signalNumber);

    // Standard error has its own cap.
    CommandOptions small;
    small.maxOutputBytes = 1000;
    const CommandResult noisy = RunCommand({"/bin/sh", "-c", "/usr/bin/head -c 5000 /dev/zero >&2; echo ok"}, small);
    EXPECT_TRUE(noisy.outputTruncated);
    EXPECT_EQ(1000u, noisy.errorOutput.size());

    // Exactly at the cap is complete.
    const CommandResult exact = RunCommand({"/usr/bin/head", "-c", "1000", "/dev/zero"}, small);
    EXPECT_TRUE(exact.Succeeded()) << exact.Describe();
    EXPECT_EQ(1000u, exact.output.size());
}

// Output that overflows after the tool was reaped, from a child that left
// its group: by then the group is gone and its id may name another group,
// which the overflow kill must not reach.
TEST(RunCommandTest, TheOverflowKillSparesAGroupThatTookTheIdOfTheToolsGroup)
{
    if (!qvostest::IsRoot())
    {
        GTEST_SKIP() << "a pid namespace of its own needs root";
    }
    qvostest::TempDir dir;
    const qvostest::ChildResult child = qvostest::RunInNewPidNamespace([&](int reportFd) {
        // The child leaves the tool's group, waits until the tool was
        // reaped, starts a group leader with the tool's id and only then
        // writes more than the cap.
        const std::string descendant = R"(tool=$1; dir=$2
echo "$tool" > "$dir/tool"
touch "$dir/left"
while kill -0 "$tool" 2>/dev/null; do :; done
echo $((tool - 1)) > /proc/sys/kernel/ns_last_pid
/usr/bin/setsid /bin/sh -c 'echo $$ > "$1/victim.tmp"; mv "$1/victim.tmp" "$1/victim"; exec /bin/sleep 60' victim "$dir" </dev/null >/dev/null 2>&1 &
while [ ! -e "$dir/victim" ]; do :; done
/usr/bin/head -c 5000 /dev/zero
touch "$dir/done")";
        const std::string tool = R"(/usr/bin/setsid /bin/sh -c 'eval "$0"' "$descendant" $$ "$dir" &
while [ ! -e "$dir/left" ]; do :; done)";
        CommandOptions options;
        options.timeout = 30s;
        options.maxOutputBytes = 1000;
        qvsystem::Environment environment;
        environment["descendant"] = descendant;
        environment["PATH"] = "/usr/bin:/bin";
        environment["dir"] = dir.Path();
        // However long the child takes on a busy machine, the reaped tool's
        // pipes are still read when its output comes.
        options.drainAfterExit = 60s;
        options.environment = environment;
        const CommandResult result = RunCommand({"/bin/sh", "-c", tool}, options);
        pid_t victim = 0;
        pid_t toolId = -1;
        std::ifstream(dir / "victim") >> victim;
        std::ifstream(dir / "tool") >> toolId;
        // Killed, it is a zombie until whoever adopted it reaps it.
        std::string stat;
        std::getline(std::ifstream("/proc/" + std::to_string(victim) + "/stat"), stat);
        const std::size_t name = stat.rfind(')');
        const bool alive = victim > 0 && name != std::string::npos && stat.compare(name, 3, ") Z") != 0 &&
                           stat.compare(name, 3, ") X") != 0;
        qvostest::Report(reportFd, std::string(result.outputTruncated ? "truncated" : "complete") + ", exit " +
                                       std::to_string(result.exitCode) + ", victim " +
                                       (victim != toolId ? "without the tool's id " + std::to_string(victim) + "/" +
                                                               std::to_string(toolId)
                                        : alive ? "alive"
                                                : "killed"));
        return 0;
    });
    if (child.Exited(qvostest::kNoPidNamespace))
    {
        GTEST_SKIP() << "no pid namespace here";
    }
    ASSERT_TRUE(child.Exited(0)) << child.Describe();
    EXPECT_EQ("truncated, exit 0, victim alive", child.report);
}

TEST(RunCommandTest, ToolSeesOnlyWhatItIsGiven)
{
    // A descriptor of the daemon without close-on-exec must not reach the tool.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    const int high = ::fcntl(leaked, F_DUPFD, 77);
    ::close(leaked);
    ASSERT_EQ(77, high);

    CommandOptions options;
    qvsystem::Environment environment;
    environment["QV_TEST_VALUE"] = "a b";
    environment["PATH"] = "/usr/bin:/bin";
    options.environment = environment;
    const CommandResult result = RunCommand(
        {"/bin/sh", "-c", "env | /usr/bin/sort; ls /proc/self/fd | /usr/bin/sort -n | tr '\\n' ' '; /bin/cat"},
        options);
    ::close(high);
    ASSERT_TRUE(result.Succeeded()) << result.Describe() << result.errorOutput;
    // sh adds PWD (and may add SHLVL); nothing of the test's own environment.
    EXPECT_NE(std::string::npos, result.output.find("QV_TEST_VALUE=a b\n")) << result.output;
    EXPECT_EQ(std::string::npos, result.output.find("HOME=")) << result.output;
    EXPECT_EQ(std::string::npos, result.output.find(" 77 ")) << result.output;
    // Standard input is /dev/null: cat ends at once.
    EXPECT_EQ(' ', result.output.back());
}

// The daemon is killed (kill -9, or it ends by _Exit) while a tool runs:
// the tool ends with it instead of running on, as root, for as long as it
// likes. The tool tells its id through a FIFO, then waits.
TEST(RunCommandTest, ToolEndsWithTheProcessThatRunsIt)
{
    qvostest::TempDir dir;
    const std::string fifo = dir / "pid";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    const pid_t runner = ::fork();
    ASSERT_GE(runner, 0);
    if (runner == 0)
    {
        CommandOptions options;
        options.timeout = 600s;
        RunCommand({"/bin/sh", "-c", "echo $$ > '" + fifo + "'; exec /bin/sleep 600"}, options);
        ::_exit(0);
    }
    // The wait ends with the tool's line, or with the end of the runner
    // (nobody will write any more then).
    const qvsystem::UniqueFd runnerFd(static_cast<int>(::syscall(SYS_pidfd_open, runner, 0)));
    const qvsystem::UniqueFd line(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(runnerFd.IsValid());
    ASSERT_TRUE(line.IsValid());
    std::string text;
    while (text.find('\n') == std::string::npos)
    {
        pollfd entries[2] = {{line.Get(), POLLIN, 0}, {runnerFd.Get(), POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0 && errno != EINTR)
        {
            break;
        }
        char buffer[64];
        const ssize_t got = ::read(line.Get(), buffer, sizeof(buffer));
        if (got <= 0)
        {
            // The tool closed the FIFO without a line, or the runner ended.
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    const pid_t tool = text.find('\n') == std::string::npos ? -1 : std::stoi(text);
    // Opened while the runner holds the tool: the id still names it.
    const qvsystem::UniqueFd toolFd(tool > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, tool, 0)) : -1);
    ::kill(runner, SIGKILL);
    ::waitpid(runner, nullptr, 0);
    ASSERT_GT(tool, 0) << "the tool did not tell its id";
    ASSERT_TRUE(toolFd.IsValid());
    // Its end is due at once; a minute only fails a tool that stays.
    pollfd entry{toolFd.Get(), POLLIN, 0};
    int ready = 0;
    do
    {
        ready = ::poll(&entry, 1, 60 * 1000);
    } while (ready < 0 && errno == EINTR);
    if (ready != 1)
    {
        ::kill(tool, SIGKILL);
    }
    EXPECT_EQ(1, ready) << "the tool outlived the process that ran it";
}

// A cancel ends a tool that would hang for ever, and whatever it started in
// its group, and keeps every later run from starting its tool; a run of
// another cancel is untouched, and a tool that ended before the cancel
// keeps its result.
TEST(RunCommandTest, CancelKillsTheRunningToolsGroupAndStopsLaterRuns)
{
    qvostest::TempDir dir;
    const std::string pids = dir.Path() + "/pids";
    const auto cancel = std::make_shared<qvsystem::CommandCancel>();
    CommandOptions options;
    options.timeout = 600s;
    options.cancel = cancel;

    CommandResult before = RunCommand({"/bin/echo", "done"}, options);
    EXPECT_TRUE(before.Succeeded()) << before.Describe();
    EXPECT_EQ("done\n", before.output);

    struct Seen
    {
        qvtesting::TestLatch latch;
        std::mutex mutex;
        CommandResult result;
    };
    auto seen = std::make_shared<Seen>();
    // The shell and a child of its group both hang; their pids are written
    // to a file, since a cancelled run need not have read its output.
    qvsystem::RunCommandAsync(
        {"/bin/sh", "-c", "/bin/sleep 600 & echo $$ $! > " + pids + ".tmp; mv " + pids + ".tmp " + pids + "; wait"},
        options, [seen](CommandResult result) {
            {
                std::lock_guard lock(seen->mutex);
                seen->result = std::move(result);
            }
            seen->latch.CountUp();
        });
    pid_t shell = 0;
    pid_t child = 0;
    const auto until = std::chrono::steady_clock::now() + qvtesting::kGenerousTimeout;
    while (!(std::ifstream(pids) >> shell >> child) && std::chrono::steady_clock::now() < until)
    {
        ::usleep(1000);
    }
    EXPECT_EQ(0u, seen->latch.Count()) << "the tool hangs until cancelled";
    cancel->Cancel();
    ASSERT_GT(child, 0) << "the tool never started its child";
    ASSERT_TRUE(seen->latch.WaitFor(1)) << "the cancelled run did not end";
    {
        std::lock_guard lock(seen->mutex);
        EXPECT_TRUE(seen->result.cancelled);
        EXPECT_FALSE(seen->result.timedOut);
        EXPECT_FALSE(seen->result.Succeeded());
        EXPECT_EQ(SIGKILL, seen->result.signalNumber);
        EXPECT_EQ("cancelled", seen->result.Describe());
    }
    // The tool itself was reaped by the run; its child, killed with the
    // group, is a zombie at most until whoever adopted it reaps it.
    EXPECT_FALSE(IsRunning(shell));
    const auto childUntil = std::chrono::steady_clock::now() + qvtesting::kGenerousTimeout;
    while (IsRunning(child) && std::chrono::steady_clock::now() < childUntil)
    {
        ::usleep(1000);
    }
    EXPECT_FALSE(IsRunning(child)) << "the tool's group was killed";

    // Later runs do not start at all.
    const std::string marker = dir.Path() + "/started";
    const CommandResult after = RunCommand({"/bin/sh", "-c", "touch " + marker}, options);
    EXPECT_TRUE(after.cancelled);
    EXPECT_EQ(0, after.startError);
    EXPECT_EQ(-1, after.exitCode);
    EXPECT_FALSE(std::ifstream(marker).good()) << "a cancelled run started its tool";

    // A run with a cancel of its own is untouched.
    options.cancel = std::make_shared<qvsystem::CommandCancel>();
    EXPECT_TRUE(RunCommand({"/bin/true"}, options).Succeeded());
}

TEST(RunCommandTest, AsyncRunReportsOnItsOwnThread)
{
    // Shared: the runner thread may still be leaving the handler when the
    // test ends.
    struct Seen
    {
        qvtesting::TestLatch latch;
        std::mutex mutex;
        CommandResult result;
        std::thread::id thread;
    };
    auto seen = std::make_shared<Seen>();
    qvsystem::RunCommandAsync({"/bin/echo", "hello"}, {}, [seen](CommandResult result) {
        {
            std::lock_guard lock(seen->mutex);
            seen->result = std::move(result);
            seen->thread = std::this_thread::get_id();
        }
        seen->latch.CountUp();
    });
    ASSERT_TRUE(seen->latch.WaitFor(1));
    std::lock_guard lock(seen->mutex);
    EXPECT_TRUE(seen->result.Succeeded());
    EXPECT_EQ("hello\n", seen->result.output);
    EXPECT_NE(std::this_thread::get_id(), seen->thread);
}

}  // namespace
