// Collection runs with tools that hang or fail (scripts in a temporary
// folder standing in for lshw, dpkg-query, apt-mark): the hanging lshw is
// killed after its time-out, nothing is stored as an empty hardware record,
// a system record without the hardware's memory or an empty software list,
// and the next run goes on. Without lsb_release
// the distribution comes from a release file. An lshw whose ids run to
// lengths no machine has is read like any other. The real lsb_release and
// lshw out of file descriptors store no change.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>

#include "assettracking/qvassettracking/AssetDataProviderLin.h"
#include "assettracking/qvassettracking/AssetTracking.h"
#include "assettracking/qvassettracking/DebianSoftwareDataProvider.h"
#include "assettracking/qvassettracking/ToolRunner.h"
#include "assettracking/testing/LongIdLsHw.h"
#include "assettracking/tests/AssetTestSupport.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/testing/CapturingLogSink.h"
#include "ipc/testing/TestInterProcessClient.h"

namespace
{

using namespace qvassettracking;
using namespace std::chrono_literals;

// For what ends at once when it works; a failure pays for it.
constexpr auto kStopWait = 60s;

// Timer factory that runs nothing by itself: it hands out timers whose methods do nothing and
// keeps the callback in tick. A test calls tick when it wants the next run, so no run starts
// because time has passed.
class RecurringTimers final : public qvasyncwrapper::IRecurringTimerFactory
{
public:
    class Timer final : public qvasyncwrapper::IRecurringTimer
    {
    public:
        void Start() override {}
        void Stop() override {}
        void Pause() override {}
        void SetInterval(const boost::posix_time::time_duration&) override {}
        boost::posix_time::time_duration GetInterval() const override { return {}; }
        void SetStopHandler(std::function<void()>) override {}
    };
    // Gives null, so this factory serves only code that does not go on to use a clone.
    std::unique_ptr<IRecurringTimerFactory> Clone() const override { return nullptr; }
    qvstd::nn_shared_ptr<qvasyncwrapper::IRecurringTimer> CreateRecurringTimer(const std::function<void()>& callback,
                                                                               const boost::posix_time::time_duration&,
                                                                               bool, bool, bool) override
    {
        // The interval and the flags are dropped, and a second call replaces the callback of the
        // first: tick belongs to the timer created last.
        tick = callback;
        return qvstd::nn_make_shared<Timer>();
    }
    // Empty until CreateRecurringTimer has been called, and calling an empty std::function throws
    // std::bad_function_call. The tests therefore use it only after Start().
    std::function<void()> tick;
};

// Three runs share one provider, one store and one folder of tools, and only the scripts change in
// between. In the first lshw hangs and dpkg-query fails, in the second dpkg-query works, in the
// third lshw works too. What each run adds to the store is checked before the next one starts.
TEST(FailingToolsTest, HangingAndFailingToolsStoreNothingEmpty)
{
    qvtesting::CapturingLogSink log;
    storetest::TempFolder tools;
    storetest::TempFolder root;
    storetest::TempFolder storage;
    const auto pidFile = tools.Path() / "lshw.pid";
    // The shell writes its own process id and then exec puts sleep in its place under the same id.
    // Without exec the file would name the shell, and the sleeping process would be a child with
    // another id.
    assettest::WriteScript(tools.Path() / "lshw", "echo $$ > " + pidFile.string() + "\nexec sleep 60");
    assettest::WriteScript(tools.Path() / "dpkg-query", "echo 'dpkg-query: error: database is locked' >&2\nexit 2");
    assettest::WriteScript(tools.Path() / "apt-mark", "echo lshw");
    boost::filesystem::create_directories(root.Path() / "etc");
    // The provider gets this folder as its root, so the release file it finds is this one and the
    // distribution expected below does not depend on the machine running the test.
    boost::filesystem::copy_file(std::string(QV_TEST_DATA_DIR) + "/fedora-release", root.Path() / "etc/fedora-release");

    ToolSettings settings;
    settings.folders = {tools.Path().string()};
    // Far below the 60 seconds the lshw script sleeps, so the script cannot have ended by itself
    // when the time-out strikes.
    settings.hardwareTimeout = 1s;
    settings.packageTimeout = 10s;
    const auto runner = MakeToolRunner();
    auto provider = std::make_unique<AssetDataProviderLin>(
        std::make_shared<DebianSoftwareDataProvider>(runner, settings), runner, settings, root.Path().string());

    assettest::StoreRig rig(storage.Path(), false);
    std::mutex mutex;
    std::condition_variable changed;
    int softwareCalls = 0;
    int hardwareCalls = 0;
    auto timers = std::make_shared<RecurringTimers>();
    auto tracking = std::make_shared<AssetTracking>(std::move(provider), timers);
    tracking->Initialize([&](qvmonitoringlayer::SSystemInformation info) { rig.store->HandleSystemInfo(info); },
                         [&](qvmonitoringlayer::SHardwareInformation info) {
                             // The record goes to the store before the counter moves. Whoever sees
                             // the new count under the mutex can therefore read the store and find
                             // the record there.
                             rig.store->HandleHardwareInfo(info);
                             std::lock_guard<std::mutex> lock(mutex);
                             ++hardwareCalls;
                             changed.notify_all();
                         },
                         [&](qvmonitoringlayer::SSoftwareProducts products) {
                             rig.store->HandleSoftwareProducts(products);
                             std::lock_guard<std::mutex> lock(mutex);
                             ++softwareCalls;
                             changed.notify_all();
                         },
                         storage.Path());
    tracking->Start();
    // A failed software step calls no callback, so the counters cannot show that the first run got
    // this far. The log line of that step is what the test waits for.
    ASSERT_TRUE(
        qvtesting::WaitUntil([&] { return log.Contains(L"AssetDataProviderLin::EnumerateSoftwareProducts"); }, 30s));

    // Exactly four in the first run: a release file more or less in the search, or a second pass
    // over them, would show here.
    EXPECT_EQ(log.Count(L"GetDistributionDescriptionFromEtcRelease: Checking file"), 4u);
    EXPECT_TRUE(rig.store->GetHardwareEntries().empty()) << "a killed lshw is no hardware";
    EXPECT_TRUE(rig.store->GetSystemEntries().empty()) << "nor a system without its memory and processors";
    EXPECT_TRUE(rig.store->GetSoftwareEntries().empty()) << "a failed dpkg-query is no empty list";
    {
        // The counters are written by the callbacks under this mutex, so they are read under it
        // too.
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(softwareCalls, 0);
        EXPECT_EQ(hardwareCalls, 0);
    }
    std::ifstream pidIn(pidFile.string());
    pid_t pid = 0;
    pidIn >> pid;
    // With no readable number in the file pid is 0, and kill(0, 0) asks about the test's own
    // process group, which exists. The check below would then say nothing about lshw.
    ASSERT_GT(pid, 0);
    // Signal 0 sends nothing and only asks whether the process exists. A killed child that nobody
    // has waited for still exists as a zombie, so ESRCH shows that it was reaped as well. Checking
    // errno keeps a refusal such as EPERM from passing for a process that is gone.
    EXPECT_TRUE(qvtesting::WaitUntil([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; }))
        << "the hanging lshw was killed and reaped";

    // The next run with a working dpkg-query: the software list is stored.
    assettest::WriteScript(
        tools.Path() / "dpkg-query",
        "printf 'lshw\\n=installed\\n=02.19\\n=amd64\\n=Ghe Rivero <ghe@debian.org>\\n=information about "
        "hardware\\n'");
    // From here lshw fails at once instead of hanging. The hardware step of the second run still
    // has no result, so that run may add software but neither of the other two records.
    assettest::WriteScript(tools.Path() / "lshw", "exit 1");
    ASSERT_TRUE(assettest::TickUntilARunStarts(timers->tick, log));
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is tested before the first wait, so a callback that came before this line
        // is not missed.
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return softwareCalls == 1; }));
    }
    const auto software = rig.store->GetSoftwareEntries();
    ASSERT_EQ(software.size(), 1u);
    ASSERT_EQ(software[0].Data.size(), 1u);
    EXPECT_EQ(software[0].Data[0].Name, "lshw");
    // The software list was stored in the same run in which lshw failed: one failed step does not
    // hold back the result of the other.
    EXPECT_TRUE(rig.store->GetHardwareEntries().empty());
    EXPECT_TRUE(rig.store->GetSystemEntries().empty());

    // And with a working lshw, the system record, its distribution from the
    // release file (there is no lsb_release) and its memory from lshw.
    assettest::WriteScript(tools.Path() / "lshw", "exec cat " + std::string(QV_TEST_DATA_DIR) + "/lshw-vm.json");
    ASSERT_TRUE(assettest::TickUntilARunStarts(timers->tick, log));
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The software list is the last result of a run. Once the second one is here, the hardware
        // callback of that run has been called, and its counter can be checked without another
        // wait.
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return softwareCalls == 2; }));
        EXPECT_EQ(hardwareCalls, 1);
    }
    const auto system = rig.store->GetSystemEntries();
    ASSERT_EQ(system.size(), 1u) << log.Dump();
    EXPECT_EQ(system[0].Data.OperatingSystem, "Fedora release 39 (Thirty Nine)");
    EXPECT_TRUE(system[0].Data.OSVersion);
    // 24 GiB: 24 * 1073741824 = 25769803776.
    EXPECT_EQ(system[0].Data.TotalMemoryBytes, 25769803776ULL);
    EXPECT_EQ(rig.store->GetHardwareEntries().size(), 1u);
    // The callbacks refer to rig, mutex, changed and the counters in this frame, so tracking is
    // shut down while all of these still exist.
    tracking->Shutdown();
}

