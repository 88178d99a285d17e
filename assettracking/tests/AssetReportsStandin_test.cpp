// Asset reports end to end: the store sends through the real secure-network
// relay and IPC client to the stand-in main daemon, which receives command
// 93 addressed to destination 87 and answers 94 with success or a failure
// result, refuses the report in its acknowledgement, or does not answer at
// all (the relay's own time-out, fired by the test). States 1, 2 and 0
// follow; a restarted store reports what was left pending, and only that.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "assettracking/qvassettracking/AssetTrackingStorage.h"
#include "foundation/qvasyncwrapper/AsioStrand.h"
#include "foundation/qvasyncwrapper/IOService.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/testing/HexBytes.h"
#include "ipc/qvinterprocessbase/IpcSettings.h"
#include "ipc/testing/ManualTimerFactory.h"
#include "ipc/testing/TestInterProcessClient.h"
#include "monitoringdata/RemoteManagementHelper/AckWrapper.h"
#include "monitoringdata/tests/StoreTestSupport.h"
#include "tests/support/StandinIpcScripts.h"
#include "tests/support/StandinMainDaemon.h"

namespace
{

using namespace qvassettracking;
using qvbcommand::BCommand;
using namespace std::chrono_literals;

enum class Answer
{
    Success,
    Failure,
    // The main daemon names the monitoring side's refusal in its
    // acknowledgement, without an answer command.
    RefusedInAcknowledgement,
    None,
};

struct Link
{
    Link()
    {
        // As the service does at start, before its link is used.
        RemoteManagementHelper::RegisterIpcHooks();
        qvstandin::ScriptRegistration(daemon);
        qvstandin::ScriptDisconnectClosesLink(daemon);
        qvstandin::ScriptSecureNetwork(daemon, [this](const BCommand& send) {
            qvstandin::SecureNetworkReply reply;
            const BCommand report = qvstandin::PayloadOf(send);
            if (answer == Answer::None || report.GetCommandType() != 93)
            {
                reply.answer = false;
                return reply;
            }
            if (answer == Answer::RefusedInAcknowledgement)
            {
                return qvstandin::RefuseInAcknowledgement(3, "RemoteManagement");
            }
            return qvstandin::AnswerAssetReport(answer == Answer::Success ? 0 : 3);
        });
        qvinterprocessbase::InterProcessBase::Options options;
        options.timerFactory = timers;
        options.shutdownState = std::make_shared<qvinterprocessbase::IpcShutdownState>();
        client = qvtesting::TestInterProcessClient::Create(std::move(options));
        qvinterprocessbase::SecureNetworkOptions relayOptions;
        const std::weak_ptr<qvtesting::TestInterProcessClient> weakClient = client;
        relayOptions.ipc = [weakClient] { return weakClient.lock(); };
        relayOptions.timerFactory = timers;
        relay = std::make_shared<qvinterprocessbase::SecureNetwork>(std::move(relayOptions));
        client->SetRelay(relay);
        relay->ObserveLinkOf(*client);
        auto settings = std::make_shared<qvinterprocessbase::IpcSettings>(
            daemon.Port(), false, false, qvinterprocessbase::IpcAuthSettings::Defaults());
        connected = client->ConnectToOtherProcess(std::nullopt, true, true, settings) == 0;
        client->SetReadyToProcessCommands(true);
    }
    ~Link()
    {
        client->ShutDown(qvinterprocessbase::UserEnd, false);
        timers->RunCancelled();
    }

