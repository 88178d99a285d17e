/*
 * Drives SignalHandler with real signals and real child processes. Apart from the name lookup at
 * the end, a test body runs in a forked child: it installs the handler, provokes a signal or
 * starts children of its own, and writes what it observed as text to a report descriptor. The
 * parent then checks the exit status first and compares the text afterwards, because a non-zero
 * exit code marks a setup step that failed and makes the text meaningless. Install has to come
 * before the provoked signal, since until then the signal's default action would apply.
 */
#include "foundation/qvsystem/SignalHandler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/qvstd/StringConversion.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/tests/OsTestSupport.h"
#include "foundation/tests/TestLatch.h"

// The handler is process-wide, so every test installs it in a forked child
// and reports back through a pipe.

namespace
{

using qvostest::ChildResult;
using qvostest::Report;
using qvostest::RunInChild;
using qvsystem::SignalHandler;

// The lines the child logged while taking its termination report.
std::string TakeReportLines()
{
    // The sink has to exist before the report is taken, because the lines of interest are logged
    // during that call. The result is the signal number followed by each logged line behind a bar,
    // as in "15|Process received SIGTERM from process: self", or it starts with "none" when no
    // signal was recorded.
    qvtesting::CapturingLogSink sink;
    const auto report = SignalHandler::TakeTerminationReport();
    std::string lines = report ? std::to_string(report->signalNumber) : std::string("none");
    for (const std::wstring& text : sink.Texts())
    {
        lines += "|" + qvstd::WideToUtf8(text);
    }
    return lines;
}

TEST(SignalHandlerTest, TerminationSignalFromAnotherProcessIsReportedWithItsSender)
{
    // "go" carries a byte from parent to child and "ready" one from child to parent. Both are
    // created before the fork so that the two processes share them.
    int go[2];
    ASSERT_EQ(0, ::pipe(go));
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));

    const ChildResult child = RunInChild(
        [&](int reportFd) {
            ::close(go[1]);
            ::close(ready[0]);
            SignalHandler::Install(nullptr);
            Report(reportFd, SignalHandler::HasTerminationSignal() ? "pending " : "clean ");
            // Sent only after Install, because the parent waits for this byte before it signals. A
            // SIGTERM that came earlier would meet the default action and end the child.
            Report(ready[1], "r");
            // The parent signals before it writes, so the signal has been
            // handled once the read returns.
            char byte = 0;
            // The SIGTERM can arrive while the child blocks here. A read broken off with EINTR
            // would end in exit code 3, so the test also depends on the call being resumed after
            // the handler ran.
            if (::read(go[0], &byte, 1) != 1)
            {
                return 3;
            }
            Report(reportFd, SignalHandler::HasTerminationSignal() ? "pending " : "clean ");
            Report(reportFd, TakeReportLines());
            // The report was taken one line above, so the expected 0 shows that taking it left
            // nothing pending.
            Report(reportFd, " then " + std::to_string(SignalHandler::ProcessPendingSignal()));
            return 0;
        },
        [&](pid_t pid) {
            ::close(go[0]);
            ::close(ready[1]);
            char byte = 0;
            ASSERT_EQ(1, ::read(ready[0], &byte, 1));
            ASSERT_EQ(0, ::kill(pid, SIGTERM));
            ASSERT_EQ(1, ::write(go[1], "g", 1));
            ::close(go[1]);
            ::close(ready[0]);
        });
    ASSERT_TRUE(child.Exited(0)) << child.Describe();
    // The sender is the process that called kill, which is the parent, so its own pid is expected
    // here. The other tests signal themselves and expect "self" in that place.
    EXPECT_EQ("clean pending 15|Process received SIGTERM from process: " + std::to_string(::getpid()) + " then 0",
              child.report);
}

