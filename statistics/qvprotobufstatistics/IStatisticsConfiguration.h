#pragma once

// Whether a statistics event may be sent.
//
// Thread safety: IsEnabled may be called from any thread.

#include "statistics/qvprotobufstatistics/StatisticsEvent.h"

namespace qvprotobufstatistics
{

class IStatisticsConfiguration
{
public:
    virtual ~IStatisticsConfiguration() = default;
    virtual bool IsEnabled(const StatisticsEvent& event) = 0;
};

}  // namespace qvprotobufstatistics
