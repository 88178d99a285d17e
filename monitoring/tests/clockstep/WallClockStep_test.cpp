// Timers under a wall clock that is set back an hour, ahead a day and back
// again, as NTP or an operator does to a running machine: this executable
// links a library that moves its CLOCK_REALTIME, gettimeofday and time while
// the monotonic clock goes on. The check container runs on real recurring
// timers of the process-wide pool, its one-minute tick scaled down; each
// step must leave the next tick one interval away, not the size of the step.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/qvasyncwrapper/AsioDeadlineTimerFactory.h"
#include "foundation/qvasyncwrapper/AsioStrand.h"
#include "foundation/qvasyncwrapper/IOService.h"
#include "foundation/qvasyncwrapper/IRecurringTimerFactory.h"
#include "foundation/qvasyncwrapper/RecurringTimer.h"
#include "foundation/testing/WallClockShift.h"
#include "monitoring/qvpelmoramonitoring/CheckContainer.h"
#include "monitoring/tests/CheckTestSupport.h"

namespace
{

using namespace qvpelmoramonitoring;
using namespace checktest;
using Steady = std::chrono::steady_clock;

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 24 * kHour;
// The one-minute tick comes every 100 ms.
constexpr int kScale = 600;
// A bound for a hung test, not a speed check: a tick stuck behind a step
// waits out the step, an hour or a day.
constexpr auto kBound = std::chrono::seconds(30);

// Real recurring timers on the process-wide pool, every interval divided
// by kScale.
class ScaledTimerFactory : public qvasyncwrapper::IRecurringTimerFactory
{
public:
    std::unique_ptr<IRecurringTimerFactory> Clone() const override { return std::make_unique<ScaledTimerFactory>(); }
    qvstd::nn_shared_ptr<qvasyncwrapper::IRecurringTimer> CreateRecurringTimer(
        const std::function<void()>& callback, const boost::posix_time::time_duration& interval, bool startNow,
        bool repeat, bool fixedRate) override
    {
        requested.push_back(interval);
        auto timer = qvasyncwrapper::RecurringTimer::Create(callback, interval / kScale, repeat, fixedRate);
        if (startNow)
        {
            timer->Start();
        }
        return qvstd::nn_shared_ptr<qvasyncwrapper::IRecurringTimer>(std::move(timer));
    }
    std::vector<boost::posix_time::time_duration> requested;
};

// Counts the container's starts of it, one per tick.
class CountingCheck : public ExecutableCheck
{
public:
    using ExecutableCheck::ExecutableCheck;
    void Start() override
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        ++m_starts;
        m_started.notify_all();
    }
    void ExecuteInternal(const Run&) override {}
    void StopExecution(bool) override {}

    int Starts()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_starts;
    }
    // The steady time at which the start after `count` came; nullopt
    // when none came within kBound.
    std::optional<Steady::time_point> WaitForStartAfter(int count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_started.wait_for(lock, kBound, [&]() { return m_starts > count; }))
        {
            return std::nullopt;
        }
        return Steady::now();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_started;
    int m_starts = 0;
};

class CountingFactory : public IExecutableCheckFactory
{
public:
    std::shared_ptr<ExecutableCheck> Create(const std::shared_ptr<qvmonitoringlayer::Check>& definition,
                                            const boost::uuids::uuid& policyVersionId,
                                            const CheckResultCallback& resultCallback, const CheckClock& clock,
                                            bool newCheck) override
    {
        check = std::make_shared<CountingCheck>(definition, policyVersionId, resultCallback, clock, newCheck,
                                                std::make_shared<ManualDispatcher>());
        return check;
    }
    std::shared_ptr<CountingCheck> check;
};

class WallClockStepTest : public testing::Test
{
protected:
    void TearDown() override { qv_test_reset_wall_clock(); }

