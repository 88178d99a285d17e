// The second managed-device interface over a real IPC link to the stand-in
// main daemon, which plays the daemon's side from its own script: requests
// answered, refused (access denied) and left unanswered until their
// time-out fires, and remote managers' commands relayed as MDv2 manager
// commands to the monitoring command handler, answered in the envelope.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <optional>

#include "devicemanagement/MDv2/InterProcess/ManagedDeviceInterfaceIpc.h"
#include "devicemanagement/MDv2/ManagedDeviceIpcFacade.h"
#include "foundation/testing/CapturingLogSink.h"
#include "ipc/qvinterprocessbase/IpcSettings.h"
#include "ipc/qvinterprocessbase/PeerValidator.h"
#include "ipc/testing/ManualTimerFactory.h"
#include "ipc/testing/TestInterProcessClient.h"
#include "monitoring/qvpelmoramonitoring/MDv2CommandChannel.h"
#include "monitoring/qvpelmoramonitoring/MonitoringCommandHandlerPelmora.h"
#include "monitoring/qvpelmoramonitoring/SendNotificationToSessionFactory.h"
#include "monitoring/tests/RecordingNotificationFactory.h"
#include "monitoringdata/RemoteManagementHelper/AckWrapper.h"
#include "tests/support/StandinIpcScripts.h"
#include "tests/support/StandinMDv2.h"
#include "tests/support/StandinMainDaemon.h"

namespace
{

using namespace std::chrono_literals;
using qvbcommand::BCommand;
using qvinterprocessbase::InterProcessBase;
using qvstandin::MDv2Reply;
using qvstandin::StandinMainDaemon;
using qvtesting::TestInterProcessClient;

// Fills the id with consecutive bytes from the seed, so Uuid(0x40) is 40..4F. Seeds at least 0x10
// apart share no byte, which keeps the ids of different commands and managers distinct.
boost::uuids::uuid Uuid(unsigned char seed)
{
    boost::uuids::uuid id{};
    for (std::size_t i = 0; i < id.size(); ++i)
    {
        id.data[i] = static_cast<unsigned char>(seed + i);
    }
    return id;
}

// Each test gets its own daemon, client, interface and handler, connected before the body runs.
// The script runs on the daemon's thread while the test body runs on its own, so what both touch
// is locked.
class MDv2Loopback : public testing::Test
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
        {
            GTEST_SKIP() << "the peer check needs a root-owned stand-in";
        }
        // Without the hooks the client side has neither the error categories nor the function that
        // unwraps acknowledgements, so they are set before there is a link.
        RemoteManagementHelper::RegisterIpcHooks();
        m_daemon = std::make_unique<StandinMainDaemon>();
        qvstandin::ScriptRegistration(*m_daemon);
        qvstandin::ScriptDisconnectClosesLink(*m_daemon);
        // The script captures this fixture and calls Reply from the daemon's thread, so the daemon
        // must be gone before the fixture's members are.
        qvstandin::ScriptMDv2(
            *m_daemon, [this](std::uint32_t function, const BCommand& request) { return Reply(function, request); });

        InterProcessBase::Options options;
        // With manual timers a request's time-out comes when the test fires it, so the
        // three-minute case takes no three minutes.
        options.timerFactory = m_timers;
        options.peerValidator = std::make_shared<qvinterprocessbase::ProcNetPeerValidator>("/proc", 0);
        options.shutdownState = std::make_shared<qvinterprocessbase::IpcShutdownState>();
        m_client = TestInterProcessClient::Create(std::move(options));
        m_client->SetReadyToProcessCommands(true);

        auto settings = std::make_shared<qvinterprocessbase::IpcSettings>(
            m_daemon->Port(), false, false, qvinterprocessbase::IpcAuthSettings::Defaults());
        // Connecting blocks, so it runs on a thread of its own and the test can give up after ten
        // seconds. The future is shared because get() is called here and TearDown may wait on it
        // again.
        m_connect = std::async(std::launch::async, [client = m_client, settings] {
                        return client->ConnectToOtherProcess(std::nullopt, true, true, settings);
                    }).share();
        ASSERT_EQ(m_connect.wait_for(10s), std::future_status::ready);
        ASSERT_EQ(m_connect.get(), InterProcessBase::kConnectSucceeded);

