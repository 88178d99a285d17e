#include "ipc/qvinterprocessbase/IpcRouterClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/qvstd/StringConversion.h"
#include "foundation/testing/CapturingLogSink.h"

namespace
{

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;
using qvinterprocessbase::IpcRouterClock;

class FakeTicks : public qvtimeutils::IDurationClock
{
public:
    std::uint64_t GetCurrentTickMs() override { return ms.load(); }
    std::atomic<std::uint64_t> ms{1000000};
};

// The machine's wall clock: goes on with the ticks, and moves alone when
// the test sets it.
class FakeWall : public qvtimeutils::IWallClock
{
public:
    explicit FakeWall(std::shared_ptr<FakeTicks> ticks) : m_ticks(std::move(ticks)) {}
    std::int64_t GetWallTimeMs() override
    {
        // 2024-03-07T09:05:02 at boot plus the ticks.
        return 1709802302000 + static_cast<std::int64_t>(m_ticks->ms.load()) + stepped.load();
    }
    std::atomic<std::int64_t> stepped{0};

private:
    const std::shared_ptr<FakeTicks> m_ticks;
};

class RouterClock : public testing::Test
{
protected:
    std::shared_ptr<IpcRouterClock> MakeClock()
    {
        return IpcRouterClock::Create(
            [this](qvbcommand::BCommand command) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_sent.push_back(std::move(command));
            },
            [this] { return m_connected.load(); }, m_ticks, IpcRouterClock::kDefaultResendInterval, m_wall);
    }

    // Kinds of the requests sent so far; checks their form on the way.
    std::vector<std::uint32_t> Kinds()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::uint32_t> kinds;
        for (const auto& command : m_sent)
        {
            EXPECT_EQ(command.GetCommandClass(), 1);
            EXPECT_EQ(command.GetCommandType(), 106);
            const auto [size, kind] = command.GetParamUInt32(1);
            EXPECT_EQ(size, 4u);
            kinds.push_back(kind);
        }
        return kinds;
    }

    static qvbcommand::BCommand RouterTime(const std::wstring& text)
    {
        qvbcommand::BCommand command(107, 1, nullptr);
        command.SetParamString(1, text);
        return command;
    }

    std::shared_ptr<FakeTicks> m_ticks = std::make_shared<FakeTicks>();
    std::shared_ptr<FakeWall> m_wall = std::make_shared<FakeWall>(m_ticks);
    std::atomic<bool> m_connected{true};
    std::mutex m_mutex;
    std::vector<qvbcommand::BCommand> m_sent;
};

TEST_F(RouterClock, FollowsTheReceivedTimeWithTheLocalTick)
{
    qvtesting::CapturingLogSink sink;
    auto clock = MakeClock();
    clock->ReceviedRouterTime(RouterTime(L"2024-03-07T09:05:02.250"));
    m_ticks->ms += 1500;
    EXPECT_EQ(clock->Now(), time_from_string("2024-03-07 09:05:03.750"));
    EXPECT_TRUE(sink.Contains(100, L"IpcRouterClock: received router time: 2024-Mar-07 09:05:02.250000"))
        << sink.Dump();
    EXPECT_TRUE(Kinds().empty());
}

