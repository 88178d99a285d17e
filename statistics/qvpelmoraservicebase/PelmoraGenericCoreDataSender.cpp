#include "statistics/qvpelmoraservicebase/PelmoraGenericCoreDataSender.h"

#include <utility>

#include "foundation/qvasyncwrapper/RecurringTimerFactory.h"
#include "statistics/qvclientstatistics/StatisticsConfiguration.h"

namespace qvpelmoraservicebase
{

PelmoraGenericCoreDataSender::PelmoraGenericCoreDataSender(
    const qvprotobufstatistics::StatisticsEvent& event, const qvversion::BuildVersion& version,
    std::unique_ptr<qvlanguageutils::IUserLanguage> language, PelmoraGenericCoreDataCollector::Sources sources,
    std::shared_ptr<qvasyncwrapper::IRecurringTimerFactory> timers)
    : m_event(event),
      m_timerFactory(timers ? std::move(timers) : std::make_shared<qvasyncwrapper::RecurringTimerFactory>()),
      m_collector(std::make_shared<PelmoraGenericCoreDataCollector>(version, std::move(language), std::move(sources)))
{
}

void PelmoraGenericCoreDataSender::Initialize()
{
    const std::weak_ptr<PelmoraGenericCoreDataSender> weakSelf = shared_from_this();
    auto connection = qvclientstatistics::StatisticsConfiguration::ConnectToEvent(
        m_event,
        [weakSelf](const qvprotobufstatistics::StatisticsEvent&, bool enabled) {
            const auto self = weakSelf.lock();
            if (enabled && self)
            {
                self->Send();
            }
        },
        true);
    const std::shared_ptr<PelmoraGenericCoreDataSender> self = shared_from_this();
    auto timer = m_timerFactory
                     ->CreateRecurringTimer([self] { self->Send(); }, boost::posix_time::hours(kIntervalHours),
                                            {qvasyncwrapper::TimerStart::kNow, qvasyncwrapper::TimerRepeat::kRepeat,
                                             qvasyncwrapper::TimerPace::kAfterCallback})
                     .as_nullable();
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_connection = std::move(connection);
    m_timer = std::move(timer);
}

void PelmoraGenericCoreDataSender::Shutdown()
{
    qvstd::SignalConnection connection;
    std::shared_ptr<qvasyncwrapper::IRecurringTimer> timer;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        connection = std::move(m_connection);
        timer = std::move(m_timer);
    }
    connection.Disconnect();
    if (timer)
    {
        // Releases the callback, and with it the sender.
        timer->Stop();
    }
}

void PelmoraGenericCoreDataSender::Send()
{
    statisticsevents::pmr::common::PelmoraGenericCoreData data;
    m_collector->Collect(data);
    HandleCoreData(data);
}

}  // namespace qvpelmoraservicebase
