/*
 * Runs real programs through ProcessUnix and checks what the child sees, how it is signalled and
 * how its end is reported. A typical test makes an observer whose timer fires by hand, starts or
 * adopts a process, and calls Tick until the exit code lands in an Exits list; without a Tick the
 * timer does nothing. Steps that would spoil the test process, such as giving up root or lowering
 * a limit, run in a forked child that reports text, and the parent compares that text. Several
 * tests count the zombies of this process, so a test has to leave its children reaped.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/qvasyncwrapper/IRecurringTimerFactory.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/ProcessControl.h"
#include "foundation/qvsystem/ProcessObserver.h"
#include "foundation/qvsystem/ProcessQueries.h"
#include "foundation/qvsystem/ProcessUnix.h"
#include "foundation/qvsystem/RunCommand.h"
#include "foundation/qvsystem/SignalHandler.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/tests/OsTestSupport.h"
#include "foundation/tests/TestLatch.h"

extern char** environ;

namespace
{

using namespace qvsystem;
using namespace std::chrono_literals;
using qvostest::ReadText;
using qvostest::TempDir;
using qvostest::WriteText;

// Stands in for the recurring timer and runs its callback when the test calls Fire. Pause disarms
// it and keeps the callback, while Stop also drops the callback, so a later Start cannot bring a
// stopped timer back.
class ManualRecurringTimer : public qvasyncwrapper::IRecurringTimer
{
public:
    explicit ManualRecurringTimer(std::function<void()> callback) : callback_(std::move(callback)) {}
    void Start() override { armed = true; }
    void Stop() override
    {
        armed = false;
        stopped = true;
        callback_ = nullptr;
    }
    void Pause() override { armed = false; }
    void SetInterval(const boost::posix_time::time_duration& interval) override { interval_ = interval; }
    boost::posix_time::time_duration GetInterval() const override { return interval_; }
    void SetStopHandler(std::function<void()>) override {}

    // Returns false without running anything when the timer is paused, stopped or not started yet,
    // so a test can tell a live timer from a dead one.
    bool Fire()
    {
        if (!armed || !callback_)
        {
            return false;
        }
        // Works on a copy because the callback may lead to Stop, which clears callback_ and would
        // destroy the function while it runs.
        auto callback = callback_;
        callback();
        return true;
    }

    bool armed = false;
    bool stopped = false;

private:
    std::function<void()> callback_;
    boost::posix_time::time_duration interval_;
};

// Hands out manual timers and keeps them for the test to fire.
struct TimerLog
{
    // The four lists grow together, one entry per timer made, so the same index belongs to the
    // same timer. The shared pointers keep a timer alive after the observer has let go of it,
    // which lets tests still read its stopped flag.
    std::vector<std::shared_ptr<ManualRecurringTimer>> timers;
    std::vector<boost::posix_time::time_duration> intervals;
    std::vector<bool> startNow;
    std::vector<bool> repeat;
};

class ManualRecurringTimerFactory : public qvasyncwrapper::IRecurringTimerFactory
{
public:
    explicit ManualRecurringTimerFactory(std::shared_ptr<TimerLog> log) : log_(std::move(log)) {}
    std::unique_ptr<IRecurringTimerFactory> Clone() const override
    {
        return std::make_unique<ManualRecurringTimerFactory>(log_);
    }
    qvstd::nn_shared_ptr<qvasyncwrapper::IRecurringTimer> CreateRecurringTimer(
        const std::function<void()>& callback, const boost::posix_time::time_duration& interval, bool startNow,
        bool repeat, bool) override
    {
        auto timer = std::make_shared<ManualRecurringTimer>(callback);
        if (startNow)
        {
            timer->Start();
        }
        log_->timers.push_back(timer);
        log_->intervals.push_back(interval);
        log_->startNow.push_back(startNow);
        log_->repeat.push_back(repeat);
        return qvstd::nn_shared_ptr<qvasyncwrapper::IRecurringTimer>(
            std::shared_ptr<qvasyncwrapper::IRecurringTimer>(timer));
    }

private:
    std::shared_ptr<TimerLog> log_;
};

// Exit codes as they arrive.
struct Exits
{
    // Guards codes; Get returns a copy made under the lock, so a caller can look at it while
    // further codes are added.
    std::mutex mutex;
    std::vector<int> codes;
    void Add(int code)
    {
        std::lock_guard lock(mutex);
        codes.push_back(code);
    }
    std::vector<int> Get()
    {
        std::lock_guard lock(mutex);
        return codes;
    }
};

class ProcessUnixTest : public ::testing::Test
{
protected:
    std::shared_ptr<ProcessObserver> NewObserver()
    {
        // The observers of one test share the log timers_, so Tick fires the timer made last,
        // whichever observer it belongs to.
        return std::make_shared<ProcessObserver>(std::make_unique<ManualRecurringTimerFactory>(timers_));
    }
    // Fires the observer's current timer (the latest one made).
    bool Tick() { return !timers_->timers.empty() && timers_->timers.back()->Fire(); }

    // Waits (bounded) until the condition holds.
    static bool Eventually(const std::function<bool()>& condition)
    {
        // The condition is tried at least once and may do work of its own; many tests call Tick in
        // it to move the observer on. A timeout gives false, so callers wrap this in ASSERT_TRUE.
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!condition())
        {
            if (std::chrono::steady_clock::now() > until)
            {
                return false;
            }
            ::usleep(1000);
        }
        return true;
    }

    // Zombies whose parent is this test process.
    static std::vector<pid_t> OwnZombies()
    {
        std::vector<pid_t> zombies;
        for (const std::int32_t pid : GetProcessList())
        {
            // A process may vanish between the listing and this read, which leaves stat empty.
            const auto stat = ReadProcessStat(pid);
            if (stat && stat->state == 'Z' && stat->parentId == ::getpid())
            {
                zombies.push_back(pid);
            }
        }
        return zombies;
    }

    std::shared_ptr<TimerLog> timers_ = std::make_shared<TimerLog>();
};

// Starts a program directly, not through a process object.
pid_t Spawn(std::vector<std::string> argv, std::vector<std::string> environment)
{
    // The pointers refer to the strings held in argv and environment, which live until this
    // function returns. An empty environment is passed on as empty here, unlike one that falls
    // back to the test's own. The caller owns the child and has to reap it.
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
    pid_t pid = -1;
    if (::posix_spawn(&pid, arguments.front(), nullptr, nullptr, arguments.data(), entries.data()) != 0)
    {
        return -1;
    }
    return pid;
}

// The pid must be positive: kill with -1 would reach every process the test may signal. waitpid is
// repeated when a signal interrupts it, and any other failure ends the loop.
void KillAndReap(pid_t pid)
{
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
}

TEST_F(ProcessUnixTest, ChildAsNobodySeesExactlyItsSetUp)
{
    if (!qvostest::IsRoot())
    {
        GTEST_SKIP() << "starting a process as another user needs root";
    }
    TempDir dir;
    const std::string work = dir / "work";
    ::mkdir(work.c_str(), 0755);
    WriteText(dir / "in", "line from input\n");
    // Both output files are made beforehand and then opened up to everyone, because the
    // redirections are opened under the target user, who could not write to files that root keeps
    // to itself.
    WriteText(dir / "out", "");
    WriteText(dir / "err", "");
    ::chmod((dir / "out").c_str(), 0666);
    ::chmod((dir / "err").c_str(), 0666);

    auto observer = NewObserver();
    ProcessUnix process(0, observer);
    // The script prints its whole environment, so a variable leaking from the test would break the
    // comparison below. Besides these two it shows PWD, which the shell sets, and the marker
    // QV_SPAWNED.
    Environment environment;
    environment["QV_TEST_VALUE"] = "two words";
    environment["PATH"] = "/usr/bin:/bin";
    process.SetEnvironment(environment);
    process.SetRedirections({dir / "in", dir / "out", dir / "err"});
    process.SetWorkingDir(work);
    auto exits = std::make_shared<Exits>();
    process.SetObserver(std::make_shared<ProcessBase::ExitCallback>([exits](int code) { exits->Add(code); }));

    const SysUser nobody(65534);
    ASSERT_EQ("nobody", nobody.GetName());
    // The first argument, sh, becomes the program name, while the marker QV_SPAWNED holds the path
    // /bin/sh.
    const int pid = process.CreateProcessAsUser(
        nobody, "/bin/sh",
        {"sh", "-c", "id -u; id -g; id -G; pwd; read line; echo \"$line\"; env | sort; echo problem >&2; exit 7"});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(pid, process.GetPid());
    EXPECT_EQ("sh", process.GetProgramName());

    process.WaitForExit(10000, 1000);
    ASSERT_TRUE(Eventually([&] {
        Tick();
        return !exits->Get().empty();
    }));
    // Compares the whole list, so a code delivered twice would fail as well.
    EXPECT_EQ(std::vector<int>{7}, exits->Get());

    // The three numbers are the user, the group and the list of all groups. The single entry in
    // the third line shows that no additional group of root came along.
    const std::string expected = "65534\n65534\n65534\n" + work + "\nline from input\n" + "PATH=/usr/bin:/bin\n" +
                                 "PWD=" + work + "\nQV_SPAWNED=/bin/sh\nQV_TEST_VALUE=two words\n";
    EXPECT_EQ(expected, ReadText(dir / "out"));
    EXPECT_EQ("problem\n", ReadText(dir / "err"));
    EXPECT_TRUE(OwnZombies().empty());
    EXPECT_TRUE(timers_->timers.back()->stopped);
    EXPECT_EQ(boost::posix_time::seconds(5), timers_->intervals.back());
    EXPECT_TRUE(timers_->startNow.back());
    EXPECT_TRUE(timers_->repeat.back());
}

TEST_F(ProcessUnixTest, RedirectionsAreOpenedAsTheTargetUser)
{
    if (!qvostest::IsRoot())
    {
        GTEST_SKIP() << "starting a process as another user needs root";
    }
    qvtesting::CapturingLogSink log;
    TempDir dir;
    // Root could open this file, user 65534 cannot. The message about a refused permission
    // therefore shows that the child opens its redirections after it has changed user.
    WriteText(dir / "secret", "");
    ::chmod((dir / "secret").c_str(), 0600);
    auto observer = NewObserver();
    ProcessUnix process(0, observer);
    process.SetRedirections({"", dir / "secret", ""});
    process.SetWorkingDir(dir / "missing");
    const int pid = process.CreateProcessAsUser(SysUser(65534), "/bin/true", {});
    ASSERT_GT(pid, 0);
    // Both failures are reported, and the child still runs its program.
    EXPECT_TRUE(log.Contains(
        300, L"Could not open '" + qvstd::Utf8ToWide(dir / "secret") + L"' to redirect fd 1: Permission denied"));
    EXPECT_TRUE(log.Contains(300, L"Error changing working directory to " + qvstd::Utf8ToWide(dir / "missing") +
                                      L": No such file or directory"));
    EXPECT_EQ("/bin/true", process.GetProgramName());
    auto exits = std::make_shared<Exits>();
    // Added after the start, when /bin/true may have ended already. The test relies on the end
    // being handed over by a later Tick, so that this listener still hears it.
    const auto connection = process.ExitSignal([exits](int code) { exits->Add(code); });
    ASSERT_TRUE(Eventually([&] {
        Tick();
        return !exits->Get().empty();
    }));
    EXPECT_EQ(std::vector<int>{0}, exits->Get());
}

TEST_F(ProcessUnixTest, FailuresAfterTheForkAreLoggedAndEndTheChildWithOne)
{
    // Not root: the switch to root must fail in the child.
    const qvostest::ChildResult child = qvostest::RunInChild([this](int reportFd) {
        // The group goes first, because a process that has given up root may no longer change its
        // group. This cannot be undone, so it happens in a forked child; the return values 3 and 4
        // tell the failed steps apart.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
        {
            return 3;
        }
        qvtesting::CapturingLogSink log;
        auto observer = NewObserver();
        auto exits = std::make_shared<Exits>();
        ProcessUnix process(0, observer);
        process.SetObserver(std::make_shared<ProcessBase::ExitCallback>([exits](int code) { exits->Add(code); }));
        // Returns a valid pid although the start is bound to fail, as the change of user happens
        // after the fork. The failure shows up as exit code 1 of the child.
        const int pid = process.CreateProcessAsUser(SysUser(0, 0), "/bin/true", {"true"});
        if (pid <= 0)
        {
            return 4;
        }
        for (int i = 0; i < 10000 && exits->Get().empty(); ++i)
        {
            Tick();
            ::usleep(1000);
        }
        qvostest::Report(reportFd, std::to_string(exits->Get().empty() ? -2 : exits->Get().front()) + "|");
        qvostest::Report(reportFd, log.Contains(300,
                                                L"Starting process: /bin/true - change from user (and group) "
                                                L"65534 to 0 (0) failed - error=")
                                       ? "logged|"
                                       : "silent|");
        // An exec failure as well.
        ProcessUnix bad(0, observer);
        // The file exists but may not be executed, which is errno 13 (EACCES). A pid still comes
        // back, unlike for a name that the command search cannot find, which gives -1 in
        // ProgramNameCommandSearchAndQueries.
        const int badPid = bad.CreateProcess("/proc/self/status", {"status"});
        qvostest::Report(reportFd, badPid > 0 ? "started|" : "refused|");
        qvostest::Report(reportFd, log.Contains(300, L"Starting process \"/proc/self/status\": exec failed: errno 13")
                                       ? "logged"
                                       : "silent");
        return 0;
    });
    ASSERT_TRUE(child.Exited(0)) << child.Describe();
    EXPECT_EQ("1|logged|started|logged", child.report);
}

TEST_F(ProcessUnixTest, EscalationKillsAChildThatIgnoresTerminate)
{
    TempDir dir;
    WriteText(dir / "out", "");
    auto observer = NewObserver();
    ProcessUnix process(0, observer);
    process.SetRedirections({"", dir / "out", ""});
    auto exits = std::make_shared<Exits>();
    process.SetObserver(std::make_shared<ProcessBase::ExitCallback>([exits](int code) { exits->Add(code); }));
    // Both the shell and the grandchild ignore SIGTERM.
    const int pid = process.CreateProcess(
        "/bin/sh", {"sh", "-c", "trap '' TERM; /bin/sleep 60 & echo $!; echo ready; wait; /bin/sleep 60"});
    ASSERT_GT(pid, 0);
    // The word ready is written after the trap is set and the grandchild's id is out; a signal
    // sent earlier could end the shell before it ignores SIGTERM. An ignored signal stays ignored
    // across fork and exec, so the trap covers the sleep too.
    ASSERT_TRUE(Eventually([&] { return ReadText(dir / "out").find("ready") != std::string::npos; }));
    const pid_t grandchild = std::stoi(ReadText(dir / "out"));

    // The first wait is 0, so the escalation starts at once; SIGTERM does nothing here, and the
    // kill gives 128 + 9 = 137. No Tick follows, so the code must have been delivered inside this
    // call.
    process.WaitForExit(0, 200);
    // Killed and reaped before WaitForExit returned.
    EXPECT_EQ(std::vector<int>{128 + SIGKILL}, exits->Get());
    EXPECT_FALSE(ReadProcessStat(pid));
    // The grandchild is not a child of this process and is reaped elsewhere, so its end has to be
    // awaited and cannot be collected here.
    ASSERT_TRUE(Eventually([&] { return !IsProcessRunning(grandchild); }));
    EXPECT_TRUE(OwnZombies().empty());
}

TEST_F(ProcessUnixTest, TimeOutKillsTheGroupOfAHangingChild)
{
    TempDir dir;
    WriteText(dir / "out", "");
    auto observer = NewObserver();
    ProcessUnix process(0, observer);
    process.SetRedirections({"", dir / "out", ""});
    const int pid = process.CreateProcess("/bin/sh", {"sh", "-c", "/bin/sleep 60 & echo $!; wait"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(Eventually([&] { return ReadText(dir / "out").find('\n') != std::string::npos; }));
    const pid_t grandchild = std::stoi(ReadText(dir / "out"));
    ASSERT_TRUE(IsProcessRunning(grandchild));

    process.WaitForExit(50, 50);
    // An empty stat means that the child was reaped; a zombie would still have one.
    ASSERT_TRUE(Eventually([&] {
        Tick();
        return !ReadProcessStat(pid);
    }));
    ASSERT_TRUE(Eventually([&] { return !IsProcessRunning(grandchild); }));
    // Nothing of ours is left unreaped.
    EXPECT_TRUE(OwnZombies().empty());
    EXPECT_FALSE(process.IsRunning());
}

TEST_F(ProcessUnixTest, ForeignProcessesAreNeverSignalled)
{
    qvtesting::CapturingLogSink log;
    // A process that marks itself as one of ours, and one whose path holds
    // the product's folder name.
    TempDir dir;
    ::mkdir((dir / "quorvantis").c_str(), 0755);
    const std::string copy = dir / "quorvantis/sleep";
    ASSERT_TRUE(RunCommand({"/bin/cp", "/bin/sleep", copy}).Succeeded());
    // Started outside ProcessUnix, so no observer has these two on record. The marker is an
    // environment variable, which any program can set for its children.
    const pid_t marked = Spawn({"/bin/sleep", "60"}, {"QV_SPAWNED=/bin/sleep"});
    const pid_t named = Spawn({copy, "60"}, {});
    ASSERT_GT(marked, 0);
    ASSERT_GT(named, 0);
    ASSERT_TRUE(Eventually([&] { return !GetProcessCommandLine(marked).empty(); }));

    ProcessUnix markedProcess(marked, NewObserver());
    EXPECT_EQ("/bin/sleep", markedProcess.GetSpawnMarker());
    // Finding the marker is not enough: the name stays unverified, and Terminate and Kill below
    // must therefore send nothing.
    EXPECT_FALSE(markedProcess.VerifyName());
    markedProcess.Terminate();
    markedProcess.Kill();
    EXPECT_TRUE(log.Contains(300, L"Process: name is empty for " + std::to_wstring(marked)));

    ProcessUnix namedProcess(named, NewObserver());
    EXPECT_FALSE(namedProcess.VerifyName());
    namedProcess.Kill();

    // Neither got a signal.
    EXPECT_TRUE(IsProcessRunning(marked));
    EXPECT_TRUE(IsProcessRunning(named));
    EXPECT_FALSE(ReadProcessStat(marked)->state == 'Z');

    // The own process passes; signal 0 changes nothing.
    EXPECT_TRUE(ProcessUnix(::getpid(), NewObserver()).VerifyName());
    KillAndReap(marked);
    KillAndReap(named);
}

TEST_F(ProcessUnixTest, RecycledIdOfAnEndedChildIsNotTrusted)
{
    if (!qvostest::IsRoot() || ::access("/proc/sys/kernel/ns_last_pid", W_OK) != 0)
    {
        GTEST_SKIP() << "recycling a process id needs root";
    }
    qvtesting::CapturingLogSink log;
    auto observer = NewObserver();
    ProcessUnix process(0, observer);
    const int pid = process.CreateProcess("/bin/sleep", {"/bin/sleep", "60"});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process.VerifyName());

    // Reaped behind the observer's back, as the signal handler would; the
    // exit has not been delivered, so the child is still on record.
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    ASSERT_FALSE(ReadProcessStat(pid));
    // Start times count in clock ticks: a process started within the same
    // tick as the ended child would be indistinguishable by pid and start
    // time, which is not the case under test.
    ::usleep(50'000);

    // The same id again, for a process this daemon did not start.
    pid_t recycled = -1;
    // The kernel hands out the id after the one written, so pid - 1 is stored. Another process may
    // take the id between the write and the spawn, so the attempt is repeated, and a child with
    // the wrong id is removed first.
    for (int attempt = 0; attempt < 50 && recycled != pid; ++attempt)
    {
        if (recycled > 0)
        {
            KillAndReap(recycled);
        }
        WriteText("/proc/sys/kernel/ns_last_pid", std::to_string(pid - 1));
        recycled = Spawn({"/bin/sleep", "60"}, {});
    }
    ASSERT_EQ(pid, recycled) << "the id was not handed out again";
    // Both programs are /bin/sleep with the same arguments and the same id, so the start time is
    // what tells them apart. IsRunning still says yes, because the id is alive again.
    EXPECT_TRUE(process.IsRunning());
    EXPECT_FALSE(process.VerifyName());
    EXPECT_TRUE(log.Contains(300, L"Process: /bin/sleep (" + std::to_wstring(pid) + L") mismatch: '"));
    process.Terminate();
    process.Kill();
    EXPECT_TRUE(IsProcessRunning(recycled));
    KillAndReap(recycled);
    SignalHandler::DeliverChildExits();
}

// A child ends and is reaped; before its exit is delivered, the next child
// gets its id. Each process object hears of its own child's end only, and
// the new child can still be signalled and is reaped.
TEST_F(ProcessUnixTest, ANewChildWithTheIdOfAnEndedOneKeepsItsOwnIdentity)
{
    if (!qvostest::IsRoot())
    {
        GTEST_SKIP() << "a pid namespace of its own needs root";
    }
    const qvostest::ChildResult child = qvostest::RunInNewPidNamespace([this](int reportFd) {
        // Without the handler nothing would reap the child before the observer ticks, and its id
        // could not be given out again.
        SignalHandler::Install(nullptr);
        auto observer = NewObserver();
        auto firstExits = std::make_shared<Exits>();
        auto secondExits = std::make_shared<Exits>();
        auto describe = [&] {
            std::string text;
            for (const auto& [name, exits] : {std::pair{"first", firstExits}, std::pair{"second", secondExits}})
            {
                text += std::string(name) + "=";
                for (const int code : exits->Get())
                {
                    text += std::to_string(code) + ",";
                }
                text += " ";
            }
            return text;
        };

        ProcessUnix first(0, observer);
        first.SetObserver(
            std::make_shared<ProcessBase::ExitCallback>([firstExits](int code) { firstExits->Add(code); }));
        const int pid = first.CreateProcess("/bin/sh", {"sh", "-c", "exit 7"});
        if (pid <= 0)
        {
            return 3;
        }
        // Ended and reaped by the handler; the observer has not ticked yet.
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
        // WNOWAIT looks without reaping, so the loop cannot take the child away from the handler.
        // ECHILD means that the handler has reaped it and the id is free.
        const auto until = std::chrono::steady_clock::now() + qvtesting::kGenerousTimeout;
        for (;;)
        {
            info = {};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0 && errno == ECHILD)
            {
                break;
            }
            if (std::chrono::steady_clock::now() > until)
            {
                return 4;
            }
            ::sched_yield();
        }

        if (!qvostest::SetNextProcessId(pid))
        {
            return 5;
        }
        // Uses the same observer and is made before any Tick, so the first child's end is still
        // waiting when the second child gets the same id.
        ProcessUnix second(0, observer);
        second.SetObserver(
            std::make_shared<ProcessBase::ExitCallback>([secondExits](int code) { secondExits->Add(code); }));
        if (second.CreateProcess("/bin/sleep", {"sleep", "600"}) != pid)
        {
            qvostest::Report(reportFd, "id not recycled");
            return 6;
        }
        // Has to hand 7 to the first object and nothing to the second, although both go by the
        // same id.
        Tick();
        qvostest::Report(reportFd, describe() + "| ");
        if (!second.VerifyName())
        {
            qvostest::Report(reportFd, "refused");
            return 0;
        }
        second.Kill();
        // Waits until the child has ended, so that the Tick below has an end to deliver. If the
        // handler reaps it first, the call fails and returns at once, which serves just as well.
        info = {};
        ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
        Tick();
        qvostest::Report(reportFd, describe() + std::to_string(observer->WatchedCount()) + " watched, " +
                                       std::to_string(OwnZombies().size()) + " zombies");
        return 0;
    });
    if (child.Exited(qvostest::kNoPidNamespace))
    {
        GTEST_SKIP() << "no pid namespace here";
    }
    ASSERT_TRUE(child.Exited(0)) << child.Describe();
    EXPECT_EQ("first=7, second= | first=7, second=137, 0 watched, 0 zombies", child.report);
}

// Without an account the uid has no group of its own: the child would keep
// the daemon's (root's) group. Such a start is refused; an explicit group
// is used alone.
TEST_F(ProcessUnixTest, AUserWithoutGroupIsRefused)
{
    if (!qvostest::IsRoot())
    {
        GTEST_SKIP() << "starting a process as another user needs root";
    }
    // Looks from 54321 upwards for a uid that has no account on this machine, since the case
    // depends on the missing account.
    std::int32_t uid = 54321;
    while (::getpwuid(static_cast<uid_t>(uid)) != nullptr)
    {
        ++uid;
    }
    struct Case
    {
        std::int32_t gid;
        bool starts;
        std::string ids;
    };
    // kNone leaves the group open, and the start is refused. With the uid's number as explicit
    // group, id -u, id -g and id -G each print that one number, so no other group is left.
    const Case cases[] = {
        {SysUser::kNone, false, ""},
        {uid, true, std::to_string(uid) + "\n" + std::to_string(uid) + "\n" + std::to_string(uid) + "\n"},
    };
    for (const Case& c : cases)
    {
        TempDir dir;
        WriteText(dir / "out", "");
        ::chmod((dir / "out").c_str(), 0666);
        qvtesting::CapturingLogSink log;
        const SysUser user(uid, c.gid);
        ASSERT_TRUE(user.IsValid());
        ASSERT_EQ(c.gid, user.GetGid());

        auto observer = NewObserver();
        ProcessUnix process(0, observer);
        process.SetRedirections({"", dir / "out", ""});
        auto exits = std::make_shared<Exits>();
        process.SetObserver(std::make_shared<ProcessBase::ExitCallback>([exits](int code) { exits->Add(code); }));
        const int pid = process.CreateProcessAsUser(user, "/bin/sh", {"sh", "-c", "id -u; id -g; id -G"});
        EXPECT_EQ(c.starts, pid > 0) << c.gid;
        if (pid > 0)
        {
            ASSERT_TRUE(Eventually([&] {
                Tick();
                return !exits->Get().empty();
            }));
            EXPECT_EQ(std::vector<int>{0}, exits->Get());
        }
        else
        {
            EXPECT_TRUE(log.Contains(300, L"CreateProcess failed: " + std::to_wstring(EINVAL) + L" (pipe 0)"));
        }
        EXPECT_EQ(c.ids, ReadText(dir / "out")) << c.gid;
    }
}

TEST_F(ProcessUnixTest, EndOfAForeignProcessIsReportedWithMinusOne)
{
    // An orphan: not a child of this process.
    const CommandResult started = RunCommand({"/bin/sh", "-c", "/bin/sleep 60 >/dev/null 2>&1 </dev/null & echo $!"});
    // The shell ends at once, which leaves the sleep without its parent. The three redirections
    // detach the sleep from the captured output, which it would otherwise keep open while it runs.
    ASSERT_TRUE(started.Succeeded()) << started.Describe();
    const pid_t orphan = std::stoi(started.output);
    ASSERT_TRUE(IsProcessRunning(orphan));
    ASSERT_FALSE(IsChildProcess(orphan));

    auto observer = NewObserver();
    ProcessUnix process(orphan, observer);
    auto exits = std::make_shared<Exits>();
    auto connection = process.ExitSignal([exits](int code) { exits->Add(code); });
    ASSERT_EQ(1u, timers_->timers.size());
    EXPECT_TRUE(Tick());
    EXPECT_TRUE(exits->Get().empty());
    EXPECT_EQ(1u, observer->WatchedCount());

    ::kill(orphan, SIGKILL);
    ASSERT_TRUE(Eventually([&] { return !IsProcessRunning(orphan); }));
    EXPECT_TRUE(Tick());
    // The exit status goes to the parent alone, so for a process that is not a child the code is
    // -1.
    EXPECT_EQ(std::vector<int>{-1}, exits->Get());
    EXPECT_TRUE(timers_->timers.back()->stopped);
    EXPECT_EQ(0u, observer->WatchedCount());
    // Once only.
    EXPECT_FALSE(Tick());
    EXPECT_EQ(std::vector<int>{-1}, exits->Get());
}

TEST_F(ProcessUnixTest, ExitCodesOfChildrenAndOneObserverEach)
{
    struct Case
    {
        std::string script;
        int exitCode;
    };
    // A child ended by a signal is reported as 128 plus the signal's number, so SIGTERM gives 143
    // and cannot be taken for the plain exit codes 3 and 0.
    const Case cases[] = {
        {"exit 3", 3},
        {"kill -TERM $$", 128 + SIGTERM},
        {"exit 0", 0},
    };
    TempDir dir;
    // The child blocks in opening the FIFO until WriteText opens the other end. This keeps it
    // alive until both listeners are in place.
    const std::string fifo = dir / "go";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    auto observer = NewObserver();
    for (const Case& c : cases)
    {
        ProcessUnix process(0, observer);
        auto first = std::make_shared<Exits>();
        auto second = std::make_shared<Exits>();
        process.SetObserver(std::make_shared<ProcessBase::ExitCallback>([first](int code) { first->Add(code); }));
        // The child waits for the test before it ends.
        ASSERT_GT(process.CreateProcess("/bin/sh", {"sh", "-c", "read x < " + fifo + "; " + c.script}), 0);
        // A second process object for the same child adds its own watcher.
        ProcessUnix other(process.GetPid(), observer);
        auto connection = other.ExitSignal([second](int code) { second->Add(code); });
        WriteText(fifo, "go\n");
        ASSERT_TRUE(Eventually([&] {
            Tick();
            return !first->Get().empty() && !second->Get().empty();
        })) << c.script;
        // One more round, so that a second delivery of the same end would show up in the lists.
        Tick();
        EXPECT_EQ(std::vector<int>{c.exitCode}, first->Get()) << c.script;
        EXPECT_EQ(std::vector<int>{c.exitCode}, second->Get()) << c.script;
    }
    EXPECT_EQ(0u, observer->WatchedCount());
    EXPECT_TRUE(OwnZombies().empty());
}

TEST_F(ProcessUnixTest, ProgramNameCommandSearchAndQueries)
{
    auto observer = NewObserver();
    ProcessUnix withArguments(0, observer);
    Environment environment;
    // The command sleep has no path of its own and is found in /bin through this list. The program
    // name comes from the first argument, /bin/sleep, while the marker keeps the command as it was
    // passed, sleep.
    environment["PATH"] = "relative:/bin";
    withArguments.SetEnvironment(environment);
    ASSERT_GT(withArguments.CreateProcess("sleep", {"/bin/sleep", "60"}), 0);
    EXPECT_EQ("/bin/sleep", withArguments.GetProgramName());
    ASSERT_TRUE(Eventually([&] { return !withArguments.GetCommandLine().empty(); }));
    EXPECT_EQ((std::vector<std::string>{"/bin/sleep", "60"}), withArguments.GetCommandLine());
    char resolved[PATH_MAX];
    ASSERT_TRUE(::realpath("/bin/sleep", resolved));
    EXPECT_EQ(resolved, withArguments.GetExecutablePath());
    EXPECT_EQ("sleep", withArguments.GetSpawnMarker());
    EXPECT_EQ(static_cast<std::int32_t>(::geteuid()), withArguments.GetUser().GetUid());
    EXPECT_EQ(-1, withArguments.GetVirtualTerminal());
    EXPECT_FALSE(withArguments.IsZombie());
    EXPECT_FALSE(withArguments.HasFileOpen("/qv-nothing"));
    withArguments.WaitForExit(0, 5000);
    EXPECT_FALSE(withArguments.IsRunning());
    EXPECT_FALSE(withArguments.GetUser().IsValid());

    ProcessUnix withoutArguments(0, observer);
    ASSERT_GT(withoutArguments.CreateProcess("/bin/true", {}), 0);
    EXPECT_EQ("/bin/true", withoutArguments.GetProgramName());

    qvtesting::CapturingLogSink log;
    ProcessUnix nobodyKnown(0, observer);
    EXPECT_EQ(-1, nobodyKnown.CreateProcessAsUser(SysUser::Invalid(), "/bin/true", {}));
    ProcessUnix missing(0, observer);
    EXPECT_EQ(-1, missing.CreateProcess("qv-no-such-program", {}));
    EXPECT_TRUE(log.Contains(300, L"Starting process \"qv-no-such-program\": exec failed: errno 2"));
    // Children still on record, such as /bin/true, are collected here, so that OwnZombies in
    // another test does not find them.
    ASSERT_TRUE(Eventually([&] {
        Tick();
        return observer->WatchedCount() == 0;
    }));
}

TEST(ProcessControlTest, DescriptorHelpersAndSignalling)
{
    TempDir dir;
    const std::string target = dir / "target";
    const qvostest::ChildResult child = qvostest::RunInChild([&](int reportFd) {
        qvtesting::CapturingLogSink log;
        const int open = ::open("/dev/null", O_RDONLY);
        SetCloseOnExecForAll();
        const bool closeOnExec = (::fcntl(open, F_GETFD) & FD_CLOEXEC) != 0;
        // Close-on-exec takes effect at an exec, so the report descriptor can carry the flag and
        // still be written to here. Descriptor 2 must stay without it, as a started program needs
        // its standard streams.
        const bool reportKept = (::fcntl(reportFd, F_GETFD) & FD_CLOEXEC) != 0;
        const bool standardKept = (::fcntl(STDERR_FILENO, F_GETFD) & FD_CLOEXEC) == 0;
        qvostest::Report(reportFd, closeOnExec && reportKept && standardKept ? "cloexec|" : "inherited|");

        RedirectDescriptor(STDOUT_FILENO, target, O_WRONLY | O_CREAT | O_TRUNC);
        std::printf("redirected\n");
        // printf fills a buffer; the flush brings the text into the target before descriptor 1 is
        // touched again.
        std::fflush(stdout);
        RedirectDescriptor(STDOUT_FILENO, dir / "missing/file", O_WRONLY);
        qvostest::Report(reportFd, log.Contains(300, L"Could not open '" + qvstd::Utf8ToWide(dir / "missing/file") +
                                                         L"' to redirect fd 1: No such file or directory")
                                       ? "logged|"
                                       : "silent|");

        // Not allowed to signal init: refused and logged; a gone process is
        // no error.
        if (::setresuid(65534, 65534, 65534) != 0)
        {
            return 3;
        }
        // Signal 0 checks the permission without sending anything. Init belongs to root, so the
        // call fails once the user is 65534.
        Process::Signal(1, 0);
        qvostest::Report(reportFd, log.Contains(300,
                                                L"Process::Signal: unable to send signal 0 to process 1, "
                                                L"permission denied")
                                       ? "denied|"
                                       : "sent|");
        // Cleared so that the size below counts the messages of the next call alone. 2147483600 is
        // far above the largest id Linux gives out, so no such process exists.
        log.Clear();
        Process::Signal(2147483600, SIGTERM);
        qvostest::Report(reportFd, log.Size() == 0 ? "quiet" : "noisy");
        return 0;
    });
    ASSERT_TRUE(child.Exited(0)) << child.Describe();
    EXPECT_EQ("cloexec|logged|denied|quiet", child.report);
    EXPECT_EQ("redirected\n", ReadText(target));

    const pid_t own = Spawn({"/bin/sleep", "60"}, {});
    EXPECT_TRUE(IsChildProcess(own));
    ::kill(own, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(own), &info, WEXITED | WNOWAIT);
    EXPECT_TRUE(IsChildProcess(own));  // a zombie child is still a child
    KillAndReap(own);
    EXPECT_FALSE(IsChildProcess(own));
    EXPECT_FALSE(IsChildProcess(::getppid()));
    EXPECT_FALSE(IsChildProcess(0));
}

// A service manager starts the daemon with a soft limit of 1024 open files
// and a far higher hard one; the daemon takes the hard one.
TEST(DescriptorLimitTest, SoftLimitIsRaisedToTheHardLimit)
{
    struct Case
    {
        const char* name;
        rlim_t soft;
        rlim_t hard;
        const char* expected;
    };
    // The text lists the soft limit before, the soft limit after, the hard limit, the error and
    // the soft limit read back from the kernel. In the second case both limits are equal, so
    // nothing changes and the error is 0.
    const Case cases[] = {
        {"below the hard limit", 64, 4096, "64 4096 4096 0 4096"},
        {"at the hard limit", 512, 512, "512 512 512 0 512"},
    };
    for (const Case& c : cases)
    {
        const qvostest::ChildResult child = qvostest::RunInChild([&](int reportFd) {
            // Set in a forked child, because a lowered hard limit cannot be raised again without
            // privileges and would stay for the rest of the tests.
            const rlimit start{c.soft, c.hard};
            if (::setrlimit(RLIMIT_NOFILE, &start) != 0)
            {
                return 2;
            }
            const qvsystem::DescriptorLimit limit = qvsystem::RaiseDescriptorLimit();
            rlimit now{};
            ::getrlimit(RLIMIT_NOFILE, &now);
            qvostest::Report(reportFd, std::to_string(limit.before) + " " + std::to_string(limit.after) + " " +
                                           std::to_string(limit.hard) + " " + std::to_string(limit.error) + " " +
                                           std::to_string(now.rlim_cur));
            return 0;
        });
        ASSERT_TRUE(child.Exited(0)) << c.name << ": " << child.Describe();
        EXPECT_EQ(c.expected, child.report) << c.name;
    }
}

}  // namespace
