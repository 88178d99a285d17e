#include "ipc/qvinterprocessbase/IpcRouterClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/qvstd/StringConversion.h"
#include "foundation/testing/CapturingLogSink.h"
#include "ipc/qvinterprocessbase/RouterTimeEstimate.h"
#include "ipc/testing/ManualTimerFactory.h"

namespace
{

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;
using qvinterprocessbase::IpcRouterClock;

class FakeTicks : public qvtimeutils::IDurationClock
{
public:
    std::uint64_t GetCurrentTickMs() override { return ms.load(); }
    std::atomic<std::uint64_t> ms{0};
};

// The machine's wall clock: goes on with the ticks, and moves alone when
// the test sets it.
class FakeWall : public qvtimeutils::IWallClock
{
public:
    explicit FakeWall(std::shared_ptr<FakeTicks> ticks) : m_ticks(std::move(ticks)) {}
    std::int64_t GetWallTimeMs() override
    {
        if (beforeReading)
        {
            beforeReading();
        }
        // 2024-03-07T09:05:02 at boot plus the ticks.
        return 1709802302000 + static_cast<std::int64_t>(m_ticks->ms.load()) + stepped.load();
    }
    std::atomic<std::int64_t> stepped{0};
    // Runs before each reading: a setting of the clock between two of them.
    std::function<void()> beforeReading;

private:
    const std::shared_ptr<FakeTicks> m_ticks;
};

// The kernel's count of settings of the wall clock: the test counts each
// step it makes.
class FakeClockSets : public qvtimeutils::IWallClockSetNotifier
{
public:
    std::uint64_t SetsSoFar() override { return sets.load(); }
    std::atomic<std::uint64_t> sets{0};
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
            [this] { return m_connected.load(); }, m_ticks, IpcRouterClock::kDefaultResendInterval, m_wall, m_sets);
    }

    // Sets the wall clock, as the kernel reports it.
    void Step(std::int64_t ms)
    {
        m_wall->stepped += ms;
        ++m_sets->sets;
    }

    // The wall clock's time now.
    ptime WallNow() const
    {
        const std::int64_t ms = m_wall->GetWallTimeMs();
        return ptime(boost::gregorian::date(1970, 1, 1)) + boost::posix_time::milliseconds(ms);
    }

    static std::wstring Text(const ptime& time)
    {
        return qvstd::Utf8ToWide(boost::posix_time::to_iso_extended_string(time));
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
    std::shared_ptr<FakeClockSets> m_sets = std::make_shared<FakeClockSets>();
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
// reference; the daemon is asked for its time again. A setting the kernel
// reports counts however small: the main daemon's time moved by as much.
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
        {"back within the tolerance", -500, true},
        {"ahead within the tolerance", 300, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        qvtesting::CapturingLogSink sink;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sent.clear();
        }
        auto clock = MakeClock();
        const ptime answer = WallNow() + boost::posix_time::milliseconds(250);
        clock->ReceviedRouterTime(RouterTime(Text(answer)));
        m_ticks->ms += 1500;
        ASSERT_EQ(clock->Now(), answer + boost::posix_time::milliseconds(1500)) << sink.Dump();

        Step(c.stepMs);
        m_ticks->ms += 1000;
        const ptime expected =
            answer + boost::posix_time::milliseconds(2500) + boost::posix_time::milliseconds(c.followed ? c.stepMs : 0);
        EXPECT_EQ(clock->Now(), expected) << sink.Dump();
        EXPECT_EQ(Kinds(), c.followed ? std::vector<std::uint32_t>{2} : std::vector<std::uint32_t>{});
        // Logged as a step where a reading alone would have seen it.
        EXPECT_EQ(sink.Contains(100, L"IpcRouterClock: the wall clock was set by"), std::abs(c.stepMs) > 500)
            << sink.Dump();
        // Followed once: later readings go on from there.
        m_ticks->ms += 1000;
        EXPECT_EQ(clock->Now(), expected + boost::posix_time::seconds(1));
        EXPECT_EQ(Kinds().size(), c.followed ? 1u : 0u);
        m_wall->stepped = 0;
    }
}

