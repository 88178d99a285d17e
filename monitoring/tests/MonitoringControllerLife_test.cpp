// The controller's life on its strand: initialisation and shutdown of the
// stores in order, the bounded wait for the shutdown, what no longer
// happens afterwards, and its release while a tick of its check container
// runs on the strand.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "foundation/testing/CapturingLogSink.h"
#include "foundation/testing/Gate.h"
#include "monitoring/qvpelmoramonitoring/MemoryCheck.h"
#include "monitoring/qvpelmoramonitoring/MonitoringController.h"
#include "monitoring/tests/CheckTestSupport.h"

namespace
{

using qvpelmoramonitoring::MonitoringController;

// Collects the calls of all the fakes in one list, which makes their order across the stores
// comparable. The stores are called on the controller's strand while the test reads from its own
// thread, hence the lock.
class Journal
{
public:
    void Add(std::string entry)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.push_back(std::move(entry));
    }
    // Returns a copy, so a caller can go through the entries while the strand adds more. Two calls
    // may return different lists.
    std::vector<std::string> Entries() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_entries;
};

// Writes a line for each call whose order matters and can fail its start or hold its shutdown. It
// refers to the journal and the gate without owning them, so both have to outlive the controller's
// strand.
class FakeResultStore final : public qvpelmoramonitoring::ICheckResultStore
{
public:
    // `saveGate`: the final save waits there (a big store on a slow disk).
    explicit FakeResultStore(Journal& journal, qvtesting::Gate* saveGate = nullptr)
        : m_journal(journal), m_saveGate(saveGate)
    {
    }
    void Initialize(const boost::posix_time::time_duration& reported,
                    const boost::posix_time::time_duration& failed) override
    {
        // Throws before the journal line is written, so a store that failed to start leaves no
        // "initialised" entry.
        if (failStart)
        {
            throw std::bad_alloc();
        }
        // Puts the two durations into the text so that the expected list pins them as well: 30
        // days read 720:00:00 and 100 days read 2400:00:00.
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
    void Shutdown() override
    {
        // Written before the wait at the gate, so the journal shows that the save began even while
        // it is held.
        m_journal.Add("results shut down");
        if (m_saveGate != nullptr)
        {
            m_saveGate->Arrive();
        }
    }

    // Has to be set before the controller is initialised, as the start reads it on the strand.
    bool failStart = false;

private:
    Journal& m_journal;
    qvtesting::Gate* const m_saveGate;
};

class FakeNodeStore final : public qvpelmoramonitoring::INetworkNodeStore
{
public:
    explicit FakeNodeStore(Journal& journal) : m_journal(journal) {}
    void Initialize(std::uint32_t) override
    {
        if (failStart)
        {
            throw std::bad_alloc();
        }
        m_journal.Add("nodes initialised");
    }
    void ReportPendingNodes() override { m_journal.Add("nodes reported"); }
    // A number no real store was filled with; getting it back from the controller shows that the
    // question was passed on to this store.
    std::size_t GetNumberOfNodes(NodeType) const override { return 3; }
    void Shutdown() override { m_journal.Add("nodes shut down"); }

    bool failStart = false;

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
        if (failStart)
        {
            throw std::bad_alloc();
        }
        // The suffix appears only if the clock that was handed over can be called, so a lost clock
        // changes the entry.
        m_journal.Add("assets started " + boost::posix_time::to_simple_string(reported) + " " +
                      boost::posix_time::to_simple_string(failed) + (clock ? " with clock" : ""));
    }
    void Shutdown() override { m_journal.Add("assets shut down"); }

    bool failStart = false;

private:
    Journal& m_journal;
};