// Each signal is recorded with its name, also where the starter blocked
// signals (the mask survives exec): each stop request is taken, and neither
// a child's end nor a crash waits behind the mask.
TEST(SignalHandlerTest, EveryTerminationSignalIsRecordedWithItsName)
{
    for (const bool starterBlockedAll : {false, true})
    {
        const ChildResult child = RunInChild([starterBlockedAll](int reportFd) {
            if (starterBlockedAll)
            {
                // The mask is set before Install, as a program started with an inherited mask
                // would find it. If Install left it alone, the signals raised below would stay
                // pending and the reports would read "none".
                sigset_t all;
                sigfillset(&all);
                ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
            }
            SignalHandler::Install(nullptr);
            // Each report is taken before the next signal is raised, so no two recorded signals
            // compete. With a single thread, raise returns after the handler has run, which is why
            // no waiting is needed.
            for (const int signalNumber : {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGUSR1})
            {
                ::raise(signalNumber);
                Report(reportFd, TakeReportLines() + "\n");
            }
            // One more take without a new signal has to yield "none", which shows that a report is
            // handed out once.
            Report(reportFd, TakeReportLines() + "\n");
            sigset_t blocked;
            ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
            // These signals are looked up in the mask and not raised. An unblocked one writes
            // nothing, so the expected text needs no line for them.
            for (const int signalNumber : {SIGCHLD, SIGABRT, SIGILL, SIGSEGV, SIGFPE})
            {
                if (sigismember(&blocked, signalNumber) == 1)
                {
                    Report(reportFd, "still blocked: " + std::to_string(signalNumber) + "\n");
                }
            }
            return 0;
        });
        ASSERT_TRUE(child.Exited(0)) << child.Describe();
        EXPECT_EQ(
            "2|Process received SIGINT from process: self\n"
            "1|Process received SIGHUP from process: self\n"
            "15|Process received SIGTERM from process: self\n"
            "3|Process received SIGQUIT from process: self\n"
            "10|Process received SIGUSR1 from process: self\n"
            "none\n",
            child.report)
            << (starterBlockedAll ? "the starter blocked every signal" : "nothing blocked");
    }
}

// Several signals handled before the poller takes any: a request to stop is
// never lost behind a later signal, the first one stays; a SIGUSR1 gives
// way to whatever comes after it.
TEST(SignalHandlerTest, AStopRequestStaysUntilTakenWhateverFollows)
{
    struct Case
    {
        // The signals are sent in the order given, with no report taken in between. The expected
        // text covers two takes in a row.
        const char* name;
        std::vector<int> raised;
        const char* taken;
    };
    // With HUP then TERM the first stop request stays, so 1 is reported and the SIGTERM is
    // dropped. With USR1 then TERM the 15 replaces the 10. The "none" of the second take shows
    // that the losing signal is discarded and not queued.
    const std::vector<Case> cases = {
        {"TERM, USR1", {SIGTERM, SIGUSR1}, "15|Process received SIGTERM from process: self\nnone\n"},
        {"INT, USR1, USR1", {SIGINT, SIGUSR1, SIGUSR1}, "2|Process received SIGINT from process: self\nnone\n"},
        {"HUP, USR1", {SIGHUP, SIGUSR1}, "1|Process received SIGHUP from process: self\nnone\n"},
        {"QUIT, USR1", {SIGQUIT, SIGUSR1}, "3|Process received SIGQUIT from process: self\nnone\n"},
        {"HUP, TERM", {SIGHUP, SIGTERM}, "1|Process received SIGHUP from process: self\nnone\n"},
        {"USR1, TERM", {SIGUSR1, SIGTERM}, "15|Process received SIGTERM from process: self\nnone\n"},
        {"USR1, USR1", {SIGUSR1, SIGUSR1}, "10|Process received SIGUSR1 from process: self\nnone\n"},
    };
    for (const Case& c : cases)
    {
        const ChildResult child = RunInChild([&](int reportFd) {
            SignalHandler::Install(nullptr);
            for (const int signalNumber : c.raised)
            {
                // Sent to the own process, it is handled before kill returns.
                ::kill(::getpid(), signalNumber);
            }
            Report(reportFd, TakeReportLines() + "\n");
            Report(reportFd, TakeReportLines() + "\n");
            return 0;
        });
        ASSERT_TRUE(child.Exited(0)) << c.name << ": " << child.Describe();
        EXPECT_EQ(c.taken, child.report) << c.name;
    }
}

// Whether a thread of this process is blocked in poll.
bool InPoll(pid_t task)
{
    // For a blocked thread this file starts with the number of its system call. For a running
    // thread it holds the word "running", which cannot be read as a number, and a thread that has
    // already gone fails the same way.
    std::ifstream in("/proc/self/task/" + std::to_string(task) + "/syscall");
    long number = -1;
    if (!(in >> number))
    {
        return false;  // "running"
    }
#ifdef SYS_poll
    // Some architectures, such as 64-bit ARM, have no poll system call and the C library uses
    // ppoll there. Hence the number is compared only where it is defined, and ppoll is accepted
    // everywhere.
    if (number == SYS_poll)
    {
        return true;
    }
#endif
    return number == SYS_ppoll;
}