// The wall clock set while an answer is taken in, before any one of the
// readings of the wall clock that takes: the router time follows it all
// the same, at the latest by the next reading.
TEST_F(RouterClock, FollowsASettingMadeWhileAnAnswerIsTakenIn)
{
    constexpr std::int64_t kStepMs = -3600 * 1000;
    const auto within = [](const boost::posix_time::time_duration& off) {
        return off.total_milliseconds() >= -500 && off.total_milliseconds() <= 500;
    };
    for (int before = 0; before < 4; ++before)
    {
        SCOPED_TRACE(before);
        qvtesting::CapturingLogSink sink;
        m_wall->stepped = 0;
        auto clock = MakeClock();
        clock->ReceviedRouterTime(RouterTime(Text(WallNow() + boost::posix_time::milliseconds(250))));
        m_ticks->ms += 1000;
        // Made before the setting; agrees with the time followed so far.
        const ptime answer = WallNow() + boost::posix_time::milliseconds(250);
        int readings = 0;
        bool stepped = false;
        m_wall->beforeReading = [&] {
            if (readings++ == before)
            {
                Step(kStepMs);
                stepped = true;
            }
        };
        clock->ReceviedRouterTime(RouterTime(Text(answer)));
        m_wall->beforeReading = nullptr;
        if (!stepped)
        {
            Step(kStepMs);
        }
        m_ticks->ms += 1000;
        const ptime now = clock->Now();
        EXPECT_TRUE(within(now - (WallNow() + boost::posix_time::milliseconds(250))))
            << Text(now) << " against the wall clock's " << Text(WallNow()) << "\n"
            << sink.Dump();
        EXPECT_TRUE(sink.Contains(100, L"IpcRouterClock: the wall clock was set by")) << sink.Dump();
    }
}

// What the main daemon does and when, against the wall clock of this
// machine; the main daemon's time is the wall clock's plus its own skew
// (it runs on the same machine: a setting of the wall clock moves both).
enum class ClockDo
{
    AnswerNow,  // it makes its time now and the clock takes it in
    Stamp,      // it makes its time now into slot `value`, held
    Deliver,    // the time in slot `value` arrives now (late, out of order)
    Step,       // the wall clock is set by `value` ms
    StepAlone,  // the wall clock of this machine alone is set by `value` ms
    MainMoves,  // the main daemon's own time moves by `value` ms
    Tick,       // `value` ms go by
    Check,      // a reading: the main daemon's time within a second
};
struct ClockEvent
{
    ClockDo what;
    std::int64_t value = 0;
};

