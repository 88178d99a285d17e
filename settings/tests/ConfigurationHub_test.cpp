// The configuration hub: one registration per feature, withdrawal with the
// last registration, renewal with the same uuid, delivery of feature data,
// decision data; against a recording IPC object and over loopback against
// the stand-in main daemon.

#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>
#include <future>

#include "foundation/qvapplog/Log.h"
#include "foundation/testing/CapturingLogSink.h"
#include "ipc/qvinterprocessbase/IpcSettings.h"
#include "ipc/qvinterprocessbase/PeerValidator.h"
#include "ipc/testing/ManualTimerFactory.h"
#include "ipc/testing/RecordingInterProcess.h"
#include "ipc/testing/TestInterProcessClient.h"
#include "settings/qvconfiguration/InterProcessConfigurationHub.h"
#include "tests/support/StandinIpcScripts.h"
#include "tests/support/StandinMainDaemon.h"

namespace
{

using qvbcommand::BCommand;
using qvconfiguration::FeatureID;
using qvconfiguration::FeatureRegistration;

// Type 110 of class 1 carries registrations, withdrawals and deliveries alike; param 1 tells them
// apart (4, 6 and 7 in these tests). This one is a delivery, as the main daemon would send it.
BCommand FeatureData(std::uint32_t feature, std::vector<qvstd::ByteArray> items)
{
    BCommand command(110, 1, nullptr);
    command.SetParamUInt32(1, 7);
    command.SetParamUInt32(4, feature);
    command.SetParamVectorOfByteArray(5, items);
    return command;
}

TEST(ConfigurationHubTest, RegistrationsWithdrawalsRenewalAndData)
{
    auto ipc = std::make_shared<qvtesting::RecordingInterProcess>();
    auto hub = std::make_shared<qvconfiguration::InterProcessConfigurationHub>(ipc, 0x8000, [] { return 3u; });
    std::vector<std::vector<qvstd::ByteArray>> delivered;
    std::shared_ptr<FeatureRegistration> first;
    std::shared_ptr<FeatureRegistration> second;
    // Both registrations are for the same feature, so the hub sends only one command for the two.
    // The object handed to the callback is what keeps a registration alive, which is why first and
    // second hold it.
    hub->RegisterForFeature(
        FeatureID::StatisticsConfiguration, [&](const auto& r) { first = r; },
        [&](const std::vector<qvstd::ByteArray>& items) { delivered.push_back(items); });
    hub->RegisterForFeature(
        FeatureID::StatisticsConfiguration, [&](const auto& r) { second = r; }, [](const auto&) {});
    auto sent = ipc->SentCommands();
    ASSERT_EQ(sent.size(), 1u);
    const BCommand& registration = sent[0].command;
    EXPECT_EQ(registration.GetCommandType(), 110);
    EXPECT_EQ(registration.GetCommandClass(), 1);
    EXPECT_EQ(registration.GetParamUInt32(1).second, 4u);
    EXPECT_EQ(registration.GetParamUInt32(2).second, 0x8000u);
    EXPECT_EQ(registration.GetParamUInt32(3).second, 3u);
    EXPECT_EQ(registration.GetParamUInt32(4).second, 1u);
    const auto uuid = registration.GetParamUuid(5).second;
    EXPECT_FALSE(uuid.is_nil());
    EXPECT_NE(registration.GetParamUInt32(255).second, 0u);  // the sender's number
    EXPECT_EQ(sent[0].destinationMask, 1u);
    EXPECT_TRUE(sent[0].callback);

    qvtesting::CapturingLogSink sink;
    // Plays an unanswered registration by calling the stored callback with a timeout. That is
    // logged as an error but does not end the registration: the reconnect below still renews it.
    sent[0].callback(BCommand(), qvclientbase::BCommandCallback::TimeOut);
    EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Error, L"registering for feature"));

    // A new connection renews once for the feature, not once for each of its two holders, and
    // under the same uuid.
    hub->HandleIPCConnect();
    sent = ipc->SentCommands();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].command.GetParamUuid(5).second, uuid);

    const std::string item = "abc";
    // Feature 1 has a registration and feature 9 has none, so just the first of these two
    // deliveries reaches a callback.
    hub->HandleIPCResponse(std::make_shared<BCommand>(FeatureData(1, {qvstd::ByteArray::FromString(item)})));
    hub->HandleIPCResponse(std::make_shared<BCommand>(FeatureData(9, {})));
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].size(), 1u);
    BCommand other(110, 1, nullptr);
    other.SetParamUInt32(1, 3);
    hub->HandleIPCResponse(std::make_shared<BCommand>(other));
    EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Warning, L"Unexpected command CC=1 CT=110 or action type"));

    // The first release sends nothing, as second still holds the feature; the last one sends the
    // withdrawal. There the uuid is param 4 and the feature param 5, the reverse of a
    // registration.
    first.reset();
    EXPECT_EQ(ipc->SentCommands().size(), 2u);
    second.reset();
    sent = ipc->SentCommands();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].command.GetParamUInt32(1).second, 6u);
    EXPECT_EQ(sent[2].command.GetParamUuid(4).second, uuid);
    EXPECT_EQ(sent[2].command.GetParamUInt32(5).second, 1u);

    hub->RegisterForFeature(
        FeatureID::StatisticsConfiguration, [&](const auto& r) { first = r; }, [](const auto&) {});
    // After the withdrawal the feature starts afresh, so a new uuid is drawn.
    EXPECT_NE(ipc->SentCommands().back().command.GetParamUuid(5).second, uuid);
}

