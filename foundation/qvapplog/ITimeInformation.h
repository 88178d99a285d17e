#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <cstdint>
#include <string>

namespace qvapplog
{

// The logger's clock. Implementations are stateless or thread-safe: every
// thread that logs calls them.
class ITimeInformation
{
public:
    virtual ~ITimeInformation() = default;

    // The local time as "2024/03/07 09:05:02.045".
    virtual std::wstring GetLocalTimeText() = 0;
    // Milliseconds since the system started.
    virtual std::uint64_t GetTickCountMs() = 0;
    // The local wall-clock time (the raised-level reset measures days with
    // it).
    virtual boost::posix_time::ptime GetLocalTime() = 0;
};

}  // namespace qvapplog