        const std::weak_ptr<qvinterprocessbase::IInterProcessBase> ipc = m_client;
        m_interface =
            MDv2::InterProcess::ManagedDeviceInterfaceIpc::Create(std::make_shared<MDv2::ManagedDeviceIpcFacade>(ipc));
        // Wraps the real factory, so the senders it makes are recorded and still work over this
        // interface. The secure network pointer is empty, as these tests use the MDv2 side alone.
        m_notifications = std::make_shared<monitoringtest::RecordingNotificationFactory>(
            std::make_shared<qvpelmoramonitoring::SendNotificationToSessionFactory>(
                std::weak_ptr<MDv2::IManagedDeviceInterface>(m_interface),
                std::weak_ptr<qvsecurenetwork::ISecureNetwork>()));
        // The controller and the IPC pointer are empty weak pointers: the commands sent here have
        // to be answered without them. The callback counts the requests for an immediate check.
        m_handler = std::make_shared<qvpelmoramonitoring::MonitoringCommandHandlerPelmora>(
            std::weak_ptr<qvpelmoramonitoring::IMonitoringController>(),
            std::vector<std::shared_ptr<qvpelmoramonitoring::IManagerCommandChannel>>{
                std::make_shared<qvpelmoramonitoring::MDv2CommandChannel>(m_interface)},
            qvversion::BuildVersion(), [this] { ++m_checkNows; },
            std::weak_ptr<qvinterprocessbase::IInterProcessBase>(), m_notifications);
        m_handler->Initialize();
    }

    // Takes things down from the user of the link to the link itself: handler, notifications and
    // interface first, then the client, then the daemon. It also runs after a skipped or failed
    // SetUp, hence the checks for a missing client and an invalid future.
    void TearDown() override
    {
        m_handler.reset();
        m_notifications.reset();
        m_interface.reset();
        if (m_client)
        {
            // Marks the connection as given up before waiting for the connect thread, which may
            // still be busy if SetUp failed at its ten-second limit.
            m_client->GetConnectedEvent().Notify(InterProcessBase::kConnectedEventGivenUp, true);
            if (m_connect.valid())
            {
                m_connect.wait();
            }
            m_client->ShutDown(qvinterprocessbase::UserEnd, false);
            m_timers->RunCancelled();
        }
        // The stand-in's thread runs the script, which reads the members
        // below: it is joined before they go.
        m_daemon.reset();
    }

    // Runs on the daemon's thread for each scripted request. Function 3 gets the reply the test
    // has chosen; the others get a plain answer without a value, so the registrations made during
    // SetUp go through.
    MDv2Reply Reply(std::uint32_t function, const BCommand& request)
    {
        std::lock_guard<std::mutex> lock(m_scriptMutex);
        m_lastRequest = request;
        if (function != 3)
        {
            return {MDv2Reply::Kind::Answer, std::nullopt};
        }
        return m_mappingReply;
    }

    // The reply value of function 3 written by hand: one mapping of
    // account 77 for manager 40..4F.
    static std::string OneMapping()
    {
        // The lengths are passed because the bytes contain zeros, at which a string made from the
        // bare literal would end. They must be kept in step with the literals: 32 bytes here, 11
        // for the part put in front.
        const std::string item(
            "\x01\x02"
            "\x02\x04\x00\x00\x00\x4D\x00\x00\x00"
            "\x04\x10\x00\x00\x00"
            "\x40\x41\x42\x43\x44\x45\x46\x47\x48\x49\x4A\x4B\x4C\x4D\x4E\x4F",
            32);
        return std::string("\x01\x01\x01\x24\x00\x00\x00\x20\x00\x00\x00", 11) + item;
    }

    // The answer (function 16) to the command with this id.
    std::optional<qvstandin::MDv2Answer> AnswerTo(const boost::uuids::uuid& commandId)
    {
        // Matches on the command id in parameter 100, so the answer to another command isn't taken
        // for this one. The result is empty both when no answer came and when it can't be read.
        const auto answer = m_daemon->WaitForCommand([commandId](const BCommand& command) {
            return qvstandin::IsMDv2Request(16)(command) && command.GetParamUuid(100).second == commandId;
        });
        return answer ? qvstandin::ReadMDv2Answer(*answer) : std::nullopt;
    }

    // Shared with the client through its options, so the tests can look up and fire the timers
    // that its requests start.
    std::shared_ptr<qvtesting::ManualTimerFactory> m_timers = qvtesting::ManualTimerFactory::Create();
    std::unique_ptr<StandinMainDaemon> m_daemon;
    std::shared_ptr<TestInterProcessClient> m_client;
    std::shared_future<std::int32_t> m_connect;
    std::shared_ptr<MDv2::InterProcess::ManagedDeviceInterfaceIpc> m_interface;
    std::shared_ptr<monitoringtest::RecordingNotificationFactory> m_notifications;
    std::shared_ptr<qvpelmoramonitoring::MonitoringCommandHandlerPelmora> m_handler;
    // Atomic because the handler's callback may count on another thread than the one that reads
    // it.
    std::atomic<int> m_checkNows{0};
    // Guards m_mappingReply and m_lastRequest, which the daemon's thread uses in Reply while the
    // test sets or reads them.
    std::mutex m_scriptMutex;
    MDv2Reply m_mappingReply;
    BCommand m_lastRequest;
};