TEST_F(RouterClock, AnswersAreJudgedByWhatTheySayNotByTheirOrder)
{
    constexpr std::int64_t kHour = 3600 * 1000;
    constexpr std::int64_t kDay = 24 * kHour;
    struct Case
    {
        const char* name;
        std::vector<ClockEvent> events;
        // Requests the clock sends (kind 2) over the whole row.
        std::size_t requests;
    };
    using D = ClockDo;
    const Case cases[] = {
        {"answers on time", {{D::AnswerNow}, {D::Check}, {D::Tick, 1000}, {D::AnswerNow}, {D::Check}}, 0},
        {"a small correction is taken at once",
         {{D::AnswerNow}, {D::MainMoves, 400}, {D::Tick, 1000}, {D::AnswerNow}, {D::Check}},
         0},
        // Made just before the wall clock went ahead a day, held 70 s and
        // pushed unasked after the answer made after the step.
        {"made before a day's step, pushed after the answer made after it",
         {{D::AnswerNow},
          {D::Stamp, 0},
          {D::Tick, 100},
          {D::Step, kDay},
          {D::Check},
          {D::Tick, 200},
          {D::AnswerNow},
          {D::Tick, 70000},
          {D::Deliver, 0},
          {D::Check},
          {D::Tick, 300},
          {D::AnswerNow},
          {D::Check},
          {D::Tick, 3600 * 1000},
          {D::Check}},
         2},
        {"the same with no reading between the step and the answers",
         {{D::AnswerNow}, {D::Stamp, 0}, {D::Step, kDay}, {D::AnswerNow}, {D::Deliver, 0}, {D::Check}},
         1},
        // The subscription's answer made before a day's step, and one made
        // after it, held 4.5 s behind the first: both arrive before any
        // other answer.
        {"made after a day's step, held seconds behind one made before it",
         {{D::Stamp, 0},
          {D::Step, kDay},
          {D::Stamp, 1},
          {D::Tick, 4548},
          {D::Deliver, 0},
          {D::Deliver, 1},
          {D::AnswerNow},
          {D::Check},
          {D::Tick, 3600 * 1000},
          {D::Check}},
         3},
        {"out of order across an hour ahead",
         {{D::AnswerNow},
          {D::Stamp, 0},
          {D::Step, kHour},
          {D::Stamp, 1},
          {D::Tick, 300},
          {D::Deliver, 1},
          {D::Deliver, 0},
          {D::Check},
          {D::AnswerNow},
          {D::Tick, 3600 * 1000},
          {D::Check}},
         1},
        {"out of order across an hour back, before the first answer",
         {{D::Stamp, 0}, {D::Step, -kHour}, {D::Stamp, 1}, {D::Deliver, 1}, {D::Deliver, 0}, {D::Check}},
         1},
        // Ahead an hour and back ten seconds later, no reading between: a
        // reading sees no net step.
        {"made between a step and a step back",
         {{D::AnswerNow},
          {D::Tick, 5000},
          {D::Step, kHour},
          {D::Tick, 1000},
          {D::Stamp, 0},
          {D::Tick, 9000},
          {D::Step, -kHour},
          {D::Tick, 1000},
          {D::Deliver, 0},
          {D::Check},
          {D::AnswerNow},
          {D::Tick, 3600 * 1000},
          {D::Check}},
         1},
        {"made between a step and a step back, before the first answer",
         {{D::Step, kHour}, {D::Stamp, 0}, {D::Step, -kHour}, {D::Deliver, 0}, {D::AnswerNow}, {D::Check}},
         1},
        // The answer asked for after the first such answer is made between
        // another step and step back: it agrees with the first, but the
        // wall clock was set between, so it confirms nothing.
        {"two made between steps and steps back, the second after the request",
         {{D::AnswerNow},
          {D::Step, kHour},
          {D::Stamp, 0},
          {D::Step, -kHour},
          {D::Deliver, 0},
          {D::Step, kHour},
          {D::Stamp, 1},
          {D::Step, -kHour},
          {D::Deliver, 1},
          {D::Check},
          {D::AnswerNow},
          {D::Check}},
         // The one request, sent after the first, is under way still.
         1},
        {"the main daemon's own time moves: taken once a fresh answer agrees",
         {{D::AnswerNow},
          {D::MainMoves, 20 * 60 * 1000},
          {D::Tick, 1000},
          {D::AnswerNow},
          {D::Tick, 1000},
          {D::AnswerNow},
          {D::Check},
          {D::AnswerNow},
          {D::Check}},
         1},
        {"the main daemon's time is not ours from the start",
         {{D::MainMoves, -kHour}, {D::AnswerNow}, {D::AnswerNow}, {D::Check}, {D::AnswerNow}, {D::Check}},
         1},
        {"the wall clock of this machine alone set back",
         {{D::AnswerNow},
          {D::Tick, 1000},
          {D::StepAlone, -kHour},
          {D::AnswerNow},
          {D::AnswerNow},
          {D::Check},
          {D::AnswerNow},
          {D::Check}},
         1},
        // A candidate from before a setting is dropped: the answer after
        // the setting needs its own confirmation.
        // The request sent before the setting may still be answered for its
        // time-out: until then an answer may have been made before it.
        {"a setting between the candidate and its confirmation",
         {{D::AnswerNow},
          {D::MainMoves, kHour},
          {D::AnswerNow},
          {D::Step, 10 * 60 * 1000},
          {D::Tick, IpcRouterClock::kAnswerTimeout.count()},
          {D::AnswerNow},
          {D::AnswerNow},
          {D::Check},
          {D::AnswerNow},
          {D::Check}},
         2},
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
        std::int64_t skew = 0;
        const auto mainNow = [&] { return WallNow() + boost::posix_time::milliseconds(skew); };
        ptime slots[2];
        std::uint64_t stamped[2] = {0, 0};
        // How long the times delivered late waited: a time pushed unasked
        // counts as made as it comes, so the clock may be off by as much.
        std::int64_t waited = 0;
        // This machine's clock alone was set: answers right after it may
        // have been made before it, and cannot tell.
        bool stepAlone = false;
        auto clock = MakeClock();
        std::size_t index = 0;
        // The main daemon's own time moved, and no answer made since came:
        // nothing can tell the clock.
        bool unseen = false;
        for (const ClockEvent& event : c.events)
        {
            SCOPED_TRACE(testing::Message() << "event " << index++);
            switch (event.what)
            {
                case ClockDo::AnswerNow:
                    // No two answers of the main daemon are made in the same
                    // millisecond; one that repeats a time is a copy.
                    m_ticks->ms += 1;
                    clock->ReceviedRouterTime(RouterTime(Text(mainNow())));
                    unseen = false;
                    break;
                case ClockDo::Stamp:
                    m_ticks->ms += 1;
                    slots[event.value] = mainNow();
                    stamped[event.value] = m_ticks->ms.load();
                    break;
                case ClockDo::Deliver:
                    waited = std::max(waited, static_cast<std::int64_t>(m_ticks->ms.load() - stamped[event.value]));
                    clock->ReceviedRouterTime(RouterTime(Text(slots[event.value])));
                    break;
                case ClockDo::Step:
                    Step(event.value);
                    break;
                case ClockDo::StepAlone:
                    Step(event.value);
                    skew -= event.value;
                    stepAlone = true;
                    break;
                case ClockDo::MainMoves:
                    skew += event.value;
                    unseen = true;
                    break;
                case ClockDo::Tick:
                    m_ticks->ms += static_cast<std::uint64_t>(event.value);
                    break;
                case ClockDo::Check:
                {
                    // Whatever came in whatever order, the main daemon's time
                    // lies within what the clock says it is right within.
                    const ptime now = clock->Now();
                    ASSERT_FALSE(now.is_not_a_date_time()) << sink.Dump();
                    const auto off = (now - mainNow()).total_milliseconds();
                    if (!unseen && !stepAlone)
                    {
                        EXPECT_LE(std::abs(off), clock->ResidualError().value_or(0) + 1 + waited)
                            << "off by " << off << " ms\n"
                            << sink.Dump();
                    }
                    break;
                }
            }
        }
        // The main daemon answers what the clock asks from now on, at once:
        // once what it may have left unanswered is past the horizon, the
        // dates are right within a second.
        std::size_t answered = Kinds().size();
        for (int round = 0; round < 110; ++round)
        {
            m_ticks->ms += 6000;
            clock->Now();
            while (answered < Kinds().size())
            {
                ++answered;
                m_ticks->ms += 1;
                clock->ReceviedRouterTime(RouterTime(Text(mainNow())));
            }
        }
        const auto off = (clock->Now() - mainNow()).total_milliseconds();
        EXPECT_LE(std::abs(off), 1000) << "off by " << off << " ms at the end\n" << sink.Dump();
        // Within the bound per resend interval (the rounds above are five
        // and a half of them).
        EXPECT_LE(Kinds().size(), c.requests + 6 * (IpcRouterClock::kMaxAnswerRequests + 1)) << sink.Dump();
        m_ticks->ms += 1000;
    }
}

