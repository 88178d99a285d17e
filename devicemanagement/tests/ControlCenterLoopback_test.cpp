// The control-center link installed in a real IPC client, against the
// stand-in main daemon on loopback: a monitoring report travels as a
// control-center packet and its provider acknowledgement reaches the
// report's callback; a check-now packet reaches a registered packet
// callback and its acknowledgement goes back; every release of its handle
// and the handle's end reach the daemon; a drop of the link ends the
// wait of pending packets and of waiting requests, which otherwise end
// after their three-minute time-out. The peer check reads the real proc file system
// (the stand-in listens in this process, as root).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "devicemanagement/qvinterprocessbase/DeviceManagement/ControlCenterInstallation.h"
#include "foundation/qvapplog/Log.h"
#include "foundation/testing/CapturingLogSink.h"
#include "ipc/qvinterprocessbase/IpcSettings.h"
#include "ipc/qvinterprocessbase/PeerValidator.h"
#include "ipc/qvpelmoracommon/IPCCommandSender.h"
#include "ipc/qvrcmd/RCmdAck.h"
#include "ipc/testing/InMemoryIpcSettings.h"
#include "ipc/testing/ManualTimerFactory.h"
#include "ipc/testing/TestInterProcessClient.h"
#include "monitoringdata/RemoteManagementHelper/AckWrapper.h"
#include "monitoringdata/qvproviderapi/ManagedDeviceV1ErrorCategory.h"
#include "tests/support/StandinControlCenter.h"
#include "tests/support/StandinIpcScripts.h"
#include "tests/support/StandinMainDaemon.h"

