/*
 * Runs Boost posix_time durations and wall-clock times on one asio steady_timer by turning them
 * into steady_clock expiries. The duration and wall-time setters convert through ToSteady, while
 * ExpiresAtSteady takes its time point as it is. Each setter also records m_set and m_wallExpiry,
 * which the getters read to choose their answer. Setting an expiry cancels waits already pending,
 * so AsyncWait has to come after the setter.
 */
#include "foundation/qvasyncwrapper/AsioDeadlineTimer.h"

#include <time.h>

#include <chrono>
#include <cstdint>
#include <utility>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/system/system_error.hpp>

#include "foundation/qvasyncwrapper/BasicIOService.h"

namespace qvasyncwrapper
{

namespace
{

// Counted from the epoch rather than built through the calendar, as
// microsec_clock does: that throws once the wall clock is past the year
// 9999 (and std::chrono::system_clock's nanoseconds overflow past 2262).
// Only a wait for a wall-clock time needs it at all.
boost::posix_time::ptime WallNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    // The division drops what is below a microsecond: 1999 ns counts as 1.
    return epoch + boost::posix_time::seconds(static_cast<std::int64_t>(now.tv_sec)) +
           boost::posix_time::microseconds(now.tv_nsec / 1000);
}

// later minus earlier, counted in microseconds first so that saturated
// time points cannot overflow.
boost::posix_time::time_duration Between(AsioDeadlineTimer::SteadyClock::time_point earlier,
                                         AsioDeadlineTimer::SteadyClock::time_point later)
{
    using std::chrono::duration_cast;
    using std::chrono::microseconds;
    return boost::posix_time::microseconds(duration_cast<microseconds>(later.time_since_epoch()).count() -
                                           duration_cast<microseconds>(earlier.time_since_epoch()).count());
}

}  // namespace

AsioDeadlineTimer::AsioDeadlineTimer(boost::asio::io_context& ioContext)
    : m_context(BasicIOService::ShareContext(ioContext)), m_timer(ioContext)
{
}

AsioDeadlineTimer::SteadyClock::duration AsioDeadlineTimer::ToSteady(const boost::posix_time::time_duration& duration)
{
    using Duration = SteadyClock::duration;
    if (duration.is_pos_infinity())
    {
        return Duration::max();
    }
    if (duration.is_neg_infinity())
    {
        return Duration::min();
    }
    // Only not-a-date-time is left here; it has no tick count to convert, so it becomes a zero
    // wait.
    if (duration.is_special())
    {
        return Duration::zero();
    }
    const std::int64_t micros = duration.total_microseconds();
    // With 64-bit nanosecond ticks the maximum is 9223372036854775807 ns, so kLimit is
    // 9223372036854774 microseconds; a value within it can be multiplied by 1000 without overflow.
    constexpr std::int64_t kLimit = std::chrono::duration_cast<std::chrono::microseconds>(Duration::max()).count() - 1;
    if (micros > kLimit)
    {
        return Duration::max();
    }
    if (micros < -kLimit)
    {
        return Duration::min();
    }
    return std::chrono::duration_cast<Duration>(std::chrono::microseconds(micros));
}

AsioDeadlineTimer::SteadyClock::time_point AsioDeadlineTimer::Add(SteadyClock::time_point time,
                                                                  const boost::posix_time::time_duration& duration)
{
    using TimePoint = SteadyClock::time_point;
    const SteadyClock::duration step = ToSteady(duration);
    const SteadyClock::duration since = time.time_since_epoch();
    // The sum itself could overflow, so the room left is compared instead: with since at max - 5
    // and a step of 10, since exceeds max - 10 and the result saturates.
    if (step > SteadyClock::duration::zero() && since > SteadyClock::duration::max() - step)
    {
        return TimePoint::max();
    }
    if (step < SteadyClock::duration::zero() && since < SteadyClock::duration::min() - step)
    {
        return TimePoint::min();
    }
    return time + step;
}

boost::posix_time::time_duration AsioDeadlineTimer::ExpiresFromNow() const
{
    if (!m_set)
    {
        return boost::posix_time::time_duration(boost::posix_time::not_a_date_time);
    }
    // Negative once the expiry has passed.
    return Between(SteadyClock::now(), m_timer.expiry());
}

std::uint64_t AsioDeadlineTimer::ExpiresFromNow(const boost::posix_time::time_duration& duration)
{
    const std::uint64_t cancelled = m_timer.expires_after(ToSteady(duration));
    m_set = true;
    // Drops the time of an earlier ExpiresAt, which the getter would otherwise go on returning.
    m_wallExpiry = boost::posix_time::ptime(boost::posix_time::not_a_date_time);
    return cancelled;
}

boost::posix_time::ptime AsioDeadlineTimer::ExpiresAt() const
{
    // Before any setter has run, m_wallExpiry is still not-a-date-time, so one return serves both
    // the unset timer and the one given a wall time.
    if (!m_set || !m_wallExpiry.is_not_a_date_time())
    {
        return m_wallExpiry;
    }
    return WallNow() + ExpiresFromNow();
}

std::uint64_t AsioDeadlineTimer::ExpiresAt(const boost::posix_time::ptime& time)
{
    // A time already past gives a negative duration, so the timer expires at once; an infinite one
    // saturates in ToSteady.
    const std::uint64_t cancelled = m_timer.expires_after(ToSteady(time - WallNow()));
    m_set = true;
    m_wallExpiry = time;
    return cancelled;
}

std::uint64_t AsioDeadlineTimer::ExpiresAtSteady(SteadyClock::time_point time)
{
    const std::uint64_t cancelled = m_timer.expires_at(time);
    m_set = true;
    m_wallExpiry = boost::posix_time::ptime(boost::posix_time::not_a_date_time);
    return cancelled;
}

void AsioDeadlineTimer::AsyncWait(WaitHandler handler)
{
    if (!handler)
    {
        // Still a wait that counts for Cancel; there is just nothing to call.
        handler = [](const boost::system::error_code&) {};
    }
    m_timer.async_wait(std::move(handler));
}

std::uint64_t AsioDeadlineTimer::Cancel(boost::system::error_code& error)
{
    try
    {
        error.clear();
        return m_timer.cancel();
    }
    catch (const boost::system::system_error& e)
    {
        // A failed cancel reaches the caller as a code and a count of 0; the overload without a
        // parameter lets the exception through.
        error = e.code();
        return 0;
    }
}

std::uint64_t AsioDeadlineTimer::Cancel()
{
    return m_timer.cancel();
}

}  // namespace qvasyncwrapper