// Answers that say the same wrong time, all made before a setting and
// sent together, then right ones: whatever they say, the main daemon's
// time stays within what the clock says it is right within, and once the
// main daemon answers what it is asked, the dates are right.
TEST_F(RouterClock, AnswersMadeBeforeASettingThatAgreeMoveTheTimeForOneAnswerAtMost)
{
    qvtesting::CapturingLogSink sink;
    auto clock = MakeClock();
    clock->ReceviedRouterTime(RouterTime(Text(WallNow())));
    const ptime before = WallNow();
    Step(-3600 * 1000);
    m_ticks->ms += 200;
    const auto within = [&] {
        const auto off = std::abs((clock->Now() - WallNow()).total_milliseconds());
        return off <= clock->ResidualError().value_or(0) + 1;
    };
    // Made a millisecond apart (a time repeated is a copy, not a second
    // answer).
    for (int i = 1; i <= 3; ++i)
    {
        clock->ReceviedRouterTime(RouterTime(Text(before + boost::posix_time::milliseconds(i))));
        EXPECT_TRUE(within()) << sink.Dump();
    }
    for (int i = 0; i < 4; ++i)
    {
        m_ticks->ms += 1;
        clock->ReceviedRouterTime(RouterTime(Text(WallNow())));
        EXPECT_TRUE(within()) << sink.Dump();
    }
    std::size_t answered = Kinds().size();
    for (int round = 0; round < 10; ++round)
    {
        m_ticks->ms += 6000;
        clock->Now();
        while (answered < Kinds().size())
        {
            ++answered;
            m_ticks->ms += 1;
            clock->ReceviedRouterTime(RouterTime(Text(WallNow())));
        }
    }
    EXPECT_LE(std::abs((clock->Now() - WallNow()).total_milliseconds()), 500) << sink.Dump();
    EXPECT_LE(Kinds().size(), 1u + IpcRouterClock::kMaxAnswerRequests);
}

