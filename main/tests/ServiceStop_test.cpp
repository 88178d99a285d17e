// The service's stop: it returns (and the frame says "Shutdown complete")
// only once the stores' final saves are done, however long a save takes;
// meanwhile it says it waits, and the watchdog's report counts the stores
// not saved yet.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <memory>
#include <string>
#include <thread>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/testing/Gate.h"
#include "ipc/testing/TestInterProcessClient.h"
#include "main/qvpelmoramonitoring/ServiceCallbacks.h"
#include "main/qvpelmoraservicebase/ServiceWrapper.h"
#include "monitoring/qvpelmoramonitoring/IAssetTracking.h"
#include "monitoring/qvpelmoramonitoring/MonitoringController.h"

namespace
{

using qvpelmoramonitoring::MonitoringController;

// Its final save waits at the gate, as a big store on a slow disk does.
class SlowResultStore final : public qvpelmoramonitoring::ICheckResultStore
{
public:
    explicit SlowResultStore(qvtesting::Gate& save) : m_save(save) {}
    void Initialize(const boost::posix_time::time_duration&, const boost::posix_time::time_duration&) override {}
    void HandleCheckResult(qvproviderapi::MonitoringData::CheckResult, bool,
                           qvproviderapi::MonitoringData::CheckResultReportOptions) override
    {
    }
    void SetLastPolicyData(const qvpelmoramonitoring::BasicPolicyData&) override {}
    qvpelmoramonitoring::BasicPolicyData GetLastPolicyData() const override { return {}; }
    void ReportNextPendingResult() override {}
    void Shutdown() override
    {
        m_save.Arrive();
        QV_LOG(qvapplog::LogLevel::Info, L"test: the check results are written");
    }

private:
    qvtesting::Gate& m_save;
};

class QuietNodeStore final : public qvpelmoramonitoring::INetworkNodeStore
{
public:
    void Initialize(std::uint32_t) override {}
    void ReportPendingNodes() override {}
    std::size_t GetNumberOfNodes(NodeType) const override { return 0; }
    void Shutdown() override {}
};

// A controller whose check-result store's final save waits at `save`.
struct StoppingService
{
    explicit StoppingService(qvtesting::Gate& save)
    {
        MonitoringController::Components components;
        components.storageDirectory = qvstd::Utf8ToWide(folder + "/");
        components.checkResultStore = std::make_shared<SlowResultStore>(save);
        components.networkNodeStore = std::make_shared<QuietNodeStore>();
        components.assetTracking = std::make_shared<qvpelmoramonitoring::NullAssetTracking>();
        components.startStatistics = std::make_shared<qvpelmoramonitoring::NullStartStatistics>();
        objects->controller = std::make_shared<MonitoringController>(components);
        objects->controller->Initialize([] { return boost::posix_time::ptime(); }, qvversion::BuildVersion());
    }
    ~StoppingService() { ::rmdir(folder.c_str()); }

    static std::string MakeFolder()
    {
        char name[] = "/tmp/qv-stop-XXXXXX";
        return ::mkdtemp(name) != nullptr ? name : "/tmp";
    }

    const std::string folder = MakeFolder();
    const std::shared_ptr<qvpelmoramonitoring::ServiceObjects> objects =
        std::make_shared<qvpelmoramonitoring::ServiceObjects>();
};

// What the watchdog would say, were it to end the stop now.
void ReportAsTheWatchdogWould()
{
    if (const auto report = qvpelmoraservicebase::ServiceWrapper::GetWatchdogReport())
    {
        report();
    }
}

TEST(ServiceStopTest, ReturnsOnlyAfterTheFinalSavesAndAWatchdogLetsASaveUnderWayEnd)
{
    qvtesting::CapturingLogSink log;
    qvtesting::Gate save;
    StoppingService service(save);
    const auto objects = service.objects;

    std::atomic<bool> returned{false};
    std::thread stop([&] {
        qvpelmoramonitoring::StopServiceObjects(*objects);
        returned = true;
    });
    const bool saving = save.WaitForArrival();
    // The stop says it waits for the save (after its notice interval); one
    // that gives up on the save returns instead.
    const bool waitedOrReturned =
        qvtesting::WaitUntil([&] { return returned.load() || log.Contains(L"waiting for the final saves"); });
    const bool returnedDuringTheSave = returned.load();
    // The watchdog expires now: it waits for the save under way.
    std::thread watchdog(ReportAsTheWatchdogWould);
    const bool watchdogWaits = qvtesting::WaitUntil([&] { return log.Contains(L"the final saves are under way"); });
    save.Open();
    watchdog.join();
    stop.join();

    ASSERT_TRUE(saving) << "the stop never saved";
    EXPECT_TRUE(waitedOrReturned);
    EXPECT_FALSE(returnedDuringTheSave) << "the stop returned before its final save was done";
    EXPECT_TRUE(watchdogWaits);
    EXPECT_FALSE(log.Contains(L"stores not saved")) << "the save under way was counted as lost";
    EXPECT_TRUE(log.Contains(L"MonitoringController::Shutdown(): the stores are saved"));
    EXPECT_FALSE(qvpelmoraservicebase::ServiceWrapper::GetWatchdogReport()) << "the report outlives the stop";
    EXPECT_EQ(objects->controller, nullptr);
}

// The controller's strand is held (by something that waits on an outside
// party) when the stop comes: the saves cannot begin, and the watchdog
// counts every store as not saved instead of waiting for them.
TEST(ServiceStopTest, AWatchdogCountsTheStoresWhoseSavesNeverBegan)
{
    qvtesting::CapturingLogSink log;
    qvtesting::Gate save;
    save.Open();
    StoppingService service(save);
    const auto objects = service.objects;
    qvtesting::Gate held;
    objects->controller->GetStrand()->Post([&held] { held.Arrive(); });
    const bool holding = held.WaitForArrival();

    std::thread stop([&] { qvpelmoramonitoring::StopServiceObjects(*objects); });
    const bool waiting = qvtesting::WaitUntil([&] { return log.Contains(L"waiting for the final saves"); });
    ReportAsTheWatchdogWould();
    held.Open();
    stop.join();

    ASSERT_TRUE(holding);
    EXPECT_TRUE(waiting);
    EXPECT_FALSE(log.Contains(L"the final saves are under way"));
    EXPECT_TRUE(log.Contains(qvapplog::LogLevel::Critical,
                             L"3 of 3 stores not saved (check results, network nodes, inventory), their saves never "
                             L"started; what they took since their last write is lost"));
}

}  // namespace
