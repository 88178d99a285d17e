// The statistics header's time "T" reads the main daemon's clock: under the
// wall clock's settings and the main daemon's late and out-of-order
// answers it says the main daemon's time, as the results' dates do, and
// nothing while the clock has none.

#include "statistics/qvclientstatistics/DefaultHeader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "foundation/qvstd/StringConversion.h"
#include "ipc/qvinterprocessbase/IpcRouterClock.h"

namespace
{

namespace pt = boost::posix_time;
using qvinterprocessbase::IpcRouterClock;

class Ticks : public qvtimeutils::IDurationClock
{
public:
    std::uint64_t GetCurrentTickMs() override { return ms.load(); }
    std::atomic<std::uint64_t> ms{0};
};

// The machine's wall clock: goes on with the ticks; each step is a setting
// the kernel reports.
class Wall : public qvtimeutils::IWallClock, public qvtimeutils::IWallClockSetNotifier
{
public:
    explicit Wall(std::shared_ptr<Ticks> ticks) : m_ticks(std::move(ticks)) {}
    std::int64_t GetWallTimeMs() override
    {
        return 1709802302000 + static_cast<std::int64_t>(m_ticks->ms.load()) + stepped.load();
    }
    std::uint64_t SetsSoFar() override { return sets.load(); }
    void Step(std::int64_t ms)
    {
        stepped += ms;
        ++sets;
    }
    pt::ptime Now() { return pt::ptime(boost::gregorian::date(1970, 1, 1)) + pt::milliseconds(GetWallTimeMs()); }
    std::atomic<std::int64_t> stepped{0};
    std::atomic<std::uint64_t> sets{0};

private:
    const std::shared_ptr<Ticks> m_ticks;
};

// In milliseconds: a time in whole seconds leaves the second it names open.
qvbcommand::BCommand RouterTime(const pt::ptime& time)
{
    std::string text = pt::to_iso_extended_string(time);
    if (text.find('.') == std::string::npos)
    {
        text += ".000";
    }
    qvbcommand::BCommand command(107, 1, nullptr);
    command.SetParamString(1, qvstd::Utf8ToWide(text));
    return command;
}

TEST(DefaultHeader, TheTimeIsTheMainDaemonsUnderStepsAndLateAnswers)
{
    constexpr std::int64_t kHour = 3600 * 1000;
    struct Case
    {
        const char* name;
        // Steps of the wall clock with the main daemon's time made between
        // them (index into the steps: made after that many), then delivered
        // after the last step, after the answer made then.
        std::vector<std::int64_t> steps;
        std::size_t madeAfter;
    };
    const Case cases[] = {
        {"made before a day's step, pushed late", {24 * kHour}, 0},
        {"made before an hour back", {-kHour}, 0},
        {"made between a step and a step back", {kHour, -kHour}, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto ticks = std::make_shared<Ticks>();
        const auto wall = std::make_shared<Wall>(ticks);
        const auto asked = std::make_shared<std::size_t>(0);
        const auto clock = IpcRouterClock::Create([asked](qvbcommand::BCommand) { ++*asked; }, {}, ticks,
                                                  IpcRouterClock::kDefaultResendInterval, wall, wall);
        const auto header = qvclientstatistics::DefaultHeader::Get('M', {}, qvversion::BuildVersion(), clock);
        const auto headerOff = [&]() -> std::int64_t {
            const auto fields = header();
            const auto time = fields.find("T");
            if (time == fields.end())
            {
                ADD_FAILURE() << "no T";
                return 0;
            }
            std::string text = time->second;
            text[text.find('T')] = ' ';
            return (pt::time_from_string(text) - wall->Now()).total_milliseconds();
        };
        EXPECT_EQ(header().count("T"), 0u) << "no time before the main daemon's";
        clock->ReceviedRouterTime(RouterTime(wall->Now()));
        EXPECT_EQ(headerOff(), 0);

        pt::ptime made(pt::not_a_date_time);
        for (std::size_t i = 0; i < c.steps.size(); ++i)
        {
            if (i == c.madeAfter)
            {
                made = wall->Now();
            }
            ticks->ms += 1000;
            wall->Step(c.steps[i]);
        }
        ticks->ms += 500;
        clock->ReceviedRouterTime(RouterTime(wall->Now()));
        ticks->ms += 70000;
        clock->ReceviedRouterTime(RouterTime(made));
        // Within what the clock says it is right within; right within the
        // millisecond its texts name where the time is seen to predate the
        // steps. Made between a step and a step back whose sizes the clock
        // never read, and coming after the request the settings sent was
        // lost, the time is as good as a move of the main daemon's own: both
        // stay open until the answer to a request alone.
        EXPECT_LE(std::abs(headerOff()), clock->ResidualError().value_or(0) + 1);
        if (c.madeAfter == 0)
        {
            EXPECT_LE(std::abs(headerOff()), 1);
        }
        // The main daemon answers what it is asked from here on.
        std::size_t answered = *asked;
        for (int i = 0; i < 360; ++i)
        {
            ticks->ms += 10 * 1000;
            header();
            for (; answered < *asked; ++answered)
            {
                ticks->ms += 1;
                clock->ReceviedRouterTime(RouterTime(wall->Now()));
            }
        }
        EXPECT_LE(std::abs(headerOff()), 1);
        EXPECT_EQ(header().at("P"), "M");
    }
}

}  // namespace
