#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include "foundation/qvapplog/LogFormat.h"
#include "foundation/qvasyncwrapper/AsioDeadlineTimer.h"
#include "foundation/qvasyncwrapper/AsioDeadlineTimerFactory.h"
#include "foundation/qvasyncwrapper/BasicIOService.h"
#include "foundation/qvasyncwrapper/IOService.h"
#include "foundation/qvasyncwrapper/RecurringTimer.h"
#include "foundation/qvasyncwrapper/RecurringTimerFactory.h"
#include "foundation/qvasyncwrapper/RecurringTimerRegistry.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/tests/TestLatch.h"

namespace
{

using Clock = std::chrono::steady_clock;
using boost::posix_time::milliseconds;
using boost::posix_time::seconds;
using qvasyncwrapper::RecurringTimer;
using qvasyncwrapper::RecurringTimerRegistry;
using qvtesting::TestLatch;
using qvtesting::WaitUntil;

// Timers never fire early; a little slack covers the two clocks involved.
constexpr auto kSlack = std::chrono::milliseconds(2);

std::chrono::milliseconds Ms(Clock::duration d)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// Outcome of one wait of a deadline timer.
struct WaitResult
{
    TestLatch done;
    boost::system::error_code error;
    Clock::time_point at;

    qvasyncwrapper::IDeadlineTimer::WaitHandler Handler()
    {
        return [this](const boost::system::error_code& e) {
            error = e;
            at = Clock::now();
            done.CountUp();
        };
    }
};

class DeadlineTimerTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        m_pool->Stop();
        m_pool->DestroyIOContext();
    }

    std::unique_ptr<qvasyncwrapper::BasicIOService> m_pool = qvasyncwrapper::CreateIOService(2, {});
    qvasyncwrapper::AsioDeadlineTimerFactory m_factory{*m_pool->GetIOContext()};
};

TEST_F(DeadlineTimerTest, ExpiresFromNowThenWaitCompletesWithSuccess)
{
    auto timer = m_factory.CreateTimer();
    EXPECT_TRUE(timer->ExpiresAt().is_not_a_date_time());
    WaitResult result;
    const auto start = Clock::now();
    EXPECT_EQ(timer->ExpiresFromNow(milliseconds(30)), 0u);
    EXPECT_GT(timer->ExpiresFromNow(), milliseconds(0));
    timer->AsyncWait(result.Handler());
    ASSERT_TRUE(result.done.WaitFor(1));
    EXPECT_FALSE(result.error);
    EXPECT_GE(Ms(result.at - start) + kSlack, std::chrono::milliseconds(30));
    EXPECT_LT(timer->ExpiresFromNow(), milliseconds(0));
}

TEST_F(DeadlineTimerTest, ExpiresAtInThePastCompletesAtOnce)
{
    auto timer = m_factory.CreateSharedTimer();
    const auto past = boost::posix_time::microsec_clock::universal_time() - seconds(1);
    timer->ExpiresAt(past);
    EXPECT_EQ(timer->ExpiresAt(), past);
    WaitResult result;
    timer->AsyncWait(result.Handler());
    ASSERT_TRUE(result.done.WaitFor(1));
    EXPECT_FALSE(result.error);
}

