// The core-data collector and sender: inventory values, kernel release,
// one collection at a time, and when the sender sends. The inventory
// values also through the real Linux provider and a stand-in lshw (a
// desktop's output, and this virtual machine's with its /proc/cpuinfo).

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "assettracking/qvassettracking/AssetDataProviderLin.h"
#include "assettracking/qvassettracking/ToolRunner.h"
#include "assettracking/testing/HeldTool.h"
#include "assettracking/testing/LongIdLsHw.h"
#include "ipc/testing/TestInterProcessClient.h"
#include "monitoringdata/tests/StoreTestSupport.h"
#include "statistics/qvclientstatistics/StatisticsConfiguration.h"
#include "statistics/qvpelmoraservicebase/PelmoraGenericCoreDataSender.h"
#include "statistics/tests/StatisticsTestSupport.h"

namespace
{

using namespace qvpelmoraservicebase;
using namespace stattest;
namespace pb = statisticsevents::pmr::common;

// For what ends at once when it works; a failure pays for it.
constexpr auto kStopWait = std::chrono::seconds(60);

TEST(CoreDataTest, KernelReleaseNumbersAreTakenFromTheStart)
{
    struct Case
    {
        const char* release;
        std::uint32_t major, minor, build;
    };
    // A number too large for 32 bits costs only its own part: the build of twenty nines becomes 0
    // while 1 and 2 stay.
    for (const Case& c :
         {Case{"6.18.44-fc-v1607", 6, 18, 44}, Case{"6.1.0", 6, 1, 0}, Case{"6.1.0-13-amd64", 6, 1, 0},
          Case{"5..3", 5, 0, 3}, Case{"4.19.", 4, 19, 0}, Case{"x6.1.0", 0, 0, 0}, Case{"6", 0, 0, 0},
          Case{"", 0, 0, 0}, Case{"1.2.99999999999999999999", 1, 2, 0}, Case{"6.1", 0, 0, 0}, Case{"6..", 6, 0, 0},
          Case{"10.20.30.40", 10, 20, 30}, Case{" 6.1.0", 0, 0, 0}, Case{"6.1.0\n", 6, 1, 0}, Case{"6.x.0", 0, 0, 0}})
    {
        const KernelVersion version = ParseKernelRelease(c.release);
        EXPECT_EQ(version.major, c.major) << c.release;
        EXPECT_EQ(version.minor, c.minor) << c.release;
        EXPECT_EQ(version.build, c.build) << c.release;
    }
}

// Releases no kernel has, with runs long enough to exhaust the stack of a
// matcher that recurses per character: read the same way as short ones.
TEST(CoreDataTest, KernelReleasesOfAnyLength)
{
    // Each case puts one run of this length into a different part of the release. Leading zeros do
    // not overflow, so a minor of 100000 zeros and a 1 is still 1, while 100000 nines as the major
    // give 0 and leave 1 and 2 in place.
    const std::size_t n = 100000;
    struct Case
    {
        std::string release;
        std::uint32_t major, minor, build;
    };
    const Case cases[] = {
        {std::string(n, '9') + ".1.2", 0, 1, 2},
        {"6." + std::string(n, '0') + "1.2", 6, 1, 2},
        {"6.1." + std::string(n, '0') + "3", 6, 1, 3},
        {"6.1.0" + std::string(n, '7'), 6, 1, 0},
        {"6.1.0-" + std::string(n, 'x'), 6, 1, 0},
        {"6.." + std::string(n, '.'), 6, 0, 0},
        {std::string(n, '6'), 0, 0, 0},
        {"6." + std::string(n, '1'), 0, 0, 0},
        {std::string(n, 'x') + "6.1.0", 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        // Only the first 16 characters name the case, since a failure would otherwise print 100000
        // of them.
        SCOPED_TRACE(c.release.substr(0, 16));
        const KernelVersion version = ParseKernelRelease(c.release);
        EXPECT_EQ(version.major, c.major);
        EXPECT_EQ(version.minor, c.minor);
        EXPECT_EQ(version.build, c.build);
    }
}

// Answers from memory in place of the machine's tools: the hardware it was given, one fixed
// distribution name and no software products. It keeps no count itself; the fixture counts how
// often one is made.
class FakeProvider final : public qvassettracking::IAssetDataProvider
{
public:
    explicit FakeProvider(qvmonitoringlayer::SHardwareInformation hardware) : m_hardware(std::move(hardware)) {}
    bool PrepareEnumeration() override { return true; }
    qvmonitoringlayer::SSystemInformation GetSystemInformation() override
    {
        qvmonitoringlayer::SSystemInformation system;
        system.OperatingSystem = "Debian GNU/Linux 12 (bookworm)";
        return system;
    }
    qvmonitoringlayer::SHardwareInformation GetHardwareInformation() override
    {
        // Long enough for a second collection to come in meanwhile.
        std::this_thread::yield();
        return m_hardware;
    }
    void EnumerateSoftwareProducts(const SoftwareCallback&, const boost::filesystem::path&) override {}

private:
    qvmonitoringlayer::SHardwareInformation m_hardware;
};

// Holds the sources a collector reads, each with a fixed answer, so the expected block can be
// written down exactly. A test replaces single sources before it builds its collector or sender.
// The provider source captures this fixture, so the fixture must stay in place and outlive
// whatever still collects, including a sender's thread.
struct Fixture
{
    explicit Fixture(qvmonitoringlayer::SHardwareInformation hardware = {})
    {
        sources.settings = settings;
        // Counting the providers made shows how often the inventory was read. The count is atomic
        // because collections run on several threads in some tests.
        sources.assetDataProvider = [this, hardware] {
            ++providers;
            return std::make_unique<FakeProvider>(hardware);
        };
        sources.kernelRelease = [] { return std::optional<std::string>("6.18.44-fc-v1607"); };
        sources.processorModelName = [] { return std::wstring(L"Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz"); };
        // Ends in a half second on purpose: 3725500 ms must come out as 3725 s, cut and not
        // rounded.
        sources.tickCountMs = [] { return std::uint64_t{3725500}; };
        sources.mainDaemonVersion = [] {
            return std::optional<qvversion::VersionString>(qvversion::VersionString(15, 48, 5));
        };
    }

    std::shared_ptr<qvsettings::Settings> settings = MakeSettings(1234567);
    std::atomic<int> providers{0};
    PelmoraGenericCoreDataCollector::Sources sources;
};

// Two processors of four logical ones each make 8 cores in the block, so a collector that looked
// at one entry only would give 4. The memory is 16 GiB in bytes.
qvmonitoringlayer::SHardwareInformation TwoCpus()
{
    qvmonitoringlayer::SHardwareInformation hardware;
    qvmonitoringlayer::SHardwareInformation::SCpu cpu;
    cpu.Architecture = 7;
    cpu.NumLogicalProcessors = 4;
    hardware.Cpus = std::vector{cpu, cpu};
    hardware.PhysicalMemory = 17179869184ull;
    hardware.SystemManufacturer = "LENOVO";
    hardware.SystemProduct = "20XW";
    return hardware;
}

TEST(CoreDataTest, CollectFillsTheBlock)
{
    Fixture fixture(TwoCpus());
    // The collector's own version, 1.2.3, differs in each part from the main daemon's 15.48.5, so
    // a mix-up of the two version fields shows.
    PelmoraGenericCoreDataCollector collector(qvversion::VersionString(1, 2, 3), nullptr, fixture.sources);
    pb::PelmoraGenericCoreData data;
    collector.Collect(data);
    EXPECT_EQ(data.brumlet_id(), 1234567);
    EXPECT_EQ(data.quorvantis_version().major_version(), 15u);
    EXPECT_EQ(data.quorvantis_version().release(), 5u);
    EXPECT_EQ(data.pelmora_version().minor_version(), 2u);
    EXPECT_EQ(data.os(), pb::PelmoraGenericCoreData::LIN);
    EXPECT_EQ(data.os_info().os_bits(), pb::PelmoraWinOsInfoType::_64Bit);
    EXPECT_EQ(data.os_info().os_version_major(), 6u);
    EXPECT_EQ(data.os_info().os_version_minor(), 18u);
    EXPECT_EQ(data.os_info().os_version_build_number(), 44u);
    EXPECT_EQ(data.os_info().os_readable_version(), "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(data.cpu_num_cores(), 8u);
    EXPECT_EQ(data.cpu_architecture(), pb::PelmoraGenericCoreData::amd64);
    EXPECT_EQ(data.ram_size(), 17179869184ull);
    // The byte 0x1f separates manufacturer and product. The literal is split because a hex escape
    // takes all hex digits that follow: written in one piece, the 2 and 0 of "20XW" would become
    // part of the escape.
    EXPECT_EQ(data.device_model(), std::string("LENOVO\x1f"
                                               "20XW"));
    EXPECT_EQ(data.cpu_identifier(), "Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz");
    EXPECT_EQ(data.system_run_time(), 3725u);

    // The inventory is read once in the collector's life.
    pb::PelmoraGenericCoreData again;
    collector.Collect(again);
    EXPECT_EQ(fixture.providers, 1);
    EXPECT_EQ(again.cpu_num_cores(), 8u);
}

// The service's run time is the tick passed since the collector was made;
// the wall clock, however it is set meanwhile, has no part in it.
TEST(CoreDataTest, ServiceRunTimeCountsOnTheTick)
{
    Fixture fixture(TwoCpus());
    auto tick = std::make_shared<std::atomic<std::uint64_t>>(3725500);
    // Replaced before the collector is built, because the collector's start tick is the base of
    // the service run time. The lambda shares ownership of the counter, so it stays valid wherever
    // the source is kept.
    fixture.sources.tickCountMs = [tick] { return tick->load(); };
    PelmoraGenericCoreDataCollector collector(qvversion::VersionString(1, 2, 3), nullptr, fixture.sources);
    pb::PelmoraGenericCoreData data;
    collector.Collect(data);
    EXPECT_EQ(data.service_run_time(), 0u);
    *tick += 90500;
    collector.Collect(data);
    // The difference is taken in milliseconds and cut to seconds afterwards: 90500 ms gives 90.
    // Subtracting the two system run times in seconds, 3816 - 3725, would give 91.
    EXPECT_EQ(data.service_run_time(), 90u);
    EXPECT_EQ(data.system_run_time(), 3816u);
}

TEST(CoreDataTest, ProductAloneIsTheDeviceModel)
{
    auto hardware = TwoCpus();
    // With the manufacturer absent the separator must go too, leaving the bare product name.
    hardware.SystemManufacturer.reset();
    Fixture fixture(hardware);
    PelmoraGenericCoreDataCollector collector(qvversion::VersionString(1, 2, 3), nullptr, fixture.sources);
    pb::PelmoraGenericCoreData data;
    collector.Collect(data);
    EXPECT_EQ(data.device_model(), "20XW");
}

// Four threads share one collector but each fills its own block. The first collection reads the
// inventory and the others must wait for it: a second provider would show in the count, and a
// thread that went on without the result would not see 8 cores.
TEST(CoreDataTest, ConcurrentCollectionsReadTheInventoryOnce)
{
    Fixture fixture(TwoCpus());
    PelmoraGenericCoreDataCollector collector(qvversion::VersionString(1, 2, 3), nullptr, fixture.sources);
    std::vector<std::thread> threads;
    std::atomic<int> eights{0};
    for (int i = 0; i < 4; ++i)
    {
        threads.emplace_back([&] {
            pb::PelmoraGenericCoreData data;
            collector.Collect(data);
            // The comparison adds 1 or 0, so the sum is the number of threads that got the full
            // inventory.
            eights += data.cpu_num_cores() == 8;
        });
    }
    for (auto& thread : threads)
    {
        thread.join();
    }
    EXPECT_EQ(fixture.providers, 1);
    EXPECT_EQ(eights, 4);
}

// Stands at the end of the sender's path: a collected block that is to be sent arrives in
// HandleCoreData, which counts it instead of passing it on.
class RecordingSender final : public PelmoraGenericCoreDataSender
{
public:
    using PelmoraGenericCoreDataSender::PelmoraGenericCoreDataSender;
    std::atomic<int> sent{0};
    // Written before `sent` counts up, read after.
    std::string lastOs;

protected:
    // Runs on the sender's thread while the test reads from its own. lastOs has no lock; the
    // atomic count publishes it, so the string must be written first. This holds as long as no
    // further block arrives while the test reads the string.
    void HandleCoreData(const pb::PelmoraGenericCoreData& data) override
    {
        EXPECT_EQ(data.brumlet_id(), 1234567);
        lastOs = data.os_info().os_readable_version();
        ++sent;
    }
};

// Follows one enabled and one blocked sender through start, timer, new event lists and stop. Both
// share the configuration, the sources and the timer factory.
TEST(CoreDataTest, TheSenderSendsWhenItsEventIsEnabledAndThenDaily)
{
    const auto configuration = qvclientstatistics::StatisticsConfiguration::Instance();
    ASSERT_TRUE(configuration);
    const qvprotobufstatistics::StatisticsEvent enabled("CORE", "T", "S", "ON");
    const qvprotobufstatistics::StatisticsEvent blocked("CORE", "T", "S", "OFF");
    // The configuration is one instance for the whole process, so the list is set before a sender
    // starts and emptied again near the end, where it would otherwise reach later tests.
    configuration->ApplyEventLists({blocked}, std::nullopt);

    Fixture fixture;
    const auto timers = std::make_shared<ManualRecurringTimerFactory>();
    const auto sender =
        std::make_shared<RecordingSender>(enabled, qvversion::VersionString(1, 0, 1), nullptr, fixture.sources, timers);
    // Collections run on the sender's thread: each count is waited for.
    const auto sentReaches = [](const RecordingSender& recording, int count) {
        // Waits for at least the count and then asks for exactly that count, so a send too many
        // that has already arrived fails as well.
        return qvtesting::WaitUntil([&] { return recording.sent >= count; }) && recording.sent == count;
    };
    sender->Initialize();
    EXPECT_TRUE(sentReaches(*sender, 1));  // at once
    // Initialize makes one timer per sender; with the shared factory, index 0 belongs to this
    // sender and index 1 to the quiet one below.
    ASSERT_EQ(timers->timers.size(), 1u);
    EXPECT_EQ(timers->timers[0]->GetInterval(), boost::posix_time::hours(24));
    EXPECT_TRUE(timers->timers[0]->Fire());
    EXPECT_TRUE(sentReaches(*sender, 2));
    // A new Apply that keeps it enabled sends again.
    configuration->ApplyEventLists({blocked}, std::nullopt);
    // The lists are the same as before: the application itself causes the send, not a change in
    // them.
    EXPECT_TRUE(sentReaches(*sender, 3));

    const auto quiet =
        std::make_shared<RecordingSender>(blocked, qvversion::VersionString(1, 0, 1), nullptr, fixture.sources, timers);
    quiet->Initialize();
    EXPECT_EQ(quiet->sent, 0);
    // The daily timer collects anyway; the sending drops a disabled event.
    EXPECT_TRUE(timers->timers[1]->Fire());
    EXPECT_TRUE(sentReaches(*quiet, 1));

    // After the stop all three causes of a send are tried on the first sender: its timer, which no
    // longer fires, newly applied lists and a direct Send. Its count must stay at 3.
    sender->Shutdown();
    quiet->Shutdown();
    EXPECT_FALSE(timers->timers[0]->Fire());
    configuration->ApplyEventLists({}, std::nullopt);
    sender->Send();
    // One deadline serves both waits, so together they take at most 60 seconds. The counts are
    // read only afterwards, when no collection can still be running.
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    EXPECT_TRUE(sender->WaitUntilStopped(deadline));
    EXPECT_TRUE(quiet->WaitUntilStopped(deadline));
    EXPECT_EQ(sender->sent, 3);
    EXPECT_EQ(fixture.providers, 2);  // one collector per sender
}

// The first collection waits for the inventory's tools (lsb_release held
// here): the caller of Send is not held with it, the block goes out once
// the tool has answered, and with its answer.
TEST(CoreDataTest, TheInventoryIsReadOffTheCallersThread)
{
    storetest::TempFolder tools;
    storetest::TempFolder root;
    assettest::HeldTool lsbRelease(tools.Path(), "lsb_release", assettest::kStandinLsbRelease);
    Fixture fixture;
    // The lambda captures the test's locals by reference and runs on the sender's thread. The test
    // therefore waits for that thread at its end, before the folders and the held tool are
    // destroyed.
    fixture.sources.assetDataProvider = [&] {
        return std::make_unique<qvassettracking::AssetDataProviderLin>(nullptr, qvassettracking::MakeToolRunner(),
                                                                       lsbRelease.Settings(), root.Path().string());
    };
    const qvprotobufstatistics::StatisticsEvent event("CORE", "T", "S", "HELD");
    const auto sender =
        std::make_shared<RecordingSender>(event, qvversion::VersionString(1, 0, 1), nullptr, fixture.sources,
                                          std::make_shared<ManualRecurringTimerFactory>());
    // Send is called without Initialize, so no timer or event list plays a part and exactly one
    // collection is asked for.
    sender->Send();
    const pid_t pid = lsbRelease.WaitForRun();
    EXPECT_GT(pid, 0) << "the collection never ran lsb_release";
    EXPECT_EQ(sender->sent, 0) << "Send returned only after the tool had answered";
    // Signal 0 delivers nothing and only asks whether the process exists. Together with the count
    // of 0 it shows that Send came back while the tool was still running.
    EXPECT_EQ(::kill(pid, 0), 0) << "the tool is still held";

    lsbRelease.Release();
    EXPECT_TRUE(qvtesting::WaitUntil([&] { return sender->sent == 1; }));
    EXPECT_EQ(sender->lastOs, assettest::kStandinDistribution);
    sender->Shutdown();
    EXPECT_TRUE(sender->WaitUntilStopped(std::chrono::steady_clock::now() + kStopWait));
}

// A stop during the first collection, with a tool that never ends: the
// tool is killed and reaped before the sender's thread ends, and nothing is
// sent.
TEST(CoreDataTest, AStopEndsTheCollectionAndItsTool)
{
    storetest::TempFolder tools;
    storetest::TempFolder root;
    // The exec makes sleep take over the shell's process, so the pid the test gets is the sleeping
    // process itself and killing it leaves no child behind.
    assettest::HeldTool lsbRelease(tools.Path(), "lsb_release", "exec sleep 100000", std::chrono::seconds(0));
    Fixture fixture;
    fixture.sources.assetDataProvider = [&] {
        return std::make_unique<qvassettracking::AssetDataProviderLin>(nullptr, qvassettracking::MakeToolRunner(),
                                                                       lsbRelease.Settings(), root.Path().string());
    };
    const qvprotobufstatistics::StatisticsEvent event("CORE", "T", "S", "STOP");
    const auto sender =
        std::make_shared<RecordingSender>(event, qvversion::VersionString(1, 0, 1), nullptr, fixture.sources,
                                          std::make_shared<ManualRecurringTimerFactory>());
    sender->Send();
    // The second Send arrives while the first collection is under way or about to start. The stop
    // has to drop this request too, or a block would still be collected and sent after it.
    sender->Send();
    const pid_t pid = lsbRelease.WaitForRun();
    sender->Shutdown();
    const bool stopped = sender->WaitUntilStopped(std::chrono::steady_clock::now() + kStopWait);
    // The fatal checks come after this block because a failing ASSERT returns at once and destroys
    // the folders and sources the thread still uses. Killing the tool by hand lets a collection
    // that missed the stop come to its end first.
    if (!stopped && pid > 0)
    {
        // The thread holds the fixture's sources: let it end first.
        ::kill(pid, SIGKILL);
        sender->WaitUntilStopped(std::chrono::steady_clock::now() + kStopWait);
    }
    ASSERT_GT(pid, 0) << "the collection never ran lsb_release";
    ASSERT_TRUE(stopped) << "the collection went on after the stop";
    // ESRCH proves more than that the tool was killed: a process that has ended but was not reaped
    // still answers signal 0 with success.
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "the tool " << pid << " is still there";
    EXPECT_EQ(sender->sent, 0);
}

// The collector reads the inventory through lshw like the inventory does;
// ids stretched beyond any real machine's still give its CPU and memory.
TEST(CoreDataTest, LongLshwIdsStillGiveTheInventory)
{
    storetest::TempFolder tools;
    storetest::TempFolder root;
    assettest::WriteLsHwScript(tools.Path(), assettest::LsHwWithLongIds());
    qvassettracking::ToolSettings settings;
    // Names just the folder with the script, so the lshw of the machine running the test is not
    // taken.
    settings.folders = {tools.Path().string()};

    Fixture fixture;
    fixture.sources.assetDataProvider = [&] {
        return std::make_unique<qvassettracking::AssetDataProviderLin>(nullptr, qvassettracking::MakeToolRunner(),
                                                                       settings, root.Path().string());
    };
    PelmoraGenericCoreDataCollector collector(qvversion::VersionString(1, 2, 3), nullptr, fixture.sources);
    pb::PelmoraGenericCoreData data;
    collector.Collect(data);
    EXPECT_EQ(data.cpu_num_cores(), 6u);
    EXPECT_EQ(data.cpu_architecture(), pb::PelmoraGenericCoreData::amd64);
    EXPECT_EQ(data.ram_size(), 17179869184ull);
    EXPECT_EQ(data.device_model(), std::string("Dell Inc.\x1f"
                                               "OptiPlex 7060 (085A)"));
}

// On a virtual machine lshw shows one processor node without counts for
// all virtual CPUs: the cores come from /proc/cpuinfo (this machine's
// lshw output and /proc/cpuinfo, 8 virtual CPUs).
TEST(CoreDataTest, VirtualMachineCoresComeFromCpuInfo)
{
    storetest::TempFolder tools;
    storetest::TempFolder root;
    const std::string data = QV_ASSETTRACKING_TEST_DATA_DIR;
    std::ifstream lshw(data + "/lshw-vm.json");
    // Copies the file byte for byte. A file that cannot be opened gives an empty text, which then
    // shows in the checks below.
    assettest::WriteLsHwScript(tools.Path(), std::string(std::istreambuf_iterator<char>(lshw), {}));
    boost::filesystem::create_directories(root.Path() / "proc");
    // The provider takes its proc/cpuinfo below the root folder it is given, so the copy must lie
    // at the same relative path. The folder is made first, since copy_file does not create it.
    boost::filesystem::copy_file(data + "/proc-cpuinfo-vm", root.Path() / "proc" / "cpuinfo");
    qvassettracking::ToolSettings settings;
    settings.folders = {tools.Path().string()};

    Fixture fixture;
    fixture.sources.assetDataProvider = [&] {
        return std::make_unique<qvassettracking::AssetDataProviderLin>(nullptr, qvassettracking::MakeToolRunner(),
                                                                       settings, root.Path().string());
    };
    PelmoraGenericCoreDataCollector collector(qvversion::VersionString(1, 2, 3), nullptr, fixture.sources);
    pb::PelmoraGenericCoreData collected;
    collector.Collect(collected);
    // The single processor node has no count of its own, so taking it for one core would give 1.
    // The memory still comes from lshw: 24 GiB.
    EXPECT_EQ(collected.cpu_num_cores(), 8u);
    EXPECT_EQ(collected.cpu_architecture(), pb::PelmoraGenericCoreData::amd64);
    EXPECT_EQ(collected.ram_size(), 25769803776ull);
}

}  // namespace