namespace
{

using namespace std::chrono_literals;
using qvbcommand::BCommand;
using qvinterprocessbase::InterProcessBase;
using qvinterprocessbase::DeviceManagement::ControlCenterIPCImplementation;
using qvstandin::StandinMainDaemon;
using qvtesting::TestInterProcessClient;
using CallbackData = ControlCenterIPCImplementation::CallbackData;

// One call of an answer callback, error and answer copied, so it can be read after the callback's
// references are gone.
struct Outcome
{
    boost::system::error_code error;
    BCommand answer;
};

// Outcomes arrive on the client's threads and may come after a failed
// check ended the test, so the state is shared with the callback.
class Outcomes
{
public:
    // The lambda captures the shared pointer by value and not this, so a call that comes after the
    // Outcomes object is destroyed still writes into a live State.
    qvpelmoracommon::InterProcess::AnswerCallback Callback()
    {
        return [state = m_state](const boost::system::error_code& error, const BCommand& answer) {
            const std::lock_guard<std::mutex> lock(state->mutex);
            state->outcomes.push_back({error, answer});
        };
    }
    // The result of the wait is dropped, so the vector may hold fewer outcomes than asked for, or
    // more. Callers therefore assert the exact size, which also catches a callback that ran twice
    // by then.
    std::vector<Outcome> Wait(std::size_t count)
    {
        // The predicate takes the lock anew at each check and gives it up in between; held across
        // the whole wait, it would keep the callback from ever adding its outcome.
        qvtesting::WaitUntil([&] {
            const std::lock_guard<std::mutex> lock(m_state->mutex);
            return m_state->outcomes.size() >= count;
        });
        const std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->outcomes;
    }

private:
    struct State
    {
        std::mutex mutex;
        std::vector<Outcome> outcomes;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// Each test gets its own daemon, client and manual timers, but the client and the control center
// are also set process-wide, so TearDown has to clear both. The tests drive the client through
// those process-wide pointers and check the traffic at the daemon's end.
class ControlCenterLoopback : public testing::Test
{
protected:
    void SetUp() override
    {
        // A skip or a failed assertion in SetUp keeps the test body from running, but gtest still
        // calls TearDown, which is why that one checks m_client for null.
        if (geteuid() != 0)
        {
            GTEST_SKIP() << "the peer check needs a root-owned stand-in";
        }
        RemoteManagementHelper::RegisterIpcHooks();
        qvinterprocessbase::DeviceManagement::InstallControlCenter();

        m_daemon = std::make_unique<StandinMainDaemon>();
        qvstandin::ScriptRegistration(*m_daemon);
        qvstandin::ScriptDisconnectClosesLink(*m_daemon);
        // The script reads m_daemonAnswers anew for every packet, so a test can silence the daemon
        // after SetUp by clearing the flag. Otherwise the reply acknowledges the command that the
        // packet carried.
        qvstandin::ScriptControlCenter(*m_daemon, [this](const BCommand& packet, const BCommand& carried) {
            qvstandin::ControlCenterReply reply = qvstandin::AcknowledgeCarriedCommand(packet, carried);
            reply.answer = m_daemonAnswers;
            return reply;
        });

        // With the manual factory the client's timers fire when a test fires them, so a
        // three-minute time-out can be checked without waiting for it.
        InterProcessBase::Options options;
        options.timerFactory = m_timers;
        options.peerValidator = std::make_shared<qvinterprocessbase::ProcNetPeerValidator>("/proc", 0);
        options.shutdownState = std::make_shared<qvinterprocessbase::IpcShutdownState>();
        m_client = TestInterProcessClient::Create(std::move(options));
        m_client->SetReadyToProcessCommands(true);
        qvinterprocessbase::SetProcessIpc(m_client);
        // This needs the client to exist already: it ties the end of waiting send callbacks to
        // this client's link, which the link drop tests rely on.
        qvinterprocessbase::DeviceManagement::CompleteSendCallbacksOnLinkDrop(*m_client);

        auto settings = std::make_shared<qvinterprocessbase::IpcSettings>(
            m_daemon->Port(), false, false, qvinterprocessbase::IpcAuthSettings::Defaults());
        // The connect runs on its own thread so that the test can give up after ten seconds. The
        // lambda holds its own reference to the client, so the client outlives a connect that is
        // still running when the assertion below fails.
        m_connect = std::async(std::launch::async, [client = m_client, settings] {
                        return client->ConnectToOtherProcess(std::nullopt, true, true, settings);
                    }).share();
        ASSERT_EQ(m_connect.wait_for(10s), std::future_status::ready);
        ASSERT_EQ(m_connect.get(), InterProcessBase::kConnectSucceeded);
        // The connect result alone does not show what the daemon has received. Waiting for type 60
        // of class 1 makes sure this command is in before a test body sends anything of its own.
        ASSERT_TRUE(m_daemon->WaitForCommand(
            [](const BCommand& c) { return c.GetCommandClass() == 1 && c.GetCommandType() == 60; }));
    }

    // Order matters here: first let the connect thread end, then shut the client down, then run
    // the handlers of cancelled timers, and clear the process-wide pointers last.
    void TearDown() override
    {
        if (m_client)
        {
            // Wakes whoever still waits on the connected event, so that the wait for the connect
            // thread below is not left hanging when SetUp gave up early.
            m_client->GetConnectedEvent().Notify(InterProcessBase::kConnectedEventGivenUp, true);
            if (m_connect.valid())
            {
                // A shared future stays valid after get(), so this wait also works when SetUp has
                // already read the result; it then returns at once.
                m_connect.wait();
            }
            m_client->ShutDown(qvinterprocessbase::UserEnd, false);
            // The manual timers do not run cancelled handlers on their own. This comes after the
            // shutdown so that timers cancelled by it are covered too.
            m_timers->RunCancelled();
        }
        // Also runs after a skip, when both may never have been set; the next test must not find
        // this one's client or control center.
        qvinterprocessbase::SetProcessIpc(nullptr);
        qvinterprocessbase::DeviceManagement::SetControlCenterImplementation(nullptr);
    }

