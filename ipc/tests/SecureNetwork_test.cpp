// The secure-network relay: the send command it builds, the
// acknowledgements it turns into callbacks, its own time-out, the link drop,
// registrations; and end to end over the stand-in main daemon.

#include "ipc/qvinterprocessbase/SecureNetwork.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <vector>

#include "foundation/qvasyncwrapper/IDispatcher.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/testing/HexBytes.h"
#include "ipc/qvinterprocessbase/IpcSettings.h"
#include "ipc/qvinterprocessbase/PeerValidator.h"
#include "ipc/qvsecurenetwork/SecureNetworkErrorCode.h"
#include "ipc/testing/ManualTimerFactory.h"
#include "ipc/testing/RecordingInterProcess.h"
#include "ipc/testing/TestInterProcessClient.h"
#include "tests/support/StandinIpcScripts.h"
#include "tests/support/StandinMainDaemon.h"

namespace
{

using namespace std::chrono_literals;
using qvbcommand::BCommand;
using qvinterprocessbase::SecureNetwork;
namespace SN = qvsecurenetwork::SecureNetworkErrorCode;

// Renders bytes in the form the expected strings below use: two upper-case digits a byte, with
// single spaces between, in memory order.
std::string HexOf(const qvstd::ByteArray& bytes)
{
    return qvtesting::ToHex(bytes.Data(), bytes.size());
}

// What one callback delivered. A default error code reads as success, so a test has to look at the
// call count before it can trust the error.
struct NetworkOutcome
{
    // Counted rather than flagged, so that a callback run twice shows up as well as one that never
    // ran.
    int calls = 0;
    boost::system::error_code error;
    BCommand answer;
};

// The returned callback keeps a reference to the outcome, which must outlive it. A relay that goes
// away still calls back its pending sends, so a test that leaves a send pending has to declare the
// outcome before the relay.
qvsecurenetwork::ISecureNetwork::Callback NetworkRecorder(NetworkOutcome& outcome)
{
    return [&outcome](const boost::system::error_code& error, const BCommand& answer) {
        ++outcome.calls;
        outcome.error = error;
        outcome.answer = answer;
    };
}

// Keeps posted work until the test runs it.
class HeldDispatcher final : public qvasyncwrapper::IDispatcher
{
public:
    void Post(Handler&& handler) override { held.push_back(std::move(handler)); }
    void Post(const Handler& handler) override { held.push_back(handler); }
    // Dispatch may run a handler at once in other dispatchers; here it is held like a post, so
    // nothing runs inside the call under test.
    void Dispatch(Handler&& handler) override { held.push_back(std::move(handler)); }
    void Dispatch(const Handler& handler) override { held.push_back(handler); }
    bool RunningInThisThread() const override { return false; }
    // The list is moved out before the loop, so a handler that posts more work appends to the
    // emptied member and not to the vector being walked. Such new work waits for the next call.
    void RunAll()
    {
        auto work = std::move(held);
        for (auto& h : work)
        {
            h();
        }
    }
    std::vector<Handler> held;
};

// Each test gets its own timers, dispatcher and recording IPC object, so time, posted work and the
// link state move only when the test says so.
class SecureNetworkRelay : public testing::Test
{
protected:
    // The options take a function that yields the IPC object, not the object itself. Passing null
    // therefore gives a relay whose lookup finds nothing, which is how the test without an IPC
    // object sets itself up.
    std::shared_ptr<SecureNetwork> MakeRelay(std::shared_ptr<qvinterprocessbase::IInterProcessBase> ipc)
    {
        qvinterprocessbase::SecureNetworkOptions options;
        options.ipc = [ipc] { return ipc; };
        options.timerFactory = m_timers;
        options.dispatcher = m_dispatcher;
        return std::make_shared<SecureNetwork>(std::move(options));
    }

    // Runs after the test body, whose local relay and outcomes are out of scope by then. A
    // cancelled timer handler that runs here must cope with its relay being gone.
    void TearDown() override { m_timers->RunCancelled(); }