// Each step of the wall clock asks for the time again at once (a setting
// restarts the check), within the bound of requests per resend interval;
// a step past the bound holds its request back, it goes out at the first
// reading after the interval, and the log says which of the two happened.
TEST_F(RouterClock, AResendHeldBackByTheIntervalGoesAtTheFirstReadingAfterIt)
{
    qvtesting::CapturingLogSink sink;
    auto clock = MakeClock();
    clock->ReceviedRouterTime(RouterTime(L"2024-03-07T09:05:02.000"));
    Step(-3600 * 1000);
    EXPECT_EQ(clock->Now(), time_from_string("2024-03-07 08:05:02"));
    EXPECT_EQ(Kinds(), (std::vector<std::uint32_t>{2}));
    EXPECT_TRUE(sink.Contains(100, L"set by -3600000 ms; the router time follows it and is asked for again"))
        << sink.Dump();
    clock->ReceviedRouterTime(RouterTime(Text(WallNow())));
    EXPECT_EQ(clock->Now(), time_from_string("2024-03-07 08:05:02"));

    // Steps 6 s apart, each answered at once: the first request and the
    // bound's go at once.
    const std::size_t atOnce = 1 + IpcRouterClock::kMaxAnswerRequests;
    while (Kinds().size() < atOnce)
    {
        const std::size_t before = Kinds().size();
        m_ticks->ms += 6000;
        Step(-1000);
        clock->Now();
        ASSERT_EQ(Kinds().size(), before + 1) << sink.Dump();
        m_ticks->ms += 1;
        clock->ReceviedRouterTime(RouterTime(Text(WallNow())));
    }
    const std::uint64_t firstCheck = 6000;
    m_ticks->ms += 6000;
    Step(-1000);
    const ptime stepped = WallNow();
    EXPECT_EQ(clock->Now(), stepped);
    EXPECT_EQ(Kinds().size(), atOnce);
    EXPECT_TRUE(sink.Contains(100,
                              L"set by -1000 ms; the router time follows it and is asked for again at the "
                              L"first reading after the resend interval (120 s)"))
        << sink.Dump();
    // The first of the bound's requests leaves it an interval after it went.
    const std::uint64_t freed = firstCheck + 120000;
    m_ticks->ms = freed - 1;
    clock->Now();
    EXPECT_EQ(Kinds().size(), atOnce) << sink.Dump();
    m_ticks->ms = freed;
    clock->Now();
    EXPECT_EQ(Kinds().size(), atOnce + 1) << sink.Dump();
    EXPECT_TRUE(sink.Contains(100, L"the router time is asked for again now that the resend interval is over"))
        << sink.Dump();
    clock->ReceviedRouterTime(RouterTime(Text(WallNow())));
    EXPECT_LE(std::abs((clock->Now() - WallNow()).total_milliseconds()), clock->ResidualError().value_or(0) + 1)
        << sink.Dump();
    // Nothing is left held back: only the re-check at the interval's pace
    // goes.
    m_ticks->ms += 300000;
    clock->Now();
    EXPECT_EQ(Kinds().size(), atOnce + 2) << sink.Dump();
    EXPECT_EQ(sink.Count(L"asked for again now that the resend interval is over"), 1u) << sink.Dump();
}

// Held back while the link is down: the subscription on the next link
// asks, and nothing more goes out.
TEST_F(RouterClock, NoLinkHoldsNothingBack)
{
    qvtesting::CapturingLogSink sink;
    auto clock = MakeClock();
    clock->ReceviedRouterTime(RouterTime(L"2024-03-07T09:05:02.000"));
    m_connected = false;
    m_wall->stepped -= 3600 * 1000;
    EXPECT_EQ(clock->Now(), time_from_string("2024-03-07 08:05:02"));
    EXPECT_TRUE(sink.Contains(100, L"asked for again when the link is up")) << sink.Dump();
    m_connected = true;
    clock->SubscribeToRouterTime();
    clock->ReceviedRouterTime(RouterTime(L"2024-03-07T08:05:02.000"));
    EXPECT_EQ(clock->Now(), time_from_string("2024-03-07 08:05:02"));
    // The answer came so soon after the setting that it may predate it: a
    // fresh one is asked once that is past; then only the re-check at the
    // resend interval's pace goes.
    m_ticks->ms += 300000;
    clock->Now();
    EXPECT_EQ(Kinds(), (std::vector<std::uint32_t>{0, 2, 2})) << sink.Dump();
}

