/*
 * Checks a clock that adds elapsed ticks to a synchronised time, the texts for timestamps and time
 * zones, and the tick count since boot. The clock takes its ticks from a fake source set by hand,
 * so expected times are exact. Formatting runs over tables of fixed inputs, while the local
 * timestamp, which changes with each run, is matched by shape. The process zone is switched
 * through TZ for each case, and the tick readings are bracketed by two readings of /proc/uptime.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvtimeutils/DeadlineClock.h"
#include "foundation/qvtimeutils/DurationClock.h"
#include "foundation/qvtimeutils/TickCount64.h"
#include "foundation/qvtimeutils/TimeText.h"

namespace
{

using boost::posix_time::milliseconds;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

// Tick source that stands still until the test moves it. The test keeps its own shared_ptr to it,
// so it can change the tick after handing the source to the clock.
class FakeDurationClock : public qvtimeutils::IDurationClock
{
public:
    std::uint64_t GetCurrentTickMs() override { return tick.load(); }
    std::atomic<std::uint64_t> tick{0};
};

TEST(DeadlineClockTest, FollowsTheSynchronisedTimeByElapsedTicks)
{
    auto source = std::make_shared<FakeDurationClock>();
    qvtimeutils::DeadlineClock clock(source);
    const ptime t = time_from_string("2024-03-07 09:05:02.000");

    EXPECT_TRUE(clock.Now().is_not_a_date_time()) << "never synchronised";

    // Synchronise pairs t with tick 10000. At tick 11500 the difference is 1500 ms, so the clock
    // must read 09:05:03.500.
    source->tick = 10'000;
    clock.Synchronise(t);
    EXPECT_EQ(clock.Now(), t);
    source->tick = 11'500;
    EXPECT_EQ(clock.Now(), t + milliseconds(1500));

    // A new time replaces the old pair.
    const ptime u = time_from_string("2030-01-01 00:00:00.000");
    // Pairs u with the current tick, 11500, so tick 12000 is 500 ms past u; counting from the
    // first pair's 10000 would give 2000.
    clock.Synchronise(u);
    source->tick = 12'000;
    EXPECT_EQ(clock.Now(), u + milliseconds(500));

    // A source that went backwards gives no time rather than a wrong one.
    source->tick = 11'000;
    // Tick 11000 is 500 below the pair's 11500; a plain unsigned subtraction would wrap to a huge
    // elapsed time.
    EXPECT_TRUE(clock.Now().is_not_a_date_time());

    // Past the pair's 11500 again, so the clock could give a time here and only Reset explains its
    // absence.
    source->tick = 13'000;
    clock.Reset();
    EXPECT_TRUE(clock.Now().is_not_a_date_time()) << "after reset";
    clock.Synchronise(t);
    EXPECT_EQ(clock.Now(), t);
}

TEST(DeadlineClockTest, SynchronisingToNotADateTimeGivesNoTime)
{
    auto source = std::make_shared<FakeDurationClock>();
    qvtimeutils::DeadlineClock clock(source);
    // In posix_time a special value plus a duration stays special, so the 5 elapsed ticks must not
    // turn it into a date.
    clock.Synchronise(ptime(boost::posix_time::not_a_date_time));
    source->tick = 5;
    EXPECT_TRUE(clock.Now().is_not_a_date_time());
}

// Takes calendar values and stores them as the C library counts them, years from 1900 and months
// from 0: 2024 and 3 become 124 and 2. Nothing is range-checked, and the remaining fields stay
// zero.
std::tm Tm(int year, int month, int day, int hour, int minute, int second)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return tm;
}

TEST(TimeTextTest, TimestampPadsEveryFieldButTheYear)
{
    const struct
    {
        std::tm tm;
        // Cut to milliseconds, not rounded: 1'999'999 ns gives .001, and 999'999'999 ns stays .999
        // instead of carrying into the next second.
        std::int64_t nanoseconds;
        const wchar_t* withYear;
        const wchar_t* withoutYear;
    } cases[] = {
        {Tm(2024, 3, 7, 9, 5, 2), 45'000'000, L"2024/03/07 09:05:02.045", L"03/07 09:05:02.045"},
        {Tm(1999, 12, 31, 23, 59, 59), 999'999'999, L"1999/12/31 23:59:59.999", L"12/31 23:59:59.999"},
        {Tm(2000, 1, 1, 0, 0, 0), 0, L"2000/01/01 00:00:00.000", L"01/01 00:00:00.000"},
        {Tm(2024, 10, 10, 10, 10, 10), 1'999'999, L"2024/10/10 10:10:10.001", L"10/10 10:10:10.001"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(qvtimeutils::FormatTimestamp(c.tm, c.nanoseconds, false), c.withYear);
        EXPECT_EQ(qvtimeutils::FormatTimestamp(c.tm, c.nanoseconds, true), c.withoutYear);
    }
}

TEST(TimeTextTest, LocalTimestampHasTheFixedShape)
{
    const std::string withYear = qvstd::WideToUtf8(qvtimeutils::FormatLocalTimestamp(false));
    const std::string withoutYear = qvstd::WideToUtf8(qvtimeutils::FormatLocalTimestamp(true));
    EXPECT_TRUE(std::regex_match(withYear, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3})"))) << withYear;
    EXPECT_TRUE(std::regex_match(withoutYear, std::regex(R"(\d\d/\d\d \d\d:\d\d:\d\d\.\d{3})"))) << withoutYear;
}

TEST(TimeTextTest, TimeZoneTextForOffsetsEastAndWest)
{
    const struct
    {
        // Seconds east of UTC. The sign belongs to the whole offset: -12600 is 3 h 30 min west,
        // hence UTC-3:30, and -1800 must show UTC-0:30 although its hour part is 0 and carries no
        // sign.
        long offset;
        // A missing name gives the same text as not asking for one: the space before the bracket
        // stays.
        std::optional<std::wstring_view> name;
        const wchar_t* withName;
        const wchar_t* withoutName;
    } cases[] = {
        {7200, L"CEST", L"CEST (UTC+2:00)", L" (UTC+2:00)"},     {0, L"UTC", L"UTC (UTC+0:00)", L" (UTC+0:00)"},
        {-18000, L"EST", L"EST (UTC-5:00)", L" (UTC-5:00)"},     {-12600, L"NST", L"NST (UTC-3:30)", L" (UTC-3:30)"},
        {-9000, L"NDT", L"NDT (UTC-2:30)", L" (UTC-2:30)"},      {-1800, L"X", L"X (UTC-0:30)", L" (UTC-0:30)"},
        {19800, L"IST", L"IST (UTC+5:30)", L" (UTC+5:30)"},      {20700, L"+0545", L"+0545 (UTC+5:45)", L" (UTC+5:45)"},
        {-34200, L"-0930", L"-0930 (UTC-9:30)", L" (UTC-9:30)"}, {50400, L"+14", L"+14 (UTC+14:00)", L" (UTC+14:00)"},
        {-43200, L"-12", L"-12 (UTC-12:00)", L" (UTC-12:00)"},   {3600, std::nullopt, L" (UTC+1:00)", L" (UTC+1:00)"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(qvtimeutils::FormatTimeZoneText(c.offset, c.name, true), c.withName) << "offset " << c.offset;
        EXPECT_EQ(qvtimeutils::FormatTimeZoneText(c.offset, c.name, false), c.withoutName) << "offset " << c.offset;
    }
}

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone
{
public:
    // The environment and the C library's zone belong to the whole process, so no other thread may
    // use them while this object lives.
    explicit ScopedTimeZone(const char* tz)
    {
        // Copied into a string because setenv may invalidate the pointer that getenv returned.
        if (const char* old = std::getenv("TZ"))
            old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTimeZone()
    {
        // Unset and empty are different states of TZ, so a variable that was missing is removed
        // again, not set to an empty text.
        if (old_)
        {
            ::setenv("TZ", old_->c_str(), 1);
        }
        else
        {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

TEST(TimeTextTest, TimeZoneTextOfTheProcessZone)
{
    const struct
    {
        // POSIX counts these offsets west of UTC, opposite to the expected text: CEST-2 lies two
        // hours east and reads UTC+2:00.
        const char* tz;
        const wchar_t* withName;
        const wchar_t* withoutName;
    } cases[] = {
        {"CEST-2", L"CEST (UTC+2:00)", L" (UTC+2:00)"},
        {"UTC0", L"UTC (UTC+0:00)", L" (UTC+0:00)"},
        {"NST3:30", L"NST (UTC-3:30)", L" (UTC-3:30)"},
    };
    for (const auto& c : cases)
    {
        ScopedTimeZone zone(c.tz);
        EXPECT_EQ(qvtimeutils::GetTimeZoneText(true), c.withName) << c.tz;
        EXPECT_EQ(qvtimeutils::GetTimeZoneText(false), c.withoutName) << c.tz;
    }
}

// Reads the first field of /proc/uptime, in seconds: 12.5 gives 12500. If the file can't be read
// the result is 0, which makes the upper bound in the test below fail.
std::uint64_t UptimeMs()
{
    std::ifstream in("/proc/uptime");
    double seconds = 0;
    in >> seconds;
    return static_cast<std::uint64_t>(seconds * 1000);
}

TEST(TickCountTest, CountsMillisecondsSinceBootInEveryForm)
{
    // The order of these readings matters: each comparison below relies on the earlier one having
    // been taken first.
    const std::uint64_t uptimeBefore = UptimeMs();
    const std::uint64_t free = qvtimeutils::GetTickCountMs();
    const auto tickCount = qvtimeutils::CreateTickCount64();
    const std::uint64_t object = tickCount->GetTickCountMs();
    const std::uint64_t seconds = tickCount->GetTickCountSec();
    const std::uint64_t duration = qvtimeutils::DurationClock().GetCurrentTickMs();
    const std::uint64_t uptimeAfter = UptimeMs();

    // /proc/uptime counts from boot including suspend, as the tick does; it
    // has centisecond resolution.
    EXPECT_GE(free + 10, uptimeBefore);
    // The uptime may lack its last milliseconds: a tick of 12349 can meet 12.34 s, read as 12340.
    EXPECT_LE(free, uptimeAfter + 10);
    // Each later reading is at least the earlier one.
    EXPECT_LE(free, object);
    // Compared in whole seconds, since 1999 ms followed by a reading of 1 s is in order, yet 1999
    // exceeds 1000.
    EXPECT_LE(object / 1000, seconds);
    EXPECT_LE(object, duration);
    EXPECT_LE(seconds, duration / 1000);
}

}  // namespace