TEST(SignalHandlerTest, ARecordedSignalOrAWakeEndsTheWait)
{
    // The cases that raise before the wait check that an early signal or wake is remembered.
    // Nothing else comes later to end the wait, so a lost one would leave the waiter blocked and
    // the join below would not return.
    struct Case
    {
        const char* name;
        // 0: WakeWaiter instead of a signal.
        int signalNumber;
        // Raised before the waiter starts waiting rather than while it waits.
        bool before;
        const char* taken;
    };
    const Case cases[] = {
        {"TERM while waiting", SIGTERM, false, "15|Process received SIGTERM from process: self"},
        {"USR1 while waiting", SIGUSR1, false, "10|Process received SIGUSR1 from process: self"},
        {"TERM before the wait", SIGTERM, true, "15|Process received SIGTERM from process: self"},
        {"a wake while waiting", 0, false, "none"},
        {"a wake before the wait", 0, true, "none"},
    };
    for (const Case& c : cases)
    {
        const ChildResult child = RunInChild([&](int reportFd) {
            SignalHandler::Install(nullptr);
            std::atomic<bool> woken{false};
            const auto raise = [&] {
                if (c.signalNumber == 0)
                {
                    // Stored before the wake, since the waiter tests this flag as soon as it
                    // returns. In the reverse order it could still read false and go back to
                    // waiting, with no second wake to come.
                    woken.store(true);
                    SignalHandler::WakeWaiter();
                }
                else
                {
                    ::kill(::getpid(), c.signalNumber);
                }
            };
            if (c.before)
            {
                raise();
            }
            // Zero means that the waiter has not published its id yet, a value no thread has.
            std::atomic<pid_t> task{0};
            std::thread waiter([&] {
                // The kernel's thread id is needed here, because it names the directory under
                // /proc/self/task that InPoll reads. A std::thread::id would not help.
                task.store(static_cast<pid_t>(::syscall(SYS_gettid)));
                // A wait may also end for nothing: the main loop's way. It
                // waits at least once, to see one that came first end it.
                do
                {
                    SignalHandler::WaitForSignal();
                } while (!SignalHandler::HasTerminationSignal() && !woken.load());
            });
            if (!c.before)
            {
                // Spins until the waiter is really blocked, so that the signal lands during the
                // wait and not just before it. This relies on WaitForSignal blocking in poll or
                // ppoll; with another blocking call the loop would not end.
                while (task.load() == 0 || !InPoll(task.load()))
                {
                    std::this_thread::yield();
                }
                raise();
            }
            // The waiter still queries the handler until it is joined, so the report is taken only
            // afterwards. Taken earlier, the waiter could miss the signal and wait again.
            waiter.join();
            Report(reportFd, TakeReportLines());
            return 0;
        });
        ASSERT_TRUE(child.Exited(0)) << c.name << ": " << child.Describe();
        EXPECT_EQ(c.taken, child.report) << c.name;
    }
}

TEST(SignalHandlerTest, BrokenPipeIsAWriteErrorNotTheEndOfTheProcess)
{
    const ChildResult ignored = RunInChild([](int reportFd) {
        SignalHandler::Install(nullptr);
        int fds[2];
        if (::pipe(fds) != 0)
        {
            return 3;
        }
        ::close(fds[0]);
        // With the sole read end closed, the write raises SIGPIPE, whose default action ends the
        // process. After Install the call is expected to come back with -1 and EPIPE instead.
        const ssize_t written = ::write(fds[1], "x", 1);
        Report(reportFd, std::to_string(written) + " " + std::to_string(errno == EPIPE) + " " +
                             std::to_string(SignalHandler::HasTerminationSignal()));
        return 0;
    });
    ASSERT_TRUE(ignored.Exited(0)) << ignored.Describe();
    // The three numbers are the result of write, whether errno was EPIPE, and whether a
    // termination signal is pending. The final 0 shows that a broken pipe is not taken for a
    // request to stop.
    EXPECT_EQ("-1 1 0", ignored.report);

    // A child about to exec another program gets the default back.
    const ChildResult restored = RunInChild([](int) {
        SignalHandler::Install(nullptr);
        // An ignored signal stays ignored across exec, while a caught one is reset by the kernel.
        // Without this call a program started from here could inherit the ignored SIGPIPE and keep
        // running on a broken pipe.
        SignalHandler::RestoreDefaults();
        int fds[2];
        if (::pipe(fds) != 0)
        {
            return 3;
        }
        ::close(fds[0]);
        (void)!::write(fds[1], "x", 1);
        // Reached only when the write did not kill the process. The child then exits normally and
        // the KilledBy check fails.
        return 0;
    });
    EXPECT_TRUE(restored.KilledBy(SIGPIPE)) << restored.Describe();
}