// Expiries at the ends of the range: the far ones neither overflow the
// monotonic clock nor come early, the past ones come at once.
TEST_F(DeadlineTimerTest, ExpiriesAtTheEndsOfTheRange)
{
    using boost::posix_time::hours;
    using boost::posix_time::ptime;
    using boost::posix_time::time_duration;
    struct Case
    {
        const char* name;
        std::function<void(qvasyncwrapper::IDeadlineTimer&)> set;
        bool far;
    };
    const std::vector<Case> cases = {
        {"plus infinity", [](auto& t) { t.ExpiresFromNow(time_duration(boost::posix_time::pos_infin)); }, true},
        {"two billion hours", [](auto& t) { t.ExpiresFromNow(hours(2000000000)); }, true},
        {"the last date", [](auto& t) { t.ExpiresAt(ptime(boost::posix_time::max_date_time)); }, true},
        {"plus infinity as a time", [](auto& t) { t.ExpiresAt(ptime(boost::posix_time::pos_infin)); }, true},
        {"minus infinity", [](auto& t) { t.ExpiresFromNow(time_duration(boost::posix_time::neg_infin)); }, false},
        {"minus two billion hours", [](auto& t) { t.ExpiresFromNow(-hours(2000000000)); }, false},
        {"not-a-date-time", [](auto& t) { t.ExpiresFromNow(time_duration(boost::posix_time::not_a_date_time)); },
         false},
        {"the first date", [](auto& t) { t.ExpiresAt(ptime(boost::posix_time::min_date_time)); }, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto timer = m_factory.CreateTimer();
        c.set(*timer);
        WaitResult result;
        timer->AsyncWait(result.Handler());
        if (c.far)
        {
            EXPECT_GT(timer->ExpiresFromNow(), hours(24 * 365 * 100));
            EXPECT_EQ(timer->Cancel(), 1u);
            ASSERT_TRUE(result.done.WaitFor(1));
            EXPECT_EQ(result.error, boost::asio::error::operation_aborted);
        }
        else
        {
            ASSERT_TRUE(result.done.WaitFor(1));
            EXPECT_FALSE(result.error);
        }
    }
}

// Setting a new expiry or cancelling ends every pending wait with
// operation_aborted and reports how many there were.
TEST_F(DeadlineTimerTest, ResettingOrCancellingAbortsPendingWaits)
{
    struct Case
    {
        const char* name;
        std::function<std::uint64_t(qvasyncwrapper::IDeadlineTimer&)> abort;
    };
    const std::vector<Case> cases = {
        {"ExpiresFromNow", [](auto& t) { return t.ExpiresFromNow(seconds(60)); }},
        {"ExpiresAt",
         [](auto& t) { return t.ExpiresAt(boost::posix_time::microsec_clock::universal_time() + seconds(60)); }},
        {"Cancel", [](auto& t) { return t.Cancel(); }},
        {"Cancel with error code",
         [](auto& t) {
             boost::system::error_code error = boost::asio::error::fault;
             const auto count = t.Cancel(error);
             EXPECT_FALSE(error);
             return count;
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto timer = m_factory.Clone()->CreateTimer();
        timer->ExpiresFromNow(seconds(60));
        WaitResult first;
        WaitResult second;
        timer->AsyncWait(first.Handler());
        timer->AsyncWait(second.Handler());
        EXPECT_EQ(c.abort(*timer), 2u);
        ASSERT_TRUE(first.done.WaitFor(1));
        ASSERT_TRUE(second.done.WaitFor(1));
        EXPECT_EQ(first.error, boost::asio::error::operation_aborted);
        EXPECT_EQ(second.error, boost::asio::error::operation_aborted);
        EXPECT_EQ(timer->Cancel(), 0u);
    }
}

TEST_F(DeadlineTimerTest, DestroyingTheTimerAbortsItsWait)
{
    auto timer = m_factory.CreateTimer();
    timer->ExpiresFromNow(seconds(60));
    WaitResult result;
    timer->AsyncWait(result.Handler());
    timer.reset();
    ASSERT_TRUE(result.done.WaitFor(1));
    EXPECT_EQ(result.error, boost::asio::error::operation_aborted);
}

// Records every call of a recurring timer's callback.
class CallRecorder
{
public:
    struct Call
    {
        Clock::time_point begin;
        Clock::time_point end;
    };

    // `body` runs inside the callback with the 1-based number of the call.
    std::function<void()> Callback(std::function<void(int)> body = {})
    {
        return [this, body] {
            const auto begin = Clock::now();
            int number = 0;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                number = static_cast<int>(m_calls.size()) + 1;
                m_calls.push_back({begin, begin});
            }
            if (body)
            {
                body(number);
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_calls[number - 1].end = Clock::now();
            }
            m_latch.CountUp();
        };
    }

    bool WaitForCalls(std::uint64_t count) { return m_latch.WaitFor(count); }
    std::uint64_t Count() const { return m_latch.Count(); }
    std::vector<Call> Calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

private:
    std::mutex m_mutex;
    std::vector<Call> m_calls;
    TestLatch m_latch;
};

// Recurring timers on a private pool and registry, so that stopping them all
// does not touch the process-wide ones.
class RecurringTimerTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        m_registry.StopAll();
        EXPECT_TRUE(WaitUntil([&] { return m_registry.Size() == 0; }));
        m_pool->Stop();
        m_pool->DestroyIOContext();
    }

    std::shared_ptr<RecurringTimer> Make(std::function<void()> callback, boost::posix_time::time_duration interval,
                                         bool repeat, bool fixedRate = false)
    {
        return std::make_shared<RecurringTimer>(std::move(callback), interval, repeat, fixedRate, m_registry,
                                                *m_pool->GetIOContext());
    }

    bool WaitUntilUnregistered()
    {
        return WaitUntil([&] { return m_registry.Size() == 0; });
    }

    RecurringTimerRegistry m_registry;
    std::unique_ptr<qvasyncwrapper::BasicIOService> m_pool =
        qvasyncwrapper::CreateIOService(2, {}, std::chrono::milliseconds(2000));
};

