// Remote managers' commands through the control-center channel, as the main
// daemon relays them: the stand-in sends each command in the packet form of a
// real main daemon (the managed-device envelope as the record's command, the
// manager's command as its inner command) to the registrations the service
// made over a real IPC link, and reads the acknowledgement that comes back.
// The peer check reads the real proc file system (the stand-in listens in
// this process, as root).

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>

#include "devicemanagement/qvinterprocessbase/DeviceManagement/ControlCenterInstallation.h"
#include "foundation/testing/CapturingLogSink.h"
#include "ipc/qvinterprocessbase/IpcSettings.h"
#include "ipc/qvinterprocessbase/PeerValidator.h"
#include "ipc/testing/ManualTimerFactory.h"
#include "ipc/testing/TestInterProcessClient.h"
#include "monitoring/qvpelmoramonitoring/ControlCenterCommandChannel.h"
#include "monitoring/qvpelmoramonitoring/MonitoringCommandHandlerPelmora.h"
#include "monitoring/qvpelmoramonitoring/SendNotificationToSessionFactory.h"
#include "monitoring/tests/RecordingNotificationFactory.h"
#include "monitoringdata/RemoteManagementHelper/AckWrapper.h"
#include "tests/support/StandinControlCenter.h"
#include "tests/support/StandinIpcScripts.h"
#include "tests/support/StandinMainDaemon.h"

namespace
{

using namespace std::chrono_literals;
using qvbcommand::BCommand;
using qvinterprocessbase::InterProcessBase;
using qvpelmoramonitoring::ControlCenterCommandChannel;
using qvpelmoramonitoring::IManagerCommandChannel;
using qvpelmoramonitoring::MonitoringCommandHandlerPelmora;
using qvstandin::StandinMainDaemon;
using qvtesting::TestInterProcessClient;

// Each test follows the same path: wait for the registration the service made for a command type,
// send a packet to that registration's callback id, then wait for the acknowledgement with the
// packet's id. The daemon, the client and the handler are rebuilt for each test, while the IPC
// pointer and the control center are process-wide and must be reset at the end.
class ManagerCommandsLoopback : public testing::Test
{
protected:
    // The order is part of the setup: the hooks and the daemon's scripts are in place before the
    // client connects, and the handler is initialised last, when its registrations can go over the
    // finished link.
    void SetUp() override
    {
        if (geteuid() != 0)
        {
            // Skipping returns from SetUp before the client and the handler exist, yet TearDown
            // still runs. Its null checks are there for this case and for a failed connect.
            GTEST_SKIP() << "the peer check needs a root-owned stand-in";
        }
        RemoteManagementHelper::RegisterIpcHooks();
        qvinterprocessbase::DeviceManagement::InstallControlCenter();

        m_daemon = std::make_unique<StandinMainDaemon>();
        qvstandin::ScriptRegistration(*m_daemon);
        qvstandin::ScriptDisconnectClosesLink(*m_daemon);
        qvstandin::ScriptControlCenter(*m_daemon);

        InterProcessBase::Options options;
        // Timers run only when the test asks for it, so no timeout can cut into the exchange.
        options.timerFactory = m_timers;
        options.peerValidator = std::make_shared<qvinterprocessbase::ProcNetPeerValidator>("/proc", 0);
        options.shutdownState = std::make_shared<qvinterprocessbase::IpcShutdownState>();
        m_client = TestInterProcessClient::Create(std::move(options));
        m_client->SetReadyToProcessCommands(true);
        // The command channel and the sender factory are built without a link and use the
        // process-wide one, so it has to be set before the handler is initialised.
        qvinterprocessbase::SetProcessIpc(m_client);
        qvinterprocessbase::DeviceManagement::CompleteSendCallbacksOnLinkDrop(*m_client);

        auto settings = std::make_shared<qvinterprocessbase::IpcSettings>(
            m_daemon->Port(), false, false, qvinterprocessbase::IpcAuthSettings::Defaults());
        // Connecting blocks, so it runs on its own thread, which holds its own reference to the
        // client. The future is shared because get() on a plain one would leave it invalid, and
        // TearDown still needs to wait on it.
        m_connect = std::async(std::launch::async, [client = m_client, settings] {
                        return client->ConnectToOtherProcess(std::nullopt, true, true, settings);
                    }).share();
        // The limit turns a handshake that never completes into a failure here, and TearDown then
        // releases the thread.
        ASSERT_EQ(m_connect.wait_for(10s), std::future_status::ready);
        ASSERT_EQ(m_connect.get(), InterProcessBase::kConnectSucceeded);

        // The controller reference is empty on purpose of the setup: commands that need it are
        // still answered, with result 39. Check-now works through the counting callback instead.
        m_handler = std::make_shared<MonitoringCommandHandlerPelmora>(
            std::weak_ptr<qvpelmoramonitoring::IMonitoringController>(),
            std::vector<std::shared_ptr<IManagerCommandChannel>>{std::make_shared<ControlCenterCommandChannel>()},
            qvversion::BuildVersion(), [this] { ++m_checkNows; },
            std::weak_ptr<qvinterprocessbase::IInterProcessBase>(), m_notifications);
        m_handler->Initialize();
    }