// The wall clock set while the link stands (time sync correcting a clock
// that was wrong at boot, an operator): the main daemon's clock was set by
// the same step, and the router time follows it at once, without a new
// reference; the daemon is asked for its time again.
TEST_F(RouterClock, FollowsStepsOfTheWallClock)
{
    struct Case
    {
        const char* name;
        std::int64_t stepMs;
        bool followed;
    };
    const Case cases[] = {
        {"back an hour", -3600 * 1000, true},
        {"ahead a day", 86400 * 1000, true},
        {"ahead a little over the tolerance", 501, true},
        {"back within the tolerance", -500, false},
        {"ahead within the tolerance", 300, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        qvtesting::CapturingLogSink sink;
        m_sent.clear();
        auto clock = MakeClock();
        clock->ReceviedRouterTime(RouterTime(L"2024-03-07T09:05:02.250"));
        m_ticks->ms += 1500;
        ASSERT_EQ(clock->Now(), time_from_string("2024-03-07 09:05:03.750"));

        m_wall->stepped += c.stepMs;
        m_ticks->ms += 1000;
        const ptime expected =
            time_from_string("2024-03-07 09:05:04.750") + boost::posix_time::milliseconds(c.followed ? c.stepMs : 0);
        EXPECT_EQ(clock->Now(), expected) << sink.Dump();
        EXPECT_EQ(Kinds(), c.followed ? std::vector<std::uint32_t>{2} : std::vector<std::uint32_t>{});
        EXPECT_EQ(sink.Contains(100, L"IpcRouterClock: the wall clock was set by"), c.followed) << sink.Dump();
        // Followed once: later readings go on from there.
        m_ticks->ms += 1000;
        EXPECT_EQ(clock->Now(), expected + boost::posix_time::seconds(1));
        EXPECT_EQ(Kinds().size(), c.followed ? 1u : 0u);
        m_wall->stepped = 0;
    }
}

// Steps of the wall clock add up however they come; the daemon's answer
// replaces the estimate, and steps count from it.
TEST_F(RouterClock, StepsBeforeAndAfterTheDaemonsAnswer)
{
    auto clock = MakeClock();
    // Before any reference there is nothing to move.
    m_wall->stepped -= 3600 * 1000;
    EXPECT_TRUE(clock->Now().is_not_a_date_time());
    clock->ReceviedRouterTime(RouterTime(L"2024-03-07T08:05:02"));
    EXPECT_EQ(clock->Now(), time_from_string("2024-03-07 08:05:02"));

    // Two small steps that together pass the tolerance.
    m_wall->stepped += 300;
    EXPECT_EQ(clock->Now(), time_from_string("2024-03-07 08:05:02"));
    m_wall->stepped += 300;
    EXPECT_EQ(clock->Now(), time_from_string("2024-03-07 08:05:02.600"));

    // A day ahead, then the daemon's answer (its own clock a little off
    // ours). No request went out since the steps (the throttle held it
    // back), so the answer may be from before them: asked for again. The
    // answer to that stands, and the next step moves it.
    m_wall->stepped += 86400 * 1000;
    EXPECT_EQ(clock->Now(), time_from_string("2024-03-08 08:05:02.600"));
    EXPECT_EQ(Kinds(), (std::vector<std::uint32_t>{2}));
    clock->ReceviedRouterTime(RouterTime(L"2024-03-08T08:05:02.700"));
    EXPECT_EQ(clock->Now(), time_from_string("2024-03-08 08:05:02.600"));
    EXPECT_EQ(Kinds(), (std::vector<std::uint32_t>{2, 2}));
    clock->ReceviedRouterTime(RouterTime(L"2024-03-08T08:05:02.900"));
    m_ticks->ms += 100;
    EXPECT_EQ(clock->Now(), time_from_string("2024-03-08 08:05:03.000"));
    m_wall->stepped -= 86400 * 1000;
    EXPECT_EQ(clock->Now(), time_from_string("2024-03-07 08:05:03.000"));
    // One throttled resend request per two minutes, as for any other.
    EXPECT_EQ(Kinds(), (std::vector<std::uint32_t>{2, 2}));
    m_ticks->ms += 120000;
    m_wall->stepped += 3600 * 1000;
    EXPECT_EQ(clock->Now(), time_from_string("2024-03-07 09:07:03.000"));
    EXPECT_EQ(Kinds(), (std::vector<std::uint32_t>{2, 2, 2}));

    // After a resynchronise there is no reference to move until the next
    // answer; one that was asked for before a step is asked for again.
    clock->Resynchronise();
    m_wall->stepped -= 3600 * 1000;
    EXPECT_TRUE(clock->Now().is_not_a_date_time());
    clock->ReceviedRouterTime(RouterTime(L"2024-03-07T09:07:04"));
    EXPECT_TRUE(clock->Now().is_not_a_date_time());
    clock->ReceviedRouterTime(RouterTime(L"2024-03-07T08:07:04"));
    EXPECT_EQ(clock->Now(), time_from_string("2024-03-07 08:07:04"));
}

// Before the first answer and after a resynchronisation there is no
// reference for a step to move; the answer to a request that went out
// before the step (made then, as a busy daemon at its start answers late)
// must not become the reference: it is passed over and the time asked for
// again, unless a request made after the step is on its way already.
// Until an answer stands, the caller uses the local clock.
TEST_F(RouterClock, AnAnswerMadeBeforeAStepIsNotTakenWithoutAReference)
{
    struct Case
    {
        const char* name;
        bool afterResynchronise;
        bool readBetween;
        std::int64_t stepMs;
        std::vector<std::uint32_t> kindsAfterStaleAnswer;
    };
    const Case cases[] = {
        {"first answer, back an hour", false, false, -3600 * 1000, {0, 2}},
        {"first answer, ahead a day", false, false, 86400 * 1000, {0, 2}},
        // The reading asks (the subscription is not throttled): that
        // request's answer will do.
        {"first answer, read meanwhile", false, true, -3600 * 1000, {0, 2}},
        {"after a resynchronisation", true, false, -3600 * 1000, {2, 2}},
        // The reading's request is held back by the interval.
        {"after a resynchronisation, read meanwhile", true, true, 86400 * 1000, {2, 2}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        qvtesting::CapturingLogSink sink;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sent.clear();
        }
        m_wall->stepped = 0;
        auto clock = MakeClock();
        if (c.afterResynchronise)
        {
            clock->ReceviedRouterTime(RouterTime(L"2024-03-07T09:05:02"));
            m_ticks->ms += 5000;
            clock->Resynchronise();
        }
        else
        {
            clock->SubscribeToRouterTime();
        }
        // The daemon makes its answer now: the time of the wall clock.
        const ptime made = boost::posix_time::from_time_t(m_wall->GetWallTimeMs() / 1000) +
                           boost::posix_time::milliseconds(m_wall->GetWallTimeMs() % 1000);
        m_ticks->ms += 1000;
        m_wall->stepped += c.stepMs;
        if (c.readBetween)
        {
            m_ticks->ms += 1000;
            EXPECT_TRUE(clock->Now().is_not_a_date_time());
        }
        m_ticks->ms += 6000;
        clock->ReceviedRouterTime(RouterTime(qvstd::Utf8ToWide(boost::posix_time::to_iso_extended_string(made))));
        EXPECT_TRUE(clock->Now().is_not_a_date_time()) << sink.Dump();
        EXPECT_EQ(Kinds(), c.kindsAfterStaleAnswer) << sink.Dump();
        EXPECT_TRUE(sink.Contains(100, L"may predate a step of the wall clock")) << sink.Dump();
        EXPECT_TRUE(sink.Contains(100, L"IpcRouterClock: the wall clock was set by")) << sink.Dump();

        // The answer made after the step stands, and nothing more is asked.
        const ptime fresh = made + boost::posix_time::milliseconds(c.stepMs) + boost::posix_time::seconds(9);
        clock->ReceviedRouterTime(RouterTime(qvstd::Utf8ToWide(boost::posix_time::to_iso_extended_string(fresh))));
        EXPECT_EQ(clock->Now(), fresh) << sink.Dump();
        m_ticks->ms += 130000;
        EXPECT_EQ(clock->Now(), fresh + boost::posix_time::seconds(130));
        EXPECT_EQ(Kinds(), c.kindsAfterStaleAnswer) << sink.Dump();
    }
}

// The daemon answers in order: with two requests from before a step on
// their way, both answers are passed over, and the one requested after the
// step stands.
TEST_F(RouterClock, EveryAnswerAskedForBeforeAStepIsPassedOver)
{
    qvtesting::CapturingLogSink sink;
    auto clock = MakeClock();
    clock->SubscribeToRouterTime();
    EXPECT_TRUE(clock->Now().is_not_a_date_time());
    EXPECT_EQ(Kinds(), (std::vector<std::uint32_t>{0, 2}));
    m_ticks->ms += 1000;
    m_wall->stepped -= 3600 * 1000;
    EXPECT_TRUE(clock->Now().is_not_a_date_time());
    // Held back: the reading's resend went a second ago.
    EXPECT_EQ(Kinds(), (std::vector<std::uint32_t>{0, 2}));
    m_ticks->ms += 7000;
    clock->ReceviedRouterTime(RouterTime(L"2024-03-07T09:21:42"));
    EXPECT_TRUE(clock->Now().is_not_a_date_time());
    EXPECT_EQ(Kinds(), (std::vector<std::uint32_t>{0, 2, 2}));
    clock->ReceviedRouterTime(RouterTime(L"2024-03-07T09:21:42"));
    EXPECT_TRUE(clock->Now().is_not_a_date_time());
    EXPECT_TRUE(sink.Contains(100, L"passed over, a later request is on its way")) << sink.Dump();
    EXPECT_EQ(Kinds(), (std::vector<std::uint32_t>{0, 2, 2}));
    clock->ReceviedRouterTime(RouterTime(L"2024-03-07T08:21:50"));
    EXPECT_EQ(clock->Now(), time_from_string("2024-03-07 08:21:50"));
    EXPECT_EQ(Kinds(), (std::vector<std::uint32_t>{0, 2, 2}));
}

// A main daemon that sends no answer to a subscription: each answer is
// then taken for the answer to the request before it. When the answer to
// the request made after a local step is passed over for that reason, the
// time is asked for again at the first reading after the resend interval,
// not never, and that answer stands.
TEST_F(RouterClock, AnAnswerPassedOverForOneThatNeverComesIsAskedForAgainAfterTheInterval)
{
    qvtesting::CapturingLogSink sink;
    auto clock = MakeClock();
    clock->SubscribeToRouterTime();
    EXPECT_TRUE(clock->Now().is_not_a_date_time());
    EXPECT_EQ(Kinds(), (std::vector<std::uint32_t>{0, 2}));
    // The resend's answer; the subscription's never comes.
    clock->ReceviedRouterTime(RouterTime(L"2024-03-07T09:05:02"));
    EXPECT_EQ(clock->Now(), time_from_string("2024-03-07 09:05:02"));
    m_ticks->ms += 180000;
    // Set back on this machine alone: the main daemon's time did not move.
    m_wall->stepped -= 3600 * 1000;
    EXPECT_EQ(clock->Now(), time_from_string("2024-03-07 08:08:02"));
    EXPECT_EQ(Kinds(), (std::vector<std::uint32_t>{0, 2, 2}));
    clock->ReceviedRouterTime(RouterTime(L"2024-03-07T09:08:02"));
    EXPECT_TRUE(sink.Contains(100, L"passed over, a later request is on its way")) << sink.Dump();
    m_ticks->ms += 119999;
    clock->Now();
    EXPECT_EQ(Kinds(), (std::vector<std::uint32_t>{0, 2, 2}));
    m_ticks->ms += 1;
    clock->Now();
    EXPECT_EQ(Kinds(), (std::vector<std::uint32_t>{0, 2, 2, 2}));
    clock->ReceviedRouterTime(RouterTime(L"2024-03-07T09:10:02"));
    EXPECT_EQ(clock->Now(), time_from_string("2024-03-07 09:10:02"));
    m_ticks->ms += 600000;
    EXPECT_EQ(clock->Now(), time_from_string("2024-03-07 09:20:02"));
    EXPECT_EQ(Kinds(), (std::vector<std::uint32_t>{0, 2, 2, 2}));
}

// The main daemon's clock did not move with ours (set by hand on this
// machine alone): each local step is followed and corrected by the answer
// to the request it sends. A second step within the resend interval holds
// its request back; it goes out at the first reading after the interval,
// and the log says which of the two happened.
TEST_F(RouterClock, AResendHeldBackByTheIntervalGoesAtTheFirstReadingAfterIt)
{
    qvtesting::CapturingLogSink sink;
    auto clock = MakeClock();
    clock->ReceviedRouterTime(RouterTime(L"2024-03-07T09:05:02"));
    m_wall->stepped -= 3600 * 1000;
    EXPECT_EQ(clock->Now(), time_from_string("2024-03-07 08:05:02"));
    EXPECT_EQ(Kinds(), (std::vector<std::uint32_t>{2}));
    EXPECT_TRUE(sink.Contains(100, L"set by -3600000 ms; the router time follows it and is asked for again"))
        << sink.Dump();
    clock->ReceviedRouterTime(RouterTime(L"2024-03-07T09:05:02"));
    EXPECT_EQ(clock->Now(), time_from_string("2024-03-07 09:05:02"));

    m_ticks->ms += 6000;
    m_wall->stepped -= 3600 * 1000;
    EXPECT_EQ(clock->Now(), time_from_string("2024-03-07 08:05:08"));
    EXPECT_EQ(Kinds(), (std::vector<std::uint32_t>{2}));
    EXPECT_TRUE(sink.Contains(100,
                              L"set by -3600000 ms; the router time follows it and is asked for again at the "
                              L"first reading after the resend interval (120 s)"))
        << sink.Dump();
    m_ticks->ms += 113999;
    EXPECT_EQ(clock->Now(), time_from_string("2024-03-07 08:07:01.999"));
    EXPECT_EQ(Kinds(), (std::vector<std::uint32_t>{2}));
    m_ticks->ms += 1;
    EXPECT_EQ(clock->Now(), time_from_string("2024-03-07 08:07:02"));
    EXPECT_EQ(Kinds(), (std::vector<std::uint32_t>{2, 2}));
    EXPECT_TRUE(sink.Contains(100, L"the router time is asked for again now that the resend interval is over"))
        << sink.Dump();
    clock->ReceviedRouterTime(RouterTime(L"2024-03-07T09:07:02"));
    EXPECT_EQ(clock->Now(), time_from_string("2024-03-07 09:07:02"));
    // Nothing is left held back.
    m_ticks->ms += 300000;
    EXPECT_EQ(clock->Now(), time_from_string("2024-03-07 09:12:02"));
    EXPECT_EQ(Kinds(), (std::vector<std::uint32_t>{2, 2}));
}

// Held back while the link is down: the subscription on the next link
// asks, and nothing more goes out.
TEST_F(RouterClock, NoLinkHoldsNothingBack)
{
    qvtesting::CapturingLogSink sink;
    auto clock = MakeClock();
    clock->ReceviedRouterTime(RouterTime(L"2024-03-07T09:05:02"));
    m_connected = false;
    m_wall->stepped -= 3600 * 1000;
    EXPECT_EQ(clock->Now(), time_from_string("2024-03-07 08:05:02"));
    EXPECT_TRUE(sink.Contains(100, L"asked for again when the link is up")) << sink.Dump();
    m_connected = true;
    clock->SubscribeToRouterTime();
    clock->ReceviedRouterTime(RouterTime(L"2024-03-07T08:05:03"));
    EXPECT_EQ(clock->Now(), time_from_string("2024-03-07 08:05:03"));
    m_ticks->ms += 300000;
    clock->Now();
    EXPECT_EQ(Kinds(), (std::vector<std::uint32_t>{0}));
}

// The main daemon's answer to a request sent before a step can arrive after
// it, with the time from before the step. Taken as it is, it would undo the
// step until the next request, which the throttle may hold back for two
// minutes: it is passed over and the time asked for again.
TEST_F(RouterClock, AnAnswerThatMayPredateAStepIsAskedForAgain)
{
    qvtesting::CapturingLogSink sink;
    auto clock = MakeClock();
    clock->ReceviedRouterTime(RouterTime(L"2024-03-07T09:05:02"));
    // Back an hour: followed, and the time asked for again.
    m_wall->stepped -= 3600 * 1000;
    EXPECT_EQ(clock->Now(), time_from_string("2024-03-07 08:05:02"));
    EXPECT_EQ(Kinds(), (std::vector<std::uint32_t>{2}));
    // Ahead a day while that answer is on its way: followed, the request
    // throttled.
    m_wall->stepped += 86400 * 1000;
    EXPECT_EQ(clock->Now(), time_from_string("2024-03-08 08:05:02"));
    EXPECT_EQ(Kinds(), (std::vector<std::uint32_t>{2}));
    // The answer made before the day's step.
    clock->ReceviedRouterTime(RouterTime(L"2024-03-07T08:05:02"));
    EXPECT_EQ(clock->Now(), time_from_string("2024-03-08 08:05:02")) << sink.Dump();
    EXPECT_EQ(Kinds(), (std::vector<std::uint32_t>{2, 2}));
    EXPECT_TRUE(sink.Contains(100, L"may predate a step of the wall clock")) << sink.Dump();
    // The answer to the new request is taken, and so are later ones.
    clock->ReceviedRouterTime(RouterTime(L"2024-03-08T08:05:02.400"));
    EXPECT_EQ(clock->Now(), time_from_string("2024-03-08 08:05:02.400"));
    clock->ReceviedRouterTime(RouterTime(L"2024-03-08T08:05:02.500"));
    EXPECT_EQ(clock->Now(), time_from_string("2024-03-08 08:05:02.500"));
    EXPECT_EQ(Kinds(), (std::vector<std::uint32_t>{2, 2}));
}

TEST_F(RouterClock, AStepFirstSeenByAnArrivingAnswerIsLoggedAsAStep)
{
    auto clock = MakeClock();
    clock->ReceviedRouterTime(RouterTime(L"2024-03-07T09:05:02"));
    qvtesting::CapturingLogSink sink;
    m_wall->stepped -= 3600 * 1000;
    // The answer to an earlier request comes before anyone reads the clock.
    clock->ReceviedRouterTime(RouterTime(L"2024-03-07T09:05:02.100"));
    EXPECT_TRUE(sink.Contains(100, L"IpcRouterClock: the wall clock was set by -3600000 ms")) << sink.Dump();
    EXPECT_EQ(clock->Now(), time_from_string("2024-03-07 08:05:02"));
    EXPECT_EQ(Kinds(), (std::vector<std::uint32_t>{2}));
    // Seen once, logged once.
    EXPECT_EQ(sink.Count(L"the wall clock was set by"), 1u) << sink.Dump();
}

// Readings on several threads while the wall clock is stepped back and
// forth and answers come: no request storm (one request per answer passed
// over and one per resend interval at most), and once the steps end, the
// answer to the latest request stands.
TEST_F(RouterClock, ReadingsOnManyThreadsWhileStepsAndAnswersCome)
{
    auto clock = MakeClock();
    clock->ReceviedRouterTime(RouterTime(L"2024-03-07T09:05:02"));
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
    {
        readers.emplace_back([&] {
            while (!stop.load())
            {
                clock->Now();
            }
        });
    }
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round)
    {
        m_wall->stepped += (round % 2 == 0 ? -1 : 1) * 3600 * 1000;
        m_ticks->ms += 10;
        clock->ReceviedRouterTime(RouterTime(round % 2 == 0 ? L"2024-03-07T08:05:03" : L"2024-03-07T09:05:03"));
    }
    stop = true;
    for (std::thread& reader : readers)
    {
        reader.join();
    }
    // The answers in the loop at most: each passed over asks once, and the
    // 2 s of ticks allow one throttled resend.
    const std::size_t requests = Kinds().size();
    EXPECT_LE(requests, static_cast<std::size_t>(kRounds) + 1);
    // Quiet again: answer whatever is still on its way; the last answer,
    // to a request made after every step, stands.
    m_ticks->ms += 1000;
    clock->Resynchronise();
    for (std::size_t i = 0; i < 8; ++i)
    {
        clock->ReceviedRouterTime(RouterTime(L"2024-03-07T09:05:05"));
    }
    clock->ReceviedRouterTime(RouterTime(L"2024-03-07T09:05:06"));
    EXPECT_EQ(clock->Now(), time_from_string("2024-03-07 09:05:06"));
}