TEST_F(RecurringTimerTest, SingleShotCallsOnceAfterTheIntervalAndLeavesTheRegistry)
{
    CallRecorder recorder;
    auto timer = Make(recorder.Callback(), milliseconds(30), false);
    EXPECT_FALSE(m_registry.Contains(*timer));

    const auto start = Clock::now();
    timer->Start();
    EXPECT_TRUE(m_registry.Contains(*timer));
    ASSERT_TRUE(recorder.WaitForCalls(1));
    EXPECT_GE(Ms(recorder.Calls()[0].begin - start) + kSlack, std::chrono::milliseconds(30));
    ASSERT_TRUE(WaitUntilUnregistered());
    EXPECT_EQ(recorder.Count(), 1u);

    timer->Start();
    ASSERT_TRUE(recorder.WaitForCalls(2));
    ASSERT_TRUE(WaitUntilUnregistered());
    EXPECT_EQ(recorder.Count(), 2u);
}

// Without the fixed-rate flag the next interval counts from the end of the
// callback. Stop from inside the callback: the stop handler runs inside Stop,
// the callback completes, no further call follows.
TEST_F(RecurringTimerTest, RepeatsFromTheEndOfEachCallbackUntilStoppedInside)
{
    CallRecorder recorder;
    std::shared_ptr<RecurringTimer> timer;
    std::atomic<int> stopHandlerCalls{0};
    std::atomic<bool> stopHandlerRanInsideStop{false};
    timer = Make(recorder.Callback([&](int number) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the callback's own work
        if (number == 3)
        {
            timer->Stop();
            stopHandlerRanInsideStop = stopHandlerCalls.load() == 1;
        }
    }),
                 milliseconds(20), true);
    timer->SetStopHandler([&] { ++stopHandlerCalls; });
    timer->Start();

    ASSERT_TRUE(recorder.WaitForCalls(3));
    ASSERT_TRUE(WaitUntilUnregistered());
    EXPECT_EQ(recorder.Count(), 3u);
    EXPECT_EQ(stopHandlerCalls.load(), 1);
    EXPECT_TRUE(stopHandlerRanInsideStop);
    const auto calls = recorder.Calls();
    for (std::size_t i = 1; i < calls.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_GE(Ms(calls[i].begin - calls[i - 1].end) + kSlack, std::chrono::milliseconds(20));
    }
    timer.reset();
}

TEST_F(RecurringTimerTest, StopOnANeverStartedTimerRunsTheStopHandlerOnly)
{
    CallRecorder recorder;
    auto timer = Make(recorder.Callback(), milliseconds(10), true);
    std::thread::id stopHandlerThread;
    timer->SetStopHandler([&] { stopHandlerThread = std::this_thread::get_id(); });
    timer->Stop();
    EXPECT_EQ(stopHandlerThread, std::this_thread::get_id());
    EXPECT_EQ(m_registry.Size(), 0u);
    EXPECT_EQ(recorder.Count(), 0u);
}