// Sends the long ids through a whole run of AssetTracking instead of calling the reader directly,
// so they are read on the thread that does the collecting. The values checked afterwards come from
// the nodes with long ids and from nodes that follow them.
TEST(FailingToolsTest, LongIdsFromLshwAreReadOnTheWorkerThread)
{
    storetest::TempFolder tools;
    storetest::TempFolder root;
    storetest::TempFolder storage;
    // The folder holds lshw and nothing else, and the root stays empty. Only the hardware record
    // matters here, so the test does not wait for the other steps and its software callback does
    // nothing.
    assettest::WriteLsHwScript(tools.Path(), assettest::LsHwWithLongIds());

    ToolSettings settings;
    settings.folders = {tools.Path().string()};
    const auto runner = MakeToolRunner();
    auto provider = std::make_unique<AssetDataProviderLin>(
        std::make_shared<DebianSoftwareDataProvider>(runner, settings), runner, settings, root.Path().string());

    assettest::StoreRig rig(storage.Path(), false);
    std::mutex mutex;
    std::condition_variable changed;
    bool hardwareSeen = false;
    auto tracking = std::make_shared<AssetTracking>(std::move(provider), std::make_shared<RecurringTimers>());
    tracking->Initialize([&](qvmonitoringlayer::SSystemInformation info) { rig.store->HandleSystemInfo(info); },
                         [&](qvmonitoringlayer::SHardwareInformation info) {
                             rig.store->HandleHardwareInfo(info);
                             std::lock_guard<std::mutex> lock(mutex);
                             // Set after the record was handed to the store, so the shutdown that
                             // follows the wait cannot cost the test its record, even if it cuts
                             // the rest of the run short.
                             hardwareSeen = true;
                             changed.notify_all();
                         },
                         [](qvmonitoringlayer::SSoftwareProducts) {}, storage.Path());
    tracking->Start();
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return hardwareSeen; }));
    }
    tracking->Shutdown();

    const auto hardware = rig.store->GetHardwareEntries();
    // Asserted, not expected: the next line takes the first element, which an empty list does not
    // have.
    ASSERT_EQ(hardware.size(), 1u);
    const auto& info = hardware[0].Data;
    EXPECT_EQ(info.SystemManufacturer, "Dell Inc.");
    EXPECT_EQ(info.SystemProduct, "OptiPlex 7060 (085A)");
    // 16 GiB: 16 * 1073741824 = 17179869184.
    EXPECT_EQ(info.PhysicalMemory, 17179869184ull);
    ASSERT_TRUE(info.Cpus);
    ASSERT_EQ(info.Cpus->size(), 1u) << "the long processor id still names a CPU";
    const auto& cpu = info.Cpus->front();
    EXPECT_EQ(cpu.Name, "Intel(R) Core(TM) i5-8500 CPU @ 3.00GHz");
    EXPECT_EQ(cpu.Architecture, 7u);
    EXPECT_EQ(cpu.MaxClockSpeed, 4100000u);
    EXPECT_EQ(cpu.NumCores, 6u);
    EXPECT_EQ(cpu.NumLogicalProcessors, 6u);
    EXPECT_EQ(cpu.L2CacheSize, 1536u) << "a cache with a long id";
    EXPECT_EQ(cpu.L3CacheSize, 9216u) << "a cache with a long id";
    ASSERT_TRUE(info.NetworkAdapters) << "nodes after the long ids are still walked";
    ASSERT_EQ(info.NetworkAdapters->size(), 1u);
    EXPECT_EQ(info.NetworkAdapters->front().Type, "eno1");
}

