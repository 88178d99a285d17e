#pragma once

// Base of the statistics senders that send the device's core data: collects
// it when its event becomes enabled and then every 24 hours, and hands it to
// the derived class, which wraps it into its own message and sends it.
//
// Thread safety: Initialize and Shutdown run on the owner's strand; Send
// runs on the thread that enables the event or on an I/O worker for the
// timer. The collector runs one collection at a time.

#include <memory>
#include <mutex>

#include "foundation/qvasyncwrapper/IRecurringTimer.h"
#include "foundation/qvasyncwrapper/IRecurringTimerFactory.h"
#include "foundation/qvstd/SignalConnection.h"
#include "statistics/qvpelmoraservicebase/PelmoraGenericCoreDataCollector.h"
#include "statistics/qvprotobufstatistics/StatisticsEvent.h"

namespace qvpelmoraservicebase
{

class PelmoraGenericCoreDataSender : public std::enable_shared_from_this<PelmoraGenericCoreDataSender>
{
public:
    static constexpr long kIntervalHours = 24;

    // `event` must outlive the sender. An empty timer factory means the
    // process-wide one.
    PelmoraGenericCoreDataSender(const qvprotobufstatistics::StatisticsEvent& event,
                                 const qvversion::BuildVersion& version,
                                 std::unique_ptr<qvlanguageutils::IUserLanguage> language,
                                 PelmoraGenericCoreDataCollector::Sources sources = {},
                                 std::shared_ptr<qvasyncwrapper::IRecurringTimerFactory> timers = {});
    virtual ~PelmoraGenericCoreDataSender() = default;
    PelmoraGenericCoreDataSender(const PelmoraGenericCoreDataSender&) = delete;
    PelmoraGenericCoreDataSender& operator=(const PelmoraGenericCoreDataSender&) = delete;

    // Connects to the event's enabling (sends at once when it is enabled
    // already) and starts the 24-hour timer.
    void Initialize();
    void Shutdown();
    void Send();

protected:
    virtual void HandleCoreData(const statisticsevents::pmr::common::PelmoraGenericCoreData& data) = 0;
    const qvprotobufstatistics::StatisticsEvent& GetEvent() const { return m_event; }

private:
    const qvprotobufstatistics::StatisticsEvent& m_event;
    std::mutex m_mutex;
    qvstd::SignalConnection m_connection;
    std::shared_ptr<qvasyncwrapper::IRecurringTimer> m_timer;
    std::shared_ptr<qvasyncwrapper::IRecurringTimerFactory> m_timerFactory;
    std::shared_ptr<PelmoraGenericCoreDataCollector> m_collector;
};

}  // namespace qvpelmoraservicebase
