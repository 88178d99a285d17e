#pragma once

// Base of the statistics senders that send the device's core data: collects
// it when its event becomes enabled and then every 24 hours, and hands it to
// the derived class, which wraps it into its own message and sends it.
//
// The first collection runs the inventory's tools (lshw, lsb_release) for
// seconds, so Send only queues it: collections run one at a time on a
// thread of the sender's own, each followed by HandleCoreData there; each
// Send gives one collection. Shutdown ends a collection in progress (its
// tools are killed) and drops the ones queued; nothing is handed on after
// it.
//
// Thread safety: Initialize and Shutdown run on the owner's strand and
// never wait for a collection; Send may be called from any thread (the one
// that enables the event, an I/O worker for the timer) and never waits
// either; WaitUntilStopped from any other thread. The mutex guards the
// members below it and is never held while a collection or HandleCoreData
// runs.

#include <chrono>
#include <condition_variable>
#include <cstddef>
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
    // Queues a collection and its sending.
    void Send();
    // After Shutdown: waits until the collection thread has ended, at most
    // until `deadline`; true when it has (or never ran).
    bool WaitUntilStopped(std::chrono::steady_clock::time_point deadline);

protected:
    virtual void HandleCoreData(const statisticsevents::pmr::common::PelmoraGenericCoreData& data) = 0;
    const qvprotobufstatistics::StatisticsEvent& GetEvent() const { return m_event; }

private:
    // The collection thread's loop.
    void RunCollections();

    const qvprotobufstatistics::StatisticsEvent& m_event;
    std::mutex m_mutex;
    qvstd::SignalConnection m_connection;
    std::shared_ptr<qvasyncwrapper::IRecurringTimer> m_timer;
    std::size_t m_pending = 0;
    bool m_collecting = false;
    bool m_stopped = false;
    std::condition_variable m_idle;
    std::shared_ptr<qvasyncwrapper::IRecurringTimerFactory> m_timerFactory;
    std::shared_ptr<PelmoraGenericCoreDataCollector> m_collector;
};

}  // namespace qvpelmoraservicebase