TEST(ConfigurationHubTest, DecisionData)
{
    auto ipc = std::make_shared<qvtesting::RecordingInterProcess>();
    auto hub = std::make_shared<qvconfiguration::InterProcessConfigurationHub>(ipc, 0x8000, [] { return 3u; });
    qvtesting::CapturingLogSink sink;
    // The values cover an int, a string, a bool and a number beyond 32 bits (1 << 40 is
    // 1099511627776). The bool is the one the hub cannot send.
    hub->SetDecisionDataValue({{1, std::int32_t{5}}, {2, std::string("x")}, {3, true}, {4, std::uint64_t{1} << 40}});
    hub->ClearDecisionDataValue({});
    hub->ClearDecisionDataValue({1, 258});
    const auto sent = ipc->SentCommands();
    ASSERT_EQ(sent.size(), 3u);
    const auto entries = sent[0].command.GetParamVectorOfByteArray(4).second;
    ASSERT_EQ(entries.size(), 4u);
    // Each entry is a serialised command itself. The bool's entry stays in the list, so four
    // values give four entries, but it lacks param 5, where the fourth entry carries its number.
    BCommand unsupported;
    ASSERT_TRUE(unsupported.TryDeserialize(entries[2]));
    EXPECT_EQ(unsupported.GetParamInt32(6).second, 3);
    EXPECT_FALSE(unsupported.HasParam(5));
    BCommand big;
    ASSERT_TRUE(big.TryDeserialize(entries[3]));
    EXPECT_EQ(big.GetParamUInt64(5).second, std::uint64_t{1} << 40);
    EXPECT_TRUE(
        sink.Contains(qvapplog::LogLevel::Error, L"Cannot set 3 for Session 3 because type 3 is not supported"));
    EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Verbose, L"Setting 2 to \"x\" for Session 3"));
    // Clearing with an empty list sends a command without param 4. With two ids, param 4 holds 8
    // bytes, 4 for each, so 258 fits as well as 1.
    EXPECT_FALSE(sent[1].command.HasParam(4));
    EXPECT_EQ(sent[2].command.GetParamByteArray(4).Size(), 8u);
}

TEST(ConfigurationHubLoopbackTest, RenewsAfterReconnectAndDeliversData)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "the peer check needs a root-owned stand-in";
    }
    // The factory is process-wide state: it must be in place before the client is asked for its
    // hub, and the last line of the test clears it so that later tests do not inherit it.
    qvconfiguration::InstallConfigurationHubFactory([] { return 4u; });
    auto daemon = std::make_unique<qvstandin::StandinMainDaemon>();
    qvstandin::ScriptRegistration(*daemon);
    daemon->SetAnswer(1, 110, qvstandin::StandinMainDaemon::AnswerEveryRequest());
    const std::uint16_t port = daemon->Port();
    auto timers = qvtesting::ManualTimerFactory::Create();
    qvinterprocessbase::InterProcessBase::Options options;
    options.timerFactory = timers;
    options.peerValidator = std::make_shared<qvinterprocessbase::ProcNetPeerValidator>();
    options.shutdownState = std::make_shared<qvinterprocessbase::IpcShutdownState>();
    auto client = qvtesting::TestInterProcessClient::Create(std::move(options));
    // The call runs on a thread of its own, but get() waits for it, so connect returns the result
    // as a plain call would.
    const auto connect = [&] {
        auto settings = std::make_shared<qvinterprocessbase::IpcSettings>(
            port, false, false, qvinterprocessbase::IpcAuthSettings::Defaults());
        return std::async(std::launch::async,
                          [&] { return client->ConnectToOtherProcess(std::nullopt, true, true, settings); })
            .get();
    };
    ASSERT_EQ(connect(), 0);
    client->SetReadyToProcessCommands(true);
    auto hub = std::dynamic_pointer_cast<qvconfiguration::IConfigurationHub>(client->GetConfigurationHub());
    ASSERT_TRUE(hub);
    // Atomic, as the callback may run on another thread while the test polls the count.
    std::atomic<int> deliveries{0};
    std::shared_ptr<FeatureRegistration> registration;
    hub->RegisterForFeature(
        FeatureID::StatisticsConfiguration, [&](const auto& r) { registration = r; },
        [&](const auto&) { ++deliveries; });
    const auto isRegistration = [](const BCommand& c) {
        return c.GetCommandClass() == 1 && c.GetCommandType() == 110 && c.GetParamUInt32(1).second == 4;
    };
    const auto sentFirst = daemon->WaitForCommand(isRegistration);
    ASSERT_TRUE(sentFirst);
    EXPECT_EQ(sentFirst->GetParamUInt32(2).second, 0x8000u);
    EXPECT_FALSE(daemon->WaitForCommand(isRegistration, std::chrono::milliseconds(50)));

    ASSERT_TRUE(daemon->Send(FeatureData(1, {qvstd::ByteArray::FromString("x")})));
    ASSERT_TRUE(qvtesting::WaitUntil([&] { return deliveries.load() == 1; }));

    // From here the test only drops and reopens the connection and calls nothing on the hub, so
    // the renewal is the hub's own reaction to the connect. Waiting for the idle state keeps the
    // second connect from meeting the old connection.
    daemon->DropConnection();
    ASSERT_TRUE(
        qvtesting::WaitUntil([&] { return client->GetState() == qvinterprocessbase::InterProcessBase::StateIdle; }));
    ASSERT_EQ(connect(), 0);
    const auto renewed = daemon->WaitForCommand(isRegistration);
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->GetParamUuid(5).second, sentFirst->GetParamUuid(5).second);

    // The registration is released before the client shuts down, while a withdrawal can still be
    // sent.
    registration.reset();
    client->ShutDown(qvinterprocessbase::UserEnd, false);
    timers->RunCancelled();
    qvinterprocessbase::SetConfigurationHubFactory({});
}

}  // namespace