// Shutdown is requested straight after Initialize. The start must still be complete before the
// stop begins, so the journal shows all three starts followed by all three stops in the same store
// order.
TEST(MonitoringControllerLifeTest, ShutdownEndsTheStoresInOrderAndCanBeAwaited)
{
    qvtesting::CapturingLogSink log;
    Journal journal;
    const checktest::TempDir storage;
    MonitoringController::Components components;
    components.storageDirectory = storage.Path().wstring() + L"/";
    // The journal is declared before the components and the controller, so it is destroyed after
    // them and the fakes' references stay valid.
    components.checkResultStore = std::make_shared<FakeResultStore>(journal);
    components.networkNodeStore = std::make_shared<FakeNodeStore>(journal);
    components.assetTracking = std::make_shared<FakeAssetTracking>(journal);
    auto controller = std::make_shared<MonitoringController>(components);

    controller->Initialize([] { return boost::posix_time::second_clock::universal_time(); },
                           qvversion::BuildVersion(15, 2, 7, L"", "", L""));
    controller->Shutdown();
    // Shutdown only begins the stop; the journal is complete once this wait has succeeded, so it
    // is read afterwards.
    ASSERT_TRUE(controller->WaitForShutdown(std::chrono::seconds(10)));

    // Without a logged-in link the connect routine reports nothing.
    EXPECT_EQ(journal.Entries(),
              (std::vector<std::string>{"results initialised 720:00:00 2400:00:00", "nodes initialised",
                                        "assets started 720:00:00 2400:00:00 with clock", "results shut down",
                                        "nodes shut down", "assets shut down"}));
    EXPECT_TRUE(log.Contains(L"MonitoringController::Initialize(): start Monitoring initialization"));
    EXPECT_TRUE(log.Contains(L"MonitoringController::Shutdown(): begin"));
    EXPECT_TRUE(log.Contains(L"MonitoringController::Shutdown(): finish"));
    // The count is still answered after the stop, since the controller keeps the store.
    EXPECT_EQ(controller->GetNetworkNodeCount(1), 3u);
    EXPECT_TRUE(controller->GetRunningCheckTypes().empty());

    // Nothing happens after the shutdown: the connect routine returns at
    // once, check now finds a stopped container.
    controller->OnIpcConnected(qvversion::BuildVersion());
    controller->TriggerCheckNow();
    // A second Shutdown goes through the stores again, so stores have to accept being shut down
    // twice.
    controller->Shutdown();
    ASSERT_TRUE(controller->WaitForShutdown(std::chrono::seconds(10)));
    // Six entries from the first round plus three from the second shutdown make nine. Entry 6, the
    // first new one, is already a shutdown, so the connect and the check-now before it added
    // nothing.
    EXPECT_EQ(journal.Entries().size(), 9u);
    EXPECT_EQ(journal.Entries()[6], "results shut down");
}

// Its stop waits at the gate, as one that waits on others would.
class HeldStartStatistics final : public qvpelmoramonitoring::IStartStatistics
{
public:
    HeldStartStatistics(Journal& journal, qvtesting::Gate& gate) : m_journal(journal), m_gate(gate) {}
    void Start() override {}
    void Shutdown() override
    {
        // Noted before the wait, so its place after the three stores is on record while the stop
        // is still held.
        m_journal.Add("statistics shut down");
        m_gate.Arrive();
    }

private:
    Journal& m_journal;
    qvtesting::Gate& m_gate;
};

