// The inventory's tools never hold the controller's strand: while the start
// statistics wait for lsb_release (a stand-in the test holds), a result
// reaches the store's file and a handler posted to the strand runs; the
// statistics go out once the tool has answered, with its answer. A stop
// while both inventory collections wait for tools that never end kills
// those tools, and the controller's stop is over only once they are gone.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "assettracking/qvassettracking/AssetDataProviderLin.h"
#include "assettracking/qvassettracking/AssetTracking.h"
#include "assettracking/qvassettracking/AssetTrackingStorage.h"
#include "assettracking/qvassettracking/DebianSoftwareDataProvider.h"
#include "assettracking/qvassettracking/ToolRunner.h"
#include "assettracking/testing/HeldTool.h"
#include "foundation/qvasyncwrapper/AsioStrand.h"
#include "foundation/qvasyncwrapper/IOService.h"
#include "foundation/testing/CapturingLogSink.h"
#include "ipc/testing/TestInterProcessClient.h"
#include "monitoring/qvpelmoramonitoring/AssetTrackingService.h"
#include "monitoring/qvpelmoramonitoring/MonitoringController.h"
#include "monitoring/qvpelmoramonitoring/PelmoraMonitoringStartStatistics.h"
#include "monitoring/tests/CheckTestSupport.h"
#include "monitoringdata/qvpelmoramonitoring/CheckResultStorage.h"
#include "monitoringdata/tests/StoreTestSupport.h"
#include "statistics/qvclientstatistics/StatisticsConfiguration.h"
#include "statistics/qvpelmoraservicebase/PelmoraStatisticsEvent.h"

