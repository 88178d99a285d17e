/*
 * Tests an event that threads wait on and a shared pointer that refuses null. The event keeps the
 * notified number as its state and hands it to the waiter; an auto-reset event then returns to 0,
 * while a manual one keeps the value until it is changed. The pointer tests check that null is
 * refused on entry and that moving or converting leaves a valid pointer behind.
 */
#include "foundation/qvstd/ConditionEvent.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/qvstd/Nn.h"

namespace
{

using qvstd::ConditionEvent;

TEST(ConditionEventTest, NotifiedValueIsReturned)
{
    struct Case
    {
        const char* name;
        bool autoReset;
        std::int32_t stateAfterWait;
    };
    const Case cases[] = {{"auto-reset", true, 0}, {"manual", false, 4}};
    for (const auto& c : cases)
    {
        ConditionEvent event(c.autoReset);
        event.Notify(4);
        // The notification came before the wait, so this returns only because the event stored it;
        // a lost value would block here for ever.
        EXPECT_EQ(event.WaitFor(boost::posix_time::pos_infin), 4) << c.name;
        EXPECT_EQ(event.GetState(), c.stateAfterWait) << c.name;
    }
}

// A time-out is recorded as the state like a notified value, so a manual event still shows it
// afterwards.
TEST(ConditionEventTest, TimeOutGivesTwo)
{
    struct Case
    {
        const char* name;
        bool autoReset;
        std::int32_t stateAfterWait;
    };
    const Case cases[] = {{"auto-reset", true, 0}, {"manual", false, ConditionEvent::kTimedOut}};
    for (const auto& c : cases)
    {
        ConditionEvent event(c.autoReset);
        EXPECT_EQ(event.WaitFor(boost::posix_time::microseconds(1000)), ConditionEvent::kTimedOut) << c.name;
        EXPECT_EQ(event.GetState(), c.stateAfterWait) << c.name;
    }
    ConditionEvent event(true);
    // Reusing one event works because auto-reset puts the state back to 0. Zero and negative times
    // end as time-outs instead of waiting without limit.
    EXPECT_EQ(event.WaitFor(std::chrono::microseconds(0)), ConditionEvent::kTimedOut);
    EXPECT_EQ(event.WaitFor(boost::posix_time::microseconds(-5)), ConditionEvent::kTimedOut);
}

TEST(ConditionEventTest, ResetClearsTheState)
{
    ConditionEvent event(false);
    event.Notify(1);
    event.Reset();
    EXPECT_EQ(event.GetState(), 0);
    EXPECT_EQ(event.WaitFor(std::chrono::microseconds(100)), ConditionEvent::kTimedOut);
}

TEST(ConditionEventTest, WakesWaitersOnOtherThreads)
{
    // It must be a manual event: with auto-reset the first waiter would consume the value. Since
    // the state stays, threads that start waiting after Notify get it too.
    ConditionEvent event(false);
    std::vector<std::int32_t> results(3, -1);
    std::vector<std::thread> waiters;
    for (std::size_t i = 0; i < results.size(); ++i)
    {
        waiters.emplace_back([&, i] { results[i] = event.WaitFor(boost::posix_time::not_a_date_time); });
    }
    event.Notify(1, true);
    for (auto& t : waiters)
    {
        t.join();
    }
    EXPECT_EQ(results, (std::vector<std::int32_t>{1, 1, 1}));
}

// Whether Notify or Wait happens first is left to chance, and both orders must deliver 4.
TEST(ConditionEventTest, AutoResetHandsEachNotificationToOneWaiter)
{
    ConditionEvent event(true);
    std::int32_t result = -1;
    std::thread waiter([&] { result = event.Wait(); });
    event.Notify(4);
    waiter.join();
    EXPECT_EQ(result, 4);
    EXPECT_EQ(event.GetState(), 0);
}

// ---- not-null pointer ------------------------------------------------------

struct Base
{
    virtual ~Base() = default;
    int value = 7;
};
struct Derived : Base
{
};

TEST(NnTest, NullIsRefused)
{
    try
    {
        // The exact text shows which check fired: the constructor reports through nn_checked,
        // while nn_shared_from_raw has a message of its own.
        qvstd::nn_shared_ptr<int> p{std::shared_ptr<int>()};
        FAIL() << "null accepted";
    }
    catch (const std::logic_error& e)
    {
        EXPECT_STREQ(e.what(), "nn_checked nullable is null");
    }
    try
    {
        qvstd::nn_shared_from_raw<int>(nullptr);
        FAIL() << "null accepted";
    }
    catch (const std::logic_error& e)
    {
        EXPECT_STREQ(e.what(), "nn_shared_from_raw called with nullptr");
    }
    EXPECT_THROW(qvstd::nn_checked(std::shared_ptr<int>()), std::logic_error);
}

TEST(NnTest, NeverHoldsNull)
{
    auto p = qvstd::nn_make_shared<Derived>();
    qvstd::nn_shared_ptr<Base> base = p;  // upcast
    qvstd::nn_shared_ptr<Base> moved(std::move(base));
    EXPECT_NE(base.get(), nullptr);  // NOLINT(bugprone-use-after-move): a moved-from nn keeps its pointer
    EXPECT_EQ(moved->value, 7);
    const std::shared_ptr<Base>& nullable = moved;
    EXPECT_EQ(nullable.get(), p.get());
    EXPECT_TRUE(moved == p);
    // The pointer takes over ownership of the raw object, so nothing here deletes it.
    auto raw = qvstd::nn_shared_from_raw(new int(3));
    EXPECT_EQ(*raw, 3);
}

}  // namespace
