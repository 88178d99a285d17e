// Sending of the IPC client without a link: numbering, local delivery,
// answers routed to their callbacks, the bounded send queue, and commands
// that wait for the administrator proof.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "foundation/testing/CapturingLogSink.h"
#include "ipc/qvbcommand/IPCParameterImpl.h"
#include "ipc/qvinterprocessbase/ControlCenterIPC.h"
#include "ipc/qvinterprocessbase/IIpcConfigurationHub.h"
#include "ipc/testing/ManualTimerFactory.h"
#include "ipc/testing/TestInterProcessClient.h"

namespace
{

using qvbcommand::BCommand;
using qvclientbase::BCommandCallback;
using qvinterprocessbase::InterProcessBase;
using qvtesting::TestInterProcessClient;
namespace PH = qvinterprocessbase::PrivilegeHandling;

// The process type of the client under test, as a bit. As a destination it means delivery inside
// this process, and the client writes it as the sender into parameter 243. It combines with a
// remote type: 0x8000 | 1 = 0x8001 addresses both.
constexpr std::uint32_t kOwnType = 0x8000;

// Keeps the outcomes in the order the callbacks ran, so a test can check how often a callback
// ended as well as how.
struct Results
{
    std::vector<std::pair<BCommandCallback::CallbackResult, BCommand>> calls;

    // The callback writes through the captured this, so a Results must outlive the commands sent
    // with its recorder. A Results local to a test dies before TearDown stops the client; a test
    // that leaves commands pending therefore calls ShutDown itself while its Results is alive.
    BCommandCallback::Function Recorder()
    {
        return [this](const BCommand& answer, BCommandCallback::CallbackResult result) {
            calls.emplace_back(result, answer);
        };
    }
};

// Keeps the completions of the administrator proof for the test to give.
class ManualAdminVerifier final : public PH::IAdminVerificationClient
{
public:
    // Stores the completion instead of running it, so the proof stays open and the commands stay
    // held back until the test calls Complete. The process type is 1 even when the waiting
    // commands are addressed to the own type.
    void PerformVerification(const std::shared_ptr<qvinterprocessbase::IInterProcessBase>&, std::uint32_t processType,
                             Completion completion) override
    {
        EXPECT_EQ(processType, 1u);
        completions.push_back(std::move(completion));
    }
    // Ends the most recently started proof. At least one must have been started, since back() on
    // an empty vector is undefined.
    void Complete(PH::AdminVerificationResult result)
    {
        // A copy, not a reference: if the completion started another proof, PerformVerification
        // would push into the vector and could move the element while it is being called.
        auto completion = completions.back();
        completion(1, result);
    }
    // Entries stay here after Complete, so the size is the number of proofs started so far in the
    // test, finished ones included.
    std::vector<Completion> completions;
};

class IpcClientSending : public testing::Test
{
protected:
    // Dereferences m_client, so a test of this fixture has to call MakeClient. Some tests have
    // stopped the client already, which makes this a second ShutDown. RunCancelled comes last so
    // that it also sees timers the shutdown cancels.
    void TearDown() override
    {
        m_client->ShutDown(0, false);
        m_timers->RunCancelled();
    }

    // The default bounds lie far above what a test sends, so just the bound that a test lowers
    // takes effect. verifyAtConnect sits between the two bounds, so a test of the byte bound has
    // to pass it too. The client is kept in m_client for TearDown; a second call in one test would
    // replace the first client without stopping it.
    std::shared_ptr<TestInterProcessClient> MakeClient(std::size_t maxQueued = 100000, bool verifyAtConnect = false,
                                                       std::size_t maxQueuedBytes = 16 * 1024 * 1024)
    {
        InterProcessBase::Options options;
        options.timerFactory = m_timers;
        // A new shutdown state for each client, so stopping one does not mark the next as stopped.
        options.shutdownState = std::make_shared<qvinterprocessbase::IpcShutdownState>();
        options.adminVerifier = m_verifier;
        options.maxQueuedCommands = maxQueued;
        options.maxQueuedBytes = maxQueuedBytes;
        m_client = TestInterProcessClient::Create(std::move(options), verifyAtConnect);
        return m_client;
    }