    std::atomic<Answer> answer{Answer::Success};
    std::shared_ptr<qvtesting::ManualTimerFactory> timers = qvtesting::ManualTimerFactory::Create();
    qvstandin::StandinMainDaemon daemon;
    std::shared_ptr<qvtesting::TestInterProcessClient> client;
    std::shared_ptr<qvinterprocessbase::SecureNetwork> relay;
    bool connected = false;
};

std::shared_ptr<AssetTrackingStorage> OpenStore(const storetest::TempFolder& folder, Link& link)
{
    auto strand = std::make_shared<qvasyncwrapper::AsioStrand>(*qvasyncwrapper::GetIOService());
    auto store = std::make_shared<AssetTrackingStorage>(strand, storetest::MakeRegistrationSettings(true),
                                                        folder.WPath(), L"MonitoringServiceRegistered");
    const SecureNetworkSource network = [relay = link.relay] { return relay; };
    store->Initialize(std::make_shared<ReportAssetTrackingFactoryPM<qvmonitoringlayer::SSystemInformation>>(network),
                      std::make_shared<ReportAssetTrackingFactoryPM<qvmonitoringlayer::SHardwareInformation>>(network),
                      std::make_shared<ReportAssetTrackingFactoryPM<SSoftwareProducts>>(network),
                      boost::posix_time::hours(24), boost::posix_time::hours(24),
                      [] { return boost::posix_time::microsec_clock::universal_time(); });
    return store;
}

qvmonitoringlayer::SSystemInformation NamedSystem(const std::string& name)
{
    qvmonitoringlayer::SSystemInformation info;
    info.SystemName = name;
    return info;
}

std::size_t SendsOf(qvstandin::StandinMainDaemon& daemon, const boost::uuids::uuid& entry)
{
    std::size_t count = 0;
    for (const BCommand& command : daemon.GetReceivedCommands())
    {
        if (command.GetCommandType() == 75 && qvstandin::PayloadOf(command).GetParamUuid(1).second == entry)
        {
            ++count;
        }
    }
    return count;
}

bool StateIs(const AssetTrackingStorage& store, std::size_t index, AssetTrackingReportState state)
{
    return qvtesting::WaitUntil([&] {
        const auto entries = store.GetSystemEntries();
        return entries.size() > index && entries[entries.size() - 1 - index].ReportState == state;
    });
}

// The received report: sent as command 75 to destination 87, payload 93/97.
BCommand ReceivedReport(qvstandin::StandinMainDaemon& daemon)
{
    const auto send = daemon.WaitForCommand([](const BCommand& c) { return c.GetCommandType() == 75; });
    if (!send)
    {
        ADD_FAILURE() << "no report arrived";
        return BCommand();
    }
    const auto destination = send->GetParamByteArray(2);
    EXPECT_EQ(std::vector<std::uint8_t>(destination.begin(), destination.end()), qvtesting::HexBytes("57 00 00 00"));
    const BCommand report = qvstandin::PayloadOf(*send);
    EXPECT_EQ(report.GetCommandType(), 93);
    EXPECT_EQ(report.GetCommandClass(), 97);
    return report;
}

TEST(AssetReportsStandinTest, AnswersSetTheStatesAndARestartReportsWhatWasPending)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "the peer check needs a root-owned stand-in";
    }
    qvtesting::CapturingLogSink log;
    storetest::TempFolder folder;
    Link link;
    ASSERT_TRUE(link.connected);
    auto store = OpenStore(folder, link);

    // Success: state 1.
    store->HandleSystemInfo(NamedSystem("first"));
    const BCommand first = ReceivedReport(link.daemon);
    ASSERT_TRUE(StateIs(*store, 0, Reported));
    EXPECT_EQ(first.GetParamUuid(1).second, store->GetSystemEntries()[0].ID);
    EXPECT_EQ(first.GetParamUInt32(3).second, 1u);
    BCommand payload;
    ASSERT_TRUE(payload.TryDeserialize(first.GetParamByteArray(4)));
    EXPECT_EQ(payload.GetCommandType(), 106);
    EXPECT_EQ(payload.GetParamUtf8String(1).second, "first");

    // Answer 94 with a failure result: state 2.
    link.answer = Answer::Failure;
    store->HandleSystemInfo(NamedSystem("second"));
    ReceivedReport(link.daemon);
    ASSERT_TRUE(StateIs(*store, 1, ReportFailed));

    // No answer: the relay's deadline ends the report, the entry stays 0.
    link.answer = Answer::None;
    store->HandleSystemInfo(NamedSystem("third"));
    const BCommand third = ReceivedReport(link.daemon);
    ASSERT_TRUE(qvtesting::WaitUntil([&] { return link.timers->FireAll() > 0; }));
    ASSERT_TRUE(qvtesting::WaitUntil([&] {
        // Until the completion has run, the same record is not sent again.
        store->HandleSystemInfo(NamedSystem("third"));
        return link.daemon.GetReceivedCommands().size() > 0 &&
               link.daemon.WaitForCommand([](const BCommand& c) { return c.GetCommandType() == 75; }, 100ms);
    }));
    EXPECT_EQ(store->GetSystemEntries()[0].ReportState, NotReported);

    // A restart with the daemon answering again: the pending entry goes out
    // under its own ID and becomes 1.
    store->Shutdown();
    link.timers->FireAll();
    ASSERT_TRUE(qvtesting::WaitUntil([&] { return link.relay->GetPendingCount() == 0; }));
    // The final saves ran (they hold the store until then).
    ASSERT_TRUE(qvtesting::WaitUntil([&] { return store.use_count() == 1; }));
    store.reset();
    link.answer = Answer::Success;
    store = OpenStore(folder, link);
    BCommand again;
    ASSERT_TRUE(qvtesting::WaitUntil([&] {
        const auto send = link.daemon.WaitForCommand([](const BCommand& c) { return c.GetCommandType() == 75; }, 100ms);
        if (send)
        {
            again = qvstandin::PayloadOf(*send);
        }
        return send && again.GetParamUuid(1).second == third.GetParamUuid(1).second;
    }));
    ASSERT_TRUE(StateIs(*store, 2, Reported)) << log.Dump();
    const auto entries = store->GetSystemEntries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].ReportState, Reported);
    EXPECT_EQ(entries[1].ReportState, ReportFailed);
    EXPECT_EQ(entries[2].ReportState, Reported);
    store->Shutdown();
}