    std::shared_ptr<qvtesting::ManualTimerFactory> m_timers = qvtesting::ManualTimerFactory::Create();
    std::shared_ptr<HeldDispatcher> m_dispatcher = std::make_shared<HeldDispatcher>();
    std::shared_ptr<qvtesting::RecordingInterProcess> m_ipc = std::make_shared<qvtesting::RecordingInterProcess>();
};

// Builds an acknowledgement, command 76 of class 1: parameter 1 holds the serialised answer, 2 the
// callback id of the send, 3 the error value and 4 the name of the error category that gives the
// value its meaning.
BCommand Ack(std::uint32_t callbackId, std::int32_t value, const std::string& category,
             const std::optional<std::string>& answerBytes)
{
    BCommand ack(76, 1, nullptr);
    // No value leaves parameter 1 out altogether, which is a different case from a parameter that
    // is there but can't be parsed. The table below tests both.
    if (answerBytes)
    {
        ack.SetParamData(1, answerBytes->data(), answerBytes->size());
    }
    ack.SetParamUInt32(2, callbackId);
    ack.SetParamInt32(3, value);
    if (!category.empty())
    {
        ack.SetParamUtf8String(4, category);
    }
    return ack;
}

// The destination is written little-endian in the smallest of two widths: 11 and 4294967295 take
// four bytes, while 4294967296, one past the 32-bit range, takes eight.
TEST_F(SecureNetworkRelay, BuildsTheSendCommand)
{
    const auto relay = MakeRelay(m_ipc);
    struct Case
    {
        std::int64_t deviceId;
        std::string destinationHex;
    };
    const Case cases[] = {
        {11, "0B 00 00 00"},
        {4294967295LL, "FF FF FF FF"},
        {4294967296LL, "00 00 00 00 01 00 00 00"},
    };
    const qvstd::ByteArray payload = qvstd::ByteArray::FromString("payload bytes");
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        // The relay is new, so the loop index is also the callback id: the three sends carry 0, 1
        // and 2.
        relay->SendData(cases[i].deviceId, 9, payload, {});
    }
    const auto sent = m_ipc->SentCommands();
    // An assertion and not an expectation, because the loop below indexes the sent commands by
    // case.
    ASSERT_EQ(sent.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        SCOPED_TRACE(cases[i].deviceId);
        const BCommand& command = sent[i].command;
        EXPECT_EQ(command.GetCommandType(), 75);
        EXPECT_EQ(command.GetCommandClass(), 1);
        EXPECT_EQ(HexOf(command.GetParamByteArray(2)), cases[i].destinationHex);
        // Callback ids count from 0.
        EXPECT_EQ(command.GetParamUInt32(3).second, i);
        EXPECT_EQ(command.GetParamInt32(4).second, 9);
        EXPECT_EQ(command.GetParamByteArray(1), payload);
        // Parameter 5 carries a time-out taken from the context. These sends pass no context, so
        // it must be absent and not zero.
        EXPECT_FALSE(command.HasParam(5));
        EXPECT_EQ(sent[i].destinationMask, 1u);
        // The IPC layer gets neither a callback nor a time-out of its own: the relay matches the
        // acknowledgement by callback id and limits the wait with its own timer.
        EXPECT_FALSE(sent[i].callback);
        EXPECT_EQ(sent[i].timeoutSeconds, 0u);
        EXPECT_FALSE(sent[i].onlyIfConnected);
    }

    // A command travels serialised as kind 2; the destination zero-extended.
    BCommand report(61, 18, nullptr);
    // The id has its top bit set. Sign extension would turn it into -1 instead of 4294967295, the
    // largest destination that still fits four bytes.
    relay->SendCommand(qvbrumletid::MagicBrumletID{4294967295u}, report, {});
    const BCommand last = m_ipc->SentCommands().back().command;
    EXPECT_EQ(last.GetParamInt32(4).second, 2);
    EXPECT_EQ(HexOf(last.GetParamByteArray(2)), "FF FF FF FF");
    EXPECT_EQ(last.GetParamByteArray(1), report.Serialize());
}

