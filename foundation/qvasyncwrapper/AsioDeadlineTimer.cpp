#include "foundation/qvasyncwrapper/AsioDeadlineTimer.h"

#include <utility>

#include <boost/system/system_error.hpp>

namespace qvasyncwrapper
{

boost::posix_time::time_duration AsioDeadlineTimer::ExpiresFromNow() const
{
    return m_timer.expires_from_now();
}

std::uint64_t AsioDeadlineTimer::ExpiresFromNow(const boost::posix_time::time_duration& duration)
{
    return m_timer.expires_from_now(duration);
}

boost::posix_time::ptime AsioDeadlineTimer::ExpiresAt() const
{
    return m_timer.expires_at();
}

std::uint64_t AsioDeadlineTimer::ExpiresAt(const boost::posix_time::ptime& time)
{
    return m_timer.expires_at(time);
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
        error = e.code();
        return 0;
    }
}

std::uint64_t AsioDeadlineTimer::Cancel()
{
    return m_timer.cancel();
}

}  // namespace qvasyncwrapper