    std::shared_ptr<qvtesting::ManualTimerFactory> m_timers = qvtesting::ManualTimerFactory::Create();
    std::shared_ptr<ManualAdminVerifier> m_verifier = std::make_shared<ManualAdminVerifier>();
    // Declared last and so released first, before the fixture lets go of the timers and the
    // verifier that the client was given.
    std::shared_ptr<TestInterProcessClient> m_client;
};

// Parameter 255 is the command number, 243 the sender type and 253 the destination. SendCommand
// writes them into the caller's own command, which is why the test can read them back from it
// afterwards.
TEST_F(IpcClientSending, NumbersAndSenderType)
{
    const auto client = MakeClient();
    BCommand given(61, 18, nullptr);
    // A number other than 0 is kept as given. The second command carries 0, which asks the client
    // to choose one.
    given.SetParamUInt32(255, 42);
    EXPECT_EQ(client->SendCommand(given, 1, {}, 0, false, InterProcessBase::AdminVerification_None), 42u);
    EXPECT_EQ(given.GetParamUInt32(255).second, 42u);
    EXPECT_EQ(given.GetParamUInt32(243).second, kOwnType);
    EXPECT_EQ(given.GetParamUInt32(253).second, 1u);
    // There is no link, so an accepted remote command stays in the queue, where it can be looked
    // up by its number.
    EXPECT_TRUE(client->IsCommandQueued(42));

    BCommand fresh(61, 18, nullptr);
    fresh.SetParamUInt32(255, 0);
    const std::uint32_t number = client->SendCommand(fresh, 1, {}, 0, false, InterProcessBase::AdminVerification_None);
    EXPECT_NE(number, 0u);
    // The chosen number must not collide with one already in use, or an answer could be routed to
    // the wrong callback.
    EXPECT_NE(number, 42u);
    EXPECT_EQ(fresh.GetParamUInt32(255).second, number);
    EXPECT_EQ(client->GetQueuedCommandCount(), 2u);
}

// The own type is taken out of the destination first: that part is delivered to the local handlers
// during the send call, and just what is left over goes to the queue.
TEST_F(IpcClientSending, OwnTypeIsDeliveredHereOnly)
{
    const auto client = MakeClient();
    BCommand command(5, 3, nullptr);
    // The last argument travels with the command as its IPC value 5. Passing -1, as the second
    // send does, leaves that value unset instead of storing -1.
    const std::uint32_t routed = client->SendCommandNoCallback(command, kOwnType, 5);
    EXPECT_NE(routed, 0u);
    EXPECT_EQ(client->GetQueuedCommandCount(), 0u);
    const auto record = client->GetRecord();
    ASSERT_EQ(record.class3Commands.size(), 1u);
    EXPECT_EQ(record.class3Commands[0].GetParamUInt32(255).second, routed);
    EXPECT_EQ(qvbcommand::GetIPCValue5(record.class3Commands[0]), 5);

    // Both: here and to the daemon, which does not get the own bit.
    BCommand both(5, 3, nullptr);
    // The destination 0x8001 splits into a local delivery and a queued command for type 1.
    // Parameter 253 ends up as 0x8001 without the own bit, which is 1.
    const std::uint32_t number = client->SendCommandNoCallback(both, kOwnType | 1, -1);
    EXPECT_EQ(client->GetRecord().class3Commands.size(), 2u);
    EXPECT_FALSE(qvbcommand::GetIPCValue5(client->GetRecord().class3Commands[1]).has_value());
    EXPECT_TRUE(client->IsCommandQueued(number));
    EXPECT_EQ(both.GetParamUInt32(253).second, 1u);
}

// Local delivery runs the handler on the sender's stack, so an exception from it would surface in
// SendCommandNoCallback. The client has to stop it there and log its text as critical.
TEST_F(IpcClientSending, AHandlerThatThrowsDoesNotReachTheSender)
{
    qvtesting::CapturingLogSink sink;
    const auto client = MakeClient();
    class Throwing final : public qvinterprocessbase::IIpcCommandHandler
    {
    public:
        bool HandleIpcCommand(const std::shared_ptr<BCommand>&) override { throw std::runtime_error("broken handler"); }
    };
    auto handler = std::make_shared<Throwing>();
    // Here the class comes first and then the types, while the BCommand constructor takes the type
    // first: class 3 and type 5 match BCommand(5, 3, nullptr).
    client->RegisterHandlerForCommand(3, {5}, qvinterprocessbase::IpcPrioritizedHandler(handler, 0));
    BCommand command(5, 3, nullptr);
    EXPECT_NO_THROW(client->SendCommandNoCallback(command, kOwnType, -1));
    EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Critical, L"broken handler"));
}

