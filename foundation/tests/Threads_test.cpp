/*
 * Checks a thread wrapper from start to destruction, including joins, interruptions and
 * destruction from the thread's own body. Bodies report through latches and wait at gates, so the
 * test thread fixes the order of events without sleeping. Where the outcome shows only in the log,
 * a CapturingLogSink made before the action records it.
 */
#include "foundation/qvsystem/CThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "foundation/testing/CapturingLogSink.h"
#include "foundation/tests/TestLatch.h"

namespace
{

using qvsystem::CThread;
using qvtesting::TestGate;
using qvtesting::TestLatch;

TEST(CThread, RunsTheBodyAndJoins)
{
    std::atomic<int> runs{0};
    CThread thread([&] { ++runs; });
    thread.RunThread();
    thread.Join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_FALSE(thread.weakJoin(true)) << "nothing left to join";
}

TEST(CThread, RunThreadWhileRunningStartsNoSecondThread)
{
    std::atomic<int> runs{0};
    // Keeps the first body alive across the second RunThread; otherwise it could end early and
    // that call would no longer meet a running thread.
    TestGate gate;
    CThread thread([&] {
        ++runs;
        gate.WaitOpen();
    });
    thread.RunThread();
    thread.RunThread();
    gate.Open();
    EXPECT_TRUE(thread.weakJoin(false));
    EXPECT_EQ(runs.load(), 1);
}

TEST(CThread, DestroyingOneThatNeverRanDoesNothing)
{
    qvtesting::CapturingLogSink sink;
    {
        // The inner scope runs the destructor while the sink still captures.
        CThread thread([] {});
    }
    EXPECT_EQ(sink.Size(), 0u) << sink.Dump();
}

TEST(CThread, InterruptionEndsTheBodyWithTheLine)
{
    qvtesting::CapturingLogSink sink;
    TestLatch started;
    CThread thread([&] {
        started.CountUp();
        boost::this_thread::sleep_for(boost::chrono::hours(1));
    });
    thread.RunThread();
    // Once the body has begun, the interruption lands in the sleep, a boost interruption point;
    // one requested just before the sleep is still delivered there.
    ASSERT_TRUE(started.WaitFor(1));
    thread.Interrupt();
    EXPECT_TRUE(thread.weakJoin(true));
    EXPECT_TRUE(sink.Contains(100, L"operator() - thread terminated by interruption")) << sink.Dump();
}

TEST(CThread, DestroyingFromItsOwnBodyDetachesInsteadOfDeadlocking)
{
    qvtesting::CapturingLogSink sink;
    TestLatch done;
    // Body and test share one unique_ptr, so the body can destroy its own CThread while the test's
    // holder stays valid.
    auto holder = std::make_shared<std::unique_ptr<CThread>>();
    TestGate started;
    *holder = std::make_unique<CThread>([holder, &done, &started] {
        started.WaitOpen();
        holder->reset();  // the destructor runs on this very thread
        done.CountUp();
    });
    (*holder)->RunThread();
    started.Open();
    ASSERT_TRUE(done.WaitFor(1)) << "the self-destruction hung";
    EXPECT_TRUE(sink.Contains(100, L"weakJoin - thread ")) << sink.Dump();
    EXPECT_TRUE(sink.Contains(L"has succesfully detached itself")) << sink.Dump();
}

TEST(CThread, WeakJoinFromItselfDetachesEvenWithoutTheFlag)
{
    std::atomic<bool> answer{false};
    TestLatch done;
    TestGate go;
    CThread* self = nullptr;
    CThread thread([&] {
        go.WaitOpen();
        answer = self->weakJoin(false);
        done.CountUp();
    });
    self = &thread;
    thread.RunThread();
    // Opened after RunThread has returned, so the self-join does not overlap the call that starts
    // the thread.
    go.Open();
    ASSERT_TRUE(done.WaitFor(1));
    EXPECT_TRUE(answer.load());
    EXPECT_FALSE(thread.GetThread().joinable());
}

TEST(CThread, InterruptedJoinAnswersFalseAndTheDestructorStillDetaches)
{
    qvtesting::CapturingLogSink sink;
    TestGate release;
    auto target = std::make_unique<CThread>([&] { release.WaitOpen(); });
    target->RunThread();
    // Starts as true, so the false expected below can only come from weakJoin.
    std::atomic<bool> joined{true};
    TestLatch joining;
    CThread joiner([&] {
        joining.CountUp();
        // Blocks because target's body waits at the closed gate; interrupting joiner ends this
        // join, not target.
        joined = target->weakJoin(true);
    });
    joiner.RunThread();
    ASSERT_TRUE(joining.WaitFor(1));
    joiner.Interrupt();
    ASSERT_TRUE(joiner.weakJoin(true));
    EXPECT_FALSE(joined.load());
    EXPECT_TRUE(sink.Contains(300, L"weakJoin - interrupted during a join() call")) << sink.Dump();
    release.Open();
    target.reset();  // joins the ended thread, or detaches it: never terminates
}

TEST(SetCurrentThreadName, WritesTheName)
{
    qvtesting::CapturingLogSink sink;
    qvsystem::SetCurrentThreadName(L"SystemBusIO0");
    EXPECT_TRUE(sink.Contains(70, L"Thread: SystemBusIO0")) << sink.Dump();
}

}  // namespace