// The main daemon names "RemoteManagement" 3 in its acknowledgement of
// the report: a refusal like a 94 with a failure result. The entry is
// marked failed, and neither the next report nor a restart sends it again.
TEST(AssetReportsStandinTest, ARefusalInTheAcknowledgementMarksTheEntryFailedForGood)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "the peer check needs a root-owned stand-in";
    }
    qvtesting::CapturingLogSink log;
    storetest::TempFolder folder;
    Link link;
    ASSERT_TRUE(link.connected);
    auto store = OpenStore(folder, link);

    link.answer = Answer::RefusedInAcknowledgement;
    store->HandleSystemInfo(NamedSystem("refused"));
    const BCommand refused = ReceivedReport(link.daemon);
    const boost::uuids::uuid refusedId = refused.GetParamUuid(1).second;
    ASSERT_TRUE(StateIs(*store, 0, ReportFailed)) << log.Dump();

    // The next entry goes out at once and on its own.
    link.answer = Answer::Success;
    store->HandleSystemInfo(NamedSystem("next"));
    ReceivedReport(link.daemon);
    ASSERT_TRUE(StateIs(*store, 1, Reported)) << log.Dump();

    // A restart on the same folder: the refusal was kept, and a report
    // made after the restart is answered without the refused entry going
    // out before or after it.
    store->Shutdown();
    ASSERT_TRUE(qvtesting::WaitUntil([&] { return link.relay->GetPendingCount() == 0; }));
    ASSERT_TRUE(qvtesting::WaitUntil([&] { return store.use_count() == 1; }));
    store.reset();
    store = OpenStore(folder, link);
    store->HandleSystemInfo(NamedSystem("after restart"));
    ReceivedReport(link.daemon);
    ASSERT_TRUE(StateIs(*store, 2, Reported)) << log.Dump();
    store->Shutdown();
    ASSERT_TRUE(qvtesting::WaitUntil([&] { return link.relay->GetPendingCount() == 0; }));

    const auto entries = store->GetSystemEntries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2].ID, refusedId);
    EXPECT_EQ(entries[2].ReportState, ReportFailed);
    EXPECT_EQ(entries[1].ReportState, Reported);
    EXPECT_EQ(entries[0].ReportState, Reported);
    EXPECT_EQ(SendsOf(link.daemon, refusedId), 1u);
}

}  // namespace
