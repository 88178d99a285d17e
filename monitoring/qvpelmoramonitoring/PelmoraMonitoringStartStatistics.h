#pragma once

// The usage-statistics event sent when monitoring starts: the device's core
// data, the network-discovery counters when discovery state is known, and
// one flag per check type the current policy runs.
//
// Thread safety: the provider's answers are taken under the provider's own
// locks; HandleCoreData runs on the base's collection thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>

#include "StatisticsEvents/PMR/Common/PelmoraMonitoringStartStatistics.pb.h"
#include "monitoring/qvpelmoramonitoring/IAssetTracking.h"
#include "monitoring/qvpelmoramonitoring/IStartStatisticsProvider.h"
#include "statistics/qvpelmoraservicebase/PelmoraGenericCoreDataSender.h"

namespace qvpelmoramonitoring
{

// Fills the message; exposed for tests of the mapping.
statisticsevents::pmr::common::PelmoraMonitoringStartStatistics BuildStartStatistics(
    const statisticsevents::pmr::common::PelmoraGenericCoreData& coreData,
    const std::shared_ptr<IStartStatisticsProvider>& provider);

class PelmoraMonitoringStartStatistics final : public qvpelmoraservicebase::PelmoraGenericCoreDataSender,
                                               public IStartStatistics
{
public:
    PelmoraMonitoringStartStatistics(std::weak_ptr<IStartStatisticsProvider> provider,
                                     const qvprotobufstatistics::StatisticsEvent& event,
                                     const qvversion::BuildVersion& version,
                                     std::unique_ptr<qvlanguageutils::IUserLanguage> language,
                                     qvpelmoraservicebase::PelmoraGenericCoreDataCollector::Sources sources = {},
                                     std::shared_ptr<qvasyncwrapper::IRecurringTimerFactory> timers = {});

    void Start() override { Initialize(); }
    void Shutdown() override { PelmoraGenericCoreDataSender::Shutdown(); }
    bool WaitUntilStopped(std::chrono::steady_clock::time_point deadline) override
    {
        return PelmoraGenericCoreDataSender::WaitUntilStopped(deadline);
    }

protected:
    void HandleCoreData(const statisticsevents::pmr::common::PelmoraGenericCoreData& data) override;

private:
    const std::weak_ptr<IStartStatisticsProvider> m_provider;
};

}  // namespace qvpelmoramonitoring
