/*
 * Exercises the worker-thread pool and its dispatchers with real threads: how the worker count is
 * chosen, how workers start, grow, shrink and restart, and how stopping behaves when work is
 * stuck. Most pool tests create a pool, post handlers that record what they saw in locals captured
 * by reference, and wait on a latch before asserting. The latch wait keeps those locals alive
 * until the handlers have used them. Tests end by stopping the pool before destroying its
 * io_context, except for the process-wide service, which is left running.
 */
#include <sys/sysinfo.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/post.hpp>

#include "foundation/qvapplog/LogFormat.h"
#include "foundation/qvasyncwrapper/AsioIOServiceRef.h"
#include "foundation/qvasyncwrapper/AsioStrand.h"
#include "foundation/qvasyncwrapper/BasicIOService.h"
#include "foundation/qvasyncwrapper/IOService.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/tests/TestLatch.h"

namespace
{

using qvasyncwrapper::AsioIOServiceRef;
using qvasyncwrapper::AsioStrand;
using qvasyncwrapper::BasicIOService;
using qvasyncwrapper::CreateIOService;
using qvtesting::TestGate;
using qvtesting::TestLatch;

// Records the index every worker reports when it starts.
class StartRecorder
{
public:
    // The returned hook captures this, so the recorder has to outlive the workers of the pool it
    // is given to. The tests declare it before the pool for that reason.
    BasicIOService::ThreadStartHook Hook()
    {
        return [this](std::uint64_t index) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_indices.push_back(index);
            }
            // Counted only after the index is stored and the lock released, so once
            // WaitForStarts(n) succeeds, Indices() holds at least n entries.
            m_started.CountUp();
        };
    }
    std::vector<std::uint64_t> Indices()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_indices;
    }
    bool WaitForStarts(std::uint64_t count) { return m_started.WaitFor(count); }
    std::uint64_t Starts() const { return m_started.Count(); }

private:
    std::mutex m_mutex;
    std::vector<std::uint64_t> m_indices;
    TestLatch m_started;
};

void StopAndDestroy(BasicIOService& pool)
{
    pool.Stop();
    pool.DestroyIOContext();
}

TEST(WorkerThreadCount, TakesValidValuesAndFallsBackToProcessorsButAtLeastTwo)
{
    struct Case
    {
        const char* value;
        long processors;
        std::uint64_t expected;
    };
    // The minimum of two applies only to the processor fallback: an unset value on 1 processor
    // gives 2, while an explicit "1" is honoured. 1024 is the largest value accepted and 1025
    // falls back. 4294967297 is 2^32 + 1, which cut to 32 bits would look like a valid 1, so
    // expecting 8 shows that overflow is rejected and not wrapped. A leading plus is allowed, but
    // spaces, trailing characters and hex are not.
    const Case cases[] = {
        {nullptr, 1, 2}, {nullptr, 8, 8}, {"1", 8, 1},          {"1024", 8, 1024},    {"+8", 4, 8},
        {"0", 8, 8},     {"0", 1, 2},     {"1025", 8, 8},       {"-3", 8, 8},         {"abc", 8, 8},
        {"", 8, 8},      {"", 1, 2},      {" 4", 8, 8},         {"4 ", 8, 8},         {"4abc", 8, 8},
        {"0x10", 8, 8},  {"+", 8, 8},     {"2147483648", 8, 8}, {"4294967297", 8, 8}, {"-2147483649", 8, 8},
    };
    for (const Case& c : cases)
    {
        // The null check comes first because building a std::string from a null pointer is
        // undefined.
        SCOPED_TRACE(std::string("value=") + (c.value != nullptr ? "\"" + std::string(c.value) + "\"" : "unset") +
                     " processors=" + std::to_string(c.processors));
        EXPECT_EQ(qvasyncwrapper::WorkerThreadCountFrom(c.value, c.processors), c.expected);
    }
}