TEST_F(MDv2Loopback, ManagerCommandsReachTheHandlerAndAreAnsweredInTheEnvelope)
{
    // Type 5 succeeds and asks for one check; the other types come back with result 39 and must
    // not start a check.
    const struct
    {
        std::uint8_t type;
        std::int32_t result;
        int checkNows;
    } cases[] = {
        {5, 0, 1}, {124, 39, 0}, {127, 39, 0}, {135, 39, 0}, {136, 39, 0}, {185, 39, 0},
    };
    // Raised by 0x10 before each use, so the six commands get the seeds 0x20 to 0x70 and stay
    // clear of the manager's 0x80.
    unsigned char seed = 0x10;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.type));
        m_checkNows = 0;
        // The registration for this type must have reached the daemon before its id can be looked
        // up and put into the command.
        ASSERT_TRUE(m_daemon->WaitForCommand([&c](const BCommand& command) {
            return qvstandin::IsMDv2Request(15)(command) && command.GetParamUInt8(102).second == c.type;
        }));
        const auto registration = qvstandin::FindMDv2Registration(*m_daemon, 18, c.type);
        ASSERT_TRUE(registration);
        qvstandin::MDv2ManagerCommand managerCommand;
        managerCommand.commandId = Uuid(seed += 0x10);
        managerCommand.registrationId = *registration;
        managerCommand.command = BCommand(c.type, 18, nullptr);
        managerCommand.managerId = Uuid(0x80);
        ASSERT_TRUE(m_daemon->Send(qvstandin::MakeMDv2ManagerCommand(managerCommand)));

        const auto answer = AnswerTo(managerCommand.commandId);
        ASSERT_TRUE(answer);
        // Two results are checked: the envelope's is 0 even for a command that the handler turns
        // down, while the handler's own result, such as 39, is in parameter 1 of the command
        // inside.
        EXPECT_EQ(answer->result, 0);
        ASSERT_TRUE(answer->answer);
        EXPECT_EQ(answer->answer->GetCommandType(), 37);
        EXPECT_EQ(answer->answer->GetCommandClass(), 18);
        EXPECT_EQ(answer->answer->GetParamInt32(1).second, c.result);
        EXPECT_EQ(m_checkNows.load(), c.checkNows);
    }
}