TEST_F(RouterClock, AStepFirstSeenByAnArrivingAnswerIsLoggedAsAStep)
{
    auto clock = MakeClock();
    clock->ReceviedRouterTime(RouterTime(L"2024-03-07T09:05:02.000"));
    qvtesting::CapturingLogSink sink;
    m_wall->stepped -= 3600 * 1000;
    // The answer to an earlier request comes before anyone reads the clock.
    clock->ReceviedRouterTime(RouterTime(L"2024-03-07T09:05:02.100"));
    EXPECT_TRUE(sink.Contains(100, L"IpcRouterClock: the wall clock was set by -3600000 ms")) << sink.Dump();
    // It may have been made before the step: as far as that leaves open.
    EXPECT_LE(std::abs((clock->Now() - time_from_string("2024-03-07 08:05:02")).total_milliseconds()), 100);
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
    clock->ReceviedRouterTime(RouterTime(L"2024-03-07T09:05:02.000"));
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
    // Quiet again (the steps net to nothing): once every answer that may
    // have been made between the steps is past the horizon, the answer to
    // the request after stands.
    m_ticks->ms += static_cast<std::uint64_t>(qvinterprocessbase::RouterTimeEstimate::kAnswerHorizon.count()) + 1000;
    clock->Resynchronise();
    ASSERT_EQ(Kinds().size(), requests + 1);
    clock->ReceviedRouterTime(RouterTime(Text(WallNow())));
    EXPECT_LE(std::abs((clock->Now() - WallNow()).total_milliseconds()), 500);
}

// A main daemon that answers every request, and whose answers never agree
// with the time the dates follow nor with each other: each answer that
// does not meet what is known asks again at once only a few times in a
// row, then through the resend interval; it does not ask the daemon for
// ever. Once it answers right, the dates follow.
TEST_F(RouterClock, AnswersThatNeverAgreeDoNotAskForEver)
{
    constexpr std::int64_t kHour = 3600 * 1000;
    struct Case
    {
        const char* name;
        // The main daemon's time in its n-th answer, off its true time.
        std::function<std::int64_t(int)> off;
        // Answers pushed unasked at the start.
        int pushed;
        // The wall clock is set (to where it was: a time service setting
        // it again and again) before each answer.
        bool setBeforeEach = false;
    };
    const Case cases[] = {
        {"two wrong times in turn", [](int n) { return n % 2 == 0 ? kHour : 2 * kHour; }, 1},
        {"a second further on at each answer", [](int n) { return (n + 1) * 1000; }, 1},
        {"an hour ahead and back in turn", [](int n) { return n % 2 == 0 ? kHour : -kHour; }, 1},
        {"two wrong times in turn, pushed unasked again and again",
         [](int n) { return n % 2 == 0 ? kHour : 2 * kHour; }, 200},
        {"an hour ahead, the wall clock set again before each answer", [](int) { return kHour; }, 1, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        qvtesting::CapturingLogSink sink;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sent.clear();
        }
        auto clock = MakeClock();
        clock->ReceviedRouterTime(RouterTime(Text(WallNow())));
        int answers = 0;
        const auto answer = [&] {
            if (c.setBeforeEach)
            {
                Step(0);
            }
            clock->ReceviedRouterTime(RouterTime(Text(WallNow() + boost::posix_time::milliseconds(c.off(answers)))));
            ++answers;
        };
        for (int i = 0; i < c.pushed; ++i)
        {
            answer();
        }
        // The daemon answers each request it gets, as long as they come.
        std::size_t answered = 0;
        while (answered < Kinds().size() && answers < 10000)
        {
            ++answered;
            answer();
        }
        const std::size_t requests = Kinds().size();
        EXPECT_LE(requests, static_cast<std::size_t>(IpcRouterClock::kMaxAnswerRequests) + 1) << sink.Dump();
        // After the interval the held-back request goes out; the daemon
        // answers right from now on, and the dates follow it once a
        // request alone has been answered.
        for (int round = 0; round < 5; ++round)
        {
            m_ticks->ms += static_cast<std::uint64_t>(IpcRouterClock::kDefaultResendInterval.count());
            clock->Now();
            while (answered < Kinds().size())
            {
                ++answered;
                m_ticks->ms += 1;
                clock->ReceviedRouterTime(RouterTime(Text(WallNow() + boost::posix_time::milliseconds(1))));
            }
        }
        EXPECT_GT(Kinds().size(), requests) << sink.Dump();
        EXPECT_LE(std::abs((clock->Now() - WallNow()).total_milliseconds()), 1000) << sink.Dump();
        m_ticks->ms += 1000;
    }
}

