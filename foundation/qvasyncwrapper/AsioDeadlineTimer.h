#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "foundation/qvasyncwrapper/IDeadlineTimer.h"

namespace qvasyncwrapper
{

// IDeadlineTimer over boost::asio::steady_timer: every wait runs on the
// monotonic clock, so a step of the wall clock neither holds a wait back nor
// ends it early. The io_context must outlive the timer; that of a pool
// (BasicIOService) does, as the timer holds a share in it.
class AsioDeadlineTimer : public IDeadlineTimer
{
public:
    using SteadyClock = std::chrono::steady_clock;

    explicit AsioDeadlineTimer(boost::asio::io_context& ioContext);

    boost::posix_time::time_duration ExpiresFromNow() const override;
    std::uint64_t ExpiresFromNow(const boost::posix_time::time_duration& duration) override;
    // The expiry as a wall-clock time: the one given to ExpiresAt, else
    // reckoned from the wall clock now (only here is it read for a wait set
    // by a duration, which therefore works whatever the wall clock says).
    boost::posix_time::ptime ExpiresAt() const override;
    // Waits for the time left until `time` by the wall clock now.
    std::uint64_t ExpiresAt(const boost::posix_time::ptime& time) override;
    void AsyncWait(WaitHandler handler) override;
    std::uint64_t Cancel(boost::system::error_code& error) override;
    std::uint64_t Cancel() override;

    // The expiry on the monotonic clock; meaningless until first set.
    bool IsSet() const { return m_set; }
    SteadyClock::time_point SteadyExpiry() const { return m_timer.expiry(); }
    // Sets the expiry on the monotonic clock, as ExpiresAt does.
    std::uint64_t ExpiresAtSteady(SteadyClock::time_point time);

    // `duration` as a steady-clock duration; infinities and values past its
    // range saturate, not-a-date-time counts as none.
    static SteadyClock::duration ToSteady(const boost::posix_time::time_duration& duration);
    // `time` plus `duration`, saturating at the ends of the clock's range.
    static SteadyClock::time_point Add(SteadyClock::time_point time, const boost::posix_time::time_duration& duration);

private:
    // Before the timer: it goes after it.
    const std::shared_ptr<void> m_context;
    boost::asio::steady_timer m_timer;
    bool m_set = false;
    // The time given to ExpiresAt; not-a-date-time otherwise.
    boost::posix_time::ptime m_wallExpiry{boost::posix_time::not_a_date_time};
};

}  // namespace qvasyncwrapper