    // The settings live in memory and say logged in with installation type 1, so what the sender
    // does with a report does not depend on the machine the test runs on.
    std::shared_ptr<qvpelmoracommon::InterProcess::IPCCommandSender> Sender()
    {
        auto settings = std::make_shared<qvtesting::InMemoryIpcSettings>();
        settings->Set(qvpelmoracommon::InterProcess::kIsLoggedInKey, true);
        settings->Set(qvpelmoracommon::InterProcess::kInstallationTypeKey, std::int32_t{1});
        return std::make_shared<qvpelmoracommon::InterProcess::IPCCommandSender>(settings);
    }

    // Registers through the process-wide link; the id the daemon saw.
    boost::uuids::uuid Register(std::uint8_t commandClass, std::uint8_t commandType,
                                ControlCenterIPCImplementation::PacketCallback callback,
                                ControlCenterIPCImplementation::HandlePtr& handle)
    {
        // The handle goes to the caller through the reference before anything is checked, so the
        // caller owns the registration even when the daemon never saw it.
        handle = qvinterprocessbase::DeviceManagement::GetControlCenterImplementation()->RegisterPacketCallback(
            commandClass, commandType, std::move(callback));
        const auto registration = m_daemon->WaitForCommand(qvstandin::IsControlCenterFunction(1));
        EXPECT_TRUE(registration);
        // ASSERT macros cannot be used in a function that returns a value, so a missing
        // registration is recorded with EXPECT and the nil id is returned.
        if (!registration)
        {
            return {};
        }
        // Function 1 carries the class in parameter 2, the type in parameter 3 and the callback id
        // in parameter 4. A release, function 14, repeats the same three.
        EXPECT_EQ(registration->GetParamUInt32(2).second, commandClass);
        EXPECT_EQ(registration->GetParamUInt8(3).second, commandType);
        return registration->GetParamUuid(4).second;
    }

    // Declared before m_daemon, so it is destroyed after it: the daemon's script reads this flag
    // through this. It is atomic because the test may write it while the script reads it.
    std::atomic<bool> m_daemonAnswers{true};
    std::shared_ptr<qvtesting::ManualTimerFactory> m_timers = qvtesting::ManualTimerFactory::Create();
    std::unique_ptr<StandinMainDaemon> m_daemon;
    std::shared_ptr<TestInterProcessClient> m_client;
    std::shared_future<std::int32_t> m_connect;
};

TEST_F(ControlCenterLoopback, AReportTravelsAsAPacketAndItsAcknowledgementReachesTheCallback)
{
    // The constructor takes the type first and the class second, so this is type 61 of class 18.
    // Register takes them the other way round.
    BCommand report(61, 18, nullptr);
    report.SetParamUInt32(1, 4711);
    Outcomes outcomes;
    Sender()->SendBCommandToProvider(qvbrumletid::MagicBrumletID(11), report, outcomes.Callback());

    // Function 3 is an outgoing packet: parameter 2 holds the target brumlet id, here 11, and the
    // report itself travels inside as the carried command.
    const auto packet = m_daemon->WaitForCommand(qvstandin::IsControlCenterFunction(3));
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->GetParamUInt32(2).second, 11u);
    EXPECT_FALSE(packet->HasParam(5));
    EXPECT_NE(packet->GetParamUInt32(4).second, 0u);
    const BCommand carried = qvstandin::CarriedCommandOf(*packet);
    EXPECT_EQ(carried.GetCommandType(), 61);
    EXPECT_EQ(carried.GetParamUInt32(1).second, 4711u);

