#pragma once

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>

#include "foundation/qvasyncwrapper/IDeadlineTimer.h"

namespace qvasyncwrapper
{

// IDeadlineTimer over boost::asio::deadline_timer. The io_context must
// outlive the timer.
class AsioDeadlineTimer : public IDeadlineTimer
{
public:
    explicit AsioDeadlineTimer(boost::asio::io_context& ioContext) : m_timer(ioContext) {}

    boost::posix_time::time_duration ExpiresFromNow() const override;
    std::uint64_t ExpiresFromNow(const boost::posix_time::time_duration& duration) override;
    boost::posix_time::ptime ExpiresAt() const override;
    std::uint64_t ExpiresAt(const boost::posix_time::ptime& time) override;
    void AsyncWait(WaitHandler handler) override;
    std::uint64_t Cancel(boost::system::error_code& error) override;
    std::uint64_t Cancel() override;

private:
    boost::asio::deadline_timer m_timer;
};

}  // namespace qvasyncwrapper
