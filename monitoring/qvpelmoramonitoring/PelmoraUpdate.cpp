/*
 * Runs a repeating timer whose callback compares the clock with a stored last-check time and
 * reports whether an update check is due. StartUpdateCheck installs the timer, HandleTimerCallback
 * decides, and Stop takes the timer away and sets a flag that makes later callbacks answer false.
 * Both the timer pointer and that flag change under the mutex.
 */
#include "monitoring/qvpelmoramonitoring/PelmoraUpdate.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvasyncwrapper/RecurringTimer.h"

namespace qvpelmoramonitoring
{

PelmoraUpdate::PelmoraUpdate(std::shared_ptr<qvsettings::ISettings> settings, Now now)
    : m_Settings(std::move(settings)), m_Now(now ? std::move(now) : [] {
          return static_cast<std::int64_t>(
              std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count());
      })
{
}

PelmoraUpdate::~PelmoraUpdate() = default;

void PelmoraUpdate::StartUpdateCheck(const qvversion::BuildVersion& version)
{
    // The timer's callback must not keep this object alive, so it holds a weak pointer. Without a
    // shared_ptr owner that pointer is empty and every tick does nothing.
    const std::weak_ptr<PelmoraUpdate> weakSelf = weak_from_this();
    auto timer = qvasyncwrapper::RecurringTimer::Create(
        [weakSelf, version] {
            if (const auto self = weakSelf.lock())
            {
                self->HandleTimerCallback(version);
            }
        },
        boost::posix_time::seconds(kCheckPeriod.count()), qvasyncwrapper::TimerRepeat::kRepeat,
        qvasyncwrapper::TimerPace::kAfterCallback);
    timer->Start();
    std::shared_ptr<qvasyncwrapper::IRecurringTimer> previous;
    {
        const std::lock_guard<std::mutex> lock(m_Mutex);
        // A repeated start replaces the earlier timer, which is stopped only after the lock is
        // released because HandleTimerCallback takes the same mutex.
        previous = std::exchange(m_Timer, timer);
    }
    if (previous)
    {
        previous->Stop();
    }
}

bool PelmoraUpdate::HandleTimerCallback(const qvversion::BuildVersion&)
{
    bool due = false;
    // The comparison is strict: with a stored value of 1000, a clock of 87400 is not yet due,
    // 87401 is.
    if (m_Settings && m_Settings->GetInt(L"MonitoringLastUpdateCheck") + kMinimumDistanceSeconds < m_Now())
    {
        QV_LOG_FN(qvapplog::LogLevel::Info, L"Triggering update check for monitoring");
        due = true;
    }
    const std::lock_guard<std::mutex> lock(m_Mutex);
    if (!due || m_Stopped)
    {
        return false;
    }
    QV_LOG_FN(qvapplog::LogLevel::Warning,
              L"CheckForUpdates didn't return a valid updater. Probably not "
              L"supported on this platform.");
    return true;
}

void PelmoraUpdate::Stop()
{
    std::shared_ptr<qvasyncwrapper::IRecurringTimer> timer;
    {
        const std::lock_guard<std::mutex> lock(m_Mutex);
        timer = std::move(m_Timer);
        m_Stopped = true;
    }
    if (timer)
    {
        timer->Stop();
    }
}

}  // namespace qvpelmoramonitoring
