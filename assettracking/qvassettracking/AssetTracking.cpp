/*
 * Drives the periodic inventory: a tick signals an event, and one worker thread waits for it,
 * collects through the provider and hands the results to the callbacks. Initialize comes before
 * Start, as it stores the callbacks and creates the thread that answers the ticks. Shutdown only
 * asks for the end, and WaitUntilStopped then waits for the flag the worker clears last. That flag
 * has its own mutex, so waiting does not touch the thread object.
 */
#include "assettracking/qvassettracking/AssetTracking.h"

#include "foundation/qvapplog/Log.h"
#include "foundation/qvasyncwrapper/RecurringTimerFactory.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvassettracking
{

AssetTracking::AssetTracking() : AssetTracking(IAssetDataProvider::Factory(), nullptr) {}

AssetTracking::AssetTracking(std::unique_ptr<IAssetDataProvider> provider,
                             std::shared_ptr<qvasyncwrapper::IRecurringTimerFactory> timers)
    : m_provider(std::move(provider)),
      m_timers(timers ? std::move(timers) : std::make_shared<qvasyncwrapper::RecurringTimerFactory>())
{
}

AssetTracking::~AssetTracking()
{
    // Destroying a std::thread that is still joinable terminates the process, so it must be joined
    // or detached here.
    if (m_worker.joinable())
    {
        // The worker holds the object, so the last reference may be its
        // own: a thread cannot join itself.
        if (m_worker.get_id() == std::this_thread::get_id())
        {
            m_worker.detach();
        }
        else
        {
            m_worker.join();
        }
    }
}

void AssetTracking::Initialize(const SystemCallback& systemCallback, const HardwareCallback& hardwareCallback,
                               const SoftwareCallback& softwareCallback, const boost::filesystem::path& directory)
{
    m_systemCallback = systemCallback;
    m_hardwareCallback = hardwareCallback;
    m_softwareCallback = softwareCallback;
    // Before the worker exists: it reads the directory without a lock.
    m_directory = directory;
    // A second call starts no second worker.
    if (m_provider && !m_worker.joinable())
    {
        {
            const std::lock_guard<std::mutex> lock(m_endMutex);
            // Set before the thread exists: set afterwards, it could overwrite the false of a
            // worker that has already ended, and WaitUntilStopped would sit out its deadline.
            m_workerRunning = true;
        }
        try
        {
            // The object must already be owned by a shared_ptr, or shared_from_this throws.
            m_worker = std::thread([self = shared_from_this()]() { self->WorkerThread(); });
        }
        catch (...)
        {
            const std::lock_guard<std::mutex> lock(m_endMutex);
            // No thread is there to clear the flag, so it is taken back before the exception goes
            // on.
            m_workerRunning = false;
            throw;
        }
    }
}

void AssetTracking::Start()
{
    QV_LOG(qvapplog::LogLevel::Info, L"AssetTracking::Start()");
    if (!m_provider)
    {
        QV_LOG_FN(qvapplog::LogLevel::Warning, L"No asset enumerator present. Not starting.");
        return;
    }
    if (m_timer)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"AssetTracking::Start() Already started");
        return;
    }
    // Asks for the first run directly, before the timer is created.
    HandleTimer();
    // A weak reference, so the timer's callback does not keep the object alive; a tick after its
    // end does nothing.
    std::weak_ptr<AssetTracking> weak = weak_from_this();
    m_timer = m_timers
                  ->CreateRecurringTimer(
                      [weak]() {
                          if (const auto self = weak.lock())
                          {
                              self->HandleTimer();
                          }
                      },
                      kAssetTrackingPeriod,
                      {qvasyncwrapper::TimerStart::kNow, qvasyncwrapper::TimerRepeat::kRepeat,
                       qvasyncwrapper::TimerPace::kAfterCallback})
                  .as_nullable();
}

void AssetTracking::HandleTimer()
{
    if (m_stop)
    {
        return;
    }
    // True means that the worker has not yet reset an earlier signal, so this tick adds no run.
    if (m_event.Signal())
    {
        QV_LOG(qvapplog::LogLevel::Warning, L"AssetTracking::HandleTimer() Checks already in progress");
    }
}