// With the fifth argument true, a command is not kept for a later link. The refusal shows in two
// ways, and both must hold: the return value is 0, and the callback has run once with Canceled by
// the time the call returns.
TEST_F(IpcClientSending, RefusedWhenTheDestinationIsNotConnected)
{
    const auto client = MakeClient();
    Results results;
    BCommand command(61, 18, nullptr);
    EXPECT_EQ(client->SendCommand(command, 1, results.Recorder(), 10, true, InterProcessBase::AdminVerification_None),
              0u);
    ASSERT_EQ(results.calls.size(), 1u);
    EXPECT_EQ(results.calls[0].first, BCommandCallback::Canceled);
    EXPECT_EQ(client->GetQueuedCommandCount(), 0u);
}

// An answer names its request in parameter 250, or for class 3 by repeating the request's number
// in 255. Either way the callback takes the answer, and the handlers do not see it unless
// parameter 240 is present and true.
TEST_F(IpcClientSending, AnswersCompleteTheirCallbacks)
{
    const auto client = MakeClient();
    struct Case
    {
        const char* name;
        std::uint8_t answerClass;
        bool byAnswerNumber;
        // Three states: without a value parameter 240 is left out altogether, which must act the
        // same as an explicit false.
        std::optional<bool> deliverAsCommand;
        bool reachesHandlers;
    };
    const Case cases[] = {
        {"answer number only", 3, true, std::nullopt, false},
        {"answer number, deliver as well", 3, true, true, true},
        {"answer number, deliver false", 3, true, false, false},
        {"class 3 answered by its own number", 3, false, std::nullopt, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Results results;
        BCommand request(5, 3, nullptr);
        const std::uint32_t number =
            client->SendCommand(request, 1, results.Recorder(), 0, false, InterProcessBase::AdminVerification_None);
        // One client serves all the cases and its record keeps growing, so the checks compare with
        // the count at the start of the case. The first case adds one command, the second two and
        // the third one, so the fourth starts at 4.
        const std::size_t before = client->GetRecord().class3Commands.size();

        auto answer = std::make_shared<BCommand>(6, c.answerClass, nullptr);
        // The request's number goes into 250 when the answer refers to it explicitly, and into 255
        // when the answer just reuses it.
        answer->SetParamUInt32(c.byAnswerNumber ? 250 : 255, number);
        if (c.deliverAsCommand)
        {
            answer->SetParamBool(240, *c.deliverAsCommand);
        }
        client->ProcessCommand(answer);
        ASSERT_EQ(results.calls.size(), 1u);
        EXPECT_EQ(results.calls[0].first, BCommandCallback::OK);
        EXPECT_EQ(results.calls[0].second.GetCommandType(), 6);
        // For the second case this is before + 1, as the answer goes to both the callback and the
        // handlers. For the others it is still before.
        EXPECT_EQ(client->GetRecord().class3Commands.size(), before + (c.reachesHandlers ? 1 : 0));

        // A late second answer finds no callback and is an ordinary command.
        client->ProcessCommand(answer);
        // The callback was removed with the first answer, so it must not run again. The command
        // now reaches the handlers in all cases, even where parameter 240 is false.
        EXPECT_EQ(results.calls.size(), 1u);
        EXPECT_EQ(client->GetRecord().class3Commands.size(), before + (c.reachesHandlers ? 2 : 1));
    }
}

// The bound is 3 and five commands are sent. The fourth pushes out the first and the fifth pushes
// out the second, so numbers[2] to numbers[4] remain. A dropped command must end its callback, or
// its sender would wait for an answer that cannot come.
TEST_F(IpcClientSending, AFullQueueDropsTheOldest)
{
    qvtesting::CapturingLogSink sink;
    const auto client = MakeClient(3);
    Results results;
    std::vector<std::uint32_t> numbers;
    for (int i = 0; i < 5; ++i)
    {
        BCommand command(61, 18, nullptr);
        numbers.push_back(
            client->SendCommand(command, 1, results.Recorder(), 0, false, InterProcessBase::AdminVerification_None));
    }
    EXPECT_EQ(client->GetQueuedCommandCount(), 3u);
    ASSERT_EQ(results.calls.size(), 2u);
    EXPECT_EQ(results.calls[0].first, BCommandCallback::Canceled);
    EXPECT_EQ(results.calls[1].first, BCommandCallback::Canceled);
    EXPECT_FALSE(client->IsCommandQueued(numbers[0]));
    EXPECT_FALSE(client->IsCommandQueued(numbers[1]));
    EXPECT_TRUE(client->IsCommandQueued(numbers[2]));
    EXPECT_TRUE(client->IsCommandQueued(numbers[4]));
    // The line says 1 although two were dropped in all, because each overflowing send makes room
    // for itself and logs its own drop.
    EXPECT_TRUE(sink.Contains(L"send queue full, dropped 1 oldest command(s)"));
    // Cancels the three that still wait, 2 + 3 = 5, and does so while results is alive.
    client->ShutDown(0, false);
    EXPECT_EQ(results.calls.size(), 5u);
}

// Large commands fill the queue by their bytes long before their count: the
// oldest go, and a withdrawn one leaves its room behind.
TEST_F(IpcClientSending, AQueueOfLargeCommandsIsBoundedByItsBytes)
{
    qvtesting::CapturingLogSink sink;
    constexpr std::size_t kMiB = 1024 * 1024;
    // Room for 3.5 MiB. Three commands of 1 MiB text fit with half a MiB to spare for whatever
    // else counts towards their size, and a fourth does not.
    const auto client = MakeClient(100000, false, 3 * kMiB + kMiB / 2);
    Results results;
    std::vector<std::uint32_t> numbers;
    const auto send = [&] {
        BCommand command(61, 18, nullptr);
        command.SetParamUtf8String(1, std::string(kMiB, 'r'));
        numbers.push_back(
            client->SendCommand(command, 1, results.Recorder(), 0, false, InterProcessBase::AdminVerification_None));
    };
    for (int i = 0; i < 5; ++i)
    {
        send();
    }
    // As with the count bound, the fourth and fifth sends push out the first and the second.
    EXPECT_EQ(client->GetQueuedCommandCount(), 3u);
    ASSERT_EQ(results.calls.size(), 2u);
    EXPECT_EQ(results.calls[0].first, BCommandCallback::Canceled);
    EXPECT_FALSE(client->IsCommandQueued(numbers[1]));
    EXPECT_TRUE(client->IsCommandQueued(numbers[2]));
    EXPECT_TRUE(sink.Contains(L"send queue full, dropped 1 oldest command(s)"));

    // Leaves numbers[2] and numbers[4], about 2 MiB, so the next send must fit without dropping
    // anything. If the withdrawn bytes were still counted, numbers[2] would be pushed out.
    EXPECT_TRUE(client->WithdrawQueuedCommand(numbers[3]));
    send();
    EXPECT_EQ(client->GetQueuedCommandCount(), 3u);
    EXPECT_TRUE(client->IsCommandQueued(numbers[2]));
    // Two drops and the withdrawal: taking a command back ends its callback as well.
    EXPECT_EQ(results.calls.size(), 3u);
    client->ShutDown(0, false);
    // Six commands were sent. Three callbacks had ended and the shutdown ends the other three, so
    // none is lost and none runs twice.
    EXPECT_EQ(results.calls.size(), numbers.size());
}

// A command larger than the whole bound can never fit in the queue: it is
// the one dropped, not every command that waits before it.
TEST_F(IpcClientSending, ACommandLargerThanTheWholeQueueIsDroppedAlone)
{
    qvtesting::CapturingLogSink sink;
    constexpr std::size_t kMiB = 1024 * 1024;
    // The bound is 3 MiB. After two commands of 1 MiB, one of 4 MiB would not fit even into an
    // empty queue, so dropping the oldest first would lose both and gain nothing.
    const auto client = MakeClient(100000, false, 3 * kMiB);
    Results results;
    std::vector<std::uint32_t> numbers;
    const auto send = [&](std::size_t bytes) {
        BCommand command(61, 18, nullptr);
        command.SetParamUtf8String(1, std::string(bytes, 'r'));
        numbers.push_back(
            client->SendCommand(command, 1, results.Recorder(), 0, false, InterProcessBase::AdminVerification_None));
    };
    send(kMiB);
    send(kMiB);
    send(4 * kMiB);
    EXPECT_EQ(client->GetQueuedCommandCount(), 2u);
    EXPECT_TRUE(client->IsCommandQueued(numbers[0]));
    EXPECT_TRUE(client->IsCommandQueued(numbers[1]));
    // Its number is returned like the others, but it is not queued and its callback ends with
    // Canceled.
    EXPECT_FALSE(client->IsCommandQueued(numbers[2]));
    ASSERT_EQ(results.calls.size(), 1u);
    EXPECT_EQ(results.calls[0].first, BCommandCallback::Canceled);

    // The room of the two is still there for a third.
    send(kMiB / 2);
    EXPECT_EQ(client->GetQueuedCommandCount(), 3u);
    EXPECT_EQ(results.calls.size(), 1u);
    client->ShutDown(0, false);
    // Four were sent: one callback ended with the drop, three with the shutdown.
    EXPECT_EQ(results.calls.size(), numbers.size());
}

// A command that requires the proof is held back before delivery. The first one starts the proof
// and the second joins the wait. The own type is the destination so that the release shows in the
// record without a link.
TEST_F(IpcClientSending, CommandsWaitForOneAdministratorProof)
{
    const auto client = MakeClient();
    EXPECT_FALSE(client->IsAdminVerified());
    for (std::uint32_t i = 0; i < 2; ++i)
    {
        BCommand command(5, 3, nullptr);
        // Marks the order of sending, which the release has to keep.
        command.SetParamUInt32(1, i);
        client->SendCommand(command, kOwnType, {}, 0, false, InterProcessBase::AdminVerification_Required);
    }
    EXPECT_EQ(m_verifier->completions.size(), 1u);
    EXPECT_TRUE(client->GetRecord().class3Commands.empty());

    m_verifier->Complete(PH::Verified);
    const auto delivered = client->GetRecord().class3Commands;
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].GetParamUInt32(1).second, 0u);
    EXPECT_EQ(delivered[1].GetParamUInt32(1).second, 1u);
    EXPECT_TRUE(client->IsAdminVerified());

    // Proven: the next one leaves at once.
    BCommand next(5, 3, nullptr);
    client->SendCommand(next, kOwnType, {}, 0, false, InterProcessBase::AdminVerification_Required);
    EXPECT_EQ(client->GetRecord().class3Commands.size(), 3u);
    // Still one: a proof that succeeded is remembered, so the third command did not ask again.
    EXPECT_EQ(m_verifier->completions.size(), 1u);
}