TEST_F(SecureNetworkRelay, TheContextTimeOutTravelsAndBoundsTheWait)
{
    NetworkOutcome withTimeout;
    NetworkOutcome plain;
    const auto relay = MakeRelay(m_ipc);
    qvsecurenetwork::ContextMap context;
    // 1500 microseconds is no whole number of milliseconds, so the checks below also fix the
    // direction of rounding.
    context.Set(qvsecurenetwork::GetTimeoutContextKey(), boost::posix_time::microseconds(1500));
    relay->Send(11, 2, qvstd::ByteArray::FromString("x"), NetworkRecorder(withTimeout), context);
    relay->Send(11, 2, qvstd::ByteArray::FromString("y"), NetworkRecorder(plain), {});

    const auto sent = m_ipc->SentCommands();
    // The time-out travels as a 64-bit count of whole milliseconds, so 1500 microseconds is cut
    // down to 1. The 8 is the size of the parameter in bytes.
    EXPECT_EQ(sent[0].command.GetParamInt64(5), std::make_pair(std::size_t{8}, std::int64_t{1}));
    EXPECT_FALSE(sent[1].command.HasParam(5));

    // Each pending send has its own live timer, here in the order of the sends. The first waits 1
    // ms from the context plus a margin of 5000 ms, hence 5001 ms; the second has no context and
    // gets 60 seconds.
    const auto timers = m_timers->LiveTimers();
    ASSERT_EQ(timers.size(), 2u);
    // The context's time-out plus the margin; else the default.
    EXPECT_EQ(timers[0]->LastDuration(), boost::posix_time::milliseconds(5001));
    EXPECT_EQ(timers[1]->LastDuration(), boost::posix_time::seconds(60));

    // Only the first timer fires. Its command isn't marked as queued in the IPC object, so the
    // send counts as having left and ends with Timeout, not ConnectionError.
    ASSERT_TRUE(timers[0]->Fire());
    EXPECT_EQ(withTimeout.calls, 1);
    EXPECT_EQ(withTimeout.error, SN::MakeErrorCode(SN::Timeout));
    // A late acknowledgement finds nothing.
    relay->HandleAcknowledge(Ack(0, 0, "SecureNetwork", BCommand(37, 18, nullptr).Serialize().ToString()));
    EXPECT_EQ(withTimeout.calls, 1);
    EXPECT_EQ(plain.calls, 0);
    // The second send is untouched by the other's time-out. It ends when the relay is destroyed at
    // the end of the test, which is why its outcome is declared first.
    EXPECT_EQ(relay->GetPendingCount(), 1u);
}

// The error comes from value and category together. A failure needs no answer, but success without
// a readable one becomes InvalidResponse. An unknown category is logged: with value 3 it becomes
// InvalidResponse, with value 0 it stays a success, and both still hand over the answer.
TEST_F(SecureNetworkRelay, AcknowledgementTable)
{
    const BCommand answer = qvstandin::MakeProviderAck(0);
    const std::string answerBytes = answer.Serialize().ToString();
    struct Case
    {
        const char* name;
        std::int32_t value;
        std::string category;
        std::optional<std::string> payload;
        boost::system::error_code expected;
        bool expectAnswer;
        // Null means the log isn't checked for this case, not that it has to stay empty.
        const wchar_t* log;
    };
    const Case cases[] = {
        {"ok", 0, "SecureNetwork", answerBytes, SN::MakeErrorCode(SN::Success), true, nullptr},
        {"failure", 6, "SecureNetwork", std::nullopt, SN::MakeErrorCode(SN::ConnectionReset), false, nullptr},
        {"failure of another category", 5, "system", std::nullopt,
         boost::system::error_code(5, boost::system::system_category()), false, nullptr},
        {"unknown category with a failure", 3, "NoSuchCategory", answerBytes, SN::MakeErrorCode(SN::InvalidResponse),
         true, L"SecureNetwork::HandleAcknowledge exception: Unknown error_category NoSuchCategory"},
        {"unknown category with 0",
         0,
         "NoSuchCategory",
         answerBytes,
         {},
         true,
         L"SecureNetwork::HandleAcknowledge exception: Unknown error_category NoSuchCategory"},
        {"answer missing", 0, "SecureNetwork", std::nullopt, SN::MakeErrorCode(SN::InvalidResponse), false,
         L"without a valid answer"},
        {"answer malformed", 0, "SecureNetwork", std::string("\x05\x02\x01", 3), SN::MakeErrorCode(SN::InvalidResponse),
         false, L"without a valid answer"},
    };
    // One relay serves the whole table, so callback ids run on from case to case. With exactly one
    // send in each pass, the id equals the case index; a further send in the loop would break
    // that.
    const auto relay = MakeRelay(m_ipc);
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // A new sink for each case keeps an error logged by an earlier case from satisfying a
        // later one.
        qvtesting::CapturingLogSink sink;
        NetworkOutcome outcome;
        relay->SendData(11, 2, qvstd::ByteArray::FromString("x"), NetworkRecorder(outcome));
        // The lookup of an unknown category raises an exception inside the relay. It must end
        // there as a log entry, and the callback must still run.
        EXPECT_NO_THROW(relay->HandleAcknowledge(Ack(static_cast<std::uint32_t>(i), c.value, c.category, c.payload)));
        ASSERT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.error, c.expected);
        if (c.expectAnswer)
        {
            EXPECT_EQ(outcome.answer.Serialize(), answer.Serialize());
        }
        else
        {
            // Where no answer could be read, the callback gets an empty command, recognised by
            // type 0.
            EXPECT_EQ(outcome.answer.GetCommandType(), 0);
        }
        if (c.log != nullptr)
        {
            EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Error, c.log)) << sink.Dump();
        }
        // The second acknowledgement of the same id does nothing.
        relay->HandleAcknowledge(Ack(static_cast<std::uint32_t>(i), 0, "SecureNetwork", answerBytes));
        EXPECT_EQ(outcome.calls, 1);
    }
    // Failed and malformed acknowledgements release their entries too, so nothing is left to wait
    // for a timer.
    EXPECT_EQ(relay->GetPendingCount(), 0u);
}

