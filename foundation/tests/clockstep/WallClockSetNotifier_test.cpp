// The count of settings of the wall clock through a real timer descriptor
// armed to be cancelled on a setting. This executable's wall clock is moved
// by a linked library that fails the descriptor's read with ECANCELED after
// each of its steps, as the kernel does after each setting (the machine's
// own clock is not this test's to set).

#include "foundation/qvtimeutils/WallClockSetNotifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "foundation/testing/WallClockShift.h"

namespace
{

TEST(WallClockSetNotifier, CountsEverySettingNotTheNetStep)
{
    struct Case
    {
        const char* name;
        std::vector<std::int64_t> steps;
        // Readings between the steps, or only after the last.
        bool readBetween;
        std::uint64_t counted;
    };
    const Case cases[] = {
        {"no setting", {}, false, 0},
        {"an hour ahead", {3600}, false, 1},
        {"ahead and back, read between", {3600, -3600}, true, 2},
        // The reading sees no net step; the kernel still reports a setting.
        {"ahead and back, no reading between", {3600, -3600}, false, 1},
        {"three steps, read between", {60, -120, 60}, true, 3},
        {"a step of nothing is a setting too", {0}, false, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        qvtimeutils::WallClockSetNotifier notifier;
        EXPECT_EQ(notifier.SetsSoFar(), 0u);
        for (const std::int64_t step : c.steps)
        {
            qv_test_shift_wall_clock(step);
            if (c.readBetween)
            {
                notifier.SetsSoFar();
            }
        }
        EXPECT_EQ(notifier.SetsSoFar(), c.counted);
        // Counted once: nothing new until the next setting.
        EXPECT_EQ(notifier.SetsSoFar(), c.counted);
        qv_test_reset_wall_clock();
        EXPECT_EQ(notifier.SetsSoFar(), c.counted + 1);
    }
}

// Readers on several threads while the clock is set: every setting made
// before a reading is in the count it returns.
TEST(WallClockSetNotifier, ASettingBeforeAReadingIsInItsCountOnAnyThread)
{
    qvtimeutils::WallClockSetNotifier notifier;
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
    {
        readers.emplace_back([&] {
            while (!stop.load())
            {
                notifier.SetsSoFar();
            }
        });
    }
    std::uint64_t last = 0;
    for (int round = 0; round < 200; ++round)
    {
        qv_test_shift_wall_clock(round % 2 == 0 ? 1 : -1);
        const std::uint64_t now = notifier.SetsSoFar();
        EXPECT_GT(now, last) << "round " << round;
        last = now;
    }
    stop = true;
    for (std::thread& reader : readers)
    {
        reader.join();
    }
    qv_test_reset_wall_clock();
}

}  // namespace