    const auto received = outcomes.Wait(1);
    // The size is asserted before the first element is read, as Wait may come back with nothing.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_FALSE(received[0].error.failed()) << received[0].error.message();
    // The provider's payload, unwrapped from its acknowledgement.
    EXPECT_EQ(received[0].answer.GetCommandType(), 61);
    EXPECT_EQ(received[0].answer.GetParamUInt32(1).second, 4711u);
    // The acknowledgement must also have removed the entry; one left behind would be completed a
    // second time when the link drops.
    EXPECT_EQ(qvinterprocessbase::DeviceManagement::GetControlCenterImplementation()->PendingSendCallbacks(), 0u);
}

TEST_F(ControlCenterLoopback, ACheckNowPacketReachesItsCallbackAndIsAcknowledged)
{
    // A promise takes one value, and a second set_value throws, so this also relies on the packet
    // being delivered once.
    std::promise<CallbackData> delivered;
    ControlCenterIPCImplementation::HandlePtr handle;
    // Kept in serialised form because the acknowledgement takes bytes; the same bytes are expected
    // back in parameter 5 of function 5.
    const qvstd::ByteArray answer = BCommand(6, 18, nullptr).Serialize();
    const auto callbackId = Register(
        18, 5,
        [&](const CallbackData& data) {
            delivered.set_value(data);
            data.ack->Acknowledge(answer, 1);
        },
        handle);
    ASSERT_TRUE(handle);

    // The inner command, type 5 of class 18, is the one that matches the registration; the outer
    // command is of type 31 and class 14.
    qvstandin::PacketRecord record;
    record.sender = 1234567;
    record.command = BCommand(31, 14, nullptr);
    record.innerCommand = BCommand(5, 18, nullptr);
    record.senderBrumletId = 99;
    // 77 is the packet's number. The client has to return it in parameter 2 of its
    // acknowledgement, which is how the two are matched below.
    ASSERT_TRUE(
        m_daemon->Send(qvstandin::MakeControlCenterPacket(qvstandin::MakePacketRecord(record), 77, callbackId)));

    // Taking the future after the packet was sent loses nothing: the promise keeps a value that
    // was set earlier.
    auto future = delivered.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    const CallbackData data = future.get();
    EXPECT_EQ(data.sender, 1234567u);
    EXPECT_EQ(data.senderBrumletId, 99);
    ASSERT_TRUE(data.innerCommand);
    EXPECT_EQ(data.innerCommand->GetCommandType(), 5);

    const auto ack = m_daemon->WaitForCommand(qvstandin::IsControlCenterFunction(5));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->GetParamUInt32(2).second, 77u);
    // A handled packet gives result 0, no text in parameter 4 and the callback's answer in
    // parameter 5. Compare the unhandled packet below, with result 4 and a text.
    EXPECT_EQ(ack->GetParamInt32(3).second, 0);
    EXPECT_FALSE(ack->HasParam(4));
    EXPECT_EQ(ack->GetParamByteArray(5), answer);

