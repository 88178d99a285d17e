// Timers armed with a duration under a wall clock set past the year 9999,
// where the date library can no longer tell the date and throws: this
// executable links a library that moves its CLOCK_REALTIME, gettimeofday and
// time while the monotonic clock goes on. A wait that is a duration must not
// read the wall clock at all, so every timer keeps running; a wait for a
// wall-clock time before "now" ends at once.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "foundation/qvasyncwrapper/AsioDeadlineTimerFactory.h"
#include "foundation/qvasyncwrapper/BasicIOService.h"
#include "foundation/qvasyncwrapper/IOService.h"
#include "foundation/qvasyncwrapper/RecurringTimer.h"
#include "foundation/qvasyncwrapper/RecurringTimerRegistry.h"
#include "foundation/testing/WallClockShift.h"
#include "foundation/tests/TestLatch.h"

namespace
{

namespace pt = boost::posix_time;

// A bound for a hung test, not a speed check.
constexpr auto kBound = std::chrono::seconds(30);

// Seconds from now to 10000-01-02 on the system's wall clock.
std::int64_t SecondsPastTheCalendar()
{
    constexpr std::int64_t kYear10000 = 253402300800;  // 10000-01-01T00:00:00Z, from the epoch
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return kYear10000 + 86400 - now;
}

class Counter
{
public:
    void Add()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        ++m_count;
        m_changed.notify_all();
    }
    int Count()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }
    // False when the count did not pass `count` within kBound.
    bool WaitPast(int count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kBound, [&] { return m_count > count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_count = 0;
};

class TimersPastTheCalendar : public testing::Test
{
protected:
    void TearDown() override
    {
        m_registry.StopAll();
        EXPECT_TRUE(qvtesting::WaitUntil([&] { return m_registry.Size() == 0; }));
        m_pool->Stop();
        m_pool->DestroyIOContext();
        qv_test_reset_wall_clock();
    }

    std::shared_ptr<qvasyncwrapper::RecurringTimer> MakeRecurring(Counter& counter, bool fixedRate)
    {
        return std::make_shared<qvasyncwrapper::RecurringTimer>([&counter] { counter.Add(); }, pt::milliseconds(5),
                                                                true, fixedRate, m_registry, *m_pool->GetIOContext());
    }

    qvasyncwrapper::RecurringTimerRegistry m_registry;
    std::unique_ptr<qvasyncwrapper::BasicIOService> m_pool = qvasyncwrapper::CreateIOService(2, {});
};

TEST_F(TimersPastTheCalendar, DurationsNeverReadTheWallClock)
{
    // Running timers of both paces when the clock leaves the calendar, and
    // timers started afterwards.
    Counter runningDelay, runningRate, laterDelay, laterRate;
    const auto delayTimer = MakeRecurring(runningDelay, false);
    const auto rateTimer = MakeRecurring(runningRate, true);
    delayTimer->Start();
    rateTimer->Start();
    ASSERT_TRUE(runningDelay.WaitPast(0));
    ASSERT_TRUE(runningRate.WaitPast(0));

    qv_test_shift_wall_clock(SecondsPastTheCalendar());
    // Without this the cases below would pass for nothing.
    ASSERT_ANY_THROW(pt::microsec_clock::universal_time()) << "the wall clock is not past the calendar";

    for (Counter* counter : {&runningDelay, &runningRate})
    {
        const int before = counter->Count();
        EXPECT_TRUE(counter->WaitPast(before + 3)) << "a running timer stopped";
    }
    const auto laterDelayTimer = MakeRecurring(laterDelay, false);
    const auto laterRateTimer = MakeRecurring(laterRate, true);
    ASSERT_NO_THROW(laterDelayTimer->Start());
    ASSERT_NO_THROW(laterRateTimer->Start());
    EXPECT_TRUE(laterDelay.WaitPast(3));
    EXPECT_TRUE(laterRate.WaitPast(3));

    // A one-shot timer: a duration waits as set; a wall-clock time inside
    // the calendar has passed, so its wait ends at once.
    qvasyncwrapper::AsioDeadlineTimerFactory factory(*m_pool->GetIOContext());
    struct Case
    {
        const char* name;
        bool byDuration;
    };
    for (const Case& c : {Case{"a duration", true}, Case{"a time in 2024", false}})
    {
        SCOPED_TRACE(c.name);
        auto timer = factory.CreateTimer();
        if (c.byDuration)
        {
            ASSERT_NO_THROW(timer->ExpiresFromNow(pt::milliseconds(20)));
            EXPECT_GT(timer->ExpiresFromNow(), pt::milliseconds(0));
        }
        else
        {
            ASSERT_NO_THROW(timer->ExpiresAt(pt::ptime(boost::gregorian::date(2024, 3, 7))));
            EXPECT_LE(timer->ExpiresFromNow(), pt::milliseconds(0));
        }
        EXPECT_NO_THROW(timer->ExpiresAt());
        Counter done;
        boost::system::error_code result = boost::asio::error::would_block;
        timer->AsyncWait([&](const boost::system::error_code& error) {
            result = error;
            done.Add();
        });
        ASSERT_TRUE(done.WaitPast(0));
        EXPECT_FALSE(result);
    }
}

}  // namespace
