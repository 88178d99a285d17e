// The collection scheduler: the first run at Start, later runs on the
// recurring timer (fired by the test), the run order and the gaps it fills,
// ticks during a run, a failed preparation, a throwing provider, failed
// collection steps and the shutdown during a run.

#include "assettracking/qvassettracking/AssetTracking.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "assettracking/tests/AssetTestSupport.h"
#include "foundation/qvapplog/LogFormat.h"
#include "foundation/testing/CapturingLogSink.h"
#include "ipc/testing/TestInterProcessClient.h"

namespace
{

using namespace qvassettracking;
using namespace std::chrono_literals;
using qvmonitoringlayer::SHardwareInformation;
using qvmonitoringlayer::SSystemInformation;

// Time stands still for the scheduler under test: Start and Pause do nothing, and the callback
// runs only inside Fire, on the test's own thread. A test can therefore place a tick exactly, for
// instance in the middle of a held run.
class FakeRecurringTimer final : public qvasyncwrapper::IRecurringTimer
{
public:
    FakeRecurringTimer(std::function<void()> callback, boost::posix_time::time_duration interval)
        : callback(std::move(callback)), interval(interval)
    {
    }
    void Start() override {}
    // Dropping the callback turns a later Fire into a no-op, so a stopped timer cannot start a
    // run. The flag lets a test check that Shutdown really stopped it.
    void Stop() override
    {
        stopped = true;
        callback = nullptr;
    }
    void Pause() override {}
    void SetInterval(const boost::posix_time::time_duration& value) override { interval = value; }
    boost::posix_time::time_duration GetInterval() const override { return interval; }
    void SetStopHandler(std::function<void()>) override {}
    void Fire()
    {
        if (callback)
        {
            callback();
        }
    }

    std::function<void()> callback;
    boost::posix_time::time_duration interval;
    bool stopped = false;
};

// Keeps a shared reference to each timer it hands out, so a test can fire or inspect the timer
// through the list whatever the scheduler does with its own reference.
class FakeRecurringTimerFactory final : public qvasyncwrapper::IRecurringTimerFactory
{
public:
    std::unique_ptr<IRecurringTimerFactory> Clone() const override { return nullptr; }
    qvstd::nn_shared_ptr<qvasyncwrapper::IRecurringTimer> CreateRecurringTimer(
        const std::function<void()>& callback, const boost::posix_time::time_duration& interval, bool startNow,
        bool repeat, bool fixedRate) override
    {
        // These three pin how the scheduler asks for its timer: started at once, repeating and not
        // at a fixed rate. They are checked in any test whose Start gets as far as creating one.
        EXPECT_TRUE(startNow);
        EXPECT_TRUE(repeat);
        EXPECT_FALSE(fixedRate);
        timers.push_back(std::make_shared<FakeRecurringTimer>(callback, interval));
        return qvstd::nn_shared_ptr<qvasyncwrapper::IRecurringTimer>(timers.back());
    }
    std::vector<std::shared_ptr<FakeRecurringTimer>> timers;
};

// Counts runs; a run can be held inside GetSystemInformation until the test
// lets it go. Thread-safe.
class FakeProvider final : public IAssetDataProvider
{
public:
    // The provider itself is handed to AssetTracking as a unique_ptr, so a test steers and reads
    // it through this state, which both sides share. The tests set flags without the mutex only
    // before Start, while no run is under way; later changes take the lock.
    struct Shared
    {
        std::mutex mutex;
        std::condition_variable changed;
        // Counts entries into GetSystemInformation, so a run that ends at a failed preparation is
        // not included.
        int runs = 0;
        bool hold = false;
        // Visible to other threads only while a run is held: without hold, the mutex is not given
        // up between setting and clearing it. WaitUntilInRun therefore needs hold to be set before
        // the run starts.
        bool inRun = false;
        bool prepare = true;
        bool throwInRun = false;
        bool systemFails = false;
        bool hardwareFails = false;
    };

    explicit FakeProvider(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}