TEST_F(RouterClock, SubscribeAndUnsubscribe)
{
    {
        auto clock = MakeClock();
        clock->SubscribeToRouterTime();
        EXPECT_EQ(Kinds(), std::vector<std::uint32_t>{0});
    }
    EXPECT_EQ(Kinds(), (std::vector<std::uint32_t>{0, 1}));
}

TEST_F(RouterClock, UnsynchronisedReadsAskAgainAtMostOncePerTwoMinutes)
{
    auto clock = MakeClock();
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_TRUE(clock->Now().is_not_a_date_time());
        m_ticks->ms += 20000;
    }
    EXPECT_EQ(Kinds(), std::vector<std::uint32_t>{2});
    m_ticks->ms += 60000;  // two minutes after the first request
    EXPECT_TRUE(clock->Now().is_not_a_date_time());
    EXPECT_EQ(Kinds(), (std::vector<std::uint32_t>{2, 2}));
}

TEST_F(RouterClock, ResynchroniseForgetsTheReferenceAndAsks)
{
    auto clock = MakeClock();
    clock->ReceviedRouterTime(RouterTime(L"2024-03-07T09:05:02"));
    ASSERT_FALSE(clock->Now().is_not_a_date_time());
    clock->Resynchronise();
    EXPECT_TRUE(clock->Now().is_not_a_date_time());
    EXPECT_EQ(Kinds(), std::vector<std::uint32_t>{2});
}