// The main daemon's time moves: it pushes it, and leaves the request that
// asks about it unanswered. With nobody reading the clock, its timer asks
// again once the lost request is past the horizon, and the move is taken
// from the answer to that.
TEST_F(RouterClock, ARequestLeftUnansweredIsAskedAgainWhenItsTimeIsOver)
{
    qvtesting::CapturingLogSink sink;
    const auto timers = qvtesting::ManualTimerFactory::Create();
    auto clock = IpcRouterClock::Create(
        [this](qvbcommand::BCommand command) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sent.push_back(std::move(command));
        },
        [this] { return m_connected.load(); }, m_ticks, IpcRouterClock::kDefaultResendInterval, m_wall, m_sets,
        timers->MakeHandle());
    clock->ReceviedRouterTime(RouterTime(Text(WallNow())));
    m_ticks->ms += 1000;
    clock->ReceviedRouterTime(RouterTime(Text(WallNow() + boost::posix_time::hours(1))));
    ASSERT_EQ(Kinds(), (std::vector<std::uint32_t>{2})) << sink.Dump();
    // Not due yet: nothing more goes.
    m_ticks->ms += static_cast<std::uint64_t>(IpcRouterClock::kAnswerTimeout.count()) - 1;
    timers->FireAll();
    EXPECT_EQ(Kinds().size(), 1u) << sink.Dump();
    m_ticks->ms += 1;
    EXPECT_GE(timers->FireAll(), 1u);
    EXPECT_TRUE(sink.Contains(100, L"the request under way went unanswered for 30 s; lost")) << sink.Dump();
    // Its answer may still come, and any answer before it is past the
    // horizon could be that one: the range it widened is narrowed by a
    // request at once, as far as the lost one leaves open...
    ASSERT_EQ(Kinds(), (std::vector<std::uint32_t>{2, 2})) << sink.Dump();
    m_ticks->ms += 2;
    clock->ReceviedRouterTime(RouterTime(Text(WallNow() + boost::posix_time::hours(1))));
    EXPECT_LE(std::abs((clock->Now() - (WallNow() + boost::posix_time::hours(1))).total_milliseconds()),
              clock->ResidualError().value_or(0) + 1)
        << sink.Dump();
    EXPECT_LE(clock->ResidualError().value_or(0), IpcRouterClock::kAnswerTimeout.count() / 2 + 100) << sink.Dump();
    // ...and the check goes alone once both are past the horizon (the
    // answer may have been the lost one's, and the second one's still come).
    m_ticks->ms += static_cast<std::uint64_t>(qvinterprocessbase::RouterTimeEstimate::kAnswerHorizon.count());
    EXPECT_GE(timers->FireAll(), 1u);
    ASSERT_EQ(Kinds(), (std::vector<std::uint32_t>{2, 2, 2})) << sink.Dump();
    m_ticks->ms += 2;
    clock->ReceviedRouterTime(RouterTime(Text(WallNow() + boost::posix_time::hours(1))));
    EXPECT_LE(std::abs((clock->Now() - (WallNow() + boost::posix_time::hours(1))).total_milliseconds()), 500)
        << sink.Dump();
}

// A time made before a setting of the wall clock and pushed after it meets
// what is known only as such: the dates stay, and the log says it was not
// taken as it reads.
TEST_F(RouterClock, ATimeMadeBeforeASettingIsNotTakenAsItReads)
{
    qvtesting::CapturingLogSink sink;
    auto clock = MakeClock();
    clock->SubscribeToRouterTime();
    clock->ReceviedRouterTime(RouterTime(Text(WallNow())));
    m_ticks->ms += 1000;
    const ptime made = WallNow();
    Step(24 * 3600 * 1000);
    m_ticks->ms += 2000;
    clock->ReceviedRouterTime(RouterTime(Text(made)));
    EXPECT_TRUE(sink.Contains(100, L"ms off the time the dates follow; not taken until a fresh answer agrees"))
        << sink.Dump();
    EXPECT_LE(std::abs((clock->Now() - WallNow()).total_milliseconds()), 1000) << sink.Dump();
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
    clock->ReceviedRouterTime(RouterTime(L"2024-03-07T09:05:02.000"));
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
    clock->ReceviedRouterTime(RouterTime(L"2024-03-07T09:05:02.000"));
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
        synced->ReceviedRouterTime(RouterTime(L"2024-03-07T09:05:02.000"));
        synced->ReceviedRouterTime(RouterTime(text));
        EXPECT_EQ(synced->Now(), time_from_string("2024-03-07 09:05:02"));
    }
    // The usable range goes on to the last century of the calendar.
    // Far from the wall clock: taken once a second answer agrees.
    auto clock = MakeClock();
    clock->ReceviedRouterTime(RouterTime(L"9899-12-31T23:59:59.000"));
    m_ticks->ms += 1;
    clock->ReceviedRouterTime(RouterTime(L"9899-12-31T23:59:59.001"));
    EXPECT_EQ(clock->Now(), time_from_string("9899-12-31 23:59:59.001"));
    // Advanced past it, the reference is dropped and asked for again (at
    // once: nothing was asked before), and again once per interval.
    qvtesting::CapturingLogSink sink;
    const auto before = Kinds().size();
    m_ticks->ms += 2000;
    EXPECT_TRUE(clock->Now().is_not_a_date_time());
    EXPECT_TRUE(sink.Contains(200, L"is out of the usable range; ignored")) << sink.Dump();
    EXPECT_EQ(Kinds().size(), before + 1);
    m_ticks->ms += 119999;
    EXPECT_TRUE(clock->Now().is_not_a_date_time());
    EXPECT_EQ(Kinds().size(), before + 1);
    m_ticks->ms += 1;
    EXPECT_TRUE(clock->Now().is_not_a_date_time());
    EXPECT_EQ(Kinds().size(), before + 2);
    EXPECT_TRUE(clock->Now().is_not_a_date_time());
}