// The stores' final saves come first in the stop and are awaited apart from
// the rest of it, which may wait on others; while they run the stop says
// which stores are not saved yet.
TEST(MonitoringControllerLifeTest, TheFinalSavesComeFirstAndAreAwaitedApart)
{
    qvtesting::CapturingLogSink log;
    Journal journal;
    // Two gates stop the strand at two points: one inside the first store's save, the other after
    // all saves but before the stop is finished. The progress can so be read in a known state each
    // time.
    qvtesting::Gate resultsSave;
    qvtesting::Gate statisticsStop;
    const checktest::TempDir storage;
    MonitoringController::Components components;
    components.storageDirectory = storage.Path().wstring() + L"/";
    components.checkResultStore = std::make_shared<FakeResultStore>(journal, &resultsSave);
    components.networkNodeStore = std::make_shared<FakeNodeStore>(journal);
    components.assetTracking = std::make_shared<FakeAssetTracking>(journal);
    components.startStatistics = std::make_shared<HeldStartStatistics>(journal, statisticsStop);
    auto controller = std::make_shared<MonitoringController>(components);
    controller->Initialize([] { return boost::posix_time::ptime(); }, qvversion::BuildVersion());
    // Taken before Shutdown is called, to show that the progress does not count as started while
    // the controller is just running.
    const MonitoringController::FinalSaveProgress before = controller->GetFinalSaveProgress();

    controller->Shutdown();
    // Kept in a variable instead of asserted: an ASSERT here would leave the test while the strand
    // is still held at gates that live in this frame.
    const bool saveBegan = resultsSave.WaitForArrival();
    const MonitoringController::FinalSaveProgress during = controller->GetFinalSaveProgress();
    // A zero wait only asks for the state. The first store is still held, so the answer must be
    // no.
    const bool savedEarly = controller->WaitForFinalSaves(std::chrono::milliseconds(0));
    resultsSave.Open();
    const bool saved = controller->WaitForFinalSaves(std::chrono::seconds(60));
    // The saves are done, but the statistics still wait at their gate, so the stop as a whole
    // cannot be over yet.
    const bool finishedEarly = controller->WaitForShutdown(std::chrono::milliseconds(0));
    const MonitoringController::FinalSaveProgress after = controller->GetFinalSaveProgress();
    // The strand is let go before anything is judged.
    statisticsStop.Open();
    ASSERT_TRUE(controller->WaitForShutdown(std::chrono::seconds(60)));

    EXPECT_FALSE(before.started);
    ASSERT_TRUE(saveBegan) << "the final save waited for the rest of the stop";
    EXPECT_TRUE(during.started);
    EXPECT_EQ(during.saved, 0u);
    EXPECT_EQ(during.total, 3u);
    // Lists the stores in the order in which they are saved; the one being held counts as unsaved
    // until its Shutdown returns.
    EXPECT_EQ(during.unsaved, L"check results, network nodes, inventory");
    EXPECT_FALSE(savedEarly);
    EXPECT_TRUE(saved);
    EXPECT_FALSE(finishedEarly);
    EXPECT_EQ(after.saved, 3u);
    EXPECT_EQ(after.unsaved, L"");
    const std::vector<std::string> entries = journal.Entries();
    // The journal holds three starts and then these four, so the last four entries are the stop.
    const std::vector<std::string> stop(entries.end() - 4, entries.end());
    EXPECT_EQ(stop, (std::vector<std::string>{"results shut down", "nodes shut down", "assets shut down",
                                              "statistics shut down"}));
    EXPECT_TRUE(log.Contains(L"MonitoringController::Shutdown(): the stores are saved"));
}

// A store whose start throws (its load ran out of memory) stops neither the
// other stores' starts nor the rest of the controller's start (which ends
// by taking the restart callback), and the log names it.
TEST(MonitoringControllerLifeTest, AStoreThatFailsToStartStopsNoOther)
{
    // The entries of a start without failure. Their order matches that of the names below, so one
    // index picks both the failing store and its name in the log.
    const std::vector<std::string> started{"results initialised 720:00:00 2400:00:00", "nodes initialised",
                                           "assets started 720:00:00 2400:00:00 with clock"};
    const wchar_t* const names[] = {L"check results", L"network nodes", L"inventory"};
    for (std::size_t failing = 0; failing < started.size(); ++failing)
    {
        SCOPED_TRACE(failing);
        qvtesting::CapturingLogSink log;
        Journal journal;
        const checktest::TempDir storage;
        MonitoringController::Components components;
        components.storageDirectory = storage.Path().wstring() + L"/";
        auto results = std::make_shared<FakeResultStore>(journal);
        auto nodes = std::make_shared<FakeNodeStore>(journal);
        auto assets = std::make_shared<FakeAssetTracking>(journal);
        results->failStart = failing == 0;
        nodes->failStart = failing == 1;
        assets->failStart = failing == 2;
        components.checkResultStore = results;
        components.networkNodeStore = nodes;
        components.assetTracking = assets;
        auto controller = std::make_shared<MonitoringController>(components);
        // Lives in the loop body together with the controller that refers to it, so each case
        // counts from zero.
        std::atomic<int> restarts{0};
        controller->Initialize([] { return boost::posix_time::second_clock::universal_time(); },
                               qvversion::BuildVersion(), [&] { ++restarts; });
        controller->Shutdown();
        ASSERT_TRUE(controller->WaitForShutdown(std::chrono::seconds(10)));
        // The callback is taken at the very end of the start, so a count of one shows that the
        // start ran through in spite of the failure.
        controller->RequestServiceRestart();

        std::vector<std::string> expected = started;
        // With failing = 1, for example, the results and assets entries remain, and they must be
        // the first two in the journal; the shutdown entries come after them.
        expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(failing));
        const std::vector<std::string> entries = journal.Entries();
        // Guards the range below, which would otherwise reach past the end of a shorter journal.
        ASSERT_GE(entries.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(entries.begin(), entries.begin() + 2), expected);
        EXPECT_EQ(restarts.load(), 1) << "the start ended early";
        EXPECT_TRUE(log.Contains(
            300, std::wstring(L"MonitoringController::Initialize(): the ") + names[failing] + L" store did not start"))
            << log.Dump();
    }
}

