/*
 * Builds the start statistics message and sends it as a statistics event. HandleCoreData receives
 * the collected core data, locks the weakly held provider and passes both to BuildStartStatistics,
 * which adds the discovery counts and a flag for each running check type that FlagOf knows. What
 * is not known stays unset in the message instead of being sent as zero or false.
 */
#include "monitoring/qvpelmoramonitoring/PelmoraMonitoringStartStatistics.h"

#include <utility>

#include "foundation/qvapplog/Log.h"
#include "monitoringdata/qvproviderapi/MonitoringCommandsComplex.h"
#include "statistics/qvprotobufstatistics/Statistics.h"

namespace qvpelmoramonitoring
{

namespace pb = statisticsevents::pmr::common;

namespace
{

using Setter = void (pb::PelmoraMonitoringStartStatistics::*)(bool);

// Check type (its number) to the flag that tells it runs.
Setter FlagOf(std::int32_t type)
{
    using M = pb::PelmoraMonitoringStartStatistics;
    // Returns a pointer to the generated setter, so the caller can apply it to its own message: 5
    // gives set_has_cpu_check, for example. 0 is a real check type, so "no flag" is told by a null
    // pointer and not by a number.
    switch (type)
    {
        case 0:
            return &M::set_has_antivirus_check;
        case 1:
            return &M::set_has_firewall_check;
        case 2:
            return &M::set_has_disk_space_check;
        case 3:
            return &M::set_has_os_update_check;
        case 5:
            return &M::set_has_cpu_check;
        case 6:
            return &M::set_has_disk_health_check;
        case 7:
            return &M::set_has_event_log_check;
        case 8:
            return &M::set_has_service_check;
        case 9:
            return &M::set_has_memory_check;
        case 10:
            return &M::set_has_process_check;
        case 11:
            return &M::set_has_machine_online_check;
        case 12:
            return &M::set_has_disk_space_mac_check;
        case 13:
            return &M::set_has_osx_updates_check;
        case 14:
            return &M::set_has_process_mac_check;
        case 15:
            return &M::set_has_daemon_mac_check;
        case 16:
            return &M::set_has_log_file_mac_check;
        case 17:
            return &M::set_has_system_log_mac_check;
        case 18:
            return &M::set_has_network_traffic_check;
        case 20:
            return &M::set_has_printer_toner_check;
        case 21:
            return &M::set_has_printer_paper_check;
        case 22:
            return &M::set_has_nas_disk_space_check;
        case 23:
            return &M::set_has_nas_disk_health_check;
        case 24:
            return &M::set_has_router_port_state_check;
        case 25:
            return &M::set_has_ups_battery_capacity_check;
        case 26:
            return &M::set_has_ups_battery_time_check;
        // The numbering has gaps: 4 and 19 end up here, as does anything below 0 or above 26.
        // Callers must test for null before calling through the result.
        default:
            return nullptr;
    }
}

}  // namespace

pb::PelmoraMonitoringStartStatistics BuildStartStatistics(const pb::PelmoraGenericCoreData& coreData,
                                                          const std::shared_ptr<IStartStatisticsProvider>& provider)
{
    pb::PelmoraMonitoringStartStatistics message;
    *message.mutable_generic_core_data() = coreData;
    // Without a provider the message still goes out, carrying the core data alone.
    if (!provider)
    {
        return message;
    }
    // The test is for a known state, not for an active one: a known false still enters the block
    // and sends the counts. With nullopt, which MonitoringController returns, the flag and all six
    // counts stay unset.
    if (const auto active = provider->IsNetworkDiscoveryActiveState())
    {
        QV_LOG(qvapplog::LogLevel::Info, L" - IsNetworkDiscoveryActive: %1%", *active);
        message.set_network_discovery_is_active(*active);
        // The provider counts in std::size_t while the message fields take 32 bits, hence the
        // cast. Node types 2 to 7 are asked for one by one below, each paired with its own field.
        const auto count = [&provider](std::int32_t type) {
            return static_cast<std::uint32_t>(provider->GetNetworkNodeCount(type));
        };
        const std::uint32_t computers = count(2);
        QV_LOG(qvapplog::LogLevel::Info, L" - Discovered personal computers: %1%", computers);
        message.set_discovered_personal_computers(computers);
        const std::uint32_t routers = count(3);
        QV_LOG(qvapplog::LogLevel::Info, L" - Discovered routers/switches: %1%", routers);
        message.set_discovered_router_switches(routers);
        const std::uint32_t printers = count(4);
        QV_LOG(qvapplog::LogLevel::Info, L" - Discovered printers: %1%", printers);
        message.set_discovered_printers(printers);
        const std::uint32_t powerSupplies = count(5);
        QV_LOG(qvapplog::LogLevel::Info, L" - Discovered power supplies: %1%", powerSupplies);
        message.set_discovered_power_supplies(powerSupplies);
        const std::uint32_t storages = count(6);
        QV_LOG(qvapplog::LogLevel::Info, L" - Discovered network storages: %1%", storages);
        message.set_discovered_network_storages(storages);
        const std::uint32_t others = count(7);
        QV_LOG(qvapplog::LogLevel::Info, L" - Discovered other devices: %1%", others);
        message.set_discovered_other_devices(others);
    }
    // A set holds each type once and in ascending order, so several running checks of one type
    // give one log line and one flag.
    const std::set<std::int32_t> types = provider->GetRunningCheckTypes();
    if (!types.empty())
    {
        QV_LOG(qvapplog::LogLevel::Info, L" - Running check types");
        for (const std::int32_t type : types)
        {
            // The name is logged before the flag is looked up, because the warning below refers to
            // the "check type above". Swapping the two would make it point at the wrong line.
            QV_LOG(qvapplog::LogLevel::Info, L"   %1%",
                   qvproviderapi::MonitoringCommandsComplex::ToString(
                       static_cast<qvproviderapi::RMMonitoringCommands::EnumTypes::HealthProduct>(type)));
            // With types {0, 4}, 0 sets the antivirus flag, while 4 gets a null setter and leaves
            // only the warning in the log; the message is still sent with the flags that were
            // found.
            if (const Setter flag = FlagOf(type))
            {
                (message.*flag)(true);
            }
            else
            {
                QV_LOG(qvapplog::LogLevel::Warning, L"   (Check type above is not added to statistics)");
            }
        }
    }
    return message;
}

// The provider is kept as a weak pointer, so this object does not prolong its life; whether it
// still exists is found out only when the core data arrives.
PelmoraMonitoringStartStatistics::PelmoraMonitoringStartStatistics(
    std::weak_ptr<IStartStatisticsProvider> provider, const qvprotobufstatistics::StatisticsEvent& event,
    const qvversion::BuildVersion& version, std::unique_ptr<qvlanguageutils::IUserLanguage> language,
    qvpelmoraservicebase::PelmoraGenericCoreDataCollector::Sources sources,
    std::shared_ptr<qvasyncwrapper::IRecurringTimerFactory> timers)
    : PelmoraGenericCoreDataSender(event, version, std::move(language), std::move(sources), std::move(timers)),
      m_provider(std::move(provider))
{
}

// The temporary from lock() lives to the end of the full statement, so the provider cannot go away
// while the message is built or SendEvent runs. If it has ended already, lock() gives null and
// only the core data is sent.
void PelmoraMonitoringStartStatistics::HandleCoreData(const pb::PelmoraGenericCoreData& data)
{
    qvprotobufstatistics::Statistics::SendEvent(GetEvent(), BuildStartStatistics(data, m_provider.lock()));
}

}  // namespace qvpelmoramonitoring
