/*
 * Collects core data on a background thread and hands the results to HandleCoreData in the derived
 * class. The event's enabling and the recurring timer both end in Send, which raises m_pending and
 * starts a detached thread unless m_collecting says one is at work. RunCollections lowers the
 * count run by run until it is zero or m_stopped is set, then signals m_idle. Initialize needs a
 * sender already owned by a shared_ptr, and WaitUntilStopped belongs after Shutdown, which keeps
 * later Sends from starting work.
 */
#include "statistics/qvpelmoraservicebase/PelmoraGenericCoreDataSender.h"

#include <exception>
#include <thread>
#include <utility>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvapplog/LogFormat.h"
#include "foundation/qvasyncwrapper/RecurringTimerFactory.h"
#include "foundation/qvstd/StringConversion.h"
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
    // Held weakly here because the connection is stored in the sender itself; the timer's callback
    // below holds a strong reference instead, so the sender stays alive while the timer keeps that
    // callback.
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
    // Taken only after both calls, since connecting may run the callback at once and Send locks
    // this same non-recursive mutex.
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
        // Moved out under the lock but ended after it, so a callback waiting in Send for the mutex
        // can go on.
        connection = std::move(m_connection);
        timer = std::move(m_timer);
        m_stopped = true;
        m_pending = 0;
    }
    connection.Disconnect();
    if (timer)
    {
        // Releases the callback, and with it the sender.
        timer->Stop();
    }
    // A collection in progress may wait for lshw for minutes.
    m_collector->Cancel();
}

bool PelmoraGenericCoreDataSender::WaitUntilStopped(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_idle.wait_until(lock, deadline, [this] { return !m_collecting; });
}

void PelmoraGenericCoreDataSender::Send()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped)
        {
            return;
        }
        // Counted even while a thread is at work: two Sends during a collection leave m_pending at
        // 2, and the running loop makes two more collections.
        ++m_pending;
        if (m_collecting)
        {
            return;
        }
        m_collecting = true;
    }
    try
    {
        std::thread([self = shared_from_this()] { self->RunCollections(); }).detach();
    }
    catch (const std::exception& e)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"no collection thread: %1%", qvstd::Utf8ToWide(e.what()));
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            // Without this reset m_collecting would stay true, and later Sends would count up with
            // no thread to serve them.
            m_collecting = false;
            m_pending = 0;
        }
        m_idle.notify_all();
    }
}

void PelmoraGenericCoreDataSender::RunCollections()
{
    for (;;)
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            // Test and reset share one lock, so a concurrent Send either has its count seen here
            // or finds m_collecting false and starts a new thread.
            if (m_stopped || m_pending == 0)
            {
                m_collecting = false;
                break;
            }
            --m_pending;
        }
        // Nothing thrown may end the process from this thread.
        try
        {
            statisticsevents::pmr::common::PelmoraGenericCoreData data;
            m_collector->Collect(data);
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                // Shutdown may have come during Collect; the data is then dropped, and the next
                // pass clears m_collecting and leaves the loop.
                if (m_stopped)
                {
                    continue;
                }
            }
            HandleCoreData(data);
        }
        catch (const std::exception& e)
        {
            QV_LOG_EXCEPTION(L"PelmoraGenericCoreDataSender::Send()", e);
        }
    }
    m_idle.notify_all();
}

}  // namespace qvpelmoraservicebase