    // Runs `work` on the strand and waits for it.
    void OnStrand(std::function<void()> work)
    {
        std::promise<void> done;
        strand->Post([&]() {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }

    std::shared_ptr<qvasyncwrapper::AsioStrand> strand =
        std::make_shared<qvasyncwrapper::AsioStrand>(*qvasyncwrapper::GetIOService());
};

// Without this the other cases would pass for nothing.
TEST_F(WallClockStepTest, TheWallClockMovesAndTheMonotonicOneDoesNot)
{
    const auto wall = boost::posix_time::microsec_clock::universal_time();
    const auto seconds = boost::posix_time::second_clock::universal_time();
    const auto system = std::chrono::system_clock::now();
    const auto steady = Steady::now();
    qv_test_shift_wall_clock(-kHour);
    EXPECT_LT(boost::posix_time::microsec_clock::universal_time() - wall, -boost::posix_time::minutes(59));
    EXPECT_LT(boost::posix_time::second_clock::universal_time() - seconds, -boost::posix_time::minutes(59));
    EXPECT_LT(std::chrono::system_clock::now() - system, -std::chrono::minutes(59));
    EXPECT_LT(Steady::now() - steady, std::chrono::minutes(1));
    EXPECT_GE(Steady::now(), steady);
}

TEST_F(WallClockStepTest, CheckTickKeepsItsIntervalAcrossSteps)
{
    auto timers = std::make_shared<ScaledTimerFactory>();
    auto factory = std::make_shared<CountingFactory>();
    ResultRecorder results;
    std::unique_ptr<CheckContainer> container;
    // The container ends on its strand, also when an assertion ends the test.
    const std::shared_ptr<void> shutdown(nullptr, [&](void*) {
        OnStrand([&]() {
            if (container)
            {
                container->Shutdown();
                container.reset();
            }
        });
    });
    OnStrand([&]() {
        container = std::make_unique<CheckContainer>(strand, timers, std::make_shared<FakeUptime>());
        container->Initialize(
            factory, results.Callback(), []() { return boost::posix_time::microsec_clock::universal_time(); }, nullptr,
            [](const auto&) { return true; });
        container->SetChecks(R"({"PolicyVersionID":"{5b7e0c3a-1111-4222-8333-944455556661}","Checks":[)"
                             R"({"CheckID":"00000000-0000-4000-8000-00000000000a","CheckType":9,"EMailAccount":[],)"
                             R"("Configuration":{"MinimumAvailable":100},"Platform":[3]}]})",
                             {});
    });
    ASSERT_EQ(timers->requested, std::vector<boost::posix_time::time_duration>{boost::posix_time::minutes(1)});
    ASSERT_TRUE(factory->check);
    const auto interval = std::chrono::milliseconds(60 * 1000 / kScale);

    // The first tick, then each step lands while the next tick is pending.
    ASSERT_TRUE(factory->check->WaitForStartAfter(1)) << "no first tick";
    const struct
    {
        const char* name;
        std::int64_t seconds;
    } steps[] = {{"back an hour", -kHour}, {"ahead a day", kDay + kHour}, {"back a day", -kDay}};
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.name);
        const int before = factory->check->Starts();
        const auto steppedAt = Steady::now();
        qv_test_shift_wall_clock(step.seconds);
        const auto next = factory->check->WaitForStartAfter(before);
        ASSERT_TRUE(next) << "no tick after the step";
        // Never early either: it is the tick that was pending or one
        // interval after it, not a burst of the ticks "missed" by the step.
        const auto afterNext = factory->check->WaitForStartAfter(before + 1);
        ASSERT_TRUE(afterNext) << "the tick stopped after one";
        EXPECT_GE(*afterNext - steppedAt, interval);
    }
}

// The deadline timers behind the IPC and store time-outs and retries: a
// wait set before a step lasts its duration, whether it was set as a
// duration or as a wall-clock time.
TEST_F(WallClockStepTest, DeadlineTimerWaitsItsDurationAcrossSteps)
{
    qvasyncwrapper::AsioDeadlineTimerFactory factory(qvasyncwrapper::GetIOContext());
    const struct
    {
        const char* name;
        std::int64_t seconds;
        bool asWallTime;
    } cases[] = {
        {"duration, back an hour", -kHour, false},
        {"duration, ahead a day", kDay, false},
        {"wall time, back an hour", -kHour, true},
        {"wall time, ahead a day", kDay, true},
    };
    const auto wait = std::chrono::milliseconds(200);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        qv_test_reset_wall_clock();
        auto timer = factory.CreateSharedTimer();
        // Shared with the handler, which outlives a failed case.
        auto completed = std::make_shared<std::promise<boost::system::error_code>>();
        auto future = completed->get_future();
        const auto start = Steady::now();
        if (c.asWallTime)
        {
            timer->ExpiresAt(boost::posix_time::microsec_clock::universal_time() +
                             boost::posix_time::milliseconds(wait.count()));
        }
        else
        {
            timer->ExpiresFromNow(boost::posix_time::milliseconds(wait.count()));
        }
        timer->AsyncWait([completed](const boost::system::error_code& error) { completed->set_value(error); });
        qv_test_shift_wall_clock(c.seconds);
        ASSERT_EQ(future.wait_for(kBound), std::future_status::ready) << "the wait waits out the step";
        EXPECT_FALSE(future.get());
        EXPECT_GE(Steady::now() - start, wait) << "the step ended the wait early";
    }
}

}  // namespace