TEST_F(RouterClock, DisconnectedClockSendsNothingAtAll)
{
    m_connected = false;
    {
        auto clock = MakeClock();
        clock->SubscribeToRouterTime();
        clock->Now();
        clock->Resynchronise();
    }
    EXPECT_TRUE(Kinds().empty());
    // Not counted against the throttle either: once connected, the first read asks.
    m_connected = true;
    auto clock = MakeClock();
    clock->Now();
    EXPECT_EQ(Kinds(), (std::vector<std::uint32_t>{2}));
}

TEST_F(RouterClock, InvalidTimesLeaveTheReferenceAsItWas)
{
    auto clock = MakeClock();
    clock->ReceviedRouterTime(RouterTime(L"2024-03-07T09:05:02"));
    struct Case
    {
        const wchar_t* text;
        bool exceptionLine;
    };
    const Case cases[] = {
        {L"not-a-date-time", false},    {L"+infinity", false}, {L"garbage", true},
        {L"2024-13-45T99:00:00", true}, {L"", true},           {L"2024-03-07 09:05:02", true},
    };
    for (const Case& c : cases)
    {
        qvtesting::CapturingLogSink sink;
        clock->ReceviedRouterTime(RouterTime(c.text));
        EXPECT_EQ(clock->Now(), time_from_string("2024-03-07 09:05:02")) << sink.Dump();
        EXPECT_TRUE(sink.Contains(200, L"ReceiveRouterTime received invalid time")) << sink.Dump();
        EXPECT_EQ(sink.Contains(300, L"IpcRouterClock::ReceviedRouterTime exception: "), c.exceptionLine)
            << sink.Dump();
    }
    // A parameter that is not terminated text reads as empty.
    qvbcommand::BCommand raw(107, 1, nullptr);
    raw.SetParamUtf8String(1, "2024-03-07T10:00:00");
    qvtesting::CapturingLogSink sink;
    clock->ReceviedRouterTime(raw);
    EXPECT_EQ(clock->Now(), time_from_string("2024-03-07 09:05:02"));
}