    bool PrepareEnumeration() override
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        return m_shared->prepare;
    }
    // The point where a run can be held or made to throw. Both happen before any record of that
    // run exists, so a throwing run has nothing to hand on.
    SSystemInformation GetSystemInformation() override
    {
        std::unique_lock<std::mutex> lock(m_shared->mutex);
        ++m_shared->runs;
        m_shared->inRun = true;
        // Must follow the setting of inRun and precede the wait, or WaitUntilInRun could sleep
        // through the whole time the run is held.
        m_shared->changed.notify_all();
        // Waiting gives up the mutex, which is what lets the test see inRun and call Release
        // meanwhile. With hold false the condition is met at once and the run passes straight
        // through.
        m_shared->changed.wait(lock, [this] { return !m_shared->hold; });
        // Cleared before the throw below, so a throwing run does not leave the flag set for the
        // next one.
        m_shared->inRun = false;
        if (m_shared->throwInRun)
        {
            throw std::runtime_error("provider broke");
        }
        SSystemInformation info;
        // Processors and memory are left unset here on purpose: the first test finds A, B and 4096
        // in the system record it receives, which shows that they were filled in from the hardware
        // record.
        info.SystemName = "host";
        return info;
    }
    SHardwareInformation GetHardwareInformation() override
    {
        SHardwareInformation info;
        // Two processors with different names, so that both a lost entry and a changed order would
        // show in CpuNames.
        info.Cpus = std::vector<SHardwareInformation::SCpu>(2);
        (*info.Cpus)[0].Name = "A";
        (*info.Cpus)[1].Name = "B";
        info.PhysicalMemory = 4096;
        return info;
    }
    std::optional<SSystemInformation> CollectSystemInformation() override
    {
        // Has to finish before the lock below is taken, because it locks the same non-recursive
        // mutex itself. Calling it first also means that a run whose system step fails is still
        // counted and can still be held.
        auto info = GetSystemInformation();
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        return m_shared->systemFails ? std::nullopt : std::optional<SSystemInformation>(info);
    }
    std::optional<SHardwareInformation> CollectHardwareInformation() override
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        // Calling on with the mutex held works here only because GetHardwareInformation does not
        // lock it.
        return m_shared->hardwareFails ? std::nullopt : std::optional<SHardwareInformation>(GetHardwareInformation());
    }
    void EnumerateSoftwareProducts(const SoftwareCallback& callback, const boost::filesystem::path& directory) override
    {
        // Shows that the folder given to Initialize reaches the provider unchanged.
        EXPECT_EQ(directory, boost::filesystem::path("/storage"));
        // One call with an empty value is enough to see whether the software callback is reached;
        // its content is not examined.
        callback({});
    }

private:
    std::shared_ptr<Shared> m_shared;
};

// What reached the three callbacks, in order. Thread-safe.
struct Received
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;
    std::vector<SSystemInformation> systems;

    // The extra step runs under the same lock as the entry in calls, so whoever sees "system" in
    // the list also finds its record in systems.
    template <typename F>
    void Add(const std::string& call, F&& more)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back(call);
            more();
        }
        changed.notify_all();
    }
    // Waits for at least this many calls in total since the Rig was made, not for new ones: the
    // second run is awaited with 6, not 3. Gives false after ten seconds instead of hanging the
    // test.
    bool WaitForCalls(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return calls.size() >= count; });
    }
};

