#pragma once

// The default header fields every statistics message carries ("P", "T"),
// with the debug fields in the debug set-up and "__D" under test
// automation. The choice is made once, when the provider is built.

#include <functional>
#include <memory>

#include "foundation/qvversion/BuildVersion.h"
#include "ipc/qvtimeutils/IBaseClock.h"
#include "settings/qvsettings/ISettings.h"
#include "statistics/qvprotobufstatistics/IStatisticsWriter.h"

namespace qvclientstatistics
{

class DefaultHeader
{
public:
    // The debug set-up: a debug name in "ClientStatisticsDebug" with the test
    // master keys in use.
    static bool IsDebugSetUp(qvsettings::ISettings& settings);

    static std::function<qvprotobufstatistics::Header()> Get(char alias, std::weak_ptr<qvsettings::ISettings> settings,
                                                             const qvversion::BuildVersion& version,
                                                             std::shared_ptr<qvtimeutils::IBaseClock> clock);
};

}  // namespace qvclientstatistics