void AssetTracking::Shutdown()
{
    // Raised first, so that a tick arriving while the timer is being stopped no longer signals.
    m_stop = true;
    if (m_timer)
    {
        m_timer->Stop();
        m_timer.reset();
    }
    // Comes before Cancel: once the killed tools let the run return, the worker's next Wait must
    // already find the event terminated.
    m_event.Terminate();
    // A run in progress may be waiting for lshw for minutes: its tools are
    // killed, and it ends without another.
    if (m_provider)
    {
        m_provider->Cancel();
    }
}

bool AssetTracking::WaitUntilStopped(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(m_endMutex);
    // The condition is tested under the lock before waiting, so a worker that ended earlier is not
    // missed.
    return m_ended.wait_until(lock, deadline, [this] { return !m_workerRunning; });
}

void AssetTracking::WorkerThread()
{
    QV_LOG(qvapplog::LogLevel::Verbose, L"AssetTracking::WorkerThread() Starting");
    while (m_event.Wait())
    {
        // An exception leaving the thread function would terminate the process, so each run is
        // caught on its own.
        try
        {
            DoChecks();
        }
        catch (const std::exception& e)
        {
            QV_LOG_EXCEPTION(L"AssetTracking::WorkerThread() collection run failed", e);
        }
        catch (...)
        {
            QV_LOG(qvapplog::LogLevel::Error,
                   L"AssetTracking::WorkerThread() collection run failed: unknown exception");
        }
        // Also after a failed run, so the next tick starts a new one.
        m_event.Reset();
    }
    QV_LOG(qvapplog::LogLevel::Verbose, L"AssetTracking::WorkerThread() End");
    {
        const std::lock_guard<std::mutex> lock(m_endMutex);
        m_workerRunning = false;
    }
    // The thread's lambda still holds the object here, so the condition variable outlives this
    // call even when other references are gone.
    m_ended.notify_all();
}

void AssetTracking::DoChecks()
{
    QV_LOG(qvapplog::LogLevel::Verbose, L"AssetTracking::DoChecks()");
    if (!m_provider)
    {
        QV_LOG(qvapplog::LogLevel::Error,
               L"AssetTracking::DoChecks() Started without an asset enumerator! This shouldn't happen.");
        return;
    }
    if (!m_provider->PrepareEnumeration())
    {
        QV_LOG(qvapplog::LogLevel::Error, L"AssetTracking::DoChecksAsync() Failed to prepare asset enumeration!");
        return;
    }
    // A step that failed gives no record of its kind this run, so that the
    // stored one stands: what could not be read is no change of the machine.
    std::optional<qvmonitoringlayer::SSystemInformation> system = m_provider->CollectSystemInformation();
    const std::optional<qvmonitoringlayer::SHardwareInformation> hardware = m_provider->CollectHardwareInformation();
    if (hardware)
    {
        QV_LOG(qvapplog::LogLevel::Verbose, L"AssetTracking::DoChecks() Hardware: %1%",
               qvmonitoringlayer::ToString(*hardware));
    }
    else if (system)
    {
        // Its processors and memory are the hardware record's.
        QV_LOG(qvapplog::LogLevel::Warning,
               L"AssetTracking::DoChecks() No hardware information this run, so no system information either");
        system.reset();
    }
    if (system && hardware)
    {
        // Fills only what the provider left absent. There is one name per processor, repeats
        // included: two processors named "A" give "A", "A".
        if (!system->CpuNames && hardware->Cpus)
        {
            std::vector<std::string> names;
            names.reserve(hardware->Cpus->size());
            for (const auto& cpu : *hardware->Cpus)
            {
                names.push_back(cpu.Name);
            }
            system->CpuNames = std::move(names);
        }
        // Stays absent when the hardware record has no memory size either.
        if (!system->TotalMemoryBytes && hardware->PhysicalMemory)
        {
            system->TotalMemoryBytes = hardware->PhysicalMemory;
        }
        QV_LOG(qvapplog::LogLevel::Verbose, L"AssetTracking::DoChecks() System: %1%",
               qvmonitoringlayer::ToString(*system));
        m_systemCallback(*system);
    }
    if (hardware)
    {
        m_hardwareCallback(*hardware);
    }
    std::weak_ptr<AssetTracking> weak = weak_from_this();
    // Runs whatever the two steps above gave, since the software list does not depend on them. The
    // directory is passed through as set in Initialize.
    m_provider->EnumerateSoftwareProducts(
        [weak](const qvmonitoringlayer::SSoftwareProducts& products) {
            if (const auto self = weak.lock())
            {
                self->m_softwareCallback(products);
            }
        },
        m_directory);
}

}  // namespace qvassettracking
