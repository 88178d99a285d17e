// The network-node store: batches, per-address outcomes, the delete state,
// and its file.

#include "monitoringdata/qvpelmoramonitoring/NetworkNodeStorage.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <fstream>
#include <sstream>

#include "foundation/qvapplog/Log.h"
#include "foundation/testing/CapturingLogSink.h"
#include "ipc/qvrcmd/ErrorCategory.h"
#include "monitoringdata/qvmonitoringlayer/ErrorCategory.h"
#include "monitoringdata/qvpelmoramonitoring/CheckResultStorage.h"
#include "monitoringdata/qvpelmoramonitoring/NetworkNodeStorageJson.h"
#include "monitoringdata/qvpelmoramonitoring/ReportDeleteDiscoveryData.h"
#include "monitoringdata/qvpelmoramonitoring/ReportNetworkNodesFactory.h"
#include "monitoringdata/tests/StoreTestSupport.h"

namespace
{

using namespace qvpelmoramonitoring;
using qvproviderapi::MonitoringData::NetworkNode;
namespace pt = boost::posix_time;
namespace Types = qvproviderapi::RMMonitoringCommands::EnumTypes;

// One fixed time for the nodes these tests build, so that two Node() calls with the same arguments
// compare equal, even before and after a reload from the file.
const pt::ptime kNodeDay(boost::gregorian::date(2024, 1, 31), pt::time_duration(10, 15, 0));

// n becomes the last part of an IPv4 address, so it has to stay within 0 to 255; make_address()
// throws on other values.
boost::asio::ip::address Ip(int n)
{
    return boost::asio::ip::make_address("10.0.0." + std::to_string(n));
}

NetworkNode Node(int n, Types::NetworkNodeType type = Types::NNT_Printer, const std::string& sysName = "printer",
                 bool online = true, long upSeconds = 100)
{
    return NetworkNode(type, Ip(n), kNodeDay, "00:11:22:33:44:" + std::to_string(10 + n), sysName, "descr", "1.3.6",
                       pt::seconds(upSeconds), online, qvstd::ByteArray());
}

// The addresses of a 144/18 batch, in order.
std::vector<boost::asio::ip::address> BatchAddresses(const qvbcommand::BCommand& batch)
{
    std::vector<boost::asio::ip::address> addresses;
    // EXPECT rather than ASSERT, because the fatal gtest macros need a function that returns void.
    EXPECT_EQ(batch.GetCommandType(), 144);
    // Parameter 1 holds one serialized command per node, and the address is parameter 2 of that
    // inner command, as text. The order of the records is kept, since the tests compare it with
    // the order in which nodes became pending.
    for (const auto& bytes : batch.GetParamVectorOfByteArray(1).second)
    {
        qvbcommand::BCommand node;
        EXPECT_TRUE(node.TryDeserialize(bytes));
        addresses.push_back(boost::asio::ip::make_address(node.GetParamUtf8String(2).second));
    }
    return addresses;
}

// A 148/18 answer with (address, code) records.
qvbcommand::BCommand Processed(const std::vector<std::pair<int, std::uint32_t>>& entries)
{
    // Code 1 makes the store count an address as reported; the 3 in the partial answer below makes
    // it count as failed. Without entries, parameter 1 is still set, to a list with no records.
    std::vector<qvstd::ByteArray> records;
    for (const auto& [n, code] : entries)
    {
        qvbcommand::BCommand record(149, 18, nullptr);
        record.SetParamUtf8String(1, Ip(n).to_string());
        record.SetParamUInt32(2, code);
        records.push_back(record.Serialize());
    }
    qvbcommand::BCommand answer(148, 18, nullptr);
    answer.SetParamVectorOfByteArray(1, records);
    return answer;
}

// Runs a store without threads, network or real time: the test decides when posted work runs, what
// the main daemon answers and when a timer fires. Make() builds the store and may be called again
// in one test; the folder stays the same, so a later store loads the file an earlier one left
// there.
class NetworkNodeStoreTest : public testing::Test
{
protected:
    // maximum is the number of nodes per batch. Tests that expect all pending nodes in one batch
    // pass 0.
    void Make(bool registered, std::uint32_t maximum)
    {
        settings = storetest::MakeRegistrationSettings(registered);
        const ReportRequestContext context{sender, requestTimers, pt::minutes(3)};
        store = std::make_shared<NetworkNodeStorage>(dispatcher, std::make_shared<ReportNetworkNodesFactory>(context),
                                                     std::make_shared<ReportDeleteDiscoveryData>(context), settings,
                                                     folder.WPath(), retryTimers, pt::minutes(5));
        // Initialize() goes through the dispatcher, and RunAll() completes it before Make()
        // returns, so a test can use the store at once.
        dispatcher->Post([this, maximum] { store->Initialize(maximum); });
        dispatcher->RunAll();
    }
    // Also called by hand between the cases of a table, where one fixture serves several stores:
    // pending timers and captured requests of one case must not reach into the next.
    void TearDown() override
    {
        requestTimers->CancelAll();
        retryTimers->CancelAll();
        sender->sent.clear();
    }