// A time at the ends of the calendar, advanced by the elapsed time, leaves
// it: whoever writes a date from it throws. Such a time counts as none.
TEST_F(RouterClock, TimesNearTheEndsOfTheCalendarCountAsNoTime)
{
    const wchar_t* const texts[] = {
        L"maximum-date-time",   L"minimum-date-time",   L"9999-12-31T23:59:59.999999", L"9950-06-01T00:00:00",
        L"1400-01-01T00:00:00", L"1499-12-31T23:59:59", L"9999-12-31T48:00:00",
    };
    for (const wchar_t* text : texts)
    {
        SCOPED_TRACE(testing::Message() << "router time " << qvstd::WideToUtf8(text));
        qvtesting::CapturingLogSink sink;
        auto fresh = MakeClock();
        EXPECT_NO_THROW(fresh->ReceviedRouterTime(RouterTime(text)));
        m_ticks->ms += 1;
        EXPECT_TRUE(fresh->Now().is_not_a_date_time()) << sink.Dump();
        EXPECT_TRUE(sink.Contains(200, L"is out of the usable range; the local UTC clock is used instead") ||
                    sink.Contains(200, L"ReceiveRouterTime received invalid time"))
            << sink.Dump();

        auto synced = MakeClock();
        synced->ReceviedRouterTime(RouterTime(L"2024-03-07T09:05:02"));
        synced->ReceviedRouterTime(RouterTime(text));
        EXPECT_EQ(synced->Now(), time_from_string("2024-03-07 09:05:02"));
    }
    // The usable range goes on to the last century of the calendar.
    auto clock = MakeClock();
    clock->ReceviedRouterTime(RouterTime(L"9899-12-31T23:59:59"));
    EXPECT_EQ(clock->Now(), time_from_string("9899-12-31 23:59:59"));
    // Advanced past it, the reference is dropped and asked for again.
    qvtesting::CapturingLogSink sink;
    const auto before = Kinds().size();
    m_ticks->ms += 2000;
    EXPECT_TRUE(clock->Now().is_not_a_date_time());
    EXPECT_TRUE(sink.Contains(200, L"is out of the usable range; ignored")) << sink.Dump();
    EXPECT_EQ(Kinds().size(), before + 1);
    EXPECT_TRUE(clock->Now().is_not_a_date_time());
}

TEST(ParseRouterTime, AcceptsTheExtendedFormAndSpecialValues)
{
    EXPECT_EQ(qvinterprocessbase::ParseRouterTime("2024-03-07T09:05:02.5"),
              time_from_string("2024-03-07 09:05:02.500"));
    EXPECT_TRUE(qvinterprocessbase::ParseRouterTime("not-a-date-time").is_not_a_date_time());
    EXPECT_TRUE(qvinterprocessbase::ParseRouterTime("-infinity").is_neg_infinity());
}

}  // namespace
