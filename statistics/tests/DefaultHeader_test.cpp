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
        const auto clock = IpcRouterClock::Create([](qvbcommand::BCommand) {}, {}, ticks,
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
        // Right within the millisecond its texts name.
        EXPECT_LE(std::abs(headerOff()), 1);
        ticks->ms += 3600 * 1000;
        EXPECT_LE(std::abs(headerOff()), 1);
        EXPECT_EQ(header().at("P"), "M");
    }
}

}  // namespace
