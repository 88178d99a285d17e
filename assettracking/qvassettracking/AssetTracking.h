#pragma once

// Collects the device inventory once when started and then every 300
// seconds, on a worker thread of its own, and hands each run's system
// record, hardware record and software list (in that order) to three
// callbacks. A kind whose collection failed this run is not handed on, so
// the stored record stands; the system record takes its processors and
// memory from the hardware record and is not handed on without it. At most
// one run is pending or in progress; a tick during a run is dropped. A run
// that throws is logged in one line; the next run goes on. Shutdown ends a
// run in progress: its tools are killed (a killed tool gives no record, see
// IAssetDataProvider), no other tool starts, and the worker ends.
//
// Thread safety: Initialize, Start and Shutdown come from the controller's
// strand and never wait for the worker; HandleTimer from an I/O thread; the
// run and the callbacks on the worker; WaitUntilStopped from any other
// thread. The wake-up event's mutex guards its flags; the stop flag is
// atomic; the end mutex guards the running flag. The worker holds the
// object alive until it ends.

#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/path.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "assettracking/qvassettracking/IAssetDataProvider.h"
#include "assettracking/qvassettracking/WakeUpEvent.h"
#include "foundation/qvasyncwrapper/IRecurringTimer.h"
#include "foundation/qvasyncwrapper/IRecurringTimerFactory.h"

namespace qvassettracking
{

inline const boost::posix_time::time_duration kAssetTrackingPeriod = boost::posix_time::seconds(300);

class AssetTracking : public std::enable_shared_from_this<AssetTracking>
{
public:
    using SystemCallback = std::function<void(qvmonitoringlayer::SSystemInformation)>;
    using HardwareCallback = std::function<void(qvmonitoringlayer::SHardwareInformation)>;
    using SoftwareCallback = std::function<void(qvmonitoringlayer::SSoftwareProducts)>;

    // The Linux provider and the process-wide recurring timers.
    AssetTracking();
    // `provider` may be empty (then nothing is ever collected); `timers`
    // null: the process-wide recurring timers.
    AssetTracking(std::unique_ptr<IAssetDataProvider> provider,
                  std::shared_ptr<qvasyncwrapper::IRecurringTimerFactory> timers);
    virtual ~AssetTracking();

    AssetTracking(const AssetTracking&) = delete;
    AssetTracking& operator=(const AssetTracking&) = delete;

    // Starts the worker (when there is a provider). Throws
    // std::system_error when the thread cannot be created.
    void Initialize(const SystemCallback& systemCallback, const HardwareCallback& hardwareCallback,
                    const SoftwareCallback& softwareCallback, const boost::filesystem::path& directory);
    void Start();
    void HandleTimer();
    // Ends the collection: kills the tools of a run in progress (see
    // IAssetDataProvider::Cancel) and lets the worker end; does not wait
    // for it.
    void Shutdown();
    // After Shutdown: waits until the worker has ended, at most until
    // `deadline`; true when it has (or never ran).
    bool WaitUntilStopped(std::chrono::steady_clock::time_point deadline);

private:
    void WorkerThread();
    void DoChecks();

    const std::unique_ptr<IAssetDataProvider> m_provider;
    const std::shared_ptr<qvasyncwrapper::IRecurringTimerFactory> m_timers;
    std::shared_ptr<qvasyncwrapper::IRecurringTimer> m_timer;
    std::atomic<bool> m_stop{false};
    std::thread m_worker;
    std::mutex m_endMutex;
    std::condition_variable m_ended;
    bool m_workerRunning = false;
    WakeUpEvent m_event;
    SystemCallback m_systemCallback;
    HardwareCallback m_hardwareCallback;
    SoftwareCallback m_softwareCallback;
    boost::filesystem::path m_directory;
};

}  // namespace qvassettracking
