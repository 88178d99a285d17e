#pragma once

// Where the device's opt-out state reaches the usage statistics. The
// statistics configuration implements it; processes without usage statistics
// use NoStatisticsOptOutSink.

#include <cstdint>

namespace qvoptout
{

class IStatisticsOptOutSink
{
public:
    virtual ~IStatisticsOptOutSink() = default;

    // 0 (taking part) or 1 (opted out).
    virtual void SetOptOutState(std::int32_t state) = 0;
};

}  // namespace qvoptout
