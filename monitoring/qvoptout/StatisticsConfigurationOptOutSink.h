#pragma once

// The statistics sink of this service: the device's opt-out state becomes
// the mode of the process-wide statistics configuration (0 taking part, 1
// opted out), which decides which received lists are taken.

#include <cstdint>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/CException.h"
#include "foundation/qvstd/StringConversion.h"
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
            try
            {
                configuration->SetMode(static_cast<std::uint8_t>(state));
            }
            catch (const qvstd::CException& e)
            {
                // The received lists cannot be read: none of them is
                // applied, the mode is set all the same and the opt-out
                // goes on.
                QV_LOG(qvapplog::LogLevel::Error, L"StatisticsConfigurationOptOutSink::SetOptOutState(): %1%",
                       qvstd::Utf8ToWide(e.what()));
            }
        }
    }
};

}  // namespace qvoptout