TEST(SignalHandlerTest, RestoreDefaultsResetsEverySignalItTouched)
{
    const ChildResult child = RunInChild([](int reportFd) {
        SignalHandler::Install(nullptr);
        SignalHandler::RestoreDefaults();
        for (const int signalNumber :
             {SIGCHLD, SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGUSR1, SIGABRT, SIGILL, SIGSEGV, SIGFPE, SIGPIPE})
        {
            // Passing null as the new action makes sigaction a pure query, so looking at the
            // disposition does not alter it.
            struct sigaction action
            {
            };
            ::sigaction(signalNumber, nullptr, &action);
            // Only a signal that is still caught or ignored leaves its number in the report, which
            // tells a failing run exactly which one was missed.
            if (action.sa_handler != SIG_DFL)
            {
                Report(reportFd, std::to_string(signalNumber) + " ");
            }
        }
        return 0;
    });
    ASSERT_TRUE(child.Exited(0)) << child.Describe();
    EXPECT_EQ("", child.report);
}

TEST(SignalHandlerTest, FatalSignalRunsTheCrashActionAndIsRecorded)
{
    const ChildResult child = RunInChild([](int reportFd) {
        // The crash action captures nothing, so it reaches the descriptor through a static. That
        // static is set before Install, so a crash cannot find it at -1.
        static int crashReportFd = -1;
        crashReportFd = reportFd;
        SignalHandler::Install([](int signalNumber, siginfo_t* info, void*) {
            // This runs inside a signal handler, where allocating is not allowed. The text is
            // therefore built on the stack and sent with one write. Two digits are enough here: 11
            // becomes '0' + 1 and '0' + 1. The letter 'i' shows that the signal's siginfo arrived.
            const char text[] = {'c',
                                 'r',
                                 'a',
                                 's',
                                 'h',
                                 ' ',
                                 static_cast<char>('0' + signalNumber / 10),
                                 static_cast<char>('0' + signalNumber % 10),
                                 ' ',
                                 info != nullptr ? 'i' : '-',
                                 ';'};
            (void)!::write(crashReportFd, text, sizeof(text));
        });
        ::raise(SIGSEGV);
        // After a raised SIGSEGV the handler returns to the code behind raise, since no faulting
        // instruction is repeated. The child can therefore go on and report.
        Report(reportFd, TakeReportLines());
        return 0;
    });
    ASSERT_TRUE(child.Exited(0)) << child.Describe();
    // The part before the semicolon was written by the crash action during raise. The rest was
    // written afterwards: the recorded number 11 and the two lines logged when the report was
    // taken.
    EXPECT_EQ("crash 11 i;11|Process received fatal SIGSEGV|Process received 11 from process: self", child.report);
}

TEST(SignalHandlerTest, RepeatedFaultAfterTheCrashActionEndsTheProcessWithTheDefaultAction)
{
    const ChildResult child = RunInChild([](int reportFd) {
        static int crashReportFd = -1;
        crashReportFd = reportFd;
        // The length 6 covers the letters and the semicolon without the terminating zero.
        SignalHandler::Install([](int, siginfo_t*, void*) { (void)!::write(crashReportFd, "crash;", 6); });
        // Not a null pointer, so the sanitizers let the access through to
        // the fault.
        void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // A page mapped with PROT_NONE permits no access, so the store below faults. If the
        // mapping itself fails there is nothing to test, and the child leaves with code 3.
        if (page == MAP_FAILED)
        {
            return 3;
        }
        *static_cast<volatile int*>(page) = 1;
        // Reached only if the store did not fault. When a handler returns from a real fault the
        // same instruction runs again, so the second fault has to end the process.
        Report(reportFd, "survived");
        return 0;
    });
    EXPECT_TRUE(child.KilledBy(SIGSEGV)) << child.Describe();
    // The text appears once: the first fault ran the crash action, and the repeated one went to
    // the default action without running it again.
    EXPECT_EQ("crash;", child.report);
}