TEST_F(MDv2Loopback, ACommandOfTheWrongClassIsLoggedAndAnsweredWithoutData)
{
    ASSERT_TRUE(m_daemon->WaitForCommand(qvstandin::IsMDv2Request(15)));
    const auto registration = qvstandin::FindMDv2Registration(*m_daemon, 18, 5);
    ASSERT_TRUE(registration);
    // Installed before the command is sent, so the line logged while it is handled is caught.
    qvtesting::CapturingLogSink log;
    qvstandin::MDv2ManagerCommand managerCommand;
    managerCommand.commandId = Uuid(0xC0);
    managerCommand.registrationId = *registration;
    // Class 17 is sent under the registration made for class 18, so the command reaches the
    // handler's side and is turned down there by its class.
    managerCommand.command = BCommand(5, 17, nullptr);
    ASSERT_TRUE(m_daemon->Send(qvstandin::MakeMDv2ManagerCommand(managerCommand)));
    const auto answer = m_daemon->WaitForCommand([](const BCommand& command) {
        return qvstandin::IsMDv2Request(16)(command) && command.GetParamUuid(100).second == Uuid(0xC0);
    });
    ASSERT_TRUE(answer);
    // An answer still goes back, so the manager isn't left waiting, but its payload is empty. No
    // check is started and no sender is made.
    EXPECT_EQ(answer->GetParamData(101).second, 0u);
    EXPECT_EQ(m_checkNows.load(), 0);
    EXPECT_TRUE(m_notifications->MDv2().empty());
    bool logged = false;
    for (const std::wstring& text : log.Texts())
    {
        logged = logged || text.find(L"Wrong command class received CC=17 CT=5 from manager") != std::wstring::npos;
    }
    EXPECT_TRUE(logged);
}

TEST_F(MDv2Loopback, AManagerCommandGetsASenderBackToItsManager)
{
    ASSERT_TRUE(m_daemon->WaitForCommand([](const BCommand& command) {
        return qvstandin::IsMDv2Request(15)(command) && command.GetParamUInt8(102).second == 124;
    }));
    const auto registration = qvstandin::FindMDv2Registration(*m_daemon, 18, 124);
    ASSERT_TRUE(registration);
    const struct
    {
        const char* name;
        std::uint32_t session;
        unsigned char commandSeed;
    } cases[] = {{"with a session", 9, 0xA0}, {"without a session", 0, 0xB0}};
    // The session has to arrive unchanged in the sender, also when it is 0. The manager id and
    // device id are the same in both cases.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        qvstandin::MDv2ManagerCommand managerCommand;
        managerCommand.commandId = Uuid(c.commandSeed);
        managerCommand.registrationId = *registration;
        managerCommand.command = BCommand(124, 18, nullptr);
        managerCommand.managerId = Uuid(0x80);
        managerCommand.deviceId = 7654321;
        managerCommand.session = c.session;
        ASSERT_TRUE(m_daemon->Send(qvstandin::MakeMDv2ManagerCommand(managerCommand)));
        ASSERT_TRUE(AnswerTo(managerCommand.commandId));
        const auto senders = m_notifications->MDv2();
        ASSERT_FALSE(senders.empty());
        EXPECT_EQ(senders.back().managerId, Uuid(0x80));
        EXPECT_EQ(senders.back().destination, 7654321);
        EXPECT_EQ(senders.back().value, c.session);
    }
    EXPECT_EQ(m_notifications->MDv2().size(), 2u);
    EXPECT_TRUE(m_notifications->MDv1().empty());

    // Its first notification looks the manager up over this interface.
    const auto made = m_notifications->MDv2().back().made;
    // The sender that the wrapped factory made, not a recording of it, so using it sends a real
    // request over the link.
    ASSERT_TRUE(made);
    made->SendNotificationToSession(BCommand(61, 18, nullptr));
    const auto lookUp = m_daemon->WaitForCommand(qvstandin::IsMDv2Request(3));
    ASSERT_TRUE(lookUp);
    const qvstd::ByteArray list = lookUp->GetParamByteArray(100);
    const boost::uuids::uuid manager = Uuid(0x80);
    ASSERT_FALSE(list.IsEmpty());
    // Looks for the 16 raw bytes of the manager id anywhere in the list, so the check doesn't
    // depend on what the encoding puts around them.
    EXPECT_NE(std::search(list.Data(), list.Data() + list.size(), manager.begin(), manager.end()),
              list.Data() + list.size());
}