// A failed proof must not let the waiting command through, and its callback must say why.
// AccessDenied stands for a proof that was refused or did not hold, Canceled for a breakdown on
// the way to it. The last row casts a bare 9, for which Canceled is expected too.
TEST_F(IpcClientSending, AFailedProofCompletesTheWaitingCallbacks)
{
    struct Case
    {
        PH::AdminVerificationResult result;
        BCommandCallback::CallbackResult expected;
    };
    const Case cases[] = {
        {PH::SecretTransferFailed, BCommandCallback::Canceled},
        {PH::SecretTransferDenied, BCommandCallback::AccessDenied},
        {PH::SecretReadFailed, BCommandCallback::AccessDenied},
        {PH::VerificationFailed, BCommandCallback::AccessDenied},
        {PH::ProtocolViolation, BCommandCallback::Canceled},
        {PH::CommunicationError, BCommandCallback::Canceled},
        {static_cast<PH::AdminVerificationResult>(9), BCommandCallback::Canceled},
    };
    const auto client = MakeClient();
    // Counts along with the verifier, which keeps the completions of earlier cases.
    std::size_t proofs = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.result));
        Results results;
        BCommand command(61, 18, nullptr);
        client->SendCommand(command, 1, results.Recorder(), 0, false, InterProcessBase::AdminVerification_Required);
        // Every failure lets the next command start a new proof.
        ASSERT_EQ(m_verifier->completions.size(), ++proofs);
        m_verifier->Complete(c.result);
        ASSERT_EQ(results.calls.size(), 1u);
        EXPECT_EQ(results.calls[0].first, c.expected);
        // The destination is type 1, so a command let through by mistake would show up in the
        // queue.
        EXPECT_EQ(client->GetQueuedCommandCount(), 0u);
        EXPECT_FALSE(client->IsAdminVerified());
    }
}