    // Keyed by address, so the checks do not depend on the order in which the store keeps its
    // nodes. at() on the result throws for an address that is not stored, which fails the test.
    std::map<boost::asio::ip::address, NetworkNodeReportState> States() const
    {
        std::map<boost::asio::ip::address, NetworkNodeReportState> states;
        for (const auto& stored : store->GetStoredNodes())
        {
            states[stored.node.GetIPAddress()] = stored.reportState;
        }
        return states;
    }

    // Declared before the store: members are destroyed in reverse order, so the fixture lets go of
    // the store before the folder.
    storetest::TempFolder folder;
    std::shared_ptr<storetest::ManualDispatcher> dispatcher = std::make_shared<storetest::ManualDispatcher>();
    std::shared_ptr<storetest::CapturingSender> sender = std::make_shared<storetest::CapturingSender>();
    std::shared_ptr<storetest::FakeTimerFactory> requestTimers = std::make_shared<storetest::FakeTimerFactory>();
    // Separate from the request timers, so that a test can fire the retry without also letting a
    // request time out.
    std::shared_ptr<storetest::FakeTimerFactory> retryTimers = std::make_shared<storetest::FakeTimerFactory>();
    std::shared_ptr<qvsettings::Settings> settings;
    std::shared_ptr<NetworkNodeStorage> store;
};

TEST_F(NetworkNodeStoreTest, BatchesFollowEachOtherUpToTheMaximum)
{
    // Starting unregistered lets all five nodes collect first; otherwise the first batch could
    // leave before the order of the rest matters.
    Make(false, 2);
    // Deliberately not in address order, so that the batches below can tell order of arrival from
    // order of address.
    store->HandleNetworkNodes({Node(5), Node(3), Node(1), Node(4), Node(2)});
    EXPECT_TRUE(sender->sent.empty()) << "nothing is reported while not registered";
    // Registration alone starts the reporting of what is already stored; the nodes are not handed
    // over again.
    settings->SetValue(kMonitoringServiceRegisteredKey, true);
    dispatcher->RunAll();

    // Report-state order is the order of arrival.
    const std::vector<std::vector<int>> batches{{5, 3}, {1, 4}, {2}};
    for (std::size_t i = 0; i < batches.size(); ++i)
    {
        // Exactly i + 1 requests: the next batch must not leave before the one before it is
        // answered.
        ASSERT_EQ(sender->sent.size(), i + 1) << "batch " << i;
        std::vector<boost::asio::ip::address> expected;
        for (int n : batches[i])
        {
            expected.push_back(Ip(n));
        }
        EXPECT_EQ(BatchAddresses(sender->sent[i].command), expected) << "batch " << i;
        std::vector<std::pair<int, std::uint32_t>> processed;
        for (int n : batches[i])
        {
            processed.push_back({n, 1});
        }
        // Confirming every address of the batch is what releases the next one.
        sender->AnswerNext({}, Processed(processed));
    }
    // Five nodes at two per batch make 2 + 2 + 1, and the last answer leaves nothing pending that
    // could start a fourth request.
    EXPECT_EQ(sender->sent.size(), 3u);
    for (const auto& [address, state] : States())
    {
        EXPECT_EQ(state, NetworkNodeReported) << address;
    }
    EXPECT_EQ(store->GetReportedNodeAddresses().size(), 5u);
}

// Four nodes with a maximum of three: .1 to .3 form the first batch and .4 stays behind. Whether a
// second request leaves right after the answer shows whether the store went on to .4 or is waiting
// for its retry timer.
TEST_F(NetworkNodeStoreTest, EachAddressGetsItsOutcomeAndFailuresClassify)
{
    struct Case
    {
        const char* name;
        boost::system::error_code error;
        qvbcommand::BCommand answer;
        std::vector<NetworkNodeReportState> states;  // of 10.0.0.1 to .3
        // True if the outcome is final for the batch, so that the store goes on at once; false if
        // it waits for the retry timer.
        bool nextFollows;
    };
    qvbcommand::BCommand broken(148, 18, nullptr);
    // A record length of 200, little-endian in four bytes, followed by a single byte of data, so
    // the list cannot be split into records.
    const std::uint8_t shortRecord[] = {200, 0, 0, 0, 1};
    broken.SetParamData(1, shortRecord, sizeof(shortRecord));
    // An answer that arrives settles the whole batch: in the partial one .1 has code 1 and is
    // reported, .2 has code 3 and fails, and .3 fails because it is not named. A refusal fails all
    // three as well. A transport error says nothing about the nodes, so they stay unreported and
    // are sent again.
    const Case cases[] = {
        {"partial answer",
         {},
         Processed({{1, 1}, {2, 3}}),
         {NetworkNodeReported, NetworkNodeFailed, NetworkNodeFailed},
         true},
        {"empty list", {}, Processed({}), {NetworkNodeFailed, NetworkNodeFailed, NetworkNodeFailed}, true},
        {"records that cannot be split", {}, broken, {NetworkNodeFailed, NetworkNodeFailed, NetworkNodeFailed}, true},
        {"refused",
         qvmonitoringlayer::make_error_code(1),
         {},
         {NetworkNodeFailed, NetworkNodeFailed, NetworkNodeFailed},
         true},
        {"transport",
         qvrcmd::MakeErrorCode(qvrcmd::ErrorCategory::NoRoute),
         {},
         {NetworkNodeUnreported, NetworkNodeUnreported, NetworkNodeUnreported},
         false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TearDown();
        // The old store is released before its file is removed, and both happen before Make();
        // with the file still there, the new store would load the nodes and states of the case
        // before.
        store.reset();
        boost::filesystem::remove(folder.Path() / kNetworkNodesStorageFileName);
        sender = std::make_shared<storetest::CapturingSender>();
        Make(true, 3);
        store->HandleNetworkNodes({Node(1), Node(2), Node(3), Node(4)});
        ASSERT_EQ(sender->sent.size(), 1u);
        sender->AnswerNext(c.error, c.answer);
        const auto states = States();
        for (int n = 1; n <= 3; ++n)
        {
            // Addresses count from 1, the expected states from 0.
            EXPECT_EQ(states.at(Ip(n)), c.states[n - 1]) << n;
        }
        // After a final outcome .4 follows at once as the second request; after a transport error
        // the first request stays the only one.
        EXPECT_EQ(sender->sent.size(), c.nextFollows ? 2u : 1u);
        if (!c.nextFollows)
        {
            // Firing the retry timer stands for the wait of five minutes. The repeated batch is
            // full again with three nodes, as none of the four was settled.
            retryTimers->FireAll();
            dispatcher->RunAll();
            ASSERT_EQ(sender->sent.size(), 2u);
            EXPECT_EQ(BatchAddresses(sender->sent[1].command).size(), 3u);
        }
    }
}

TEST_F(NetworkNodeStoreTest, RediscoveryResetsOnlyRealChanges)
{
    Make(true, 0);
    store->HandleNetworkNodes({Node(1), Node(2)});
    // Both nodes have to be reported first; only then can a reset to unreported be seen.
    sender->AnswerNext({}, Processed({{1, 1}, {2, 1}}));
    // Up time and online flag differ: unchanged. SysName differs: changed.
    store->HandleNetworkNodes(
        {Node(1, Types::NNT_Printer, "printer", false, 999), Node(2, Types::NNT_Printer, "renamed")});
    EXPECT_EQ(States().at(Ip(1)), NetworkNodeReported);
    // One more request, and it names .2 alone: the renamed node is pending again, while .1 keeps
    // its reported state.
    ASSERT_EQ(sender->sent.size(), 2u);
    EXPECT_EQ(BatchAddresses(sender->sent[1].command), std::vector<boost::asio::ip::address>{Ip(2)});
    sender->AnswerNext({}, Processed({{2, 1}}));

    // Here the online state does count, unlike in the rediscovery above: .1 becomes unreported and
    // leaves as the third request. The unknown .9 is ignored, as the count of two printers below
    // shows.
    store->UpdateNodeStates({{Ip(1), false}, {Ip(9), true}});
    EXPECT_EQ(States().at(Ip(1)), NetworkNodeUnreported);
    ASSERT_EQ(sender->sent.size(), 3u);
    EXPECT_EQ(store->GetNumberOfNodes(Types::NNT_Printer), 2u);
    EXPECT_EQ(store->GetNodeAddresses(Types::NNT_Printer), (std::vector<boost::asio::ip::address>{Ip(1), Ip(2)}));
    EXPECT_TRUE(store->GetNodeAddresses(Types::NNT_Other).empty());
}

// Discovery and the node-state check go on while a batch is out; the main
// daemon's answer names the addresses of the batch as they were sent.
TEST_F(NetworkNodeStoreTest, ANodeChangedWhileItsReportIsOutIsReportedAgain)
{
    Make(true, 0);
    // With a maximum of 0 all three nodes are in the request that stays unanswered while .1 and .2
    // change.
    store->HandleNetworkNodes({Node(1), Node(2), Node(3)});
    ASSERT_EQ(sender->sent.size(), 1u);
    // Meanwhile: .1 renamed, .2 went offline; .3 unchanged.
    store->HandleNetworkNodes({Node(1, Types::NNT_Printer, "renamed")});
    store->UpdateNodeStates({{Ip(2), false}});
    ASSERT_EQ(sender->sent.size(), 1u) << "one report at a time";
    // The answer also names an address that was not in the batch.
    sender->AnswerNext({}, Processed({{1, 1}, {2, 1}, {3, 1}, {9, 1}}));

    const auto states = States();
    // The answer confirms all three, but it settles .3 alone: what was confirmed for .1 and .2 is
    // the data from before their change. Marking them reported would lose the rename and the
    // offline state.
    EXPECT_EQ(states.at(Ip(3)), NetworkNodeReported);
    ASSERT_EQ(sender->sent.size(), 2u) << "the changed nodes go at once";
    EXPECT_EQ(BatchAddresses(sender->sent[1].command), (std::vector<boost::asio::ip::address>{Ip(1), Ip(2)}));
    // An address in the answer that the store does not hold must not create an entry.
    EXPECT_EQ(states.count(Ip(9)), 0u);
    qvbcommand::BCommand renamed;
    // Record 0 is .1, as checked above; parameter 5 of a node is its SysName.
    ASSERT_TRUE(renamed.TryDeserialize(sender->sent[1].command.GetParamVectorOfByteArray(1).second.at(0)));
    EXPECT_EQ(renamed.GetParamUtf8String(5).second, "renamed") << "the new data, not the old";

    // Nothing changed while this second batch was out, so its answer settles both nodes.
    sender->AnswerNext({}, Processed({{1, 1}, {2, 1}}));
    for (const auto& [address, state] : States())
    {
        EXPECT_EQ(state, NetworkNodeReported) << address;
    }
}

TEST_F(NetworkNodeStoreTest, TheDeleteStateIsReportedSavedAndReplacedByNewData)
{
    // Unregistered, so the deletion stays unreported and its first state can be read from the file
    // before a request changes it.
    Make(false, 0);
    store->HandleNetworkNodes({Node(1)});
    store->DeleteAllNodes();
    store->HandleNetworkNodes({});  // changes nothing
    dispatcher->RunAll();
    // The deleted node is gone and 0 stands for an unreported deletion. The text is compared
    // exactly, tabs and line ends included.
    EXPECT_EQ(storetest::ReadText(store->GetFilePath()), "{\n\t\"DeleteReportState\" : 0\n}\n");

    settings->SetValue(kMonitoringServiceRegisteredKey, true);
    dispatcher->RunAll();
    // One request, of type 171 for the deletion; the node that was deleted before registration is
    // not sent.
    ASSERT_EQ(sender->sent.size(), 1u);
    EXPECT_EQ(sender->sent[0].command.GetCommandType(), 171);
    qvbcommand::BCommand result(172, 18, nullptr);
    // Code 1 in the answer of type 172 confirms the deletion, which the file then shows as state
    // 1.
    result.SetParamUInt32(1, 1);
    sender->AnswerNext({}, result);
    dispatcher->RunAll();
    EXPECT_EQ(storetest::ReadText(store->GetFilePath()), "{\n\t\"DeleteReportState\" : 1\n}\n");

    // A refused deletion is not sent again.
    store->DeleteAllNodes();
    // A new deletion is reported even though an earlier one was already confirmed.
    ASSERT_EQ(sender->sent.size(), 2u);
    sender->AnswerNext(qvmonitoringlayer::make_error_code(3));
    EXPECT_EQ(store->GetDeleteReportState(), DeleteDiscoveryDataRefused);
    // Refused is a final state: asking for pending reports adds no request.
    store->ReportPendingNodes();
    EXPECT_EQ(sender->sent.size(), 2u);

    // New data while a deletion is unreported: it is never reported.
    settings->SetValue(kMonitoringServiceRegisteredKey, false);
    dispatcher->RunAll();
    store->DeleteAllNodes();
    store->HandleNetworkNodes({Node(7)});
    EXPECT_EQ(store->GetDeleteReportState(), DeleteDiscoveryDataNothingToReport);
    settings->SetValue(kMonitoringServiceRegisteredKey, true);
    dispatcher->RunAll();
    // The third request carries the new node. A deletion still pending would have shown up here as
    // another 171.
    ASSERT_EQ(sender->sent.size(), 3u);
    EXPECT_EQ(sender->sent[2].command.GetCommandType(), 144);
}

TEST_F(NetworkNodeStoreTest, FileRoundTripAndTolerantLoading)
{
    {
        Make(false, 0);
        // Bridge ports are kept inside a node as serialized bytes, so the file has to carry binary
        // data through JSON unchanged.
        qvstd::ByteArray ports = qvproviderapi::MonitoringData::ToByteArray(
            std::vector<qvproviderapi::MonitoringData::BridgePort>{{"aa:bb", 3}, {"cc:dd", 4}});
        const NetworkNode withPorts(Types::NNT_RouterOrSwitch, boost::asio::ip::make_address("fe80::1"), kNodeDay,
                                    "mac", "router", "d", "1.3", pt::seconds(5), true, ports);
        store->HandleNetworkNodes({Node(2), withPorts});
        // This store is shut down and released before the second Make(), whose store reads the
        // file left in the same folder.
        store->Shutdown();
        store.reset();
        settings.reset();
    }
    Make(false, 0);
    const auto nodes = store->GetStoredNodes();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].node, Node(2)) << "IPv4 first";
    EXPECT_EQ(nodes[1].node.GetIPAddress(), boost::asio::ip::make_address("fe80::1"));
    std::vector<qvproviderapi::MonitoringData::BridgePort> ports;
    // Reading the ports back from the loaded bytes shows that the binary data survived the file.
    qvproviderapi::MonitoringData::FromByteArray(nodes[1].node.GetBridgePortData(), ports);
    EXPECT_EQ(ports.size(), 2u);