TEST(SignalHandlerTest, RegisteredChildrenAreReapedAndTheirExitsDelivered)
{
    const ChildResult child = RunInChild([](int reportFd) {
        SignalHandler::Install(nullptr);
        // The children block on this pipe until the parent closes it, so they are all alive while
        // they are being registered and then end close together.
        int release[2];
        if (::pipe(release) != 0)
        {
            return 3;
        }
        // Pending SIGCHLDs merge into one, so there may be fewer signals than ended children.
        // Ending many at once checks that no exit is lost that way.
        constexpr int kChildren = 24;
        std::map<pid_t, int> expected;
        std::map<pid_t, int> delivered;
        for (int i = 0; i < kChildren; ++i)
        {
            const pid_t pid = ::fork();
            if (pid < 0)
            {
                return 4;
            }
            if (pid == 0)
            {
                ::close(release[1]);
                // The child has just closed its copy of the write end. Had it kept it, the pipe
                // would stay open through the child itself and this read would never see the end.
                char byte = 0;
                (void)!::read(release[0], &byte, 1);
                // Every fourth child (3, 7, 11 and so on up to 23) dies by a signal instead of
                // exiting, to cover both ways a child can end.
                if (i % 4 == 3)
                {
                    ::raise(SIGKILL);
                }
                ::_exit(i);
            }
            // Death by a signal is expected as 128 plus its number, as shells report it: child 5
            // gives 5, child 7 gives 128 + 9 = 137.
            expected[pid] = i % 4 == 3 ? 128 + SIGKILL : i;
            // The map is written without a lock. That relies on observers running inside
            // DeliverChildExits on this thread and not in the signal handler.
            SignalHandler::RegisterChildObserver(pid, [&delivered, pid](int code) { delivered[pid] = code; });
        }
        // Every child exits at once.
        ::close(release[0]);
        ::close(release[1]);

        // An exit passes through two steps: the handler reaps the child, then DeliverChildExits
        // calls its observer. The loop repeats the second step until all 24 codes have arrived.
        while (delivered.size() < expected.size())
        {
            SignalHandler::DeliverChildExits();
            if (delivered.size() == expected.size())
            {
                break;
            }
            // Blocks until some child is a zombie, without reaping it; fails
            // once the handler reaped them all.
            siginfo_t info{};
            // ECHILD means that all children are reaped and their codes await the next delivery,
            // and EINTR is a SIGCHLD breaking off the wait. Both lead to another round; any other
            // error ends the test.
            if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0 && errno != ECHILD && errno != EINTR)
            {
                return 5;
            }
        }
        int wrong = 0;
        for (const auto& [pid, code] : expected)
        {
            // The waitpid below has to fail with ECHILD. Returning the pid would mean that the
            // child was still a zombie, and 0 that it was still running.
            int status = 0;
            // Already reaped: no zombie is left behind.
            if (delivered[pid] != code || ::waitpid(pid, &status, WNOHANG) != -1 || errno != ECHILD)
            {
                ++wrong;
            }
        }
        // The additional delivery at the end has to find nothing, which shows that an exit is not
        // handed out twice.
        Report(reportFd, std::to_string(delivered.size()) + " delivered, " + std::to_string(wrong) + " wrong, " +
                             std::to_string(SignalHandler::DeliverChildExits()) + " more");
        return 0;
    });
    ASSERT_TRUE(child.Exited(0)) << child.Describe();
    EXPECT_EQ("24 delivered, 0 wrong, 0 more", child.report);
}

TEST(SignalHandlerTest, ChildrenThatAreNotRegisteredAreLeftToTheirOwners)
{
    const ChildResult child = RunInChild([](int reportFd) {
        SignalHandler::Install(nullptr);
        // This child is never registered, so its status must be left for the waitpid below. If the
        // handler reaped it, that call would fail and the exit code 7 would be lost.
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            ::_exit(7);
        }
        int status = 0;
        pid_t waited = -1;
        // The child's own SIGCHLD may interrupt the wait. EINTR is therefore retried, and other
        // errors leave waited at -1 and show up in the report.
        while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR)
        {
        }
        Report(reportFd, "waitpid " + std::to_string(waited == pid) + " status " +
                             std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));

        // popen starts a child that pclose waits for by itself. A handler that reaped unknown
        // children would take the status away and pclose would return -1 instead of the 3.
        std::FILE* pipe = ::popen("exit 3", "r");
        if (pipe == nullptr)
        {
            return 3;
        }
        const int closed = ::pclose(pipe);
        Report(reportFd, ", pclose " + std::to_string(WIFEXITED(closed) ? WEXITSTATUS(closed) : -1));
        // The children's ends raised SIGCHLD, which must not count as a request to terminate,
        // hence the 0.
        Report(reportFd, ", " + std::to_string(SignalHandler::HasTerminationSignal()));
        return 0;
    });
    ASSERT_TRUE(child.Exited(0)) << child.Describe();
    EXPECT_EQ("waitpid 1 status 7, pclose 3, 0", child.report);
}