// Ends each run with an empty list, so the test sees where a run ends.
class NoSoftware final : public ILinuxSoftwareDataProvider
{
public:
    std::optional<qvmonitoringlayer::SSoftwareProducts> GetSoftwareProducts() override
    {
        // An optional that holds an empty list, not an empty optional. The latter would stand for
        // a failed step, for which AssetTracking calls no software callback, and the tests
        // counting runs by that callback would wait in vain.
        return qvmonitoringlayer::SSoftwareProducts();
    }
};

// The real lsb_release and lshw, run under a descriptor limit too small for
// them (as they are when the daemon has used up its own), fail with "Too
// many open files": no run stores a system record without its distribution
// or memory (the first record of a new store included), and the records
// stored before stand.
TEST(FailingToolsTest, ToolsOutOfDescriptorsStoreNoRecord)
{
    // The wrappers below start these programs by their full paths. A machine without one of them
    // skips the test, since a missing program would fail for another reason than the descriptor
    // limit.
    for (const char* tool : {"/usr/bin/prlimit", "/usr/bin/lsb_release", "/usr/bin/lshw"})
    {
        if (::access(tool, X_OK) != 0)
        {
            GTEST_SKIP() << tool << " missing";
        }
    }
    qvtesting::CapturingLogSink log;
    storetest::TempFolder tools;
    storetest::TempFolder storage;
    // Rewrites both wrappers for one step. Each passes its arguments on unchanged and ends in
    // exec, so the real tool takes the place of the shell and its exit status is what the provider
    // sees.
    const auto setTools = [&](bool lsbOutOfDescriptors, bool lshwOutOfDescriptors) {
        // Standard input, output and error take descriptors 0, 1 and 2. A limit of 3 allows no
        // number above 2, so with those three open the next open fails with EMFILE, be it for a
        // shared library or a data file.
        const std::string limit = "exec /usr/bin/prlimit --nofile=3 ";
        assettest::WriteScript(tools.Path() / "lsb_release",
                               (lsbOutOfDescriptors ? limit : "exec ") + "/usr/bin/lsb_release \"$@\"");
        assettest::WriteScript(tools.Path() / "lshw",
                               (lshwOutOfDescriptors ? limit : "exec ") + "/usr/bin/lshw \"$@\"");
    };
    ToolSettings settings;
    settings.folders = {tools.Path().string()};
    auto provider =
        std::make_unique<AssetDataProviderLin>(std::make_shared<NoSoftware>(), MakeToolRunner(), settings, "/");

    assettest::StoreRig rig(storage.Path(), false);
    std::mutex mutex;
    std::condition_variable changed;
    int runs = 0;
    auto timers = std::make_shared<RecurringTimers>();
    auto tracking = std::make_shared<AssetTracking>(std::move(provider), timers);
    tracking->Initialize([&](qvmonitoringlayer::SSystemInformation info) { rig.store->HandleSystemInfo(info); },
                         [&](qvmonitoringlayer::SHardwareInformation info) { rig.store->HandleHardwareInfo(info); },
                         [&](qvmonitoringlayer::SSoftwareProducts) {
                             std::lock_guard<std::mutex> lock(mutex);
                             // Counts finished runs, also those in which lsb_release or lshw
                             // failed, because NoSoftware always delivers a list.
                             ++runs;
                             changed.notify_all();
                         },
                         storage.Path());

    struct Step
    {
        const char* name;
        bool lsb, lshw;
        const wchar_t* failed;  // what the log names as failed
        // Entries in the store after the step, not entries added by it.
        std::size_t systems, hardware;
    };
    // The steps build on one store, so their order matters. The first stores hardware but no
    // system record, as the distribution failed. The second has the distribution but no memory, so
    // still 0 systems. The third completes the system record, while the hardware entry stays the
    // one from the first step. The last two fail again and must leave 1 and 1.
    const Step steps[] = {
        {"lsb_release out of descriptors", true, false, L"/lsb_release failed", 0, 1},
        {"lshw out of descriptors", false, true, L"/lshw failed", 0, 1},
        {"both work", false, false, nullptr, 1, 1},
        {"both out of descriptors", true, true, L"/lsb_release failed", 1, 1},
        {"lsb_release out of descriptors again", true, false, L"/lsb_release failed", 1, 1},
    };
    int run = 0;
    std::optional<qvmonitoringlayer::SSystemInformation> stored;
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.name);
        setTools(step.lsb, step.lshw);
        // The log keeps the lines of earlier steps, so the count is taken before the run and must
        // have grown after it. In the last step, lines about a failed lsb_release are already
        // there from the first and the fourth.
        const std::size_t failures = step.failed != nullptr ? log.Count(step.failed) : 0;
        if (run == 0)
        {
            // Start() brings the first run. The timers never fire, so each later run has to be set
            // off through tick.
            tracking->Start();
        }
        else
        {
            ASSERT_TRUE(assettest::TickUntilARunStarts(timers->tick, log));
        }
        {
            std::unique_lock<std::mutex> lock(mutex);
            // Waits for exactly one more run: the step with run == 2 waits for runs == 3. The
            // store is read only after that, when this run has delivered its records.
            ASSERT_TRUE(changed.wait_for(lock, 120s, [&] { return runs == run + 1; }));
            ++run;
        }
        if (step.failed != nullptr)
        {
            EXPECT_GT(log.Count(step.failed), failures) << "the tool did fail";
        }
        const auto systems = rig.store->GetSystemEntries();
        ASSERT_EQ(systems.size(), step.systems)
            << (systems.empty() ? std::string() : qvstd::WideToUtf8(qvmonitoringlayer::ToString(systems.back().Data)));
        EXPECT_EQ(rig.store->GetHardwareEntries().size(), step.hardware);
        if (!systems.empty())
        {
            // A stored record must be complete. One with the distribution but without memory or
            // processors is what a failed lshw would leave.
            EXPECT_TRUE(systems.back().Data.OperatingSystem);
            EXPECT_TRUE(systems.back().Data.TotalMemoryBytes);
            EXPECT_TRUE(systems.back().Data.CpuNames);
            // Empty until the third step stores the first system record, so the comparison takes
            // place in the fourth and fifth. The number of entries alone would not show that an
            // entry had been replaced by a poorer one.
            if (stored)
            {
                EXPECT_EQ(systems.back().Data, *stored) << "the stored record stands";
            }
            stored = systems.back().Data;
        }
    }
    tracking->Shutdown();
}