TEST(MonitoringControllerLifeTest, RestartRequestRunsTheGivenCallback)
{
    qvtesting::CapturingLogSink log;
    Journal journal;
    const checktest::TempDir storage;
    MonitoringController::Components components;
    components.storageDirectory = storage.Path().wstring() + L"/";
    components.checkResultStore = std::make_shared<FakeResultStore>(journal);
    components.networkNodeStore = std::make_shared<FakeNodeStore>(journal);
    components.assetTracking = std::make_shared<FakeAssetTracking>(journal);
    auto controller = std::make_shared<MonitoringController>(components);

    // No callback has been given yet, so this request must run nothing. The count of one at the
    // end therefore comes from the second request alone.
    controller->RequestServiceRestart();
    std::atomic<int> restarts{0};
    controller->Initialize([] { return boost::posix_time::ptime(); }, qvversion::BuildVersion(), [&] { ++restarts; });
    controller->Shutdown();
    ASSERT_TRUE(controller->WaitForShutdown(std::chrono::seconds(10)));
    // The callback is still usable after the shutdown, so a restart can be asked for when the stop
    // is over.
    controller->RequestServiceRestart();
    EXPECT_EQ(restarts.load(), 1);
    EXPECT_TRUE(log.Contains(L"Service restart was requested"));
}

// Reports an hour since boot; the reading after HoldNextReading waits at
// the gate.
class GatedUptime final : public qvtimeutils::ITickCount64
{
public:
    // Derived from the milliseconds, so a reading in either unit can be the one that is held.
    std::uint64_t GetTickCountSec() const override { return GetTickCountMs() / 1000; }
    std::uint64_t GetTickCountMs() const override
    {
        // Exchanging the flag makes the hold count once: a single reading waits, and further
        // readings in the same tick pass straight through.
        if (m_hold.exchange(false))
        {
            gate.Arrive();
        }
        // 3600 seconds times 1000 are 3,600,000 ms. The value never moves, so the container sees
        // no time pass between readings.
        return 3600 * 1000;
    }
    void HoldNextReading() { m_hold = true; }
    mutable checktest::Gate gate;

private:
    mutable std::atomic<bool> m_hold{false};
};

// Builds a memory check for whatever definition it is given, and runs it on a manual executor. A
// started check therefore stays queued and can be counted, without reading any real memory
// figures.
class MemoryCheckFactory final : public qvpelmoramonitoring::IExecutableCheckFactory
{
public:
    std::shared_ptr<qvpelmoramonitoring::ExecutableCheck> Create(
        const std::shared_ptr<qvmonitoringlayer::Check>& definition, const boost::uuids::uuid& policyVersionId,
        const qvpelmoramonitoring::CheckResultCallback& resultCallback, const qvpelmoramonitoring::CheckClock& clock,
        bool newCheck) override
    {
        return std::make_shared<qvpelmoramonitoring::MemoryCheck>(definition, policyVersionId, resultCallback, clock,
                                                                  newCheck, nullptr, executor);
    }
    std::shared_ptr<checktest::ManualDispatcher> executor = std::make_shared<checktest::ManualDispatcher>();
};