    struct Case
    {
        const char* name;
        std::string text;
        std::size_t nodes;
        DeleteDiscoveryDataReportState deleteState;
        // Text the log must contain, or nullptr where the case does not check the log.
        const wchar_t* logged;
    };
    // An unfinished object: SysUpTime, ReportState and the closing brace are added per case, so
    // that a case can give them odd values or leave one out.
    const std::string element =
        R"({"NodeType":4,"IPAddress":"10.0.0.1","DiscoveredAt":"20240131T101500","PhysAddress":"m",)"
        R"("SysName":"n","SysDescr":"d","SysObjectID":"o","IsOnline":true,)";
    const Case cases[] = {
        {"nodes and a delete state",
         R"({"DeleteReportState":0,"NetworkNodes":[)" + element + R"("SysUpTime":5,"ReportState":1}]})", 1,
         DeleteDiscoveryDataNothingToReport, nullptr},
        {"delete state only", R"({"DeleteReportState":0})", 0, DeleteDiscoveryDataUnreported, nullptr},
        {"unknown report state", R"({"NetworkNodes":[)" + element + R"("SysUpTime":5,"ReportState":9}]})", 1,
         DeleteDiscoveryDataNothingToReport, L"unknown ReportState 9"},
        {"huge up time", R"({"NetworkNodes":[)" + element + R"("SysUpTime":9223372036854775807,"ReportState":1}]})", 1,
         DeleteDiscoveryDataNothingToReport, L"clamped"},
        // Each beside a usable node: a file of which no node is usable is
        // set aside (below).
        {"address that is not one",
         R"({"NetworkNodes":[)" + std::string(element).replace(element.find("10.0.0.1"), 8, "10.0.0.x") +
             R"("SysUpTime":5,"ReportState":1},)" +
             std::string(element).replace(element.find("10.0.0.1"), 8, "10.0.0.2") +
             R"("SysUpTime":5,"ReportState":1}]})",
         1, DeleteDiscoveryDataNothingToReport, L"ParseOptionalIPAddress(): Exception"},
        {"missing member",
         R"({"NetworkNodes":[)" + element + R"("ReportState":1},)" +
             std::string(element).replace(element.find("10.0.0.1"), 8, "10.0.0.2") +
             R"("SysUpTime":5,"ReportState":1}]})",
         1, DeleteDiscoveryDataNothingToReport, nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Created before the text is parsed, so that it catches what the parser logs.
        qvtesting::CapturingLogSink sink;
        std::vector<std::pair<NetworkNode, NetworkNodeReportState>> loaded;
        // Also the expected value where the text has no delete state, so those cases hold whether
        // or not the callback runs.
        DeleteDiscoveryDataReportState deleteState = DeleteDiscoveryDataNothingToReport;
        ASSERT_TRUE(JsonToNetworkNodeStorage(
            c.text,
            [&](const NetworkNode& node, NetworkNodeReportState state) {
                loaded.push_back({node, state});
            },
            [&](DeleteDiscoveryDataReportState state) { deleteState = state; }));
        EXPECT_EQ(loaded.size(), c.nodes);
        EXPECT_EQ(deleteState, c.deleteState);
        if (c.logged)
        {
            EXPECT_TRUE(sink.Contains(c.logged));
        }
        if (c.nodes == 1 && c.logged && std::wstring(c.logged) == L"unknown ReportState 9")
        {
            EXPECT_EQ(loaded[0].second, NetworkNodeUnreported);
        }
        if (c.nodes == 1 && c.logged && std::wstring(c.logged) == L"clamped")
        {
            // Clamped to something still huge, more than 1000 years, and not wrapped around to a
            // small or negative time.
            EXPECT_GT(loaded[0].first.GetSysUpTime(), pt::hours(24 * 365 * 1000));
        }
    }
    // The top level has to be an object; an array is refused even when it is empty.
    EXPECT_FALSE(JsonToNetworkNodeStorage("[]", nullptr, nullptr));
    // Nodes of which none can be loaded: the file is unusable.
    EXPECT_FALSE(
        JsonToNetworkNodeStorage(R"({"NetworkNodes":[)" + element + R"("ReportState":1}]})", nullptr, nullptr));
    EXPECT_FALSE(JsonToNetworkNodeStorage(R"({"NetworkNodes":[{},{},{}]})", nullptr, nullptr));
    // An empty list is a valid file without nodes, unlike a list in which no entry can be used.
    EXPECT_TRUE(JsonToNetworkNodeStorage(R"({"NetworkNodes":[]})", nullptr, nullptr));
}

}  // namespace