// lshw missing for a while (a package upgrade replacing it) is a failed
// step, as a failing lshw is: no hardware record and so no system record
// that run, nothing stored or reported, and the records stored before
// stand.
TEST(FailingToolsTest, AMissingLshwIsAFailedStep)
{
    qvtesting::CapturingLogSink log;
    storetest::TempFolder tools;
    storetest::TempFolder root;
    storetest::TempFolder storage;
    boost::filesystem::create_directories(root.Path() / "etc");
    // Keeps the distribution step working in every run, so whether a system record is stored
    // depends on lshw alone.
    boost::filesystem::copy_file(std::string(QV_TEST_DATA_DIR) + "/fedora-release", root.Path() / "etc/fedora-release");
    ToolSettings settings;
    settings.folders = {tools.Path().string()};
    auto provider = std::make_unique<AssetDataProviderLin>(std::make_shared<NoSoftware>(), MakeToolRunner(), settings,
                                                           root.Path().string());

    assettest::StoreRig rig(storage.Path(), true);
    std::mutex mutex;
    std::condition_variable changed;
    int runs = 0;
    int hardwareCalls = 0;
    auto timers = std::make_shared<RecurringTimers>();
    auto tracking = std::make_shared<AssetTracking>(std::move(provider), timers);
    tracking->Initialize([&](qvmonitoringlayer::SSystemInformation info) { rig.store->HandleSystemInfo(info); },
                         [&](qvmonitoringlayer::SHardwareInformation info) {
                             rig.store->HandleHardwareInfo(info);
                             std::lock_guard<std::mutex> lock(mutex);
                             // No notify here: the test waits for the end of the run, and the
                             // software callback that follows wakes it.
                             ++hardwareCalls;
                         },
                         [&](qvmonitoringlayer::SSoftwareProducts) {
                             std::lock_guard<std::mutex> lock(mutex);
                             ++runs;
                             changed.notify_all();
                         },
                         storage.Path());

    struct Step
    {
        const char* name;
        std::optional<std::string> lshw;  // the script's body; nullopt: no lshw
        // Calls since the start of the test, as the counter is not reset between steps.
        int hardwareCalls;
        std::size_t stored;  // system and hardware entries, and reports of each
    };
    // Only the second step can deliver hardware, so the expected numbers go from 0 to 1 there and
    // stay at 1. A run without lshw or with a failing one must neither add a record nor remove the
    // one from the second step.
    const Step steps[] = {
        {"no lshw", std::nullopt, 0, 0},
        {"lshw installed", "exec cat " + std::string(QV_TEST_DATA_DIR) + "/lshw-vm.json", 1, 1},
        {"lshw gone again", std::nullopt, 1, 1},
        {"lshw fails", std::string("exit 1"), 1, 1},
    };
    int run = 0;
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.name);
        // Does nothing when the file is not there, as in the first step. A step without a script
        // thus starts with no lshw at all, whatever the step before left.
        boost::filesystem::remove(tools.Path() / "lshw");
        if (step.lshw)
        {
            assettest::WriteScript(tools.Path() / "lshw", *step.lshw);
        }
        if (run == 0)
        {
            tracking->Start();
        }
        else
        {
            ASSERT_TRUE(assettest::TickUntilARunStarts(timers->tick, log));
        }
        {
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return runs == run + 1; }));
            ++run;
            // Read under the lock that saw the run end. The hardware callback comes before the
            // software one, so the count for this run is final.
            EXPECT_EQ(hardwareCalls, step.hardwareCalls) << "a record went to the store";
        }
        // Lets the queued work run before the requests are counted; a report still waiting in the
        // dispatcher would be missing from the numbers below.
        rig.dispatcher->RunAll();
        EXPECT_EQ(rig.store->GetHardwareEntries().size(), step.stored);
        EXPECT_EQ(rig.store->GetSystemEntries().size(), step.stored) << "a system record without its hardware";
        // The list of requests is not cleared between steps. It stays at 1 after the second step,
        // which shows that later failures send no second report.
        EXPECT_EQ(rig.hardwareFactory->requests.size(), step.stored);
        EXPECT_EQ(rig.systemFactory->requests.size(), step.stored);
        if (!step.lshw)
        {
            EXPECT_TRUE(log.Contains(L"qvassettracking::LsHwReader::Read(): lshw not found"));
        }
    }
    tracking->Shutdown();
    const auto hardware = rig.store->GetHardwareEntries();
    ASSERT_EQ(hardware.size(), 1u);
    EXPECT_TRUE(hardware[0].Data.Cpus) << "the stored record stands";
}