struct Rig
{
    explicit Rig(bool withProvider = true)
    {
        // A null provider is a case of its own, in which Start has to decline.
        tracking =
            std::make_shared<AssetTracking>(withProvider ? std::make_unique<FakeProvider>(provider) : nullptr, timers);
        tracking->Initialize(
            [this](SSystemInformation info) { received.Add("system", [&] { received.systems.push_back(info); }); },
            [this](SHardwareInformation) { received.Add("hardware", [] {}); },
            [this](qvmonitoringlayer::SSoftwareProducts) { received.Add("software", [] {}); }, "/storage");
    }
    // Some tests have already called Shutdown, and one never gets a timer, so this relies on
    // Shutdown accepting a repeated call and a tracker that did not start.
    ~Rig() { tracking->Shutdown(); }
    bool WaitUntilInRun()
    {
        std::unique_lock<std::mutex> lock(provider->mutex);
        return provider->changed.wait_for(lock, 10s, [&] { return provider->inRun; });
    }
    // Clears the hold for later runs too. The flag changes under the mutex so that the worker
    // cannot miss the wake-up between testing the condition and going to sleep.
    void Release()
    {
        {
            std::lock_guard<std::mutex> lock(provider->mutex);
            provider->hold = false;
        }
        provider->changed.notify_all();
    }

    std::shared_ptr<FakeProvider::Shared> provider = std::make_shared<FakeProvider::Shared>();
    std::shared_ptr<FakeRecurringTimerFactory> timers = std::make_shared<FakeRecurringTimerFactory>();
    Received received;
    std::shared_ptr<AssetTracking> tracking;
};

// After the last callback the worker may still be finishing its run, and a tick in that moment is
// dropped. The shared helper therefore gets a tick it can repeat, and the log. Start must have
// created the timer first, or at(0) throws.
bool TickUntilARunStarts(Rig& rig, const qvtesting::CapturingLogSink& log)
{
    return assettest::TickUntilARunStarts([&] { rig.timers->timers.at(0)->Fire(); }, log);
}

TEST(AssetTrackingTest, StartRunsAtOnceThenEveryPeriod)
{
    qvtesting::CapturingLogSink log;
    Rig rig;
    rig.tracking->Start();
    ASSERT_TRUE(rig.received.WaitForCalls(3));
    {
        std::lock_guard<std::mutex> lock(rig.received.mutex);
        // The system record is delivered first although it needs the hardware record, so both must
        // have been read before the first callback.
        EXPECT_EQ(rig.received.calls, (std::vector<std::string>{"system", "hardware", "software"}));
        const auto& system = rig.received.systems.at(0);
        EXPECT_EQ(system.CpuNames, (std::vector<std::string>{"A", "B"}));
        EXPECT_EQ(system.TotalMemoryBytes, 4096u);
    }
    ASSERT_EQ(rig.timers->timers.size(), 1u);
    EXPECT_EQ(rig.timers->timers[0]->interval, boost::posix_time::seconds(300));
    ASSERT_TRUE(TickUntilARunStarts(rig, log));
    ASSERT_TRUE(rig.received.WaitForCalls(6));

    // A second Start is refused with an error, and the list still holding one timer shows that the
    // running one was neither replaced nor doubled.
    rig.tracking->Start();
    EXPECT_TRUE(log.Contains(qvapplog::LogLevel::Error, L"AssetTracking::Start() Already started"));
    EXPECT_EQ(rig.timers->timers.size(), 1u);
}

TEST(AssetTrackingTest, WithoutAProviderNothingIsCollected)
{
    qvtesting::CapturingLogSink log;
    Rig rig(false);
    rig.tracking->Start();
    EXPECT_TRUE(log.Contains(qvapplog::LogLevel::Warning,
                             L"AssetTracking::Start(): No asset enumerator present. Not starting."));
    EXPECT_TRUE(rig.timers->timers.empty());
}

TEST(AssetTrackingTest, ATickDuringARunIsDropped)
{
    qvtesting::CapturingLogSink log;
    Rig rig;
    rig.provider->hold = true;
    rig.tracking->Start();
    // Without this wait the two ticks below could fire before the worker has reached the provider,
    // and the test would no longer show a tick in mid-run.
    ASSERT_TRUE(rig.WaitUntilInRun());
    rig.timers->timers[0]->Fire();
    rig.timers->timers[0]->Fire();
    EXPECT_EQ(log.Count(L"AssetTracking::HandleTimer() Checks already in progress"), 2u);
    rig.Release();
    ASSERT_TRUE(rig.received.WaitForCalls(3));
    // Once the run has ended, a tick starts exactly one new run.
    ASSERT_TRUE(TickUntilARunStarts(rig, log));
    ASSERT_TRUE(rig.received.WaitForCalls(6));
    std::lock_guard<std::mutex> lock(rig.provider->mutex);
    // One run from Start and one from the later tick. Had the two dropped ticks been queued
    // instead, the count would be higher.
    EXPECT_EQ(rig.provider->runs, 2);
}