// A pending wait keeps its expiry; the new interval counts from the next arming.
TEST_F(RecurringTimerTest, SetIntervalAppliesFromTheNextArming)
{
    CallRecorder recorder;
    std::shared_ptr<RecurringTimer> timer;
    timer = Make(recorder.Callback([&](int number) {
        if (number == 2)
        {
            timer->Stop();
        }
    }),
                 milliseconds(20), true);
    const auto start = Clock::now();
    timer->Start();
    timer->SetInterval(milliseconds(500));
    EXPECT_EQ(timer->GetInterval(), milliseconds(500));

    ASSERT_TRUE(recorder.WaitForCalls(2));
    const auto calls = recorder.Calls();
    EXPECT_LT(Ms(calls[0].begin - start), std::chrono::milliseconds(500)) << "the pending wait took the new interval";
    EXPECT_GE(Ms(calls[1].begin - calls[0].end) + kSlack, std::chrono::milliseconds(500));
    timer.reset();
}

TEST_F(RecurringTimerTest, PauseThenStartResumesWithoutTheStopHandler)
{
    CallRecorder recorder;
    auto timer = Make(recorder.Callback(), milliseconds(15), true);
    std::atomic<int> stopHandlerCalls{0};
    timer->SetStopHandler([&] { ++stopHandlerCalls; });
    timer->Start();
    ASSERT_TRUE(recorder.WaitForCalls(1));

    timer->Pause();
    // Unregistered means no wait is pending: nothing can call it any more.
    ASSERT_TRUE(WaitUntilUnregistered());
    const auto pausedAt = recorder.Count();

    timer->Start();
    ASSERT_TRUE(recorder.WaitForCalls(pausedAt + 2));
    EXPECT_EQ(stopHandlerCalls.load(), 0);
    timer->Stop();
    EXPECT_EQ(stopHandlerCalls.load(), 1);
}

TEST_F(RecurringTimerTest, StopAllStopsEveryStartedTimerAndEveryLaterStart)
{
    CallRecorder recorder;
    auto first = Make(recorder.Callback(), milliseconds(10), true);
    auto second = Make(recorder.Callback(), seconds(60), false);
    auto idle = Make(recorder.Callback(), milliseconds(10), true);
    std::vector<std::thread::id> stopThreads;
    std::atomic<bool> idleStopped{false};
    first->SetStopHandler([&] { stopThreads.push_back(std::this_thread::get_id()); });
    second->SetStopHandler([&] { stopThreads.push_back(std::this_thread::get_id()); });
    idle->SetStopHandler([&] { idleStopped = true; });
    first->Start();
    second->Start();
    EXPECT_EQ(m_registry.Size(), 2u);

    m_registry.StopAll();
    EXPECT_TRUE(m_registry.IsAllStopped());
    ASSERT_EQ(stopThreads.size(), 2u);
    EXPECT_EQ(stopThreads[0], std::this_thread::get_id());
    EXPECT_EQ(stopThreads[1], std::this_thread::get_id());
    EXPECT_FALSE(idleStopped);
    ASSERT_TRUE(WaitUntilUnregistered());
    const auto callsAtStop = recorder.Count();

    // Start after the stop: the stop handler runs inside Start, nothing is armed.
    idle->Start();
    EXPECT_TRUE(idleStopped);
    EXPECT_EQ(m_registry.Size(), 0u);
    EXPECT_EQ(recorder.Count(), callsAtStop);
}

TEST_F(RecurringTimerTest, StopAllStopsTheOthersWhenAStopHandlerThrows)
{
    auto throwing = Make([] {}, seconds(60), true);
    auto other = Make([] {}, seconds(60), true);
    std::atomic<int> stopped{0};
    throwing->SetStopHandler([&] {
        ++stopped;
        throw std::runtime_error("stop handler failed");
    });
    other->SetStopHandler([&] { ++stopped; });
    throwing->Start();
    other->Start();

    EXPECT_THROW(m_registry.StopAll(), std::runtime_error);
    EXPECT_EQ(stopped.load(), 2);
    EXPECT_TRUE(WaitUntilUnregistered());
}