// The timer's tick has passed into the check container on the strand when
// the last reference to the controller goes on another thread, as the stop
// callback lets go of it: the container must outlive the tick.
TEST(MonitoringControllerLifeTest, ReleasedWhileATickRunsInItsCheckContainer)
{
    Journal journal;
    // A manual strand runs its work on whichever thread calls RunAll, which lets the test put the
    // tick on a thread of its own choosing.
    auto strand = std::make_shared<checktest::ManualStrand>();
    auto timers = std::make_shared<checktest::ManualRecurringTimerFactory>();
    auto uptime = std::make_shared<GatedUptime>();
    auto factory = std::make_shared<MemoryCheckFactory>();
    const checktest::TempDir storage;
    MonitoringController::Components components;
    components.storageDirectory = storage.Path().wstring() + L"/";
    components.strand = strand;
    components.checkTimerFactory = timers;
    components.checkUptime = uptime;
    components.checkFactory = factory;
    components.checkResultStore = std::make_shared<FakeResultStore>(journal);
    components.networkNodeStore = std::make_shared<FakeNodeStore>(journal);
    components.assetTracking = std::make_shared<FakeAssetTracking>(journal);
    components.startStatistics = std::make_shared<qvpelmoramonitoring::NullStartStatistics>();
    auto controller = std::make_shared<MonitoringController>(components);
    controller->Initialize([] { return boost::posix_time::ptime(); }, qvversion::BuildVersion());
    // The start was only posted to the strand, and nothing runs there until this call.
    strand->RunAll();
    const std::string policy = R"({"PolicyVersionID":"{5b7e0c3a-1111-4222-8333-944455556661}","Checks":[{"CheckID":)"
                               R"("00000000-0000-4000-8000-00000000000a","CheckType":9,"EMailAccount":[],)"
                               R"("Configuration":{"MinimumAvailable":100},"Platform":[3]}]})";
    // The container belongs to the strand, so the policy is set as if from there and not directly
    // from the test's thread.
    strand->Inside([&]() { controller->GetCheckContainer().SetChecks(policy, {}); });
    // A check that is new to the container is started at once, without waiting for a tick.
    ASSERT_EQ(factory->executor->Pending(), 1u);
    // Drops that first start, so that one pending item at the end can only come from the tick.
    factory->executor->Clear();
    ASSERT_EQ(timers->timers.size(), 1u);
    const auto timer = timers->timers[0];
    ASSERT_TRUE(timer->IsArmed());

    // Armed only now, since an earlier hold would have caught a reading made while the policy was
    // being set.
    uptime->HoldNextReading();
    // Firing only posts the tick to the strand; the thread started below is what runs it up to the
    // gate.
    ASSERT_TRUE(timer->Fire());
    std::thread strandThread([&]() { strand->RunAll(); });
    if (!uptime->gate.WaitForArrival())
    {
        // The strand's thread uses this frame: let it end before the test does.
        uptime->gate.Open();
        // Destroying a thread that is still joinable ends the process, so it is joined before the
        // failure returns from the test.
        strandThread.join();
        FAIL() << "the tick never read the uptime";
    }
    // Drops the test's reference while the tick is stopped halfway through the container.
    // Destroying the container here would leave the tick on a dead object once the gate opens.
    controller.reset();
    uptime->gate.Open();
    // The expectations below look at what the other thread changed, so they have to wait for its
    // end.
    strandThread.join();

    // The tick carried on after the release and did its work in full: the check it found due is
    // queued.
    EXPECT_EQ(factory->executor->Pending(), 1u) << "the tick started the check";
    // The other half of the rule: the container lives as long as the tick but no longer, and its
    // end stops the timer.
    EXPECT_TRUE(timer->stopped) << "the container is gone once the tick is over";
    EXPECT_EQ(strand->Pending(), 0u);
    // Removes the started check unrun, so nothing of it is left on the executor when the test
    // ends.
    factory->executor->Clear();
}

}  // namespace