// The pending send has id 0, the very id that a missing number read as zero would match. An
// acknowledgement without the parameter must not complete it by accident.
TEST_F(SecureNetworkRelay, AnAcknowledgementWithoutCallbackIdIsDropped)
{
    qvtesting::CapturingLogSink sink;
    NetworkOutcome first;
    const auto relay = MakeRelay(m_ipc);
    relay->SendData(11, 2, qvstd::ByteArray::FromString("x"), NetworkRecorder(first));
    BCommand ack = Ack(0, 0, "SecureNetwork", qvstandin::MakeProviderAck(0).Serialize().ToString());
    ack.RemoveParam(2);
    relay->HandleAcknowledge(ack);
    EXPECT_EQ(first.calls, 0);
    EXPECT_EQ(relay->GetPendingCount(), 1u);
    EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Error, L"acknowledgement without callback id dropped"));
}

// With no callback to observe, the pending count is the only sign that the entry is made on
// sending and removed by the acknowledgement.
TEST_F(SecureNetworkRelay, ASendWithoutCallbackStillTakesAnEntry)
{
    const auto relay = MakeRelay(m_ipc);
    relay->SendData(11, 2, qvstd::ByteArray::FromString("x"), {});
    EXPECT_EQ(relay->GetPendingCount(), 1u);
    relay->HandleAcknowledge(Ack(0, 0, "SecureNetwork", qvstandin::MakeProviderAck(0).Serialize().ToString()));
    EXPECT_EQ(relay->GetPendingCount(), 0u);
}

TEST_F(SecureNetworkRelay, ALinkDropEndsOnlyWhatHadLeft)
{
    const auto relay = MakeRelay(m_ipc);
    NetworkOutcome left;
    NetworkOutcome queued;
    relay->SendData(11, 2, qvstd::ByteArray::FromString("left"), NetworkRecorder(left));
    relay->SendData(11, 2, qvstd::ByteArray::FromString("queued"), NetworkRecorder(queued));
    const auto sent = m_ipc->SentCommands();
    // Parameter 255 holds the number by which the IPC object knows a command in its send queue.
    // Marking only the second one as queued makes the first count as having left.
    m_ipc->SetQueued({sent[1].command.GetParamUInt32(255).second});

    // Only the send that had left can have lost its answer. The queued one may still go out over
    // the next link, so its entry stays.
    relay->HandleLinkDropped();
    EXPECT_EQ(left.calls, 1);
    EXPECT_EQ(left.error, SN::MakeErrorCode(SN::ConnectionError));
    EXPECT_EQ(queued.calls, 0);

    // Id 1 belongs to the queued send. Its acknowledgement must still find the entry after the
    // link drop.
    relay->HandleAcknowledge(Ack(1, 0, "SecureNetwork", qvstandin::MakeProviderAck(0).Serialize().ToString()));
    EXPECT_EQ(queued.calls, 1);
    EXPECT_FALSE(queued.error.failed());
}