    // Undoes the setup from the outside in: the handler's registrations go while the link still
    // exists, then the client, then the process-wide pointers.
    void TearDown() override
    {
        if (m_handler)
        {
            m_handler->Unregister();
        }
        if (m_client)
        {
            // Releases a connect that is still waiting, for instance after the time limit in SetUp
            // was hit. Without it the wait below could block for good.
            m_client->GetConnectedEvent().Notify(InterProcessBase::kConnectedEventGivenUp, true);
            if (m_connect.valid())
            {
                m_connect.wait();
            }
            m_client->ShutDown(qvinterprocessbase::UserEnd, false);
            // Runs what the shutdown cancelled, since the manual factory does nothing by itself.
            m_timers->RunCancelled();
        }
        // Both settings outlive the fixture; left in place, they would hand this test's client and
        // control center to the next test in the process.
        qvinterprocessbase::SetProcessIpc(nullptr);
        qvinterprocessbase::DeviceManagement::SetControlCenterImplementation(nullptr);
    }

    // The callback id the service registered for (class 18, type).
    std::optional<boost::uuids::uuid> RegistrationFor(std::uint8_t type)
    {
        // Function 1 is the registration call; parameters 2 and 3 name the command class and type
        // it is for. The type has to match too, because the handler registers for several.
        const auto registration = m_daemon->WaitForCommand([type](const BCommand& command) {
            return qvstandin::IsControlCenterFunction(1)(command) && command.GetParamUInt32(2).second == 18 &&
                   command.GetParamUInt8(3).second == type;
        });
        if (!registration)
        {
            return std::nullopt;
        }
        return registration->GetParamUuid(4).second;
    }

    // The acknowledgement (function 5) of a relayed packet.
    std::optional<BCommand> AcknowledgementOf(std::uint32_t ackId)
    {
        // The acknowledgement repeats the packet's id in parameter 2. Ids must therefore be unique
        // within a test, or an earlier acknowledgement could match.
        return m_daemon->WaitForCommand([ackId](const BCommand& command) {
            return qvstandin::IsControlCenterFunction(5)(command) && command.GetParamUInt32(2).second == ackId;
        });
    }

    std::shared_ptr<qvtesting::ManualTimerFactory> m_timers = qvtesting::ManualTimerFactory::Create();
    std::unique_ptr<StandinMainDaemon> m_daemon;
    std::shared_ptr<TestInterProcessClient> m_client;
    // Kept after SetUp so that TearDown can wait for the connect thread before it shuts the client
    // down.
    std::shared_future<std::int32_t> m_connect;
    // Senders made by the service's factory over the process-wide link.
    std::shared_ptr<monitoringtest::RecordingNotificationFactory> m_notifications =
        std::make_shared<monitoringtest::RecordingNotificationFactory>(
            std::make_shared<qvpelmoramonitoring::SendNotificationToSessionFactory>(
                std::weak_ptr<MDv2::IManagedDeviceInterface>(), std::weak_ptr<qvsecurenetwork::ISecureNetwork>()));
    std::shared_ptr<MonitoringCommandHandlerPelmora> m_handler;
    // Atomic because the callback is not bound to the test's thread. Tests read it after the
    // acknowledgement has arrived, not right after sending.
    std::atomic<int> m_checkNows{0};
};

// Type 5 is the only one of the six that triggers check-now and answers 0. The others reach a
// receiver as well, but answer 39 and leave the counter alone.
TEST_F(ManagerCommandsLoopback, EachManagerCommandInTheDaemonsPacketFormIsAnswered)
{
    const struct
    {
        std::uint8_t type;
        std::int32_t result;
        int checkNows;
    } cases[] = {
        {5, 0, 1}, {124, 39, 0}, {127, 39, 0}, {135, 39, 0}, {136, 39, 0}, {185, 39, 0},
    };
    // Incremented before use, so the six cases send ids 501 to 506.
    std::uint32_t ackId = 500;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.type));
        // Cleared for each case, so that the call made by type 5 does not show up in the following
        // ones.
        m_checkNows = 0;
        const auto callbackId = RegistrationFor(c.type);
        ASSERT_TRUE(callbackId);
        const qvstandin::PacketRecord record = qvstandin::MakeManagerCommandRecord(BCommand(c.type, 18, nullptr));
        ASSERT_TRUE(m_daemon->Send(
            qvstandin::MakeControlCenterPacket(qvstandin::MakePacketRecord(record), ++ackId, *callbackId)));

        const auto acknowledgement = AcknowledgementOf(ackId);
        ASSERT_TRUE(acknowledgement);
        // Error value 0: a receiver handled it (4 would be "not handled").
        EXPECT_EQ(acknowledgement->GetParamInt32(3).second, 0);
        // There are two levels of result: parameter 3 of the acknowledgement says whether a
        // receiver took the packet, and the command serialized in parameter 5 holds the receiver's
        // own answer.
        BCommand answer;
        ASSERT_TRUE(answer.TryDeserialize(acknowledgement->GetParamByteArray(5)));
        EXPECT_EQ(answer.GetCommandType(), 37);
        EXPECT_EQ(answer.GetCommandClass(), 18);
        EXPECT_EQ(answer.GetParamInt32(1).second, c.result);
        EXPECT_EQ(m_checkNows.load(), c.checkNows);
    }
}