// A single-shot timer started again before the completion of its cancelled
// wait has run must stay registered, so that StopAll still reaches it.
TEST_F(RecurringTimerTest, SingleShotRestartedBeforeItsAbortedCompletionStaysRegistered)
{
    // One worker: work posted after the restart runs after the aborted completion.
    auto pool = qvasyncwrapper::CreateIOService(1, {});
    std::atomic<int> calls{0};
    std::atomic<int> stopHandlerCalls{0};
    auto timer = std::make_shared<RecurringTimer>([&] { ++calls; }, seconds(60), false, false, m_registry,
                                                  *pool->GetIOContext());
    timer->SetStopHandler([&] { ++stopHandlerCalls; });
    timer->Start();
    timer->Start();

    TestLatch drained;
    boost::asio::post(*pool->GetIOContext(), [&] { drained.CountUp(); });
    ASSERT_TRUE(drained.WaitFor(1));
    EXPECT_TRUE(m_registry.Contains(*timer));

    m_registry.StopAll();
    EXPECT_EQ(stopHandlerCalls.load(), 1);
    ASSERT_TRUE(WaitUntilUnregistered());
    EXPECT_EQ(calls.load(), 0);
    timer.reset();
    pool->Stop();
    pool->DestroyIOContext();
}

// The same when the callback itself starts its single-shot timer again.
TEST_F(RecurringTimerTest, SingleShotRestartedFromItsCallbackStaysRegistered)
{
    auto pool = qvasyncwrapper::CreateIOService(1, {});
    std::shared_ptr<RecurringTimer> timer;
    TestLatch completionDone;
    std::atomic<int> calls{0};
    std::atomic<int> stopHandlerCalls{0};
    timer = std::make_shared<RecurringTimer>(
        [&] {
            if (++calls == 1)
            {
                timer->SetInterval(seconds(60));
                timer->Start();
                // Runs on the one worker after this completion has finished.
                boost::asio::post(*pool->GetIOContext(), [&] { completionDone.CountUp(); });
            }
        },
        milliseconds(10), false, false, m_registry, *pool->GetIOContext());
    timer->SetStopHandler([&] { ++stopHandlerCalls; });
    timer->Start();

    ASSERT_TRUE(completionDone.WaitFor(1));
    EXPECT_TRUE(m_registry.Contains(*timer));
    m_registry.StopAll();
    EXPECT_EQ(stopHandlerCalls.load(), 1);
    ASSERT_TRUE(WaitUntilUnregistered());
    EXPECT_EQ(calls.load(), 1);
    timer.reset();
    pool->Stop();
    pool->DestroyIOContext();
}

// Start racing the worker that runs the completion of the timer's cancelled
// wait, round after round, each with a registry of its own: whichever runs
// first, a timer started after StopAll has left the registry once its
// completions have run, and a single-shot timer started again stays in it
// until StopAll stops it. The one worker runs the completions in order, so
// a marker posted after them has run only once they all have.
TEST_F(RecurringTimerTest, StartRacingTheCancelledCompletionKeepsTheRegistryRight)
{
    auto pool = qvasyncwrapper::CreateIOService(1, {});
    auto& context = *pool->GetIOContext();
    const auto drain = [&] {
        TestLatch drained;
        boost::asio::post(context, [&] { drained.CountUp(); });
        return drained.WaitFor(1);
    };
    constexpr int kRounds = 10000;
    int leftRegistered = 0;
    int restartedUnregistered = 0;
    for (int round = 0; round < kRounds; ++round)
    {
        {
            RecurringTimerRegistry registry;
            auto timer = std::make_shared<RecurringTimer>([] {}, seconds(60), true, false, registry, context);
            timer->Start();
            registry.StopAll();
            timer->Start();
            ASSERT_TRUE(drain());
            // One left behind stays for good: the service's end finds the
            // registry never empty.
            leftRegistered += registry.Size() != 0 ? 1 : 0;
        }
        {
            RecurringTimerRegistry registry;
            auto timer = std::make_shared<RecurringTimer>([] {}, seconds(60), false, false, registry, context);
            timer->Start();
            timer->Pause();
            timer->Start();
            ASSERT_TRUE(drain());
            restartedUnregistered += registry.Contains(*timer) ? 0 : 1;
            registry.StopAll();
            ASSERT_TRUE(drain());
            EXPECT_EQ(registry.Size(), 0u);
        }
    }
    EXPECT_EQ(leftRegistered, 0) << "of " << kRounds << " timers started after StopAll";
    EXPECT_EQ(restartedUnregistered, 0) << "of " << kRounds << " restarted single-shot timers";
    pool->Stop();
    pool->DestroyIOContext();
}