// A stop while a tool of the run hangs (one that would outlast its own
// time-out, as lshw does on some hardware) ends the run at once: the tool
// is killed and reaped before the worker ends, no later tool of the run
// starts, and nothing of the run is stored.
TEST(FailingToolsTest, AStopDuringARunKillsItsHangingToolAndStartsNoOther)
{
    // In the order in which a run starts them. The loop at the end takes every tool behind the
    // hanging one in this list as one that must not have started.
    const char* const tools[] = {"lsb_release", "lshw", "apt-mark", "dpkg-query"};
    for (const char* hanging : tools)
    {
        SCOPED_TRACE(hanging);
        storetest::TempFolder folder;
        storetest::TempFolder root;
        storetest::TempFolder storage;
        const auto pidFile = folder.Path() / "hanging.pid";
        for (const char* tool : tools)
        {
            const auto started = folder.Path() / (std::string(tool) + ".started");
            // The first command of every script, so the marker file proves that the tool was
            // started, even if it was killed right after.
            const std::string body = "touch " + started.string() + "\n";
            // The id is written to a temporary name and then renamed. A rename within one folder
            // is atomic, so the test polling for the file finds either no file or a complete
            // number. As exec keeps the id, it is that of the sleeping process.
            assettest::WriteScript(folder.Path() / tool,
                                   std::string(tool) == hanging
                                       ? body + "echo $$ > " + pidFile.string() + ".tmp\nmv " + pidFile.string() +
                                             ".tmp " + pidFile.string() + "\nexec sleep 100000"
                                       : body + (std::string(tool) == "apt-mark" ? "echo lshw" : "exit 0"));
        }
        ToolSettings settings;
        settings.folders = {folder.Path().string()};
        // Much longer than the 60 seconds the test waits for the stop, and the script sleeps
        // longer still. If the run ends within the wait, neither a time-out nor the end of the
        // tool can be the cause.
        settings.hardwareTimeout = settings.packageTimeout = settings.releaseTimeout = 1000s;
        const auto runner = MakeToolRunner();
        auto provider = std::make_unique<AssetDataProviderLin>(
            std::make_shared<DebianSoftwareDataProvider>(runner, settings), runner, settings, root.Path().string());

        // Atomic because the callbacks count on the worker while the test reads without a mutex.
        // System and hardware records share this counter.
        std::atomic<int> systemRecords{0};
        std::atomic<int> softwareRecords{0};
        auto tracking = std::make_shared<AssetTracking>(std::move(provider), std::make_shared<RecurringTimers>());
        tracking->Initialize([&](qvmonitoringlayer::SSystemInformation) { ++systemRecords; },
                             [&](qvmonitoringlayer::SHardwareInformation) { ++systemRecords; },
                             [&](qvmonitoringlayer::SSoftwareProducts) { ++softwareRecords; }, storage.Path());
        tracking->Start();
        pid_t pid = 0;
        // Opens the file anew at each try and is true only once a number could be read. From then
        // on the tool is known to be running, so the stop meets it in the middle of its step.
        const bool started = qvtesting::WaitUntil([&] { return bool(std::ifstream(pidFile.string()) >> pid); });
        // Also when the tool never came: the worker must be gone before the
        // frame is.
        tracking->Shutdown();
        const bool stopped = tracking->WaitUntilStopped(std::chrono::steady_clock::now() + kStopWait);
        // Without an id, pid is 0, and kill(0, SIGKILL) would kill the test's own process group.
        if (!stopped && pid > 0)
        {
            // Let the hanging tool go, so the worker does not outlive the frame.
            ::kill(pid, SIGKILL);
            tracking->WaitUntilStopped(std::chrono::steady_clock::now() + kStopWait);
        }
        // A failed ASSERT returns from the test and destroys what the callbacks refer to, so both
        // come only after the waits for the worker.
        ASSERT_TRUE(started) << "the hanging tool never ran";
        ASSERT_TRUE(stopped) << "the run went on after the stop";
        // One look without waiting is enough: the worker has ended, and the tool must have been
        // reaped before that.
        EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "the hanging tool " << pid << " is still there";
        bool later = false;
        for (const char* tool : tools)
        {
            if (later)
            {
                EXPECT_FALSE(boost::filesystem::exists(folder.Path() / (std::string(tool) + ".started")))
                    << tool << " started after the stop";
            }
            // Set after the check, so the hanging tool itself is exempt. With lshw hanging,
            // lsb_release and lshw are passed over, and apt-mark and dpkg-query must have no
            // marker.
            later = later || std::string(tool) == hanging;
        }
        // The records of the steps before the hanging one may have gone.
        EXPECT_EQ(softwareRecords.load(), 0) << "a software list of a run the stop ended";
        // With either of these hanging, the run has not yet got both the distribution and the
        // hardware, so there is nothing it could have reported. With apt-mark or dpkg-query
        // hanging, both were read before the stop.
        if (std::string(hanging) == "lsb_release" || std::string(hanging) == "lshw")
        {
            EXPECT_EQ(systemRecords.load(), 0) << "a record of a run the stop ended";
        }
    }
}