TEST(SignalHandlerTest, AChildThatEndedBeforeItWasRegisteredIsStillDelivered)
{
    const ChildResult child = RunInChild([](int reportFd) {
        SignalHandler::Install(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            ::_exit(9);
        }
        // A zombie now, and its SIGCHLD already came and went.
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
        // An exit code lies between 0 and 255, so -100 can only mean that the observer was not
        // called.
        int code = -100;
        SignalHandler::RegisterChildObserver(pid, [&code](int exitCode) { code = exitCode; });
        // No further SIGCHLD will come for this child, so the registration has to notice by itself
        // that it has ended. One delivery then passes on the 9.
        const std::size_t delivered = SignalHandler::DeliverChildExits();
        Report(reportFd, std::to_string(delivered) + " " + std::to_string(code));
        return 0;
    });
    ASSERT_TRUE(child.Exited(0)) << child.Describe();
    EXPECT_EQ("1 9", child.report);
}

// Blocks until the child has ended, then until the handler reaped it; false
// when it stays a zombie.
bool ReapedByTheHandler(pid_t pid)
{
    // Works in two phases: first a blocking wait for the child's end, then polling until the
    // zombie is gone. WNOWAIT leaves the status in place in both, so this function never reaps the
    // child itself. The pid has to belong to a child of the caller, because for any other pid
    // ECHILD would read as success.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0)
    {
        if (errno != EINTR)
        {
            // ECHILD at this point means that the handler was faster and the child is already
            // reaped.
            return errno == ECHILD;
        }
    }
    const auto until = std::chrono::steady_clock::now() + qvtesting::kGenerousTimeout;
    while (std::chrono::steady_clock::now() < until)
    {
        info = {};
        // Success means that the child is still there as a zombie, so the loop goes on until
        // ECHILD or the timeout.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0 && errno == ECHILD)
        {
            return true;
        }
        ::sched_yield();
    }
    return false;
}

// A child that waits for a byte (or the end) on `gate` and then exits with
// `code`.
pid_t StartGatedChild(int gate[2], int code)
{
    // The parent gets the result of fork unchanged, so a failure arrives at the caller as -1 and
    // has to be checked there.
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::close(gate[1]);
        // The child gave up its write end first, so the parent closing its own end is enough to
        // release it.
        char byte = 0;
        (void)!::read(gate[0], &byte, 1);
        ::_exit(code);
    }
    return pid;
}