// At its time-out a send still in the send queue is taken out of it and
// failed as never having reached a link; one that had left timed out at the
// other side.
TEST_F(SecureNetworkRelay, ATimeOutWithdrawsOnlyWhatStillWaitsInTheQueue)
{
    const auto relay = MakeRelay(m_ipc);
    NetworkOutcome left;
    NetworkOutcome queued;
    relay->SendData(11, 2, qvstd::ByteArray::FromString("left"), NetworkRecorder(left));
    relay->SendData(11, 2, qvstd::ByteArray::FromString("queued"), NetworkRecorder(queued));
    const auto sent = m_ipc->SentCommands();
    const std::uint32_t queuedNumber = sent[1].command.GetParamUInt32(255).second;
    // From here the IPC object reports the second command as still waiting and the first as gone
    // from the queue, which decides the error each gets.
    m_ipc->SetQueued({queuedNumber});

    // Both sends have the default time-out and neither is answered, so two timers are live and
    // both expire.
    EXPECT_EQ(m_timers->FireAll(), 2u);
    EXPECT_EQ(left.error, SN::MakeErrorCode(SN::Timeout));
    EXPECT_EQ(queued.error, SN::MakeErrorCode(SN::ConnectionError));
    // The list must hold just the queued number: the command that had left is not among those
    // taken back.
    EXPECT_EQ(m_ipc->WithdrawnCommands(), std::vector<std::uint32_t>{queuedNumber});
}

// The failure is posted to the dispatcher and not delivered inside SendData, so a caller isn't
// called back before its own call has returned. The count is 0 until the held work runs.
TEST_F(SecureNetworkRelay, WithoutIpcObjectTheSendFailsLater)
{
    const auto relay = MakeRelay(nullptr);
    NetworkOutcome outcome;
    relay->SendData(11, 2, qvstd::ByteArray::FromString("x"), NetworkRecorder(outcome));
    EXPECT_EQ(outcome.calls, 0);
    m_dispatcher->RunAll();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.error, SN::MakeErrorCode(SN::ConnectionError));
    EXPECT_EQ(relay->GetPendingCount(), 0u);
}

// Leaving the inner scope drops the test's only pointer to the relay. The callback has to run
// right there, so neither the live timer nor its handler may keep the relay alive.
TEST_F(SecureNetworkRelay, PendingSendsEndWhenTheRelayGoes)
{
    NetworkOutcome outcome;
    {
        const auto relay = MakeRelay(m_ipc);
        relay->SendData(11, 2, qvstd::ByteArray::FromString("x"), NetworkRecorder(outcome));
    }
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.error, SN::MakeErrorCode(SN::Shutdown));
}

// Registering sends command 78 with the registration id in parameter 1 and the command class, here
// 18, in parameter 2. Releasing sends command 79 with the same id.
TEST_F(SecureNetworkRelay, RegistrationsAndTheirRelease)
{
    const auto relay = MakeRelay(m_ipc);
    auto handle = relay->RegisterBCommandCallback(18, [](const qvsecurenetwork::SecureNetworkData&) {});
    ASSERT_TRUE(handle);
    auto sent = m_ipc->SentCommands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].command.GetCommandType(), 78);
    EXPECT_EQ(sent[0].command.GetParamUuid(1).second, handle->GetRegistrationId());
    EXPECT_EQ(sent[0].command.GetParamUInt32(2).second, 18u);

    handle->Release();
    // Destroying the handle sends a release of its own even after an explicit one. One
    // registration and two releases make the three commands counted below.
    handle.reset();
    sent = m_ipc->SentCommands();
    ASSERT_EQ(sent.size(), 3u);
    for (std::size_t i = 1; i < 3; ++i)
    {
        EXPECT_EQ(sent[i].command.GetCommandType(), 79);
        EXPECT_EQ(sent[i].command.GetParamUuid(1).second, sent[0].command.GetParamUuid(1).second);
    }

    // If the registration can't be sent, the caller gets an empty handle, so it has to test the
    // handle before using it.
    m_ipc->RefuseSends(true);
    EXPECT_FALSE(relay->RegisterBCommandCallback(18, [](const qvsecurenetwork::SecureNetworkData&) {}));
}

TEST(SecureNetworkInstance, OneWhileSomebodyHoldsIt)
{
    auto first = SecureNetwork::GetInstance();
    auto second = SecureNetwork::GetInstance();
    EXPECT_EQ(first.get(), second.get());
}

