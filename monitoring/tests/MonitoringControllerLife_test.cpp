// The controller's life on its strand: initialisation and shutdown of the
// stores in order, the bounded wait for the shutdown, and what no longer
// happens afterwards.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/testing/CapturingLogSink.h"
#include "monitoring/qvpelmoramonitoring/MonitoringController.h"

namespace
{

using qvpelmoramonitoring::MonitoringController;

class Journal
{
public:
    void Add(std::string entry)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.push_back(std::move(entry));
    }
    std::vector<std::string> Entries() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_entries;
};

class FakeResultStore final : public qvpelmoramonitoring::ICheckResultStore
{
public:
    explicit FakeResultStore(Journal& journal) : m_journal(journal) {}
    void Initialize(const boost::posix_time::time_duration& reported,
                    const boost::posix_time::time_duration& failed) override
    {
        m_journal.Add("results initialised " + boost::posix_time::to_simple_string(reported) + " " +
                      boost::posix_time::to_simple_string(failed));
    }
    void HandleCheckResult(qvproviderapi::MonitoringData::CheckResult, bool,
                           qvproviderapi::MonitoringData::CheckResultReportOptions) override
    {
    }
    void SetLastPolicyData(const qvpelmoramonitoring::BasicPolicyData&) override {}
    qvpelmoramonitoring::BasicPolicyData GetLastPolicyData() const override { return {}; }
    void ReportNextPendingResult() override { m_journal.Add("results reported"); }
    void Shutdown() override { m_journal.Add("results shut down"); }

private:
    Journal& m_journal;
};

class FakeNodeStore final : public qvpelmoramonitoring::INetworkNodeStore
{
public:
    explicit FakeNodeStore(Journal& journal) : m_journal(journal) {}
    void Initialize(std::uint32_t) override { m_journal.Add("nodes initialised"); }
    void ReportPendingNodes() override { m_journal.Add("nodes reported"); }
    std::size_t GetNumberOfNodes(NodeType) const override { return 3; }
    void Shutdown() override { m_journal.Add("nodes shut down"); }

private:
    Journal& m_journal;
};

class FakeAssetTracking final : public qvpelmoramonitoring::IAssetTracking
{
public:
    explicit FakeAssetTracking(Journal& journal) : m_journal(journal) {}
    void Start(const std::string&, const boost::posix_time::time_duration& reported,
               const boost::posix_time::time_duration& failed, Clock clock) override
    {
        m_journal.Add("assets started " + boost::posix_time::to_simple_string(reported) + " " +
                      boost::posix_time::to_simple_string(failed) + (clock ? " with clock" : ""));
    }
    void Shutdown() override { m_journal.Add("assets shut down"); }

private:
    Journal& m_journal;
};

TEST(MonitoringControllerLifeTest, ShutdownEndsTheStoresInOrderAndCanBeAwaited)
{
    qvtesting::CapturingLogSink log;
    Journal journal;
    MonitoringController::Components components;
    components.checkResultStore = std::make_shared<FakeResultStore>(journal);
    components.networkNodeStore = std::make_shared<FakeNodeStore>(journal);
    components.assetTracking = std::make_shared<FakeAssetTracking>(journal);
    auto controller = std::make_shared<MonitoringController>(components);

    controller->Initialize([] { return boost::posix_time::second_clock::universal_time(); },
                           qvversion::BuildVersion(15, 2, 7, L"", "", L""));
    controller->Shutdown();
    ASSERT_TRUE(controller->WaitForShutdown(std::chrono::seconds(10)));

    // Without a logged-in link the connect routine reports nothing.
    EXPECT_EQ(journal.Entries(),
              (std::vector<std::string>{"results initialised 720:00:00 2400:00:00", "nodes initialised",
                                        "assets started 720:00:00 2400:00:00 with clock", "results shut down",
                                        "nodes shut down", "assets shut down"}));
    EXPECT_TRUE(log.Contains(L"MonitoringController::Initialize(): start Monitoring initialization"));
    EXPECT_TRUE(log.Contains(L"MonitoringController::Shutdown(): begin"));
    EXPECT_TRUE(log.Contains(L"MonitoringController::Shutdown(): finish"));
    EXPECT_EQ(controller->GetNetworkNodeCount(1), 3u);
    EXPECT_TRUE(controller->GetRunningCheckTypes().empty());

    // Nothing happens after the shutdown: the connect routine returns at
    // once, check now finds a stopped container.
    controller->OnIpcConnected(qvversion::BuildVersion());
    controller->TriggerCheckNow();
    controller->Shutdown();
    ASSERT_TRUE(controller->WaitForShutdown(std::chrono::seconds(10)));
    EXPECT_EQ(journal.Entries().size(), 9u);
    EXPECT_EQ(journal.Entries()[6], "results shut down");
}

TEST(MonitoringControllerLifeTest, RestartRequestRunsTheGivenCallback)
{
    qvtesting::CapturingLogSink log;
    Journal journal;
    MonitoringController::Components components;
    components.checkResultStore = std::make_shared<FakeResultStore>(journal);
    components.networkNodeStore = std::make_shared<FakeNodeStore>(journal);
    components.assetTracking = std::make_shared<FakeAssetTracking>(journal);
    auto controller = std::make_shared<MonitoringController>(components);

    controller->RequestServiceRestart();
    std::atomic<int> restarts{0};
    controller->Initialize([] { return boost::posix_time::ptime(); }, qvversion::BuildVersion(), [&] { ++restarts; });
    controller->Shutdown();
    ASSERT_TRUE(controller->WaitForShutdown(std::chrono::seconds(10)));
    controller->RequestServiceRestart();
    EXPECT_EQ(restarts.load(), 1);
    EXPECT_TRUE(log.Contains(L"Service restart was requested"));
}

}  // namespace