// A client verified at connect starts out proven. Its command goes straight to the queue and the
// verifier is not asked at all.
TEST_F(IpcClientSending, VerifiedAtConnectCountsAsProven)
{
    const auto client = MakeClient(100000, true);
    EXPECT_TRUE(client->IsAdminVerified());
    BCommand command(61, 18, nullptr);
    client->SendCommand(command, 1, {}, 0, false, InterProcessBase::AdminVerification_Required);
    EXPECT_TRUE(m_verifier->completions.empty());
    EXPECT_EQ(client->GetQueuedCommandCount(), 1u);
}

// Stopping ends callbacks but does not empty the queue. A later send is still accepted and gets a
// number, yet its callback is cancelled before the call returns, as no answer will be waited for.
TEST_F(IpcClientSending, AfterTheStopCallbacksAreCancelled)
{
    const auto client = MakeClient();
    Results before;
    BCommand pending(61, 18, nullptr);
    client->SendCommand(pending, 1, before.Recorder(), 30, false, InterProcessBase::AdminVerification_None);
    client->ShutDown(qvinterprocessbase::UserEnd, false);
    ASSERT_EQ(before.calls.size(), 1u);
    EXPECT_EQ(before.calls[0].first, BCommandCallback::Canceled);
    EXPECT_EQ(client->GetStopReason(), 1);

    Results after;
    BCommand later(61, 18, nullptr);
    EXPECT_NE(client->SendCommand(later, 1, after.Recorder(), 30, false, InterProcessBase::AdminVerification_None), 0u);
    // Still queued for a link; its callback ends at once.
    EXPECT_EQ(client->GetQueuedCommandCount(), 2u);
    ASSERT_EQ(after.calls.size(), 1u);
    EXPECT_EQ(after.calls[0].first, BCommandCallback::Canceled);
}

