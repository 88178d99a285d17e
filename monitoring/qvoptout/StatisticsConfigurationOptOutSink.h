#pragma once

// The statistics sink of this service: the device's opt-out state becomes
// the mode of the process-wide statistics configuration (0 taking part, 1
// opted out), which decides which received lists are taken.

#include <cstdint>

#include "monitoring/qvoptout/IStatisticsOptOutSink.h"
#include "statistics/qvclientstatistics/StatisticsConfiguration.h"

namespace qvoptout
{

class StatisticsConfigurationOptOutSink final : public IStatisticsOptOutSink
{
public:
    void SetOptOutState(std::int32_t state) override
    {
        if (const auto configuration = qvclientstatistics::GetStatisticsConfiguration())
        {
            configuration->SetMode(static_cast<std::uint8_t>(state));
        }
    }
};

}  // namespace qvoptout
