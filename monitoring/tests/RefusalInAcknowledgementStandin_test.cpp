// Check-result and network-node reports that the main daemon refuses in
// its acknowledgement ("RemoteManagement" named there, no answer command),
// sent through the real command sender, relay and IPC client to the
// stand-in main daemon: the requests hear the monitoring side's refusal,
// which their stores take as a definite outcome, not a failed transport
// to be retried.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <mutex>

#include "foundation/testing/CapturingLogSink.h"
#include "ipc/qvinterprocessbase/IpcSettings.h"
#include "ipc/qvinterprocessbase/SecureNetwork.h"
#include "ipc/qvpelmoracommon/AckUnwrapper.h"
#include "ipc/qvpelmoracommon/IPCCommandSender.h"
#include "ipc/testing/InMemoryIpcSettings.h"
#include "ipc/testing/ManualTimerFactory.h"
#include "ipc/testing/TestInterProcessClient.h"
#include "monitoringdata/RemoteManagementHelper/AckWrapper.h"
#include "monitoringdata/qvmonitoringlayer/ErrorCategory.h"
#include "monitoringdata/qvpelmoramonitoring/ReportCheckResultFactory.h"
#include "monitoringdata/qvpelmoramonitoring/ReportNetworkNodesFactory.h"
#include "tests/support/StandinIpcScripts.h"
#include "tests/support/StandinMainDaemon.h"

namespace
{

using namespace qvpelmoramonitoring;
using qvbcommand::BCommand;
namespace pt = boost::posix_time;

// The monitoring destination (11) refuses everything with
// "RemoteManagement" 3 in the acknowledgement.
struct RefusingLink
{
    // Builds the whole chain in order: the scripted daemon, the client, the relay on top of the
    // client, the connection, and finally the sender that goes through the relay.
    RefusingLink()
    {
        // As the service does at start, before its link is used.
        RemoteManagementHelper::RegisterIpcHooks();
        // The scripts are in place before the client connects, so the daemon can already answer
        // the first commands of the registration.
        qvstandin::ScriptRegistration(daemon);
        qvstandin::ScriptDisconnectClosesLink(daemon);
        qvstandin::ScriptSecureNetwork(
            daemon, [](const BCommand&) { return qvstandin::RefuseInAcknowledgement(3, "RemoteManagement"); });
        qvinterprocessbase::InterProcessBase::Options options;
        // The client, the relay and the report requests share this one manual factory, so the test
        // holds their timers in one place.
        options.timerFactory = timers;
        options.shutdownState = std::make_shared<qvinterprocessbase::IpcShutdownState>();
        client = qvtesting::TestInterProcessClient::Create(std::move(options));
        qvinterprocessbase::SecureNetworkOptions relayOptions;
        // The relay gets a callback to the client, and the client is handed the relay below. A
        // strong pointer in the callback could close a ring in which each keeps the other alive.
        // Once the client is gone, lock() yields null.
        const std::weak_ptr<qvtesting::TestInterProcessClient> weakClient = client;
        relayOptions.ipc = [weakClient] { return weakClient.lock(); };
        relayOptions.timerFactory = timers;
        relay = std::make_shared<qvinterprocessbase::SecureNetwork>(std::move(relayOptions));
        client->SetRelay(relay);
        relay->ObserveLinkOf(*client);
        auto ipcSettings = std::make_shared<qvinterprocessbase::IpcSettings>(
            daemon.Port(), false, false, qvinterprocessbase::IpcAuthSettings::Defaults());
        // Kept as a flag because the fatal googletest assertions can't be used in a constructor.
        // The test asserts it before it sends anything.
        connected = client->ConnectToOtherProcess(std::nullopt, true, true, ipcSettings) == 0;
        client->SetReadyToProcessCommands(true);

        settings->Set(L"Is_Logged_In", true);
        settings->Set(L"MonitoringInstallationType", 2);
        qvpelmoracommon::InterProcess::IPCCommandSenderChannels channels;
        // Captures a copy of the shared pointer instead of `this`, so the channel stays valid by
        // itself and keeps the relay alive as long as the sender holds it.
        channels.secureNetwork = [relay = relay] { return relay; };
        sender = std::make_shared<qvpelmoracommon::InterProcess::IPCCommandSender>(settings, channels);
    }
    // Shuts the client down first and then runs the cancelled timers, while the daemon and the
    // relay still exist. The acknowledgement unwrapper is set through a free function and not on
    // this object, so it is emptied here to keep it from reaching into later tests.
    ~RefusingLink()
    {
        client->ShutDown(qvinterprocessbase::UserEnd, false);
        timers->RunCancelled();
        qvpelmoracommon::InterProcess::SetAckUnwrapper({});
    }

    ReportRequestContext Context() { return {sender, timers, pt::minutes(3)}; }