TEST(AssetTrackingTest, AFailedPreparationOrAThrowingRunSkipsOnlyThatRun)
{
    qvtesting::CapturingLogSink log;
    Rig rig;
    rig.provider->prepare = false;
    // Has no effect yet, as the first run already ends at its preparation. The second run gets
    // past that and throws, and the third, with both flags reset, delivers its three records.
    rig.provider->throwInRun = true;
    rig.tracking->Start();
    ASSERT_TRUE(qvtesting::WaitUntil(
        [&] { return log.Contains(L"AssetTracking::DoChecksAsync() Failed to prepare asset enumeration!"); }));
    {
        std::lock_guard<std::mutex> lock(rig.provider->mutex);
        rig.provider->prepare = true;
    }
    ASSERT_TRUE(TickUntilARunStarts(rig, log));
    ASSERT_TRUE(qvtesting::WaitUntil([&] { return log.Contains(L"provider broke"); }));
    {
        std::lock_guard<std::mutex> lock(rig.provider->mutex);
        rig.provider->throwInRun = false;
    }
    ASSERT_TRUE(TickUntilARunStarts(rig, log));
    ASSERT_TRUE(rig.received.WaitForCalls(3));
    std::lock_guard<std::mutex> lock(rig.received.mutex);
    EXPECT_EQ(rig.received.calls.size(), 3u) << "no callback of the two failed runs";
}

TEST(AssetTrackingTest, ShutdownDuringARunLetsItFinish)
{
    qvtesting::CapturingLogSink log;
    Rig rig;
    rig.provider->hold = true;
    rig.tracking->Start();
    ASSERT_TRUE(rig.WaitUntilInRun());
    // Returns while the run is still held. If it waited for the worker, Release below would never
    // be reached.
    rig.tracking->Shutdown();
    EXPECT_TRUE(rig.timers->timers[0]->stopped);
    rig.Release();
    ASSERT_TRUE(rig.received.WaitForCalls(3));
    ASSERT_TRUE(qvtesting::WaitUntil([&] { return log.Contains(L"AssetTracking::WorkerThread() End"); }));
    // Called directly because the stopped timer has lost its callback and Fire would do nothing. A
    // late tick must start no run, so the count stays at 1.
    rig.tracking->HandleTimer();
    std::lock_guard<std::mutex> lock(rig.provider->mutex);
    EXPECT_EQ(rig.provider->runs, 1);
}

// A step that failed gives no record of its kind this run. The system
// record takes its memory and processors from the hardware record: without
// one (the memory read failed) it would go out with no memory, as 0 MiB,
// and is not handed on either.
TEST(AssetTrackingTest, AFailedStepGivesNoRecordOfItsKind)
{
    struct Case
    {
        const char* name;
        bool systemFails, hardwareFails;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"the hardware read failed", false, true, {"software"}},
        {"the system read failed", true, false, {"hardware", "software"}},
        {"both failed", true, true, {"software"}},
        {"none failed", false, false, {"system", "hardware", "software"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.provider->systemFails = c.systemFails;
        rig.provider->hardwareFails = c.hardwareFails;
        rig.tracking->Start();
        ASSERT_TRUE(rig.received.WaitForCalls(c.calls.size()));
        rig.tracking->Shutdown();
        std::lock_guard<std::mutex> lock(rig.received.mutex);
        EXPECT_EQ(rig.received.calls, c.calls);
        // Only the last case receives a system record; in the others the loop has nothing to
        // check.
        for (const auto& system : rig.received.systems)
        {
            EXPECT_EQ(system.TotalMemoryBytes, 4096u);
        }
    }
}

}  // namespace
