/*
 * Wires the statistics parts together: it registers the header provider, creates the queueing
 * writer, sets up the configuration and hands the last two to InstallGlobals, whose handles go
 * back to the caller. A missing clock or hub skips its own step without stopping the rest.
 */
#include "statistics/qvclientstatistics/GenericStatisticsWriter.h"

#include <mutex>
#include <utility>

#include "statistics/qvclientstatistics/DefaultHeader.h"
#include "statistics/qvclientstatistics/StatisticsConfiguration.h"

namespace qvclientstatistics
{

namespace
{

// Guards g_settings, since assigning a weak_ptr from several threads is not atomic.
std::mutex g_settingsMutex;
std::weak_ptr<qvsettings::ISettings> g_settings;

}  // namespace

void GenericStatisticsWriter::SetSettingsPtr(std::weak_ptr<qvsettings::ISettings> settings)
{
    const std::lock_guard<std::mutex> lock(g_settingsMutex);
    g_settings = std::move(settings);
}

qvprotobufstatistics::StatisticsHandles GenericStatisticsWriter::Initialize(
    char alias, const qvversion::BuildVersion& version, std::shared_ptr<qvsettings::ISettings> settings,
    std::shared_ptr<qvsecurenetwork::ISecureNetwork> network, std::shared_ptr<qvtimeutils::IBaseClock> clock,
    std::weak_ptr<void>, std::unique_ptr<qvlanguageutils::IUserLanguage>,
    std::shared_ptr<qvconfiguration::IConfigurationHub> hub, std::function<void()>, const std::wstring&,
    BCommandWriter::Timers timers)
{
    const std::weak_ptr<qvsettings::ISettings> weakSettings = settings;
    SetSettingsPtr(weakSettings);
    // Without a clock no provider is registered here at all, not even one that gives only the
    // alias.
    if (clock)
    {
        qvprotobufstatistics::Statistics::SetDefaultHeaderProvider(
            DefaultHeader::Get(alias, weakSettings, version, std::move(clock)));
    }
    // The writer shares ownership of the settings, whereas the header provider refers to them
    // weakly.
    const auto writer = BCommandWriter::Factory(std::move(network), settings, std::move(timers));
    std::shared_ptr<IClientStatisticsConfiguration> configuration;
    // Without a hub the configuration stays null and is passed on as such.
    if (hub)
    {
        StatisticsConfiguration::InitializeFromHub(hub, weakSettings);
        configuration = GetStatisticsConfiguration();
    }
    return qvprotobufstatistics::Statistics::InstallGlobals(writer, configuration);
}

}  // namespace qvclientstatistics
