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
#include "monitoring/qvpelmoramonitoring/InterProcessMonitoring.h"
#include "monitoring/qvpelmoramonitoring/MonitoringController.h"
#include "monitoring/testing/StandinServiceLink.h"
#include "settings/qvremotesettings/IpcRemoteSettingsHandler.h"
#include "tests/support/StandinSettingsDelivery.h"

namespace
{

using qvpelmoramonitoring::MonitoringController;

// Its final save waits at the gate, as a big store on a slow disk does.
class SlowResultStore final : public qvpelmoramonitoring::ICheckResultStore
{
public:
    // `backlog`: what its file lacks, before the final save and after it.
    SlowResultStore(qvtesting::Gate& save, qvpelmoramonitoring::StoreBacklog before,
                    qvpelmoramonitoring::StoreBacklog after)
        : m_save(save), m_before(before), m_after(after)
    {
    }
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
        m_saved = true;
        QV_LOG(qvapplog::LogLevel::Info, L"test: the check results are written");
    }
    qvpelmoramonitoring::StoreBacklog GetBacklog() const override { return m_saved ? m_after : m_before; }

private:
    qvtesting::Gate& m_save;
    const qvpelmoramonitoring::StoreBacklog m_before;
    const qvpelmoramonitoring::StoreBacklog m_after;
    std::atomic<bool> m_saved{false};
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
    explicit StoppingService(qvtesting::Gate& save, qvpelmoramonitoring::StoreBacklog before = {},
                             qvpelmoramonitoring::StoreBacklog after = {},
                             std::shared_ptr<qvpelmoramonitoring::IAssetTracking> assets =
                                 std::make_shared<qvpelmoramonitoring::NullAssetTracking>())
    {
        MonitoringController::Components components;
        components.storageDirectory = qvstd::Utf8ToWide(folder + "/");
        components.checkResultStore = std::make_shared<SlowResultStore>(save, before, after);
        components.networkNodeStore = std::make_shared<QuietNodeStore>();
        components.assetTracking = std::move(assets);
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
    // 16 results made since the store's last write: the watchdog's end
    // loses them, and says so.
    StoppingService service(save, {true, 16}, {});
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
                             L"started; what they took since their last write is lost: 16 results not reported yet "
                             L"(check results 16)"));
}

// What a store's file lacks of what it took.
class BehindAssets final : public qvpelmoramonitoring::IAssetTracking
{
public:
    explicit BehindAssets(qvpelmoramonitoring::StoreBacklog after) : m_after(after) {}
    void Start(const std::string&, const boost::posix_time::time_duration&, const boost::posix_time::time_duration&,
               Clock) override
    {
    }
    void Shutdown() override { m_stopped = true; }
    qvpelmoramonitoring::StoreBacklog GetBacklog() const override
    {
        return m_stopped ? m_after : qvpelmoramonitoring::StoreBacklog{};
    }

private:
    const qvpelmoramonitoring::StoreBacklog m_after;
    std::atomic<bool> m_stopped{false};
};