// An exception from the callback reaches the worker, which logs it; the timer
// keeps its schedule.
TEST_F(RecurringTimerTest, ThrowingCallbackIsLoggedAndTheTimerGoesOn)
{
    qvtesting::CapturingLogSink sink;
    CallRecorder recorder;
    auto timer = Make(recorder.Callback([](int number) {
        if (number == 1)
        {
            throw std::runtime_error("callback failed");
        }
    }),
                      milliseconds(10), true);
    timer->Start();
    ASSERT_TRUE(recorder.WaitForCalls(2));
    timer->Stop();
    // The worker logs once the completion has handed the exception on.
    EXPECT_TRUE(WaitUntil([&] { return sink.Contains(qvapplog::LogLevel::Critical, L"callback failed"); }))
        << sink.Dump();
}

// Fixed rate: calls keep to the grid of start + k * interval while the
// callbacks are short; once a callback has run past the next expiries, the
// missed calls are not made up in a burst: the next comes one interval after
// it, and the grid goes on from there.
TEST_F(RecurringTimerTest, FixedRateStartsAgainFromNowAfterALongCallback)
{
    constexpr auto kInterval = std::chrono::milliseconds(50);
    CallRecorder recorder;
    std::shared_ptr<RecurringTimer> timer;
    timer = Make(recorder.Callback([&](int number) {
        if (number == 2)
        {
            std::this_thread::sleep_for(kInterval * 9 / 2);
        }
        if (number == 4)
        {
            timer->Stop();
        }
    }),
                 milliseconds(kInterval.count()), true, true);
    const auto start = Clock::now();
    timer->Start();
    ASSERT_TRUE(recorder.WaitForCalls(4));
    const auto calls = recorder.Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_GE(Ms(calls[0].begin - start) + kSlack, kInterval);
    EXPECT_GE(Ms(calls[1].begin - start) + kSlack, kInterval * 2);
    // Calls 3 and 4 would have been due before call 2 ended.
    EXPECT_GE(Ms(calls[2].begin - calls[1].end) + kSlack, kInterval);
    EXPECT_GE(Ms(calls[3].begin - calls[1].end) + kSlack, kInterval * 2);
    timer.reset();
}

TEST(RecurringTimerFactory, StartNowArmsWithoutCallingAtOnce)
{
    qvasyncwrapper::RecurringTimerFactory factory;
    TestLatch called;
    const auto start = Clock::now();
    Clock::time_point calledAt;
    auto timer = factory.Clone()->CreateRecurringTimer(
        [&] {
            calledAt = Clock::now();
            called.CountUp();
        },
        milliseconds(20), true, false, false);
    auto* concrete = dynamic_cast<RecurringTimer*>(timer.get());
    ASSERT_NE(concrete, nullptr);
    EXPECT_TRUE(RecurringTimerRegistry::Global().Contains(*concrete));
    ASSERT_TRUE(called.WaitFor(1));
    EXPECT_GE(Ms(calledAt - start) + kSlack, std::chrono::milliseconds(20));
    EXPECT_TRUE(WaitUntil([&] { return !RecurringTimerRegistry::Global().Contains(*concrete); }));

    auto notStarted = factory.CreateRecurringTimer([] {}, milliseconds(1), false, true, false);
    EXPECT_FALSE(RecurringTimerRegistry::Global().Contains(*dynamic_cast<RecurringTimer*>(notStarted.get())));
}

