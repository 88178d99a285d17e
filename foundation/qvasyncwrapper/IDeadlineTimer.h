#pragma once

// A one-shot timer with an asynchronous wait.
//
// Times are UTC posix times; a wait lasts the time from now to its expiry
// as the monotonic clock counts it, so a later step of the wall clock does
// not move it. Setting the expiry cancels every pending wait
// (its handler gets operation_aborted). A handler is called exactly once, on
// a worker of the timer's io_context, never inside AsyncWait. Destroying the
// timer cancels its pending waits.
//
// Thread safety: one timer is used from one strand or thread at a time.

#include <cstdint>
#include <functional>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>

namespace qvasyncwrapper
{

class IDeadlineTimer
{
public:
    using WaitHandler = std::function<void(const boost::system::error_code&)>;

    virtual ~IDeadlineTimer() = default;

    // Expiry minus now; negative once passed.
    virtual boost::posix_time::time_duration ExpiresFromNow() const = 0;
    // Returns how many waits were cancelled; throws boost::system::system_error.
    virtual std::uint64_t ExpiresFromNow(const boost::posix_time::time_duration& duration) = 0;
    // not-a-date-time until first set.
    virtual boost::posix_time::ptime ExpiresAt() const = 0;
    virtual std::uint64_t ExpiresAt(const boost::posix_time::ptime& time) = 0;
    virtual void AsyncWait(WaitHandler handler) = 0;
    virtual std::uint64_t Cancel(boost::system::error_code& error) = 0;
    // Throws boost::system::system_error.
    virtual std::uint64_t Cancel() = 0;
};

}  // namespace qvasyncwrapper
