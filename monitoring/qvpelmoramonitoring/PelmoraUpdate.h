#pragma once

// Looks every 300 seconds whether an update check of the service is due
// (once a day at most, measured against "MonitoringLastUpdateCheck") and
// asks for an updater. Updating the service in place is not supported on
// this platform, so a due check ends with a warning line.
//
// Thread safety: StartUpdateCheck and Stop on the main thread, the timer's
// work on the I/O pool; m_Mutex guards m_Stopped.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "foundation/qvasyncwrapper/IRecurringTimer.h"
#include "foundation/qvversion/BuildVersion.h"
#include "settings/qvsettings/ISettings.h"

namespace qvpelmoramonitoring
{

class PelmoraUpdate : public std::enable_shared_from_this<PelmoraUpdate>
{
public:
    static constexpr std::chrono::seconds kCheckPeriod{300};
    static constexpr std::int64_t kMinimumDistanceSeconds = 86400;
    using Now = std::function<std::int64_t()>;

    // `settings`: where "MonitoringLastUpdateCheck" is read (null: never
    // due). `now`: seconds since 1970; null: the system clock. Held by
    // shared pointer (the timer refers to it weakly); the start callback
    // makes the service's one.
    explicit PelmoraUpdate(std::shared_ptr<qvsettings::ISettings> settings, Now now = {});
    ~PelmoraUpdate();

    void StartUpdateCheck(const qvversion::BuildVersion& version);
    // Returns whether an update check was due (and was asked for).
    bool HandleTimerCallback(const qvversion::BuildVersion& version);
    void Stop();

private:
    const std::shared_ptr<qvsettings::ISettings> m_Settings;
    const Now m_Now;
    std::shared_ptr<qvasyncwrapper::IRecurringTimer> m_Timer;
    std::mutex m_Mutex;
    bool m_Stopped = false;
};

}  // namespace qvpelmoramonitoring