// The kernel hands out the id of a reaped child again; the exit of the old
// child, reaped but not yet delivered, must not be taken for the new one,
// and the new one must still be reaped.
TEST(SignalHandlerTest, ANewChildWithTheIdOfAReapedOneIsWatchedOnItsOwn)
{
    if (!qvostest::IsRoot())
    {
        GTEST_SKIP() << "a pid namespace of its own needs root";
    }
    const ChildResult child = qvostest::RunInNewPidNamespace([](int reportFd) {
        SignalHandler::Install(nullptr);
        int gateA[2];
        int gateB[2];
        if (::pipe(gateA) != 0 || ::pipe(gateB) != 0)
        {
            return 3;
        }
        // The exit codes are collected per observer and not per pid, because both children are
        // going to have the same pid.
        std::map<char, std::vector<int>> codes;
        const pid_t a = StartGatedChild(gateA, 7);
        if (a <= 0 || !SignalHandler::RegisterChildObserver(a, [&codes](int code) { codes['A'].push_back(code); }))
        {
            return 4;
        }
        ::close(gateA[0]);
        ::close(gateA[1]);
        // The id is free for reuse only after A has been reaped. DeliverChildExits is deliberately
        // not called yet, so A's exit is still waiting when B appears.
        if (!ReapedByTheHandler(a))
        {
            return 5;
        }

        // A's exit is recorded, not delivered; B gets A's id.
        if (!qvostest::SetNextProcessId(a))
        {
            return 6;
        }
        const pid_t b = StartGatedChild(gateB, 9);
        // Without the same id the test would prove nothing, so this ends with a code of its own
        // rather than passing.
        if (b != a)
        {
            Report(reportFd, "id not recycled");
            return 7;
        }
        if (!SignalHandler::RegisterChildObserver(b, [&codes](int code) { codes['B'].push_back(code); }))
        {
            return 8;
        }
        // Formats the codes per observer: with A holding 7 and B nothing the text is "A=7, B= ".
        // Looking up a missing letter creates an empty list, so both names appear.
        auto describe = [&codes] {
            std::string text;
            for (const char name : {'A', 'B'})
            {
                text += std::string(1, name) + "=";
                for (const int code : codes[name])
                {
                    text += std::to_string(code) + ",";
                }
                text += " ";
            }
            return text;
        };
        // One exit is due, the 7 of the old child. It has to reach A's observer although B is by
        // now registered under the same id and still running.
        const std::size_t first = SignalHandler::DeliverChildExits();
        Report(reportFd, std::to_string(first) + " " + describe() + "| ");

        ::close(gateB[0]);
        ::close(gateB[1]);
        // Now a zombie, unless it is reaped and delivered here.
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(b), &info, WEXITED | WNOWAIT);
        // Now B's 9 is due. A's list must stay at a single 7, which shows that its observer is not
        // called again for the reused id.
        const std::size_t second = SignalHandler::DeliverChildExits();
        Report(reportFd, std::to_string(second) + " " + describe());
        info = {};
        // With WNOHANG, waitid also returns 0 when the child is still running, and then si_pid
        // stays 0. Hence info is cleared first and the pid compared as well.
        const bool zombie = ::waitid(P_PID, static_cast<id_t>(b), &info, WEXITED | WNOHANG) == 0 && info.si_pid == b;
        Report(reportFd, zombie ? "zombie" : "reaped");
        return 0;
    });
    // This exit code says that the system offers no such namespace, so the test is skipped and not
    // failed.
    if (child.Exited(qvostest::kNoPidNamespace))
    {
        GTEST_SKIP() << "no pid namespace here";
    }
    ASSERT_TRUE(child.Exited(0)) << child.Describe();
    EXPECT_EQ("1 A=7, B= | 1 A=7, B=9, reaped", child.report);
}

// Children registered without an observer (their exit is of no interest)
// give their slot back when they are reaped, without anybody delivering:
// far more of them than the table holds come and go.
TEST(SignalHandlerTest, AThousandChildrenInFlightFromFourThreadsAreAllReaped)
{
    const ChildResult child = RunInChild([](int reportFd) {
        SignalHandler::Install(nullptr);
        int release[2];
        if (::pipe(release) != 0)
        {
            return 3;
        }
        constexpr int kThreads = 4;
        constexpr int kPerThread = 250;
        // Guards pids, delivered and refused, which the starting threads and the observers change.
        std::mutex mutex;
        std::vector<pid_t> pids;
        std::map<pid_t, int> delivered;
        int refused = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
        {
            threads.emplace_back([&] {
                // Each child waits on the pipe, so all of them are alive
                // until every one is registered.
                posix_spawn_file_actions_t actions;
                // Each cat reads its input from the pipe and so blocks until the parent closes it.
                // Its own copy of the write end is closed, otherwise it would keep its input open.
                // At the end of input it exits with 0.
                posix_spawn_file_actions_init(&actions);
                posix_spawn_file_actions_adddup2(&actions, release[0], 0);
                posix_spawn_file_actions_addclose(&actions, release[1]);
                posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
                char* const argv[] = {const_cast<char*>("cat"), nullptr};
                for (int i = 0; i < kPerThread; ++i)
                {
                    pid_t pid = 0;
                    if (::posix_spawn(&pid, "/bin/cat", &actions, nullptr, argv, environ) != 0)
                    {
                        // A child that could not be started is left out here and shows up as a
                        // total below 1000.
                        continue;
                    }
                    // The registration runs before the mutex is taken, and the observer takes the
                    // same mutex itself. A registration without a value is counted as refused
                    // further down.
                    const bool watched = SignalHandler::RegisterChildObserver(pid, [&, pid](int code) {
                                             const std::lock_guard lock(mutex);
                                             delivered[pid] = code;
                                         }).has_value();
                    const std::lock_guard lock(mutex);
                    pids.push_back(pid);
                    refused += watched ? 0 : 1;
                }
                posix_spawn_file_actions_destroy(&actions);
            });
        }
        for (auto& thread : threads)
        {
            thread.join();
        }
        // Every child ends at once.
        ::close(release[0]);
        ::close(release[1]);
        for (;;)
        {
            // Called without holding the mutex, since the observers lock it and a std::mutex must
            // not be locked twice by one thread.
            SignalHandler::DeliverChildExits();
            {
                const std::lock_guard lock(mutex);
                // Refused children never deliver anything, so they are added to the count.
                // Otherwise a single refusal would keep this condition from being met.
                if (delivered.size() + refused >= pids.size())
                {
                    break;
                }
            }
            // Blocks until some child is a zombie, without reaping it; fails
            // once the handler reaped them all.
            siginfo_t info{};
            // ECHILD also leaves the loop: no child is left to wait for. EINTR just starts another
            // round.
            if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0 && errno != EINTR)
            {
                break;
            }
        }
        // Picks up exits that the handler reaped between the last delivery and the failing wait.
        SignalHandler::DeliverChildExits();
        int zombies = 0;
        int wrong = 0;
        for (const pid_t pid : pids)
        {
            int status = 0;
            // Any result other than -1 with ECHILD means that the handler had not reaped this
            // child.
            if (::waitpid(pid, &status, WNOHANG) != -1 || errno != ECHILD)
            {
                ++zombies;
            }
            const auto found = delivered.find(pid);
            // The whole condition decides between 1 and 0: no delivery, or an exit code other than
            // 0. A refused child therefore counts as wrong too.
            wrong += found == delivered.end() || found->second != 0 ? 1 : 0;
        }
        Report(reportFd, std::to_string(pids.size()) + " started, " + std::to_string(refused) + " refused, " +
                             std::to_string(zombies) + " zombies, " + std::to_string(wrong) + " wrong");
        return 0;
    });
    ASSERT_TRUE(child.Exited(0)) << child.Describe();
    EXPECT_EQ("1000 started, 0 refused, 0 zombies, 0 wrong", child.report);
}