TEST_F(ManagerCommandsLoopback, APacketWithoutAnInnerCommandIsNotHandled)
{
    const auto callbackId = RegistrationFor(5);
    ASSERT_TRUE(callbackId);
    // Addressed to the check-now registration but carrying the manager
    // command as the record's own command: no main daemon relays that.
    qvstandin::PacketRecord record;
    // Set directly on the record instead of through MakeManagerCommandRecord, so there is no
    // envelope and no inner command.
    record.command = BCommand(5, 18, nullptr);
    ASSERT_TRUE(
        m_daemon->Send(qvstandin::MakeControlCenterPacket(qvstandin::MakePacketRecord(record), 900, *callbackId)));
    const auto acknowledgement = AcknowledgementOf(900);
    ASSERT_TRUE(acknowledgement);
    // The callback id was valid, so the packet did reach the registration; 4 reports that nobody
    // handled its content.
    EXPECT_EQ(acknowledgement->GetParamInt32(3).second, 4);
    EXPECT_EQ(m_checkNows.load(), 0);
}

TEST_F(ManagerCommandsLoopback, AManagerCommandGetsASenderBackToThePacketsSender)
{
    const auto callbackId = RegistrationFor(124);
    ASSERT_TRUE(callbackId);
    // The sender id needs more than 32 bits. Cut to 32 bits it would become 0x22334455 and fail
    // both comparisons below.
    qvstandin::PacketRecord record = qvstandin::MakeManagerCommandRecord(BCommand(124, 18, nullptr), 0x1122334455ull);
    // 42 and 3 differ from each other, so exchanged fields would be noticed; the bytes of the uuid
    // all differ for the same reason.
    record.senderBrumletId = 42;
    record.replyValue = 3;
    record.replyUuid = {
        {0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F}};
    ASSERT_TRUE(
        m_daemon->Send(qvstandin::MakeControlCenterPacket(qvstandin::MakePacketRecord(record), 910, *callbackId)));
    ASSERT_TRUE(AcknowledgementOf(910));

    const auto senders = m_notifications->MDv1();
    ASSERT_EQ(senders.size(), 1u);
    EXPECT_EQ(senders[0].sender, 0x1122334455);
    EXPECT_EQ(senders[0].value1, 42);
    EXPECT_EQ(senders[0].value2, 3);
    EXPECT_EQ(senders[0].targetId, record.replyUuid);
    // A command that comes through the control-center channel gets an MDv1 sender and no MDv2 one.
    EXPECT_TRUE(m_notifications->MDv2().empty());

    // What it sends reaches the daemon as an encrypted packet to that sender.
    ASSERT_TRUE(senders[0].made);
    senders[0].made->SendNotificationToSession(BCommand(61, 18, nullptr));
    // Function 11 is the outgoing send. Its parameters 3 to 6 must repeat the sender id, the two
    // values and the uuid of the incoming packet, which is what routes the reply back to where the
    // command came from.
    const auto packet = m_daemon->WaitForCommand(qvstandin::IsControlCenterFunction(11));
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->GetParamUInt64(3).second, 0x1122334455u);
    EXPECT_EQ(packet->GetParamUInt32(4).second, 42u);
    EXPECT_EQ(packet->GetParamUInt32(5).second, 3u);
    EXPECT_EQ(packet->GetParamUuid(6).second, record.replyUuid);
    EXPECT_EQ(qvstandin::CarriedCommandOf(*packet).GetCommandType(), 61);
}

TEST_F(ManagerCommandsLoopback, ACommandOfTheWrongClassGetsNoSender)
{
    const auto callbackId = RegistrationFor(5);
    ASSERT_TRUE(callbackId);
    // Class 17 instead of 18, sent to the callback id registered for type 5: the address is right,
    // so only the class of the inner command can turn it away.
    const qvstandin::PacketRecord record = qvstandin::MakeManagerCommandRecord(BCommand(5, 17, nullptr));
    ASSERT_TRUE(
        m_daemon->Send(qvstandin::MakeControlCenterPacket(qvstandin::MakePacketRecord(record), 920, *callbackId)));
    // The packet is still acknowledged. Waiting for that first gives the two negative checks below
    // their meaning, as the command has been dealt with by then.
    ASSERT_TRUE(AcknowledgementOf(920));
    EXPECT_TRUE(m_notifications->MDv1().empty());
    EXPECT_EQ(m_checkNows.load(), 0);
}

}  // namespace