// A final save that fails (a full or read-only disk) is not retried: the
// stop reports the loss, which the frame turns into the exit status, and
// the log counts it per store. A store whose file lacks nothing after its
// save, however much it held before, is no loss; a store that fails with
// nothing pending is a failed save all the same.
TEST(ServiceStopTest, AFinalSaveThatFailsMakesTheStopReportALoss)
{
    using qvpelmoramonitoring::StoreBacklog;
    struct Case
    {
        const char* name;
        StoreBacklog resultsAfter;
        StoreBacklog assetsAfter;
        bool kept;
        const wchar_t* said;
    };
    const Case cases[] = {
        {"all saved", {}, {}, true, nullptr},
        {"the results' save failed",
         {true, 16},
         {},
         false,
         L"a final save failed; lost: 16 results not reported yet (check results 16)"},
        {"the inventory's save failed, nothing pending",
         {},
         {true, 0},
         false,
         L"a final save failed; lost: 0 results not reported yet (inventory 0)"},
        {"both failed",
         {true, 3},
         {true, 2},
         false,
         L"a final save failed; lost: 5 results not reported yet (check results 3, inventory 2)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        qvtesting::CapturingLogSink log;
        qvtesting::Gate save;
        save.Open();
        StoppingService service(save, {true, 40}, c.resultsAfter, std::make_shared<BehindAssets>(c.assetsAfter));
        const auto objects = service.objects;
        EXPECT_EQ(qvpelmoramonitoring::StopServiceObjects(*objects), c.kept);
        if (c.said != nullptr)
        {
            EXPECT_TRUE(log.Contains(
                qvapplog::LogLevel::Critical,
                L"CommonMain::StopCallback(): " + std::wstring(c.said) + L"; the stop ends with a failure status"));
            EXPECT_FALSE(log.Contains(L"the stores are saved"));
        }
        else
        {
            EXPECT_FALSE(log.Contains(L"a final save failed"));
            EXPECT_TRUE(log.Contains(L"the stores are saved"));
        }
    }
}

// The stop against the stand-in main daemon over a loopback link.
class ServiceStopLink : public qvtesting::StandinServiceLink
{
};

// A settings change the main daemon sends once the stop has begun (the
// final saves under way) is neither applied nor answered as applied: from
// its start the stop takes no received command. One sent before the stop
// is applied and answered.
TEST_F(ServiceStopLink, ASettingsChangeReceivedAfterTheStopBeganIsNotAnsweredAsApplied)
{
    qvtesting::CapturingLogSink log;
    qvtesting::Gate save;
    StoppingService service(save);
    const auto objects = service.objects;
    const std::shared_ptr<qvsettings::Settings> settings = MakeSettings();
    m_ipc = std::make_shared<qvpelmoramonitoring::InterProcessMonitoring>(
        objects->controller, qvversion::BuildVersion(15, 2, 7, L"", "", L""), nullptr, CommandChannels(), nullptr,
        LinkOptions());
    m_ipc->SetRemoteSettingsHandler(
        qvhelper::CreateSettingsReception(qvstd::nn_shared_ptr<qvsettings::Settings>(settings), m_ipc));
    ConnectToStandin(std::chrono::seconds(60));
    if (HasFatalFailure())
    {
        save.Open();
        return;
    }
    m_ipc->SetReadyToProcessCommands(true);
    objects->interProcess = m_ipc;
    const auto synchronise = [](bool loggedIn) {
        qvstandin::SettingsContainer container;
        container.entries = {{u"Is_Logged_In", qvstandin::BoolBytes(loggedIn), qvstandin::kFlagBool, std::nullopt}};
        return qvstandin::MakeSettingsCommand(96, qvstandin::SerializeContainer(container));
    };
    const auto syncAnswers = [&] {
        const auto received = m_daemon.GetReceivedCommands();
        return std::count_if(received.begin(), received.end(), qvstandin::IsCommand(1, 108));
    };

    ASSERT_TRUE(m_daemon.Send(synchronise(true)));
    ASSERT_TRUE(qvtesting::WaitUntil([&] { return syncAnswers() == 1; }));
    ASSERT_TRUE(settings->GetBool(L"Is_Logged_In"));

    std::thread stop([&] { qvpelmoramonitoring::StopServiceObjects(*objects); });
    const bool saving = save.WaitForArrival();
    const bool sent = m_daemon.Send(synchronise(false));
    const bool settled =
        qvtesting::WaitUntil([&] { return log.Contains(L"received after the stop began") || syncAnswers() > 1; });
    save.Open();
    stop.join();

    ASSERT_TRUE(saving) << "the stop never saved";
    ASSERT_TRUE(sent);
    EXPECT_TRUE(settled);
    EXPECT_EQ(syncAnswers(), 1) << "a change received after the stop began was answered as applied";
    EXPECT_TRUE(settings->GetBool(L"Is_Logged_In")) << "a change received after the stop began was applied";
    EXPECT_TRUE(log.Contains(L"InterProcessBase: dropping CC=1 CT=96, received after the stop began")) << log.Dump();
}

}  // namespace