namespace
{

using qvpelmoramonitoring::MonitoringController;
namespace pt = boost::posix_time;

// For what ends at once when it works; a failure pays for it.
constexpr auto kWait = std::chrono::seconds(60);

const qvprotobufstatistics::StatisticsEvent& MonitoringStart()
{
    return qvpelmoraservicebase::GetPelmoraStatisticsEvents().monitoringStart;
}

// The monitoring start event enabled for the test's life, and nothing after.
class StartEventEnabled
{
public:
    StartEventEnabled()
    {
        qvclientstatistics::StatisticsConfiguration::Instance()->ApplyEventLists(
            {}, qvclientstatistics::StatisticsConfiguration::EventList{MonitoringStart()});
    }
    ~StartEventEnabled()
    {
        qvclientstatistics::StatisticsConfiguration::Instance()->ApplyEventLists(
            {}, qvclientstatistics::StatisticsConfiguration::EventList{});
    }
};

// The service's start statistics, reading the inventory with the tools in
// `tools` and the release files below `root`.
std::shared_ptr<qvpelmoramonitoring::PelmoraMonitoringStartStatistics> StartStatistics(
    const qvassettracking::ToolSettings& tools, const std::string& root)
{
    qvpelmoraservicebase::PelmoraGenericCoreDataCollector::Sources sources;
    sources.assetDataProvider = [tools, root] {
        return std::make_unique<qvassettracking::AssetDataProviderLin>(nullptr, qvassettracking::MakeToolRunner(),
                                                                       tools, root);
    };
    return std::make_shared<qvpelmoramonitoring::PelmoraMonitoringStartStatistics>(
        std::weak_ptr<qvpelmoramonitoring::IStartStatisticsProvider>(), MonitoringStart(),
        qvversion::VersionString(1, 0, 7), nullptr, std::move(sources),
        std::make_shared<checktest::ManualRecurringTimerFactory>());
}

std::string ReadText(const boost::filesystem::path& path)
{
    std::ifstream in(path.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Network discovery does not run on this platform: its store stays empty.
class NoNodes final : public qvpelmoramonitoring::INetworkNodeStore
{
public:
    void Initialize(std::uint32_t) override {}
    void ReportPendingNodes() override {}
    std::size_t GetNumberOfNodes(NodeType) const override { return 0; }
    void Shutdown() override {}
};

bool IsGone(pid_t pid)
{
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(InventoryOffTheStrandTest, TheStrandStoresAndRunsWhileTheStartStatisticsWaitForTheirTools)
{
    qvtesting::CapturingLogSink log(qvapplog::LogLevel::Info);
    const StartEventEnabled enabled;
    storetest::TempFolder tools;
    storetest::TempFolder root;
    storetest::TempFolder storage;
    // Held past the waits below, so that a strand it blocked fails them.
    assettest::HeldTool lsbRelease(tools.Path(), "lsb_release", assettest::kStandinLsbRelease, 2 * kWait);

    const auto strand = std::make_shared<qvasyncwrapper::AsioStrand>(*qvasyncwrapper::GetIOService());
    const auto store = std::make_shared<qvpelmoramonitoring::CheckResultStorage>(
        strand, nullptr, storetest::MakeRegistrationSettings(false), storage.WPath());
    MonitoringController::Components components;
    components.storageDirectory = storage.WPath() + L"/";
    components.strand = strand;
    components.networkNodeStore = std::make_shared<NoNodes>();
    components.checkResultStore = store;
    components.assetTracking = std::make_shared<qvpelmoramonitoring::NullAssetTracking>();
    components.startStatistics = StartStatistics(lsbRelease.Settings(), root.Path().string());
    const auto controller = std::make_shared<MonitoringController>(components);
    controller->Initialize([] { return pt::microsec_clock::universal_time(); },
                           qvversion::BuildVersion(15, 2, 7, L"", "", L""));

    const pid_t pid = lsbRelease.WaitForRun();
    ASSERT_GT(pid, 0) << "the start statistics never ran lsb_release";

    // A result made now is in the file while the tool is still held.
    const auto result = qvproviderapi::MonitoringData::CreateCheckResult(
        2, pt::microsec_clock::universal_time(), boost::uuids::uuid{{1}}, boost::uuids::uuid{{2}}, qvstd::ByteArray());
    store->HandleCheckResult(result, true, 0);
    const std::string id = boost::uuids::to_string(result.GetCheckResultID());
    const bool saved =
        qvtesting::WaitUntil([&] { return ReadText(store->GetFilePath()).find(id) != std::string::npos; }, kWait);
    std::atomic<bool> ran{false};
    strand->Post([&ran] { ran = true; });
    const bool posted = qvtesting::WaitUntil([&] { return ran.load(); }, kWait);
    const bool stillHeld = ::kill(pid, 0) == 0;
    EXPECT_FALSE(log.Contains(L" - OS VersionString: ")) << "the statistics went out before the tool answered";
    lsbRelease.Release();
    EXPECT_TRUE(saved) << "the result did not reach the file while the tool ran";
    EXPECT_TRUE(posted) << "a handler posted to the strand did not run while the tool ran";
    EXPECT_TRUE(stillHeld) << "the tool had ended before";

    // The statistics wait for the tool and carry its answer.
    EXPECT_TRUE(qvtesting::WaitUntil(
        [&] { return log.Contains(std::wstring(L" - OS VersionString: ") + L"Standin 7 (held)"); }, kWait));
    controller->Shutdown();
    EXPECT_TRUE(controller->WaitForShutdown(kWait));
}

TEST(InventoryOffTheStrandTest, AStopKillsTheToolsOfBothCollectionsBeforeItIsOver)
{
    qvtesting::CapturingLogSink log;
    const StartEventEnabled enabled;
    storetest::TempFolder statisticsTools;
    storetest::TempFolder assetTools;
    storetest::TempFolder root;
    storetest::TempFolder storage;
    // Both hang for good: only a kill ends them.
    assettest::HeldTool lsbRelease(statisticsTools.Path(), "lsb_release", "exec sleep 100000", std::chrono::seconds(0));
    assettest::HeldTool lshw(assetTools.Path(), "lshw", "exec sleep 100000", std::chrono::seconds(0));

    const auto strand = std::make_shared<qvasyncwrapper::AsioStrand>(*qvasyncwrapper::GetIOService());
    const auto assetToolSettings = lshw.Settings();
    const auto runner = qvassettracking::MakeToolRunner();
    auto provider = std::make_unique<qvassettracking::AssetDataProviderLin>(
        std::make_shared<qvassettracking::DebianSoftwareDataProvider>(runner, assetToolSettings), runner,
        assetToolSettings, root.Path().string());
    auto tracking = std::make_shared<qvassettracking::AssetTracking>(
        std::move(provider), std::make_shared<checktest::ManualRecurringTimerFactory>());
    auto assetStore = std::make_shared<qvassettracking::AssetTrackingStorage>(
        strand, nullptr, storage.WPath(), qvpelmoramonitoring::kMonitoringServiceRegisteredKey);
    MonitoringController::Components components;
    components.storageDirectory = storage.WPath() + L"/";
    components.strand = strand;
    components.checkResultStore = std::make_shared<qvpelmoramonitoring::CheckResultStorage>(
        strand, nullptr, storetest::MakeRegistrationSettings(false), storage.WPath());
    components.networkNodeStore = std::make_shared<NoNodes>();
    components.assetTracking = std::make_shared<qvpelmoramonitoring::AssetTrackingService>(tracking, assetStore);
    components.startStatistics = StartStatistics(lsbRelease.Settings(), root.Path().string());
    auto controller = std::make_shared<MonitoringController>(components);
    controller->Initialize([] { return pt::microsec_clock::universal_time(); },
                           qvversion::BuildVersion(15, 2, 7, L"", "", L""));

    const pid_t statisticsTool = lsbRelease.WaitForRun();
    const pid_t assetTool = lshw.WaitForRun();
    controller->Shutdown();
    const bool over = controller->WaitForShutdown(kWait);
    if (!over)
    {
        // The collections' threads use this frame's tools: let them end.
        for (const pid_t pid : {statisticsTool, assetTool})
        {
            if (pid > 0)
            {
                ::kill(pid, SIGKILL);
            }
        }
        controller->WaitForShutdown(kWait);
    }
    ASSERT_GT(statisticsTool, 0) << "the start statistics never ran lsb_release";
    ASSERT_GT(assetTool, 0) << "the inventory never ran lshw";
    ASSERT_TRUE(over) << "the stop was not over while the tools ran";
    EXPECT_TRUE(IsGone(statisticsTool)) << "lsb_release " << statisticsTool << " outlived the stop";
    EXPECT_TRUE(IsGone(assetTool)) << "lshw " << assetTool << " outlived the stop";
    EXPECT_TRUE(log.Contains(L"MonitoringController::Shutdown(): finish"));
    EXPECT_FALSE(log.Contains(L"did not end"));
}

}  // namespace
