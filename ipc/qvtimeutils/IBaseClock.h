#pragma once

// A clock that tells the time of some reference (for this service: the main
// daemon's clock). Not-a-date-time while it has not been synchronised.
//
// Thread safety: implementations may be read from any thread.

#include <boost/date_time/posix_time/ptime.hpp>

namespace qvtimeutils
{

class IBaseClock
{
public:
    virtual ~IBaseClock() = default;
    // The current time of the reference, UTC.
    virtual boost::posix_time::ptime Now() = 0;
    // Forgets the reference and asks for a new one.
    virtual void Resynchronise() = 0;
};

}  // namespace qvtimeutils