// Through the real client and the stand-in.
TEST(SecureNetworkLoopback, AcknowledgedAfterTheLinkComesUpAndEndedWhenItDrops)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "the peer check needs a root-owned stand-in";
    }
    auto timers = qvtesting::ManualTimerFactory::Create();
    // Before the stand-in: its threads read it until the stand-in is gone.
    std::atomic<bool> answerSends{true};
    qvstandin::StandinMainDaemon daemon;
    qvstandin::ScriptRegistration(daemon);
    qvstandin::ScriptDisconnectClosesLink(daemon);
    qvstandin::ScriptSecureNetwork(daemon, [&](const BCommand& send) {
        qvstandin::SecureNetworkReply reply = qvstandin::AcknowledgeWithPayloadEcho(send);
        reply.answer = answerSends.load();
        return reply;
    });

    qvinterprocessbase::InterProcessBase::Options options;
    options.timerFactory = timers;
    options.shutdownState = std::make_shared<qvinterprocessbase::IpcShutdownState>();
    auto client = qvtesting::TestInterProcessClient::Create(std::move(options));
    qvinterprocessbase::SecureNetworkOptions relayOptions;
    // The client is given the relay below, so a strong pointer here could close an ownership
    // cycle. Once the client is gone the lock yields null, and the relay treats that as having no
    // IPC object.
    const std::weak_ptr<qvtesting::TestInterProcessClient> weakClient = client;
    relayOptions.ipc = [weakClient] { return weakClient.lock(); };
    relayOptions.timerFactory = timers;
    auto relay = std::make_shared<SecureNetwork>(std::move(relayOptions));
    // The two are joined in both directions: the client needs the relay to pass acknowledgements
    // on, and the relay needs to watch the client's link to learn of a drop.
    client->SetRelay(relay);
    relay->ObserveLinkOf(*client);

    // A promise accepts one value only, so a callback that ran twice would throw. The callback
    // fills it on another thread's time, hence the future instead of a plain outcome.
    std::promise<std::pair<boost::system::error_code, BCommand>> early;
    BCommand report(61, 18, nullptr);
    report.SetParamUtf8String(1, "result");
    // Sent before there is any connection. The command waits in the client's send queue and goes
    // out when the link comes up.
    relay->SendCommand(qvbrumletid::MagicBrumletID::MonitoringData, report,
                       [&](const boost::system::error_code& e, const BCommand& a) {
                           early.set_value({e, a});
                       });

    auto settings = std::make_shared<qvinterprocessbase::IpcSettings>(daemon.Port(), false, false,
                                                                      qvinterprocessbase::IpcAuthSettings::Defaults());
    ASSERT_EQ(client->ConnectToOtherProcess(std::nullopt, true, true, settings), 0);
    // As the service frame does once it is ready: the acknowledgements are
    // not early control commands.
    client->SetReadyToProcessCommands(true);
    auto earlyResult = early.get_future();
    // The relay's timers are manual and nobody fires them here, so only a real acknowledgement can
    // end the wait. The 60 seconds merely keep a broken run from hanging.
    ASSERT_EQ(earlyResult.wait_for(60s), std::future_status::ready);
    const auto [error, answer] = earlyResult.get();
    EXPECT_FALSE(error.failed());
    EXPECT_EQ(answer.GetCommandType(), 37);
    // If no send arrived, the empty command stands in for it and the comparison fails, instead of
    // the test reading an empty optional.
    EXPECT_EQ(
        qvstandin::PayloadOf(
            daemon.WaitForCommand([](const BCommand& c) { return c.GetCommandType() == 75; }).value_or(BCommand()))
            .Serialize(),
        report.Serialize());

    // Unanswered, then the link drops.
    answerSends.store(false);
    std::promise<boost::system::error_code> lost;
    relay->SendCommand(qvbrumletid::MagicBrumletID::MonitoringData, report,
                       [&](const boost::system::error_code& e, const BCommand&) { lost.set_value(e); });
    ASSERT_TRUE(daemon.WaitForCommand([](const BCommand& c) { return c.GetCommandType() == 75; }));
    // The send must have left the client by now. A link drop ends only what had left; a send still
    // in the queue would stay pending and the wait below would run out.
    daemon.DropConnection();
    auto lostResult = lost.get_future();
    ASSERT_EQ(lostResult.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(lostResult.get(), SN::MakeErrorCode(SN::ConnectionError));

    // The client is shut down before its cancelled timers are run, while the objects their
    // handlers may use are still in scope.
    client->ShutDown(qvinterprocessbase::UserEnd, false);
    timers->RunCancelled();
}