TEST(WorkerThreadCount, ReadsTheEnvironmentVariable)
{
    const char* previous = std::getenv(qvasyncwrapper::kWorkerThreadsVariable);
    // Copied at once, because the setenv calls below may invalidate the pointer that getenv
    // returned.
    const std::string saved = previous != nullptr ? previous : "";
    const std::uint64_t fallback = std::max(get_nprocs(), 2);

    ::setenv(qvasyncwrapper::kWorkerThreadsVariable, "7", 1);
    EXPECT_EQ(qvasyncwrapper::GetWorkerThreadCount(), 7u);
    ::setenv(qvasyncwrapper::kWorkerThreadsVariable, "abc", 1);
    EXPECT_EQ(qvasyncwrapper::GetWorkerThreadCount(), fallback);
    ::unsetenv(qvasyncwrapper::kWorkerThreadsVariable);
    EXPECT_EQ(qvasyncwrapper::GetWorkerThreadCount(), fallback);

    // Puts the environment back for later tests in the same process. The checks above are EXPECT,
    // not ASSERT, so a failure still reaches this point.
    if (previous != nullptr)
    {
        ::setenv(qvasyncwrapper::kWorkerThreadsVariable, saved.c_str(), 1);
    }
}

TEST(BasicIOService, WorkersStartWithTheirIndicesAndRunPostedWork)
{
    StartRecorder recorder;
    auto pool = CreateIOService(3, recorder.Hook());
    ASSERT_TRUE(recorder.WaitForStarts(3));
    const auto indices = recorder.Indices();
    // Workers may report in any order, so the indices are compared as a multiset, which also keeps
    // duplicates: 0, 1, 1 would fail.
    EXPECT_EQ(std::multiset<std::uint64_t>(indices.begin(), indices.end()), (std::multiset<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(pool->GetThreadCount(), 3u);

    TestLatch done;
    // Starts true and handlers can only clear it, so a single one of the 20 running off the pool
    // is enough to fail the test.
    std::atomic<bool> onWorker{true};
    AsioIOServiceRef dispatcher(*pool);
    for (int i = 0; i < 20; ++i)
    {
        dispatcher.Post([&] {
            if (!pool->RunningInThisThread())
            {
                onWorker = false;
            }
            done.CountUp();
        });
    }
    ASSERT_TRUE(done.WaitFor(20));
    EXPECT_TRUE(onWorker);
    EXPECT_FALSE(pool->RunningInThisThread());
    StopAndDestroy(*pool);
    EXPECT_TRUE(pool->IsStopped());
}

TEST(AsioIOServiceRef, PostNeverRunsInlineDispatchRunsInlineOnlyOnAWorker)
{
    auto pool = CreateIOService(2, {});
    AsioIOServiceRef dispatcher(*pool);
    TestLatch done;
    std::atomic<bool> postRanInline{true};
    std::atomic<bool> dispatchRanInline{false};
    std::atomic<bool> postedRanLater{false};

    dispatcher.Post([&] {
        bool posted = false;
        dispatcher.Post([&] {
            postedRanLater = true;
            done.CountUp();
        });
        postRanInline = posted;
        bool dispatched = false;
        dispatcher.Dispatch([&] { dispatched = true; });
        // Read straight after Dispatch returns, so it is true only if the handler ran within the
        // call.
        dispatchRanInline = dispatched;
        done.CountUp();
    });
    // One count comes from the outer handler and one from the nested post; with two workers they
    // may arrive in either order.
    ASSERT_TRUE(done.WaitFor(2));
    EXPECT_FALSE(postRanInline);
    EXPECT_TRUE(postedRanLater);
    EXPECT_TRUE(dispatchRanInline);

    // From a thread outside the pool Dispatch queues: the work runs on a worker.
    std::atomic<bool> ranOnWorker{false};
    const auto caller = std::this_thread::get_id();
    const AsioIOServiceRef::Handler fromOutside = [&] {
        ranOnWorker = dispatcher.RunningInThisThread() && std::this_thread::get_id() != caller;
        done.CountUp();
    };
    dispatcher.Dispatch(fromOutside);
    // The latch is cumulative: two counts came from the first part, so the third is the dispatched
    // handler.
    ASSERT_TRUE(done.WaitFor(3));
    EXPECT_TRUE(ranOnWorker);
    StopAndDestroy(*pool);
}

TEST(BasicIOService, RunningInThisThreadIsFalseOnAnotherPoolsWorker)
{
    auto pool = CreateIOService(1, {});
    auto other = CreateIOService(1, {});
    TestLatch done;
    // Both flags start at the opposite of the expected result, so a handler that stored nothing
    // would fail the checks.
    std::atomic<bool> seenFromOther{true};
    std::atomic<bool> seenFromOwn{false};
    boost::asio::post(*other->GetIOContext(), [&] {
        seenFromOther = pool->RunningInThisThread();
        done.CountUp();
    });
    boost::asio::post(*pool->GetIOContext(), [&] {
        seenFromOwn = pool->RunningInThisThread();
        done.CountUp();
    });
    ASSERT_TRUE(done.WaitFor(2));
    EXPECT_FALSE(seenFromOther);
    EXPECT_TRUE(seenFromOwn);
    StopAndDestroy(*pool);
    StopAndDestroy(*other);
}

// An exception that escapes a handler is logged at level 400 and the same
// worker goes on with the next handler.
TEST(BasicIOService, WorkerSurvivesExceptionsEscapingHandlers)
{
    struct Case
    {
        const char* name;
        std::function<void(AsioIOServiceRef&)> throwing;
        std::wstring logged;
    };
    // In the third case Dispatch is called on a worker and runs its handler inline, so the
    // exception passes through a handler that is itself still running.
    const std::vector<Case> cases = {
        {"std::exception from a posted handler",
         [](AsioIOServiceRef& d) { d.Post([] { throw std::runtime_error("boom in handler"); }); }, L"boom in handler"},
        {"non-standard exception", [](AsioIOServiceRef& d) { d.Post([] { throw 42; }); }, L"unknown exception"},
        {"handler run inline by Dispatch",
         [](AsioIOServiceRef& d) { d.Post([&d] { d.Dispatch([] { throw std::logic_error("boom inline"); }); }); },
         L"boom inline"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh sink for each case, so a message logged by an earlier case cannot satisfy this
        // one.
        qvtesting::CapturingLogSink sink;
        StartRecorder recorder;
        auto pool = CreateIOService(1, recorder.Hook());
        AsioIOServiceRef dispatcher(*pool);
        TestLatch after;

        c.throwing(dispatcher);
        // With a single worker this handler runs after the throwing one, so reaching it shows that
        // the queue is still served. The start count of 1 below rules out a replacement thread
        // having done it.
        dispatcher.Post([&] { after.CountUp(); });
        ASSERT_TRUE(after.WaitFor(1));
        EXPECT_EQ(recorder.Starts(), 1u);
        EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Critical, c.logged)) << sink.Dump();
        StopAndDestroy(*pool);
    }
}

TEST(BasicIOService, SetThreadCountWithZeroOrTheSameCountChangesNothing)
{
    StartRecorder recorder;
    auto pool = CreateIOService(2, recorder.Hook());
    ASSERT_TRUE(recorder.WaitForStarts(2));
    pool->SetThreadCount(0);
    pool->SetThreadCount(2);
    EXPECT_EQ(pool->GetThreadCount(), 2u);
    StopAndDestroy(*pool);
    // Checked after Stop has joined the workers, so an extra worker that started late would be
    // counted too.
    EXPECT_EQ(recorder.Starts(), 2u);
}

TEST(BasicIOService, GrowingStartsWorkersWithTheNextIndices)
{
    StartRecorder recorder;
    auto pool = CreateIOService(2, recorder.Hook());
    ASSERT_TRUE(recorder.WaitForStarts(2));
    pool->SetThreadCount(3);
    ASSERT_TRUE(recorder.WaitForStarts(3));
    EXPECT_EQ(pool->GetThreadCount(), 3u);
    // Indices 0 and 1 were recorded before the pool grew, so the last entry must belong to the new
    // worker.
    EXPECT_EQ(recorder.Indices().back(), 2u);
    StopAndDestroy(*pool);
}

// Shrinking from 4 to 1 while every worker is busy: three workers leave, each
// after its current handler, and the one left runs all the queued work, plain
// and on a strand.
TEST(BasicIOService, ShrinkingFromFourToOneKeepsRunningQueuedWork)
{
    auto pool = CreateIOService(4, {});
    AsioIOServiceRef dispatcher(*pool);
    AsioStrand strand(*pool);
    TestGate gate;
    TestLatch entered;
    for (int i = 0; i < 4; ++i)
    {
        dispatcher.Post([&] {
            entered.CountUp();
            gate.WaitOpen();
        });
    }
    // Each blocked handler occupies one worker, so four entries mean that all four are busy before
    // the pool shrinks.
    ASSERT_TRUE(entered.WaitFor(4));

    pool->SetThreadCount(1);
    // The new count is reported at once, although all four threads are still held at the gate.
    EXPECT_EQ(pool->GetThreadCount(), 1u);

    constexpr int kItems = 40;
    std::mutex mutex;
    std::set<std::thread::id> threads;
    TestLatch done;
    for (int i = 0; i < kItems; ++i)
    {
        // Even items go straight to the pool and odd ones through the strand, 20 each. The casts
        // give both branches of the conditional a common type.
        qvasyncwrapper::IDispatcher& target = (i % 2 == 0) ? static_cast<qvasyncwrapper::IDispatcher&>(dispatcher)
                                                           : static_cast<qvasyncwrapper::IDispatcher&>(strand);
        target.Post([&] {
            {
                std::lock_guard<std::mutex> lock(mutex);
                threads.insert(std::this_thread::get_id());
            }
            done.CountUp();
        });
    }
    // Everything is queued before the gate opens, so the three leaving workers find work waiting
    // and must go without taking any.
    gate.Open();
    ASSERT_TRUE(done.WaitFor(kItems));
    EXPECT_EQ(threads.size(), 1u) << "work ran on more than the one remaining worker";
    StopAndDestroy(*pool);
}

TEST(BasicIOService, RestartStartsTheWorkersAgainAndStopIsFinal)
{
    StartRecorder recorder;
    auto pool = CreateIOService(2, recorder.Hook());
    ASSERT_TRUE(recorder.WaitForStarts(2));

    pool->Restart();
    // Starts add up over restarts: two from creation and two from Restart make 4.
    ASSERT_TRUE(recorder.WaitForStarts(4));
    EXPECT_FALSE(pool->IsStopped());
    TestLatch done;
    AsioIOServiceRef dispatcher(*pool);
    dispatcher.Post([&] { done.CountUp(); });
    ASSERT_TRUE(done.WaitFor(1));

    pool->Stop();
    EXPECT_TRUE(pool->IsStopped());
    pool->Restart();
    pool->Stop();
    EXPECT_TRUE(pool->IsStopped());
    // Still 4: a Restart after Stop starts no workers, otherwise this would be 6.
    EXPECT_EQ(recorder.Starts(), 4u);
    pool->DestroyIOContext();
    EXPECT_EQ(pool->GetIOContext(), nullptr);
}

TEST(BasicIOService, StopFromOwnWorkerIsRefused)
{
    auto pool = CreateIOService(1, {});
    TestLatch done;
    std::string refusal;
    boost::asio::post(*pool->GetIOContext(), [&] {
        try
        {
            pool->Stop();
        }
        catch (const boost::thread_resource_error& e)
        {
            // Caught inside the handler, because an exception that escaped would skip the CountUp
            // below and leave the test waiting.
            refusal = e.what();
        }
        done.CountUp();
    });
    ASSERT_TRUE(done.WaitFor(1));
    EXPECT_NE(refusal.find("trying joining itself"), std::string::npos) << refusal;
    // The refused call leaves the pool running, so it can still be stopped from the test thread.
    EXPECT_FALSE(pool->IsStopped());
    StopAndDestroy(*pool);
}

// A wait that nobody cancels keeps the io_context busy: the join gives up
// after its time-out, stops the io_context and the handler never runs.
TEST(BasicIOService, StopAbandonsAPendingWaitAfterTheJoinTimeout)
{
    auto pool = CreateIOService(1, {}, std::chrono::milliseconds(100));
    auto timer = std::make_unique<boost::asio::deadline_timer>(*pool->GetIOContext());
    std::atomic<bool> called{false};
    timer->expires_from_now(boost::posix_time::minutes(1));
    timer->async_wait([&](const boost::system::error_code&) { called = true; });

    pool->Stop();
    EXPECT_TRUE(pool->IsStopped());
    // The timer must go before the io_context it is bound to. Destroying it cancels the wait, but
    // no worker is left to run the handler, so called stays false.
    timer.reset();
    pool->DestroyIOContext();
    EXPECT_FALSE(called);
}

// A handler that never returns must not hang Stop for ever: its worker is
// left behind (logged at 400) and keeps the io_context alive until it ends.
TEST(BasicIOService, StopIsBoundedWhenAHandlerDoesNotReturn)
{
    qvtesting::CapturingLogSink sink;
    auto pool = CreateIOService(2, {}, std::chrono::milliseconds(100));
    TestGate gate;
    TestLatch entered;
    TestLatch finished;
    std::atomic<bool> runningAfterStop{true};
    boost::asio::post(*pool->GetIOContext(), [&] {
        entered.CountUp();
        // The wait has its own limit, so the handler ends even if the test fails before opening
        // the gate.
        gate.WaitOpen(std::chrono::seconds(30));
        runningAfterStop = pool->RunningInThisThread();
        finished.CountUp();
    });
    ASSERT_TRUE(entered.WaitFor(1));

    pool->Stop();
    EXPECT_TRUE(pool->IsStopped());
    EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Critical, L"left behind")) << sink.Dump();
    pool->DestroyIOContext();

    // Opened only after Stop and DestroyIOContext, so the rest of the handler runs on a worker the
    // pool has already given up, where RunningInThisThread is expected to be false.
    gate.Open();
    // The handler reads the pool before it counts up, so this wait must succeed before the pool is
    // released.
    ASSERT_TRUE(finished.WaitFor(1));
    EXPECT_FALSE(runningAfterStop);
    pool.reset();
}

TEST(ProcessIOService, IsCreatedOnceAndHandsOutDispatchers)
{
    qvasyncwrapper::IIOServiceImpl* service = qvasyncwrapper::GetIOService();
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(qvasyncwrapper::GetIOService(), service);
    EXPECT_EQ(&qvasyncwrapper::GetIOContext(), service->GetIOContext());
    // The right-hand side reads the environment again, so this relies on the variable being
    // unchanged since the service was created.
    EXPECT_EQ(service->GetThreadCount(), qvasyncwrapper::GetWorkerThreadCount());

    auto dispatcher = qvasyncwrapper::MakeDispatcher();
    TestLatch done;
    std::atomic<bool> onWorker{false};
    dispatcher->Post([&] {
        onWorker = dispatcher->RunningInThisThread();
        done.CountUp();
    });
    ASSERT_TRUE(done.WaitFor(1));
    EXPECT_TRUE(onWorker);
}

}  // namespace