    // Released: the daemon hears of it once, later packets reach nobody.
    handle.reset();
    // Waiting for the release before packet 78 is sent makes sure that the client has let go of
    // the callback by the time the packet arrives.
    ASSERT_TRUE(m_daemon->WaitForCommand(qvstandin::IsControlCenterFunction(14)));
    ASSERT_TRUE(
        m_daemon->Send(qvstandin::MakeControlCenterPacket(qvstandin::MakePacketRecord(record), 78, callbackId)));
    const auto unhandled = m_daemon->WaitForCommand(qvstandin::IsControlCenterFunction(5));
    ASSERT_TRUE(unhandled);
    EXPECT_EQ(unhandled->GetParamUInt32(2).second, 78u);
    EXPECT_EQ(unhandled->GetParamInt32(3).second, 4);
    EXPECT_EQ(unhandled->GetParamUtf8String(4).second, "RCommand");
    // Everything the client sent before that acknowledgement is in: the
    // release went out once.
    std::size_t releases = 0;
    // WaitForCommand moves on to a further match with each call, while this list still holds the
    // commands it has returned, so a surplus release would show up here.
    for (const BCommand& command : m_daemon->GetReceivedCommands())
    {
        releases += qvstandin::IsControlCenterFunction(14)(command) ? 1 : 0;
    }
    EXPECT_EQ(releases, 1u);
}

TEST_F(ControlCenterLoopback, EveryReleaseOfAHandleAndItsDestructionReachTheDaemon)
{
    ControlCenterIPCImplementation::HandlePtr handle;
    const auto callbackId = Register(
        18, 136, [](const CallbackData&) {}, handle);
    ASSERT_TRUE(handle);
    // A failed ASSERT inside the lambda leaves the lambda but not the test, so the text in when
    // tells which of the three releases was missing.
    const auto expectRelease = [&](const char* when) {
        const auto release = m_daemon->WaitForCommand(qvstandin::IsControlCenterFunction(14));
        ASSERT_TRUE(release) << when;
        EXPECT_EQ(release->GetParamUInt8(3).second, 136) << when;
        EXPECT_EQ(release->GetParamUInt32(2).second, 18u) << when;
        EXPECT_EQ(release->GetParamUuid(4).second, callbackId) << when;
    };
    handle->Release();
    expectRelease("first release");
    handle->Release();
    expectRelease("second release");
    // Releasing does not disarm the handle: its destruction sends a further function 14 even after
    // two explicit releases, which makes three in all. A handle that is just destroyed, as in the
    // test before, sends one.
    handle.reset();
    expectRelease("destruction");

    // The acknowledgement of a later packet closes the count: whatever the
    // client sent before it has arrived.
    qvstandin::PacketRecord record;
    record.command = BCommand(31, 14, nullptr);
    record.innerCommand = BCommand(136, 18, nullptr);
    ASSERT_TRUE(
        m_daemon->Send(qvstandin::MakeControlCenterPacket(qvstandin::MakePacketRecord(record), 79, callbackId)));
    const auto unhandled = m_daemon->WaitForCommand(qvstandin::IsControlCenterFunction(5));
    ASSERT_TRUE(unhandled);
    EXPECT_EQ(unhandled->GetParamUInt32(2).second, 79u);
    std::size_t releases = 0;
    for (const BCommand& command : m_daemon->GetReceivedCommands())
    {
        releases += qvstandin::IsControlCenterFunction(14)(command) ? 1 : 0;
    }
    EXPECT_EQ(releases, 3u);
}

TEST_F(ControlCenterLoopback, ADropOfTheLinkEndsTheWaitOfPendingPackets)
{
    // Must be cleared before the report is sent; otherwise the acknowledgement could arrive ahead
    // of the drop and complete the callback without an error.
    m_daemonAnswers = false;
    Outcomes outcomes;
    Sender()->SendBCommandToProvider(qvbrumletid::MagicBrumletID(11), BCommand(61, 18, nullptr), outcomes.Callback());
    // The drop has to come after the packet has reached the daemon, so that it hits a packet that
    // waits for its acknowledgement and not one still to be sent.
    ASSERT_TRUE(m_daemon->WaitForCommand(qvstandin::IsControlCenterFunction(3)));
    m_daemon->DropConnection();

    const auto received = outcomes.Wait(1);
    ASSERT_EQ(received.size(), 1u);
    // The callback is not discarded with the link: it is called with code 16 of the
    // ManagedDeviceV1 category. Waiting requests report the same number for a drop.
    EXPECT_EQ(received[0].error, qvproviderapi::ManagedDeviceV1::make_error_code(16));
    EXPECT_EQ(qvinterprocessbase::DeviceManagement::GetControlCenterImplementation()->PendingSendCallbacks(), 0u);
}

TEST_F(ControlCenterLoopback, WaitingRequestsEndAfterTheirTimeOutOrWithTheLink)
{
    const auto link = qvinterprocessbase::DeviceManagement::GetControlCenterImplementation();
    // The stand-in never answers functions 16 and 17.
    const auto before = m_timers->LiveTimers();
    std::promise<std::pair<bool, std::uint32_t>> timedOut;
    link->RequestFunction17(true, [&](bool ok, std::uint32_t code) { timedOut.set_value({ok, code}); });
    ASSERT_TRUE(m_daemon->WaitForCommand(qvstandin::IsControlCenterFunction(17)));
    auto timedOutFuture = timedOut.get_future();
    // A wait of zero just looks at the state: the request must still be open before its timer
    // fires, or the result 7 below would prove nothing.
    EXPECT_EQ(timedOutFuture.wait_for(0s), std::future_status::timeout);
    std::size_t fired = 0;
    for (const auto& timer : m_timers->LiveTimers())
    {
        // Three conditions single out the request's timer: it is new since the snapshot, still
        // pending and was set to 180 seconds. Firing another timer could set off unrelated work in
        // the client.
        if (std::find(before.begin(), before.end(), timer) == before.end() && timer->IsPending() &&
            timer->LastDuration() == boost::posix_time::seconds(180))
        {
            fired += timer->Fire() ? 1 : 0;
        }
    }
    EXPECT_EQ(fired, 1u);
    ASSERT_EQ(timedOutFuture.wait_for(10s), std::future_status::ready);
    // A time-out gives false with code 7, a drop of the link false with code 16, so a caller can
    // tell the two apart.
    EXPECT_EQ(timedOutFuture.get(), std::make_pair(false, std::uint32_t{7}));

    std::promise<std::pair<bool, std::uint32_t>> dropped;
    std::promise<bool> droppedFlag;
    link->RequestFunction17(false, [&](bool ok, std::uint32_t code) { dropped.set_value({ok, code}); });
    link->RequestFunction16([&](bool flag) { droppedFlag.set_value(flag); });
    // Function 16 was requested second, so its arrival means that both requests are out when the
    // link is dropped.
    ASSERT_TRUE(m_daemon->WaitForCommand(qvstandin::IsControlCenterFunction(16)));
    m_daemon->DropConnection();
    auto droppedFuture = dropped.get_future();
    auto droppedFlagFuture = droppedFlag.get_future();
    ASSERT_EQ(droppedFuture.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(droppedFlagFuture.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(droppedFuture.get(), std::make_pair(false, std::uint32_t{16}));
    // The callback of function 16 has no code, so a drop looks the same to it as an answer of
    // false.
    EXPECT_FALSE(droppedFlagFuture.get());
}

// A link of the test's own, installed as the client's control center, whose
// request timers fire when the test says so.
class ControlCenterOwnLink : public ControlCenterLoopback
{
protected:
    void SetUp() override
    {
        ControlCenterLoopback::SetUp();
        // A fatal failure or skip in the base SetUp merely returns from that function, so it has
        // to be checked here; without it the code below could go on with no client.
        if (IsSkipped() || HasFatalFailure())
        {
            return;
        }
        // The link gets the client through a weak pointer and so does not keep it alive; once the
        // client is gone the function returns null.
        const std::weak_ptr<TestInterProcessClient> client = m_client;
        m_link = ControlCenterIPCImplementation::Create(
            [client]() -> std::shared_ptr<qvinterprocessbase::IInterProcessBase> { return client.lock(); },
            m_linkTimers);
        // Replaces the control center that the base SetUp installed. The base TearDown clears this
        // one in the same way.
        qvinterprocessbase::DeviceManagement::SetControlCenterImplementation(
            qvinterprocessbase::DeviceManagement::MakeControlCenterChannel(m_link));
    }

    // The pending waits of the link's own timers.
    std::vector<std::shared_ptr<qvtesting::ManualTimer>> PendingLinkTimers() const
    {
        std::vector<std::shared_ptr<qvtesting::ManualTimer>> pending;
        // Live timers can include some that are no longer pending, hence the filter. As this
        // factory serves just this link, the result shows which of its requests still wait.
        for (const auto& timer : m_linkTimers->LiveTimers())
        {
            if (timer->IsPending())
            {
                pending.push_back(timer);
            }
        }
        return pending;
    }

    std::shared_ptr<qvtesting::ManualTimerFactory> m_linkTimers = qvtesting::ManualTimerFactory::Create();
    std::shared_ptr<ControlCenterIPCImplementation> m_link;
};

TEST_F(ControlCenterOwnLink, APlainAnswerOfTheIpcLayerKeepsTheRequestsTimeOut)
{
    // The main daemon answers function 17 at the IPC level first (same type
    // and class, parameter 250 = the request's number); the request's
    // answering function 17 is still to come.
    m_daemon->SetAnswer(1, 71, [](const BCommand& received) -> std::vector<BCommand> {
        if (qvstandin::ControlCenterFunctionOf(received) != 17)
        {
            return {};
        }
        return {StandinMainDaemon::MakeAnswer(received)};
    });
    struct State
    {
        std::mutex mutex;
        std::vector<std::pair<bool, std::uint32_t>> results;
    };
    // The callbacks hold the state by shared pointer, so one that is called after the test has
    // returned still finds it.
    const auto state = std::make_shared<State>();
    const auto record = [state](bool ok, std::uint32_t code) {
        const std::lock_guard<std::mutex> lock(state->mutex);
        state->results.emplace_back(ok, code);
    };
    const auto results = [state] {
        const std::lock_guard<std::mutex> lock(state->mutex);
        return state->results;
    };

    // Taken before the request, so it gives the lower bound of the deadline. If the request goes
    // out at T and the check runs at T plus 1 second, the expiry has to lie between T plus 180 and
    // T plus 181 seconds.
    const auto sentAt = boost::posix_time::microsec_clock::universal_time();
    m_link->RequestFunction17(true, record);
    const auto request = m_daemon->WaitForCommand(qvstandin::IsControlCenterFunction(17));
    ASSERT_TRUE(request);
    // The plain answer arrives and is handed to the request's watcher.
    ASSERT_TRUE(qvtesting::WaitUntil([&] { return PendingLinkTimers().size() == 1; }));
    // The plain answer alone must not complete the request; it says nothing of the result.
    EXPECT_TRUE(results().empty());
    const auto timer = PendingLinkTimers().at(0);
    // The deadline stays three minutes from the request.
    EXPECT_GE(timer->ExpiresAt(), sentAt + boost::posix_time::seconds(180));
    EXPECT_LE(timer->ExpiresAt(),
              boost::posix_time::microsec_clock::universal_time() + boost::posix_time::seconds(180));

    ASSERT_TRUE(timer->Fire());
    // Read without waiting, so the callback has to have run by the time Fire returns.
    EXPECT_EQ(results(), (std::vector<std::pair<bool, std::uint32_t>>{{false, 7u}}));
    // A late answering function finds nothing.
    BCommand late(71, 1, nullptr);
    late.SetParamInt32(1, 17);
    late.SetParamUuid(2, request->GetParamUuid(2).second);
    late.SetParamBool(4, true);
    // The client handles what it receives in order: the answer to a request
    // sent after it marks that it was handled.
    std::promise<std::uint32_t> marker;
    m_link->RequestFunction13(boost::uuids::uuid{}, [&](std::uint32_t value) { marker.set_value(value); });
    const auto request13 = m_daemon->WaitForCommand(qvstandin::IsControlCenterFunction(13));
    ASSERT_TRUE(request13);
    BCommand answer13(71, 1, nullptr);
    answer13.SetParamInt32(1, 13);
    answer13.SetParamUuid(2, request13->GetParamUuid(2).second);
    answer13.SetParamUInt32(4, 5);
    // The late answer has to go first. Once the marker's value 5 has come back, the late answer
    // has been handled, and a results list that still has one entry shows that it was ignored.
    ASSERT_TRUE(m_daemon->Send(late));
    ASSERT_TRUE(m_daemon->Send(answer13));
    auto markerFuture = marker.get_future();
    ASSERT_EQ(markerFuture.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(markerFuture.get(), 5u);
    EXPECT_EQ(results().size(), 1u);

    // When the answering function follows the plain answer in time, it
    // completes the request and its timer ends.
    m_link->RequestFunction17(false, record);
    const auto second = m_daemon->WaitForCommand(qvstandin::IsControlCenterFunction(17));
    ASSERT_TRUE(second);
    // Again exactly one pending timer: the one of the second request, as the first has fired.
    ASSERT_TRUE(qvtesting::WaitUntil([&] { return PendingLinkTimers().size() == 1; }));
    BCommand answer(71, 1, nullptr);
    answer.SetParamInt32(1, 17);
    answer.SetParamUuid(2, second->GetParamUuid(2).second);
    answer.SetParamBool(4, true);
    ASSERT_TRUE(m_daemon->Send(answer));
    ASSERT_TRUE(qvtesting::WaitUntil([&] { return results().size() == 2; }));
    // The answer sets true in parameter 4 and no code, so the 8 that comes with it is supplied on
    // the client's side.
    EXPECT_EQ(results().back(), std::make_pair(true, std::uint32_t{8}));
    EXPECT_TRUE(PendingLinkTimers().empty());
}

TEST_F(ControlCenterOwnLink, ARequestFailedAtALinkDropNeverLeavesOnTheNextLink)
{
    // A request made while the link goes down waits in the send queue; the
    // drop then fails it, and the next link must not carry it out.
    struct State
    {
        std::mutex mutex;
        std::vector<std::pair<bool, std::uint32_t>> results;
        bool sent = false;
    };
    const auto state = std::make_shared<State>();
    const std::weak_ptr<ControlCenterIPCImplementation> weakLink = m_link;
    // The client keeps this slot, so it captures the link weakly; a shared pointer would tie the
    // link's lifetime to the client's.
    m_client->ConnectToIpcDisconnected([state, weakLink] {
        const auto link = weakLink.lock();
        {
            const std::lock_guard<std::mutex> lock(state->mutex);
            // The flag lets just the first disconnect make a request. A later one, for instance at
            // the shutdown in TearDown, would otherwise add a second result.
            if (!link || state->sent)
            {
                return;
            }
            state->sent = true;
        }
        // Made outside the lock, because the callback takes the same mutex, which is not
        // recursive; a request completed within this call would otherwise block itself.
        link->RequestFunction17(true, [state](bool ok, std::uint32_t code) {
            const std::lock_guard<std::mutex> lock(state->mutex);
            state->results.emplace_back(ok, code);
        });
    });
    // Runs after the request above was made.
    qvinterprocessbase::DeviceManagement::CompleteSendCallbacksOnLinkDrop(*m_client, m_link);

    m_daemon->DropConnection();
    ASSERT_TRUE(qvtesting::WaitUntil([&] {
        const std::lock_guard<std::mutex> lock(state->mutex);
        return !state->results.empty();
    }));
    {
        const std::lock_guard<std::mutex> lock(state->mutex);
        EXPECT_EQ(state->results, (std::vector<std::pair<bool, std::uint32_t>>{{false, 16u}}));
    }
    // Reporting the failure is not enough: the request also has to leave the send queue, or the
    // next link would send a request whose caller has already been told that it failed.
    EXPECT_EQ(m_client->GetQueuedCommandCount(), 0u);
    // The result can come before the client has finished taking the link down, so the reconnect
    // waits for the idle state.
    ASSERT_TRUE(qvtesting::WaitUntil([&] { return m_client->GetState() == InterProcessBase::StateIdle; }));

    auto settings = std::make_shared<qvinterprocessbase::IpcSettings>(m_daemon->Port(), false, false,
                                                                      qvinterprocessbase::IpcAuthSettings::Defaults());
    // The first connect has ended, so replacing its future does not block, and TearDown now waits
    // for this one.
    m_connect = std::async(std::launch::async, [client = m_client, settings] {
                    return client->ConnectToOtherProcess(std::nullopt, true, true, settings);
                }).share();
    ASSERT_EQ(m_connect.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(m_connect.get(), InterProcessBase::kConnectSucceeded);
    // A request after the reconnection marks the end of what the link
    // carried.
    m_link->RequestFunction16([](bool) {});
    ASSERT_TRUE(m_daemon->WaitForCommand(qvstandin::IsControlCenterFunction(16)));
    for (const BCommand& command : m_daemon->GetReceivedCommands())
    {
        EXPECT_NE(qvstandin::ControlCenterFunctionOf(command), 17);
    }
    const std::lock_guard<std::mutex> lock(state->mutex);
    // The reconnect must not complete the failed request a second time.
    EXPECT_EQ(state->results.size(), 1u);
}

}  // namespace