    // Members are destroyed in reverse order, so the timers and the daemon outlive the client, the
    // relay and the sender, which are declared after them.
    std::shared_ptr<qvtesting::ManualTimerFactory> timers = qvtesting::ManualTimerFactory::Create();
    qvstandin::StandinMainDaemon daemon;
    std::shared_ptr<qvtesting::TestInterProcessClient> client;
    std::shared_ptr<qvinterprocessbase::SecureNetwork> relay;
    std::shared_ptr<qvtesting::InMemoryIpcSettings> settings = std::make_shared<qvtesting::InMemoryIpcSettings>();
    std::shared_ptr<qvpelmoracommon::InterProcess::IPCCommandSender> sender;
    bool connected = false;
};

// Builds a result with fixed, non-nil ids and a fixed date. Its content doesn't affect the
// outcome, because the script refuses without looking at the command.
qvproviderapi::MonitoringData::CheckResult Result()
{
    boost::uuids::uuid id{};
    id.data[15] = 2;
    boost::uuids::uuid check{};
    check.data[0] = 7;
    return qvproviderapi::MonitoringData::CheckResult(id, {}, 1, pt::ptime(boost::gregorian::date(2024, 1, 31)), check,
                                                      check, pt::ptime(), 0, {});
}

TEST(RefusalInAcknowledgementStandin, CheckResultAndNetworkNodeReportsHearTheRefusal)
{
    // Checked before the link is built, so a run without root rights ends as skipped and not as a
    // failed connection.
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "the peer check needs a root-owned stand-in";
    }
    qvtesting::CapturingLogSink log;
    RefusingLink link;
    ASSERT_TRUE(link.connected);
    // Uses the same number 3 that the script puts into its refusal. Error codes are equal only
    // when value and category both match, so a transport error that happens to have the value 3
    // would not pass.
    const boost::system::error_code refusal = qvmonitoringlayer::make_error_code(3);

    std::mutex mutex;
    std::atomic<int> checkCalls{0};
    boost::system::error_code checkOutcome;
    // The outcome is written under the mutex and the counter is raised last. Whoever sees the
    // counter above zero and then takes the mutex therefore reads a complete outcome.
    ReportCheckResultFactory(link.Context())
        .Create(Result(), std::nullopt, 0, [&](const boost::uuids::uuid&, const boost::system::error_code& error) {
            const std::lock_guard<std::mutex> lock(mutex);
            checkOutcome = error;
            ++checkCalls;
        });
    // Waits on the atomic counter alone, without the mutex, so the callback is never blocked by
    // the waiting thread. On a timeout the captured log is printed.
    ASSERT_TRUE(qvtesting::WaitUntil([&] { return checkCalls > 0; })) << log.Dump();
    {
        const std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(checkOutcome, refusal) << checkOutcome.category().name() << ":" << checkOutcome.value();
    }

    std::vector<qvproviderapi::MonitoringData::NetworkNode> nodes;
    for (int n = 1; n <= 2; ++n)
    {
        // Each node gets its own address, because the processed map is looked up by address. Two
        // equal ones would leave fewer than the two entries expected below.
        nodes.emplace_back(qvproviderapi::RMMonitoringCommands::EnumTypes::NNT_Printer,
                           boost::asio::ip::make_address("10.0.0." + std::to_string(n)), pt::ptime(), "", "", "", "",
                           pt::seconds(0), true, qvstd::ByteArray());
    }
    std::atomic<int> nodeCalls{0};
    boost::system::error_code nodeOutcome;
    ProcessedAddressMap processed;
    // The report is held in a local variable until the end of the test, so it stays alive while
    // its answer is pending. It is sent by the explicit Start below.
    auto report = ReportNetworkNodesFactory(link.Context())
                      .Create(nodes, [&](const ProcessedAddressMap& map, const boost::system::error_code& error) {
                          const std::lock_guard<std::mutex> lock(mutex);
                          processed = map;
                          nodeOutcome = error;
                          ++nodeCalls;
                      });
    report->Start();
    ASSERT_TRUE(qvtesting::WaitUntil([&] { return nodeCalls > 0; })) << log.Dump();
    // Held to the end of the test, so a late callback could not change the map while the loop
    // walks through it.
    const std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(nodeOutcome, refusal) << nodeOutcome.category().name() << ":" << nodeOutcome.value();
    ASSERT_EQ(processed.size(), 2u);
    // A refusal covers the whole report, yet the callback still gets one entry for each node,
    // marked as not processed, instead of an empty map.
    for (const auto& [address, code] : processed)
    {
        EXPECT_EQ(code, qvproviderapi::RMMonitoringCommands::NetworkNodesDiscovery::PNA_NotProcessed)
            << address.to_string();
    }
    // A repeated callback up to this point would raise a counter to 2, so this also shows that
    // neither request has reported its refusal twice.
    EXPECT_EQ(checkCalls, 1);
    EXPECT_EQ(nodeCalls, 1);
}

}  // namespace