TEST_F(MDv2Loopback, RequestsAnsweredRefusedAndTimedOut)
{
    using Mappings = std::vector<MDv2::ManagerMapping>;
    // Returns before the answer is there, so the callback shares ownership of the promise. The
    // callback must come once per request: a second set_value would throw.
    const auto ask = [this] {
        auto promise = std::make_shared<std::promise<Mappings>>();
        m_interface->GetManagerMappings({Uuid(0x40)},
                                        [promise](const Mappings& mappings) { promise->set_value(mappings); });
        return promise->get_future();
    };

    {
        SCOPED_TRACE("answered");
        {
            // Set before asking, and under the lock, because the daemon's thread reads it when the
            // request arrives.
            std::lock_guard<std::mutex> lock(m_scriptMutex);
            m_mappingReply = {MDv2Reply::Kind::Answer, OneMapping()};
        }
        auto future = ask();
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
        const Mappings mappings = future.get();
        ASSERT_EQ(mappings.size(), 1u);
        // 77 is the 0x4D in the bytes of OneMapping, and the manager id its last 16 bytes.
        EXPECT_EQ(mappings[0].accountId, 77u);
        EXPECT_EQ(mappings[0].managerId, Uuid(0x40));
        std::lock_guard<std::mutex> lock(m_scriptMutex);
        // The request for a single manager: 16 of the 20 bytes are its id.
        EXPECT_EQ(m_lastRequest.GetParamByteArray(100).size(), 20u);
    }
    {
        SCOPED_TRACE("refused");
        {
            std::lock_guard<std::mutex> lock(m_scriptMutex);
            m_mappingReply = {MDv2Reply::Kind::Refuse, std::nullopt};
        }
        qvtesting::CapturingLogSink log;
        auto future = ask();
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
        // A refusal reaches the caller as an empty list, just as a time-out does below. The log
        // line tells that a response came and was not valid.
        EXPECT_TRUE(future.get().empty());
        bool logged = false;
        for (const std::wstring& text : log.Texts())
        {
            logged = logged || text.find(L"Received invalid response command: CC=0 CT=0") != std::wstring::npos;
        }
        EXPECT_TRUE(logged);
    }
    {
        SCOPED_TRACE("timed out");
        {
            std::lock_guard<std::mutex> lock(m_scriptMutex);
            m_mappingReply = {MDv2Reply::Kind::Ignore, std::nullopt};
        }
        // Taken before the request, so the timer it starts can be told from those the link already
        // had.
        const auto before = m_timers->LiveTimers();
        auto future = ask();
        ASSERT_TRUE(m_daemon->WaitForCommand(qvstandin::IsMDv2Request(3)));
        // The daemon has the request but leaves it unanswered, so the callback must still be
        // outstanding until the timer is fired.
        EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);
        // The request's own timer: new since the request and set to three
        // minutes.
        std::size_t fired = 0;
        for (const auto& timer : m_timers->LiveTimers())
        {
            if (std::find(before.begin(), before.end(), timer) == before.end() && timer->IsPending() &&
                timer->LastDuration() == boost::posix_time::seconds(180))
            {
                fired += timer->Fire() ? 1 : 0;
            }
        }
        // Exactly one: none would mean the request has no time-out of this length, and more would
        // mean the test fired timers that aren't its own.
        EXPECT_EQ(fired, 1u);
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(future.get().empty());
    }
}

}  // namespace
