#pragma once

// The statistics configuration as the device opt-out sees it: the mode
// decides which received lists are taken.

#include <cstdint>

#include "statistics/qvprotobufstatistics/IStatisticsConfiguration.h"

namespace qvclientstatistics
{

class IClientStatisticsConfiguration : public qvprotobufstatistics::IStatisticsConfiguration
{
public:
    // 0: taking part, 1: opted out (2, not yet known, is the start value).
    virtual void SetMode(std::uint8_t mode) = 0;
};

}  // namespace qvclientstatistics
