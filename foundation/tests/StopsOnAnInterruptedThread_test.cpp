// A thread whose own stop gave up on it keeps its interruption pending; what
// it runs afterwards may stop something else (a pool, a bus holder) from a
// destructor. Every stop's join must end normally there: an interruption
// thrown out of a destructor ends the process.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/thread/thread.hpp>

#include "foundation/qvasyncwrapper/IOService.h"
#include "foundation/qvdbus/SystemBus.h"
#include "foundation/qvsystem/CThread.h"
#include "tests/support/dbus/PrivateBus.h"

namespace
{

struct StopOutcome
{
    bool ranToTheEnd = false;
    bool interruptedOut = false;
};

// Runs `stop` on a boost thread after its interruption was requested and
// before it reached any interruption point.
StopOutcome RunWithInterruptionPending(const std::function<void()>& stop)
{
    std::atomic<bool> requested{false};
    StopOutcome outcome;
    boost::thread thread([&] {
        while (!boost::this_thread::interruption_requested())
        {
            std::this_thread::yield();
        }
        requested = true;
        try
        {
            stop();
            outcome.ranToTheEnd = true;
        }
        catch (const boost::thread_interrupted&)
        {
            outcome.interruptedOut = true;
        }
    });
    thread.interrupt();
    thread.join();
    EXPECT_TRUE(requested.load());
    return outcome;
}

struct InterruptedStopCase
{
    const char* name;
    std::function<void()> stop;
};

TEST(StopsOnAnInterruptedThread, EveryStopEndsNormally)
{
    qvtesting::PrivateBus bus;
    const std::string address = bus.Address();
    const InterruptedStopCase cases[] = {
        {"a join of another thread",
         [] {
             boost::thread other([] {});
             EXPECT_TRUE(
                 qvsystem::JoinUninterrupted(other, boost::chrono::steady_clock::now() + boost::chrono::seconds(60)));
         }},
        {"a worker pool's end",
         [] {
             auto pool = qvasyncwrapper::CreateIOService(2, [](std::uint64_t) {});
             pool->Stop();
         }},
        {"a bus holder's end (its watch thread and its answer pool)",
         [address] {
             auto holder = qvdbus::SystemBus::Create(address);
             ASSERT_TRUE(holder->IsConnected());
             holder.reset();
         }},
    };
    for (const InterruptedStopCase& row : cases)
    {
        SCOPED_TRACE(row.name);
        const StopOutcome outcome = RunWithInterruptionPending(row.stop);
        EXPECT_TRUE(outcome.ranToTheEnd);
        EXPECT_FALSE(outcome.interruptedOut);
    }
}

}  // namespace