// Commands of class 1 are handled by the client itself and sorted by type: 146 ends a callback, 71
// goes to the control center and 110 to the configuration hub.
TEST_F(IpcClientSending, ControlCommandsReachTheirServices)
{
    const auto client = MakeClient();

    // Access denied completes the refused command's callback.
    Results refused;
    BCommand request(61, 18, nullptr);
    const std::uint32_t number =
        client->SendCommand(request, 1, refused.Recorder(), 30, false, InterProcessBase::AdminVerification_None);
    auto denied = std::make_shared<BCommand>(146, 1, nullptr);
    // Parameter 1 of the denial holds the number of the refused command, unlike an ordinary
    // answer, which uses 250 or 255.
    denied->SetParamUInt32(1, number);
    client->ProcessCommand(denied);
    ASSERT_EQ(refused.calls.size(), 1u);
    EXPECT_EQ(refused.calls[0].first, BCommandCallback::AccessDenied);

    // Control-center packets go to the installed control center.
    class ControlCenter final : public qvinterprocessbase::DeviceManagement::IControlCenter
    {
    public:
        // Empty because the test covers the incoming direction.
        void SendPacket(std::uint32_t, const BCommand&, qvinterprocessbase::DeviceManagement::PacketCallback) override
        {
        }
        void HandleIpcCommand(const qvbcommand::BCommandPtr& command) override { packets.push_back(*command); }
        void ClearCallbacks() override { ++cleared; }
        std::vector<BCommand> packets;
        int cleared = 0;
    };
    auto controlCenter = std::make_shared<ControlCenter>();
    // Set for the whole process, not for this client, so the end of the test has to take it out
    // again or later tests would meet this object.
    qvinterprocessbase::DeviceManagement::SetControlCenterImplementation(controlCenter);
    client->ProcessCommand(std::make_shared<BCommand>(71, 1, nullptr));
    EXPECT_EQ(controlCenter->packets.size(), 1u);

    // Configuration-hub answers go to the hub, made on first use.
    class Hub final : public qvinterprocessbase::IIpcConfigurationHub
    {
    public:
        void HandleIPCResponse(const qvbcommand::BCommandPtr& command) override { responses.push_back(*command); }
        void HandleIPCConnect() override { ++connects; }
        std::vector<BCommand> responses;
        int connects = 0;
    };
    auto hub = std::make_shared<Hub>();
    int made = 0;
    // The factory captures made and hub by reference. Both are locals, so it must be removed
    // before the test returns.
    qvinterprocessbase::SetConfigurationHubFactory([&](const std::shared_ptr<qvinterprocessbase::IInterProcessBase>&) {
        ++made;
        return hub;
    });
    client->ProcessCommand(std::make_shared<BCommand>(110, 1, nullptr));
    client->ProcessCommand(std::make_shared<BCommand>(110, 1, nullptr));
    EXPECT_EQ(hub->responses.size(), 2u);
    // Two answers but one call of the factory: the client keeps the hub it got.
    EXPECT_EQ(made, 1);
    EXPECT_EQ(client->GetConfigurationHub(), hub);

    // Unknown control commands are logged.
    qvtesting::CapturingLogSink sink;
    client->ProcessCommand(std::make_shared<BCommand>(250, 1, nullptr));
    client->ProcessCommand(std::make_shared<BCommand>(53, 1, nullptr));
    EXPECT_TRUE(
        sink.Contains(qvapplog::LogLevel::Error, L"InterProcessBase::ProcessControlCommand Command 250 not handled"));
    // Of the two types, 250 is reported and 53 is not, so exactly one line is expected.
    EXPECT_EQ(sink.Count(L"not handled"), 1u);

    client->ShutDown(qvinterprocessbase::UserEnd, false);
    // Checked before TearDown, which stops the client once more.
    EXPECT_EQ(controlCenter->cleared, 1);
    qvinterprocessbase::DeviceManagement::SetControlCenterImplementation(nullptr);
    qvinterprocessbase::SetConfigurationHubFactory({});
}

// A reason without a name, such as 13, gives an empty string instead of failing.
TEST(IpcClientNames, DisconnectReasonsAndMasks)
{
    const std::pair<std::uint32_t, const wchar_t*> names[] = {
        {0, L"Invalid"},
        {1, L"UserEnd"},
        {4, L"TerminatedByNetwork"},
        {11, L"AuthentificationFailed"},
        {12, L"OtherGUIProcessRunning"},
        {13, L""},
    };
    for (const auto& [reason, name] : names)
    {
        EXPECT_EQ(qvinterprocessbase::DisconnectReasonName(reason), name) << reason;
    }
}

}  // namespace