// The protocol's form exactly: date, 'T', time of day, and an optional
// fraction; special values of the time library stand for no time. Every
// other text is refused with a reason, never read as some other time.
TEST(ParseRouterTime, TakesExactlyTheProtocolsForm)
{
    struct Case
    {
        const char* text;
        // Empty: refused.
        const char* time;
        std::int64_t resolutionMs;
    };
    const Case cases[] = {
        {"2024-03-07T09:05:02", "2024-03-07 09:05:02", 1000},
        {"2024-03-07T09:05:02.5", "2024-03-07 09:05:02.500", 100},
        {"2024-03-07T09:05:02.25", "2024-03-07 09:05:02.250", 10},
        {"2024-03-07T09:05:02.250", "2024-03-07 09:05:02.250", 1},
        {"2024-03-07T09:05:02.123456", "2024-03-07 09:05:02.123456", 1},
        {"2024-03-07T09:05:02.123456789", "2024-03-07 09:05:02.123456", 1},
        {"2024-02-29T23:59:59.999", "2024-02-29 23:59:59.999", 1},
        {"2024-03-07T00:00:00", "2024-03-07 00:00:00", 1000},
        // An offset or a zone: the protocol's time is UTC without either.
        {"2024-03-07T09:05:00.500-05:00", "", 0},
        {"2024-03-07T09:05:00.5+02:00", "", 0},
        {"2024-03-07T09:05:00Z", "", 0},
        {"2024-03-07T09:05:00.123456Z", "", 0},
        // Times of day and dates the calendar does not have.
        {"2024-03-07T25:00:00", "", 0},
        {"2024-03-07T24:00:00", "", 0},
        {"2024-03-07T-1:00:00", "", 0},
        {"2024-03-07T09:60:00", "", 0},
        {"2024-03-07T09:05:60", "", 0},
        {"2023-02-29T09:05:02", "", 0},
        {"2024-13-07T09:05:02", "", 0},
        {"2024-00-07T09:05:02", "", 0},
        // Other forms.
        {"2024-03-07 09:05:02", "", 0},
        {"20240307T090502", "", 0},
        {"2024-03-07T09:05", "", 0},
        {"2024-03-07T9:05:02", "", 0},
        {"2024-03-07T09:05:02.", "", 0},
        {"2024-03-07T09:05:02.1234567890", "", 0},
        {"2024-03-07T09:05:02.12a", "", 0},
        {"2024-03-07T09:05:02,5", "", 0},
        {" 2024-03-07T09:05:02", "", 0},
        {"2024-03-07T09:05:02 ", "", 0},
        {"+2024-03-07T09:05:02", "", 0},
        {"2024-Mar-07T09:05:02", "", 0},
        {"", "", 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        if (c.time[0] == '\0')
        {
            EXPECT_THROW(qvinterprocessbase::ParseRouterTimeText(c.text), std::exception);
            continue;
        }
        const qvinterprocessbase::RouterTimeText parsed = qvinterprocessbase::ParseRouterTimeText(c.text);
        EXPECT_EQ(parsed.time, time_from_string(c.time));
        EXPECT_EQ(parsed.resolutionMs, c.resolutionMs);
        EXPECT_EQ(qvinterprocessbase::ParseRouterTime(c.text), time_from_string(c.time));
    }
    EXPECT_TRUE(qvinterprocessbase::ParseRouterTime("not-a-date-time").is_not_a_date_time());
    EXPECT_TRUE(qvinterprocessbase::ParseRouterTime("-infinity").is_neg_infinity());
    EXPECT_TRUE(qvinterprocessbase::ParseRouterTime("+infinity").is_pos_infinity());
}

}  // namespace