// The end of the service, in a child process since it ends the process-wide
// pool and registry for good.
TEST(ServiceEndDeathTest, StopAllTimersThenStopAndDestroyTheService)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool stopped = false;
            bool stoppedAgain = false;
            bool unregistered = false;
            bool isStopped = false;
            {
                qvasyncwrapper::RecurringTimerFactory factory;
                std::atomic<int> stopHandlerCalls{0};
                auto timer = factory.CreateRecurringTimer([] {}, seconds(60), true, true, false);
                timer->SetStopHandler([&] { ++stopHandlerCalls; });
                qvasyncwrapper::RecurringTimer::StopAllTimers();
                stopped = stopHandlerCalls.load() == 1;
                timer->SetStopHandler([&] { ++stopHandlerCalls; });
                timer->Start();
                stoppedAgain = stopHandlerCalls.load() == 2;
                qvasyncwrapper::StopIOService();
                unregistered = RecurringTimerRegistry::Global().Size() == 0;
                isStopped = qvasyncwrapper::GetIOService()->IsStopped();
            }
            qvasyncwrapper::DestroyIOService();
            const bool gone = qvasyncwrapper::GetIOService() == nullptr;
            bool contextRefused = false;
            try
            {
                qvasyncwrapper::GetIOContext();
            }
            catch (const std::logic_error&)
            {
                contextRefused = true;
            }
            std::fprintf(stderr, "stopped=%d stoppedAgain=%d unregistered=%d isStopped=%d gone=%d contextRefused=%d\n",
                         stopped, stoppedAgain, unregistered, isStopped, gone, contextRefused);
            std::exit(stopped && stoppedAgain && unregistered && isStopped && gone && contextRefused ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace

// Whoever holds a timer may let it go only after the service's end has
// destroyed the pool's io_context: a thread that ends late, a static at the
// process's exit. Every kind of timer made on the pool keeps the io_context
// until it goes, so its end touches nothing freed. Each has been armed, as
// its owner had used it: a deadline timer whose wait completed (it still
// counts as possibly waiting), a recurring timer that the end stopped.
TEST(ServiceEndDeathTest, TimersLetGoAfterDestroyIOServiceTouchNothingFreed)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Kind
    {
        const char* name;
        // Makes the timer on the process-wide pool and arms it; returns
        // what its owner holds.
        std::function<std::shared_ptr<void>()> make;
    };
    const std::vector<Kind> kinds = {
        {"deadline timer, its wait completed",
         [] {
             qvasyncwrapper::AsioDeadlineTimerFactory factory(qvasyncwrapper::GetIOContext());
             std::shared_ptr<qvasyncwrapper::IDeadlineTimer> timer = factory.CreateSharedTimer();
             auto done = std::make_shared<TestLatch>();
             timer->ExpiresFromNow(milliseconds(0));
             timer->AsyncWait([done](const boost::system::error_code&) { done->CountUp(); });
             if (!done->WaitFor(1))
             {
                 std::exit(2);
             }
             return std::shared_ptr<void>(timer);
         }},
        {"recurring timer",
         [] {
             qvasyncwrapper::RecurringTimerFactory factory;
             return std::shared_ptr<void>(
                 factory.CreateRecurringTimer([] {}, seconds(3600), true, true, true).as_nullable());
         }},
    };
    for (const Kind& kind : kinds)
    {
        SCOPED_TRACE(kind.name);
        EXPECT_EXIT(
            {
                // The daemon's end, then the owner lets go.
                std::shared_ptr<void> held = kind.make();
                qvasyncwrapper::RecurringTimer::StopAllTimers();
                qvasyncwrapper::StopIOService();
                qvasyncwrapper::DestroyIOService();
                held.reset();
                std::fprintf(stderr, "let go\n");
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "let go");
    }
}