// The distribution step fails when lsb_release is there and fails, or a
// release file is there and cannot be read (here a link that loops); a
// missing tool, a tool that prints nothing, or a folder, a FIFO, /dev/zero
// or a sparse file of a terabyte where a release file would be is no
// failure (none of them is read, and none names a distribution). The
// best-effort record still has what could be read.
TEST(FailingToolsTest, AFailedDistributionStepGivesNoSystemRecord)
{
    struct Case
    {
        const char* name;
        std::optional<std::string> lsbRelease;  // the script's body; nullopt: no tool
        const char* systemRelease;              // "loop", "folder", "fifo", "zero", "sparse" or nullptr
        // Whether CollectSystemInformation() gives a record. GetSystemInformation() gives one in
        // every case.
        bool record;
    };
    const Case cases[] = {
        {"no lsb_release", std::nullopt, nullptr, true},
        {"lsb_release prints nothing", std::string("exit 0"), nullptr, true},
        {"lsb_release fails", std::string("echo 'Too many open files' >&2\nexit 2"), nullptr, false},
        {"a release file that loops", std::nullopt, "loop", false},
        {"a folder for a release file", std::nullopt, "folder", true},
        {"a FIFO for a release file", std::nullopt, "fifo", true},
        {"/dev/zero for a release file", std::nullopt, "zero", true},
        {"a sparse file of a terabyte for a release file", std::nullopt, "sparse", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        storetest::TempFolder tools;
        storetest::TempFolder root;
        boost::filesystem::create_directories(root.Path() / "etc");
        // Present in every case, so a distribution name can always be found. Where no record is
        // expected, the reason is the failed step and not a missing name.
        boost::filesystem::copy_file(std::string(QV_TEST_DATA_DIR) + "/fedora-release",
                                     root.Path() / "etc/fedora-release");
        if (c.lsbRelease)
        {
            assettest::WriteScript(tools.Path() / "lsb_release", *c.lsbRelease);
        }
        const boost::filesystem::path systemRelease = root.Path() / "etc/system-release";
        const std::string kind = c.systemRelease != nullptr ? c.systemRelease : "";
        if (kind == "loop")
        {
            // The relative target is looked up in the folder of the link, so the link points to
            // itself and opening it fails with ELOOP. The file is there but cannot be read, which
            // counts as a failure.
            boost::filesystem::create_symlink("system-release", systemRelease);
        }
        else if (kind == "folder")
        {
            boost::filesystem::create_directories(systemRelease);
        }
        else if (kind == "fifo")
        {
            // Opening a FIFO for reading blocks until there is a writer, and none ever comes here.
            // A plain open would hang the test.
            ASSERT_EQ(0, ::mkfifo(systemRelease.c_str(), 0644));
        }
        else if (kind == "zero")
        {
            // Reading this never reaches an end of file or a line break, so reading a whole file
            // or a whole line would not return.
            boost::filesystem::create_symlink("/dev/zero", systemRelease);
        }
        else if (kind == "sparse")
        {
            std::ofstream(systemRelease.string()) << "Nobody's Linux release 1\n";
            // Extends the file to 1 << 40 = 1099511627776 bytes without writing them. The readable
            // first line stays in place, so if the file were read, its name would turn up instead
            // of Fedora. The shift is done in off_t because a 32-bit int cannot be shifted by 40.
            ASSERT_EQ(0, ::truncate(systemRelease.c_str(), off_t{1} << 40));
        }
        ToolSettings settings;
        settings.folders = {tools.Path().string()};
        // No software provider is needed, as only system information is asked for, directly and
        // without AssetTracking. The tools folder has no lshw either, and a record is still
        // expected in most cases: only the distribution decides here.
        AssetDataProviderLin provider(nullptr, MakeToolRunner(), settings, root.Path().string());
        const auto collected = provider.CollectSystemInformation();
        ASSERT_EQ(collected.has_value(), c.record);
        const auto read = provider.GetSystemInformation();
        // Holds also where the step failed: after a failing lsb_release or a looping link the
        // search still gets to fedora-release.
        EXPECT_EQ(read.OperatingSystem, "Fedora release 39 (Thirty Nine)");
        if (collected)
        {
            // When the step succeeds, the strict and the best-effort call must agree in every
            // field the comparison covers.
            EXPECT_EQ(*collected, read);
        }
    }
}

}  // namespace
