#pragma once

#include "foundation/qvapplog/ITimeInformation.h"

namespace qvapplog
{

// The system clock: local time text, milliseconds since boot, local time.
class TimeInfo : public ITimeInformation
{
public:
    std::wstring GetLocalTimeText() override;
    std::uint64_t GetTickCountMs() override;
    boost::posix_time::ptime GetLocalTime() override;
};

}  // namespace qvapplog
