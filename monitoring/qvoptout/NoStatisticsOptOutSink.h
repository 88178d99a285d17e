#pragma once

// The statistics sink of a process that collects no usage statistics: there
// is nothing to switch off, so the state is dropped silently.

#include <cstdint>

#include "monitoring/qvoptout/IStatisticsOptOutSink.h"

namespace qvoptout
{

class NoStatisticsOptOutSink final : public IStatisticsOptOutSink
{
public:
    void SetOptOutState(std::int32_t) override {}
};

}  // namespace qvoptout