TEST(SignalHandlerTest, ChildrenWithoutObserverGiveTheirSlotBackWhenReaped)
{
    const ChildResult child = RunInChild([](int reportFd) {
        SignalHandler::Install(nullptr);
        // The children run one after another and DeliverChildExits is never called. If a slot were
        // freed only by a delivery, the table would fill up and registrations would start to fail.
        constexpr int kChildren = 300;
        int registered = 0;
        int reaped = 0;
        for (int i = 0; i < kChildren; ++i)
        {
            // vfork: hundreds of copies of a sanitizer process would be slow.
            const pid_t pid = ::vfork();
            if (pid < 0)
            {
                return 3;
            }
            if (pid == 0)
            {
                ::_exit(0);
            }
            if (!SignalHandler::RegisterChildObserver(pid, {}))
            {
                // The table is full: reaped here.
                int status = 0;
                ::waitpid(pid, &status, 0);
                // A refused child was reaped by the test itself and is not counted, so the first
                // number in the report falls below 300.
                continue;
            }
            ++registered;
            // Waiting here before the next child starts keeps a single one in flight, so its slot
            // should be free again each time.
            if (ReapedByTheHandler(pid))
            {
                ++reaped;
            }
        }
        Report(reportFd,
               std::to_string(registered) + " registered, " + std::to_string(reaped) + " reaped by the handler");
        return 0;
    });
    ASSERT_TRUE(child.Exited(0)) << child.Describe();
    EXPECT_EQ("300 registered, 300 reaped by the handler", child.report);
}

TEST(SignalHandlerTest, SignalNames)
{
    // SIGUSR2 has no name in this lookup, and the expected text is its number, 12.
    const std::pair<int, const wchar_t*> termination[] = {{SIGHUP, L"SIGHUP"},   {SIGINT, L"SIGINT"},
                                                          {SIGQUIT, L"SIGQUIT"}, {SIGUSR1, L"SIGUSR1"},
                                                          {SIGTERM, L"SIGTERM"}, {SIGUSR2, L"12"}};
    for (const auto& [number, name] : termination)
    {
        EXPECT_EQ(name, SignalHandler::TerminationSignalName(number)) << number;
    }
    // SIGPIPE has a name here even though Install keeps it from ending the process. SIGTERM stands
    // for a signal outside this group; the lookup above names it.
    const std::pair<int, const wchar_t*> fatal[] = {{SIGILL, L"SIGILL"},   {SIGABRT, L"SIGABRT"}, {SIGFPE, L"SIGFPE"},
                                                    {SIGSEGV, L"SIGSEGV"}, {SIGPIPE, L"SIGPIPE"}, {SIGTERM, L""}};
    for (const auto& [number, name] : fatal)
    {
        EXPECT_EQ(name, SignalHandler::FatalSignalName(number)) << number;
    }
}

}  // namespace