// A report whose wait ran out while it sat in the send queue (no link) was
// failed to its owner, who keeps it to send again: the queued copy must not
// leave as well once the link comes up, or the main daemon gets it twice.
TEST(SecureNetworkLoopback, ASendThatTimedOutInTheQueueNeverLeaves)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "the peer check needs a root-owned stand-in";
    }
    // Separate factories let the test expire the relay's wait without also firing the client's own
    // timers.
    auto ipcTimers = qvtesting::ManualTimerFactory::Create();
    auto relayTimers = qvtesting::ManualTimerFactory::Create();
    qvstandin::StandinMainDaemon daemon;
    qvstandin::ScriptRegistration(daemon);
    qvstandin::ScriptDisconnectClosesLink(daemon);
    qvstandin::ScriptSecureNetwork(daemon,
                                   [](const BCommand& send) { return qvstandin::AcknowledgeWithPayloadEcho(send); });

    qvinterprocessbase::InterProcessBase::Options options;
    options.timerFactory = ipcTimers;
    options.shutdownState = std::make_shared<qvinterprocessbase::IpcShutdownState>();
    auto client = qvtesting::TestInterProcessClient::Create(std::move(options));
    qvinterprocessbase::SecureNetworkOptions relayOptions;
    const std::weak_ptr<qvtesting::TestInterProcessClient> weakClient = client;
    relayOptions.ipc = [weakClient] { return weakClient.lock(); };
    relayOptions.timerFactory = relayTimers;
    auto relay = std::make_shared<SecureNetwork>(std::move(relayOptions));
    client->SetRelay(relay);
    relay->ObserveLinkOf(*client);

    const auto report = [](const std::string& text) {
        BCommand command(61, 18, nullptr);
        command.SetParamUtf8String(1, text);
        return command;
    };
    NetworkOutcome stale;
    relay->SendCommand(qvbrumletid::MagicBrumletID::MonitoringData, report("stale"), NetworkRecorder(stale));
    // Exactly one relay timer may be live, the one of the stale send. There has been no link yet,
    // so the send is still queued and ends with ConnectionError, not Timeout.
    ASSERT_EQ(relayTimers->FireAll(), 1u);
    EXPECT_EQ(stale.calls, 1);
    EXPECT_EQ(stale.error, SN::MakeErrorCode(SN::ConnectionError));

    std::promise<boost::system::error_code> fresh;
    // Queued after the stale one was withdrawn and before the link exists, so the connection below
    // finds this send alone waiting from the relay.
    relay->SendCommand(qvbrumletid::MagicBrumletID::MonitoringData, report("fresh"),
                       [&](const boost::system::error_code& e, const BCommand&) { fresh.set_value(e); });
    auto settings = std::make_shared<qvinterprocessbase::IpcSettings>(daemon.Port(), false, false,
                                                                      qvinterprocessbase::IpcAuthSettings::Defaults());
    ASSERT_EQ(client->ConnectToOtherProcess(std::nullopt, true, true, settings), 0);
    client->SetReadyToProcessCommands(true);
    auto freshResult = fresh.get_future();
    // The acknowledgement shows that the queue has been sent as far as the fresh report. A
    // leftover copy of the stale one, queued earlier, would have had its turn, so the received
    // commands can be checked now.
    ASSERT_EQ(freshResult.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(freshResult.get().failed());

    std::vector<std::string> arrived;
    for (const BCommand& command : daemon.GetReceivedCommands())
    {
        if (command.GetCommandType() == 75)
        {
            arrived.push_back(qvstandin::PayloadOf(command).GetParamUtf8String(1).second);
        }
    }
    // Comparing the whole list catches a stale report that got through as well as a fresh one that
    // arrived twice.
    EXPECT_EQ(arrived, std::vector<std::string>{"fresh"});

    client->ShutDown(qvinterprocessbase::UserEnd, false);
    ipcTimers->RunCancelled();
    relayTimers->RunCancelled();
}

}  // namespace
