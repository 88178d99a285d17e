#pragma once

// Builds the statistics pipeline at service start: default header, bulk
// writer, configuration and the front end's process-wide values.

#include <functional>
#include <memory>
#include <string>

#include "foundation/qvlanguageutils/IUserLanguage.h"
#include "foundation/qvversion/BuildVersion.h"
#include "ipc/qvsecurenetwork/ISecureNetwork.h"
#include "ipc/qvtimeutils/IBaseClock.h"
#include "settings/qvconfiguration/IConfigurationHub.h"
#include "settings/qvsettings/ISettings.h"
#include "statistics/qvclientstatistics/BCommandWriter.h"
#include "statistics/qvprotobufstatistics/Statistics.h"

namespace qvclientstatistics
{

class GenericStatisticsWriter
{
public:
    // The weak reference, the user language, the function and the text have
    // no effect on the statistics of this service.
    static qvprotobufstatistics::StatisticsHandles Initialize(
        char alias, const qvversion::BuildVersion& version, std::shared_ptr<qvsettings::ISettings> settings,
        std::shared_ptr<qvsecurenetwork::ISecureNetwork> network, std::shared_ptr<qvtimeutils::IBaseClock> clock,
        std::weak_ptr<void> unused, std::unique_ptr<qvlanguageutils::IUserLanguage> language,
        std::shared_ptr<qvconfiguration::IConfigurationHub> hub, std::function<void()> function = {},
        const std::wstring& text = {}, BCommandWriter::Timers timers = {});

    // Records the settings (and keeps the client id up to date); nothing in
    // this service reads them.
    static void SetSettingsPtr(std::weak_ptr<qvsettings::ISettings> settings);
};

}  // namespace qvclientstatistics
