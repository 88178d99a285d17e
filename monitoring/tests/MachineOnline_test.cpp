// Machine-online registration and check with a manual strand, manual retry
// timers and a scripted keepalive link: queueing while a request is in
// flight, withdrawal, the 30 s retry, the command's form, and the check's
// registration per policy version.

#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/testing/CapturingLogSink.h"
#include "ipc/testing/InMemoryIpcSettings.h"
#include "ipc/testing/ManualTimerFactory.h"
#include "ipc/testing/RecordingInterProcess.h"
#include "monitoring/qvpelmoramonitoring/InterProcessKeepaliveLink.h"
#include "monitoring/qvpelmoramonitoring/MachineOnlineCheck.h"
#include "monitoring/qvpelmoramonitoring/MachineOnlineRegistration.h"
#include "monitoring/tests/CheckTestSupport.h"

namespace
{

using namespace qvpelmoramonitoring;
using namespace checktest;
using qvbcommand::BCommand;
using qvclientbase::BCommandCallback;

// kA and kB serve as check ids, kV1 and kV2 as policy version ids that differ only in their last
// digit. The check tests repeat the text of kA and kV1 literally in their log expectations, so a
// new value here has to be carried over there.
const boost::uuids::uuid kA = Uuid("00000000-0000-4000-8000-00000000000a");
const boost::uuids::uuid kB = Uuid("00000000-0000-4000-8000-00000000000b");
const boost::uuids::uuid kV1 = Uuid("5b7e0c3a-1111-4222-8333-944455556661");
const boost::uuids::uuid kV2 = Uuid("5b7e0c3a-1111-4222-8333-944455556662");

// Keeps every request together with its callback and answers none by itself. A request therefore
// stays in flight until the test calls the stored callback, which is how the tests decide what
// happens while a registration is in progress.
class ScriptedLink : public IKeepaliveLink
{
public:
    struct Sent
    {
        // Held by value, since the sender passes a reference to a command that may be gone by the
        // time the test decodes it.
        BCommand command;
        BCommandCallback::Function callback;
    };
    bool HasKeepaliveConnection() override { return connected; }
    void SendRegistrationCommand(BCommand& command, BCommandCallback::Function callback) override
    {
        sent.push_back({command, std::move(callback)});
    }
    // Tests flip this between calls to take the link down and bring it up again; requests already
    // recorded stay answerable.
    bool connected = true;
    std::vector<Sent> sent;
};

// Leaving out the grace period keeps the optional empty. That is a different case from a zero
// duration: the sent entry then has no parameter 3, and the check logs "GracePeriod --".
std::shared_ptr<qvmonitoringlayer::MachineOnlineCheckDefinition> Online(
    const boost::uuids::uuid& id, std::optional<boost::posix_time::time_duration> grace = std::nullopt)
{
    auto check = std::make_shared<qvmonitoringlayer::MachineOnlineCheckDefinition>();
    check->CheckID = id;
    check->CheckType = 11;
    check->GracePeriod = grace;
    return check;
}

// The result travels in parameter 1. These tests use 1 for success and 0 for a refusal; the type
// can be overridden to build an answer whose type is not the expected 73 but whose result is still
// readable.
BCommand Answer(std::int32_t result, std::uint8_t type = 73)
{
    BCommand answer(type, 1, nullptr);
    answer.SetParamInt32(1, result);
    return answer;
}

// One entry of the sent list. An empty grace means the entry had no parameter 3 at all, so a test
// can tell an omitted period from one sent as text.
struct DecodedEntry
{
    boost::uuids::uuid checkId{};
    boost::uuids::uuid versionId{};
    std::optional<std::string> grace;
};

// Flat view of a registration command. When hasList is false, entries and kindBytes were never
// read and stay empty.
struct Decoded
{
    std::int32_t function = -1;
    std::uint32_t provider = 0;
    bool hasList = false;
    std::vector<DecodedEntry> entries;
    std::vector<std::uint8_t> kindBytes;
};

// Unpacks three nested levels: the outer command (72, class 1) holds a serialized list command
// (117, class 18) in parameter 4, and that list holds serialized entry commands (118) in its
// parameter 1. The checks are EXPECTs, so a wrong type is reported in the calling test while
// decoding goes on.
Decoded Decode(const BCommand& command)
{
    Decoded d;
    EXPECT_EQ(command.GetCommandType(), 72);
    EXPECT_EQ(command.GetCommandClass(), 1);
    d.function = command.GetParamInt32(1).second;
    d.provider = command.GetParamUInt32(2).second;
    // A deregistration carries no list, so its absence is a valid form and not an error; the early
    // return below keeps the decoder from parsing bytes that are not there.
    d.hasList = command.HasParam(4);
    if (!d.hasList)
    {
        return d;
    }
    BCommand list;
    EXPECT_TRUE(list.TryDeserialize(command.GetParamByteArray(4)));
    EXPECT_EQ(list.GetCommandType(), 117);
    EXPECT_EQ(list.GetCommandClass(), 18);
    const auto [data, size] = list.GetParamData(2);
    // Taken as raw bytes so that tests can pin the width and byte order of the value, not just its
    // number.
    d.kindBytes.assign(data, data + size);
    // The list of entries is itself optional inside the list command; without it the result just
    // has no entries.
    if (list.HasParam(1))
    {
        for (const auto& bytes : list.GetParamVectorOfByteArray(1).second)
        {
            BCommand entry;
            EXPECT_TRUE(entry.TryDeserialize(bytes));
            EXPECT_EQ(entry.GetCommandType(), 118);
            DecodedEntry e;
            e.checkId = entry.GetParamUuid(1).second;
            e.versionId = entry.GetParamUuid(2).second;
            if (entry.HasParam(3))
            {
                e.grace = entry.GetParamUtf8String(3).second;
            }
            d.entries.push_back(e);
        }
    }
    return d;
}

// All registrations made in one test share this strand, link and timer factory. A test that makes
// several must clear link->sent itself and pick the right timer.
class RegistrationTest : public testing::Test
{
protected:
    // The kind ends up in parameter 2 of the list command; the default 2 is what the kindBytes
    // expectation of the first test relies on.
    std::shared_ptr<MachineOnlineRegistration> Make(std::int32_t kind = 2)
    {
        return std::make_shared<MachineOnlineRegistration>(strand, kind, link, timers->MakeHandle());
    }
    // Answers the latest request and lets the strand work.
    void Respond(const BCommand& answer, BCommandCallback::CallbackResult result = BCommandCallback::OK)
    {
        // A failed ASSERT leaves only this helper, not the calling test, which then carries on
        // with its own expectations.
        ASSERT_FALSE(link->sent.empty());
        // The answered request stays in the vector, so sent.size() counts all requests since the
        // last clear. Calling Respond twice with no new request in between would answer the same
        // request twice.
        link->sent.back().callback(answer, result);
        // The answer takes effect on the strand. Running it also sends any renewal that was queued
        // behind the answered request, so a test can look for the next request right after
        // Respond.
        strand->RunAll();
    }
    // Takes the first live timer, which is the right one only in tests that make a single
    // registration. The loop over failure cases uses the last live timer instead.
    std::shared_ptr<qvtesting::ManualTimer> RetryTimer() { return timers->LiveTimers().at(0); }

    std::shared_ptr<ManualStrand> strand = std::make_shared<ManualStrand>();
    std::shared_ptr<ScriptedLink> link = std::make_shared<ScriptedLink>();
    std::shared_ptr<qvtesting::ManualTimerFactory> timers = qvtesting::ManualTimerFactory::Create();
};

// Three updates lead to two requests: the first goes out at once, the other two arrive while it is
// unanswered and share the second. Sending one request per change would put several in flight
// together.
TEST_F(RegistrationTest, ChangesDuringARequestCollapseIntoOneRenewal)
{
    auto registration = Make();
    qvtesting::CapturingLogSink log;
    registration->UpdateRegistration(Online(kA), kV1);
    strand->RunAll();
    ASSERT_EQ(link->sent.size(), 1u);
    EXPECT_EQ(Decode(link->sent[0].command).entries.size(), 1u);
    EXPECT_TRUE(log.Contains(
        70, L"void qvpelmoramonitoring::MachineOnlineRegistration::RenewRegistration(): sending registration"))
        << log.Dump();
    EXPECT_TRUE(
        log.Contains(70,
                     L"void qvpelmoramonitoring::MachineOnlineRegistration::UpdateRegistration(const "
                     L"std::shared_ptr<qvmonitoringlayer::MachineOnlineCheckDefinition>&, const boost::uuids::uuid&)"
                     L": registrationEntry added: policyCheckID"))
        << log.Dump();

    // kB is changed twice while the first request is open. The second call replaces the version of
    // the existing entry, so the log shows one "updated" line and the later request holds kB once,
    // with kV2.
    registration->UpdateRegistration(Online(kB, boost::posix_time::seconds(90)), kV1);
    registration->UpdateRegistration(Online(kB, boost::posix_time::seconds(90)), kV2);
    strand->RunAll();
    // Still the first request only, although the strand has run both updates; each logged that it
    // was queued.
    EXPECT_EQ(link->sent.size(), 1u);
    EXPECT_EQ(log.Count(L"already in progress, queueing"), 2u);
    EXPECT_TRUE(log.Contains(L"registrationEntry updated"));

    // This answer ends the first request, and the queued renewal follows inside the same Respond,
    // hence two requests before anything else is called.
    Respond(Answer(1));
    EXPECT_TRUE(log.Contains(100, L"registration was successful"));
    ASSERT_EQ(link->sent.size(), 2u);
    // A renewal carries the full set of entries, not just the changes: kA is sent again with its
    // unchanged version beside the new kB.
    const auto d = Decode(link->sent[1].command);
    EXPECT_EQ(d.function, 0);
    EXPECT_EQ(d.provider, 43u);
    ASSERT_EQ(d.entries.size(), 2u);
    EXPECT_EQ(d.entries[0].checkId, kA);
    EXPECT_EQ(d.entries[0].versionId, kV1);
    EXPECT_FALSE(d.entries[0].grace);
    EXPECT_EQ(d.entries[1].checkId, kB);
    EXPECT_EQ(d.entries[1].versionId, kV2);
    // 90 seconds are written as hours, minutes and seconds: 1 minute 30 gives 00:01:30.
    EXPECT_EQ(d.entries[1].grace, std::optional<std::string>("00:01:30"));
    // Kind 2 is sent as four bytes with the lowest first, so a change to a single byte or to the
    // opposite order fails here.
    EXPECT_EQ(d.kindBytes, (std::vector<std::uint8_t>{2, 0, 0, 0}));
    // With nothing queued, the second answer ends the exchange: the state is registered, idle, and
    // the count stays at two.
    Respond(Answer(1));
    EXPECT_TRUE(registration->IsRegistered());
    EXPECT_FALSE(registration->IsInProgress());
    EXPECT_EQ(link->sent.size(), 2u);
}

TEST_F(RegistrationTest, RemovingTheLastCheckDeregisters)
{
    auto registration = Make();
    registration->UpdateRegistration(Online(kA), kV1);
    strand->RunAll();
    Respond(Answer(1));
    // Opened after the first registration is confirmed, so only lines of the withdrawal can match.
    qvtesting::CapturingLogSink log;
    registration->RemoveRegistration(kA);
    strand->RunAll();
    ASSERT_EQ(link->sent.size(), 2u);
    const auto d = Decode(link->sent[1].command);
    // Function 1 withdraws, where function 0 registers. With no entry left the command has no list
    // to carry.
    EXPECT_EQ(d.function, 1);
    EXPECT_FALSE(d.hasList);
    EXPECT_TRUE(log.Contains(L"RemoveRegistration(const boost::uuids::uuid&): policyCheckID"));
    EXPECT_TRUE(log.Contains(L"sending deregistration"));

    // Shutdown before the answer: the deregistration was not confirmed.
    strand->Inside([&]() { registration->Shutdown(); });
    EXPECT_TRUE(log.Contains(300, L"Deregistration failed. Shutdown may cause false alerts!"));
    // The warning just matched would otherwise still be in the sink and spoil the check below that
    // the second shutdown does not log it.
    log.Clear();
    // The late answer still counts after Shutdown: it confirms the withdrawal, so a further
    // Shutdown has nothing to warn about.
    Respond(Answer(1));
    EXPECT_FALSE(registration->IsRegistered());
    strand->Inside([&]() { registration->Shutdown(); });
    EXPECT_FALSE(log.Contains(L"Deregistration failed"));
    EXPECT_EQ(link->sent.size(), 2u);  // shutdown sends nothing itself
}

// Neither a renewal with no entries nor the removal of an unknown id may produce a command, since
// there is nothing to register and nothing to withdraw.
TEST_F(RegistrationTest, NothingToSendWithoutChecksOrRegistration)
{
    auto registration = Make();
    registration->RenewRegistration();
    registration->RemoveRegistration(kA);
    strand->RunAll();
    EXPECT_TRUE(link->sent.empty());
}

TEST_F(RegistrationTest, FailuresAreRetriedAfterThirtySeconds)
{
    struct Case
    {
        const char* name;
        BCommand answer;
        BCommandCallback::CallbackResult result;
        const wchar_t* logged;
    };
    // The first and last case fail although the callback reports OK: one has result 0, the other
    // an answer of the right type without parameter 1. For the latter only the start of the
    // message is matched, which leaves the printed value open. The other two fail by the callback
    // result alone and pass an empty command.
    const Case cases[] = {
        {"result 0", Answer(0), BCommandCallback::OK, L"registration failed with result 0"},
        {"time out", BCommand(), BCommandCallback::TimeOut, L"registration failed with time out"},
        {"access denied", BCommand(), BCommandCallback::AccessDenied, L"registration failed with access denied"},
        {"no result parameter", BCommand(73, 1, nullptr), BCommandCallback::OK, L"registration failed with result"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The link outlives each case, so the requests of the previous one are dropped to make the
        // counts below start from zero.
        link->sent.clear();
        auto registration = Make();
        qvtesting::CapturingLogSink log;
        registration->UpdateRegistration(Online(kA), kV1);
        strand->RunAll();
        Respond(c.answer, c.result);
        EXPECT_TRUE(log.Contains(300, c.logged)) << log.Dump();
        EXPECT_FALSE(registration->IsRegistered());
        // The newest live timer belongs to the registration made in this iteration.
        const auto timer = timers->LiveTimers().back();
        ASSERT_TRUE(timer->IsPending());
        EXPECT_EQ(timer->LastDuration(), boost::posix_time::seconds(30));
        // The failure alone sends nothing; the second request may only come from the timer.
        EXPECT_EQ(link->sent.size(), 1u);
        // Firing only hands the retry to the strand, so it must be run before the request can be
        // seen.
        timer->Fire();
        strand->RunAll();
        ASSERT_EQ(link->sent.size(), 2u);
        Respond(Answer(1));
        EXPECT_TRUE(registration->IsRegistered());
        // A successful retry must leave no timer armed, or the check would be registered again
        // every 30 seconds without need.
        EXPECT_FALSE(timer->IsPending());
    }
}

TEST_F(RegistrationTest, UnexpectedAnswerTypeIsLoggedButItsResultCounts)
{
    auto registration = Make();
    registration->UpdateRegistration(Online(kA), kV1);
    strand->RunAll();
    qvtesting::CapturingLogSink log;
    // Type 74 replaces the expected 73 while the result is 1. The type only causes a warning, and
    // the result alone decides the state.
    Respond(Answer(1, 74));
    EXPECT_TRUE(log.Contains(200, L"Unexpected response")) << log.Dump();
    EXPECT_TRUE(registration->IsRegistered());
}

TEST_F(RegistrationTest, NoKeepaliveConnectionSendsAndArmsNothing)
{
    link->connected = false;
    auto registration = Make();
    qvtesting::CapturingLogSink log;
    registration->UpdateRegistration(Online(kA), kV1);
    strand->RunAll();
    // The entry is kept although nothing was sent; the renewal after the link returns has that
    // entry to send without a new update.
    EXPECT_TRUE(link->sent.empty());
    EXPECT_TRUE(log.Contains(70, L"RenewRegistration(): no keepalive connection"));
    // The controller's link-up handling renews.
    link->connected = true;
    registration->RenewRegistration();
    strand->RunAll();
    EXPECT_EQ(link->sent.size(), 1u);
    // A failure while the link is down again arms no retry.
    link->connected = false;
    Respond(BCommand(), BCommandCallback::TimeOut);
    // No timer is needed while the link is down, because the renewal made when it comes back
    // covers the failed request.
    EXPECT_FALSE(RetryTimer()->IsPending());
}

TEST_F(RegistrationTest, NewChangeCancelsAPendingRetry)
{
    auto registration = Make();
    registration->UpdateRegistration(Online(kA), kV1);
    strand->RunAll();
    Respond(Answer(0));
    ASSERT_TRUE(RetryTimer()->IsPending());
    // The new change sends a request at once with all entries, which includes what the retry would
    // have sent. A retry left armed would only repeat it.
    registration->UpdateRegistration(Online(kB), kV1);
    strand->RunAll();
    EXPECT_FALSE(RetryTimer()->IsPending());
    EXPECT_EQ(link->sent.size(), 2u);
}

TEST_F(RegistrationTest, AnswerAfterDestructionIsIgnored)
{
    auto registration = Make();
    registration->UpdateRegistration(Online(kA), kV1);
    strand->RunAll();
    // Drops the test's reference while the callback still sits in the link, so the answer below
    // reaches a callback whose registration is gone.
    registration.reset();
    Respond(Answer(1));  // must not touch the destroyed object
    EXPECT_EQ(link->sent.size(), 1u);
}

// A run of a machine-online check meets the check's removal: queued before
// the removal and run after it, or run before it with its registration still
// waiting on the strand when the removal runs there (the container removes
// on that strand). Either way the removal wins: one deregistration, and the
// check is never registered again.
TEST_F(RegistrationTest, ARunThatMeetsTheRemovalDoesNotRegisterTheCheckAgain)
{
    struct Case
    {
        const char* name;
        // Each case brings its own order of run, removal, executor and strand; everything before
        // and after it is the same for both.
        std::function<void(MachineOnlineCheck&, ManualDispatcher&)> runAndRemove;
    };
    const Case cases[] = {
        {"run queued before the removal",
         [this](MachineOnlineCheck& check, ManualDispatcher& executor) {
             check.Start();
             check.Stop(true);
             executor.RunAll();
             strand->RunAll();
         }},
        {"registration queued before the removal",
         [this](MachineOnlineCheck& check, ManualDispatcher& executor) {
             check.Start();
             executor.RunAll();
             // Stop runs as if on the strand while the registration posted by the check's run is
             // still queued there, so the removal overtakes it.
             strand->Inside([&]() { check.Stop(true); });
             strand->RunAll();
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        link->sent.clear();
        auto registration = Make();
        auto executor = std::make_shared<ManualDispatcher>();
        ResultRecorder results;
        FakeClock clock;
        auto check = std::make_shared<MachineOnlineCheck>(Online(kA), kV1, results.Callback(), clock.Function(), false,
                                                          registration, executor);
        // A first complete run and answer give a confirmed registration, without which the removal
        // would have nothing to withdraw.
        check->Start();
        executor->RunAll();
        strand->RunAll();
        Respond(Answer(1));
        ASSERT_TRUE(registration->IsRegistered());

        // An unmodified check of a new policy: its next run registers the
        // new version, but the policy after that drops the check.
        check->SetPolicyVersionID(kV2);
        c.runAndRemove(*check, *executor);
        // One request registered the check and one withdrew it. A third would mean that the late
        // run had put the entry back.
        ASSERT_EQ(link->sent.size(), 2u);
        EXPECT_EQ(Decode(link->sent[1].command).function, 1);
        Respond(Answer(1));
        strand->RunAll();
        EXPECT_FALSE(registration->IsRegistered());
        EXPECT_TRUE(registration->GetEntries().empty());
        EXPECT_EQ(link->sent.size(), 2u) << "the removed check was registered again";
    }
}

// ---- the keepalive link over the IPC object ------------------------------------------------------

TEST(InterProcessKeepaliveLink, SendsToTheMainDaemonWhileLoggedIn)
{
    auto ipc = std::make_shared<qvtesting::RecordingInterProcess>();
    auto settings = std::make_shared<qvtesting::InMemoryIpcSettings>();
    InterProcessKeepaliveLink link([ipc]() { return ipc; }, settings);
    // An IPC object alone is not enough: the login flag in the settings is not set yet.
    EXPECT_FALSE(link.HasKeepaliveConnection());
    settings->Set(L"Is_Logged_In", true);
    EXPECT_TRUE(link.HasKeepaliveConnection());

    BCommand command(72, 1, nullptr);
    link.SendRegistrationCommand(command, [](const BCommand&, BCommandCallback::CallbackResult) {});
    const auto sent = ipc->SentCommands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].destinationMask, 1u);
    EXPECT_EQ(sent[0].timeoutSeconds, 6u);
    EXPECT_TRUE(sent[0].onlyIfConnected);
    EXPECT_TRUE(sent[0].callback);

    // The opposite half: the settings still say logged in, but there is no IPC object to send
    // through, so the link reports no connection.
    InterProcessKeepaliveLink gone([]() { return nullptr; }, settings);
    EXPECT_FALSE(gone.HasKeepaliveConnection());
    // Starts empty, so the comparison below also proves that the callback ran, and ran before the
    // send returned. Without it a registration would wait forever for an answer.
    std::optional<BCommandCallback::CallbackResult> result;
    gone.SendRegistrationCommand(command, [&](const BCommand&, BCommandCallback::CallbackResult r) { result = r; });
    EXPECT_EQ(result, std::optional<BCommandCallback::CallbackResult>(BCommandCallback::Canceled));
}

// ---- the check -----------------------------------------------------------------------------------

class RecordingRegistration : public MachineOnlineRegistration
{
public:
    using MachineOnlineRegistration::MachineOnlineRegistration;
    // Records the call without going on to the base class, so nothing is sent and the null link
    // given by the fixture is never used.
    void UpdateRegistration(const std::shared_ptr<qvmonitoringlayer::MachineOnlineCheckDefinition>& check,
                            const boost::uuids::uuid& policyVersionId) override
    {
        updates.emplace_back(check, policyVersionId);
    }
    void RemoveRegistration(const boost::uuids::uuid& policyCheckId) override { removals.push_back(policyCheckId); }

    std::vector<std::pair<std::shared_ptr<qvmonitoringlayer::MachineOnlineCheckDefinition>, boost::uuids::uuid>>
        updates;
    std::vector<boost::uuids::uuid> removals;
};

class MachineOnlineCheckTest : public testing::Test
{
protected:
    // The order matters: the check runs on the executor, and what it posts from there runs on the
    // strand afterwards.
    void Run(ExecutableCheck& check)
    {
        check.Start();
        executor->RunAll();
        strand->RunAll();
    }
    std::shared_ptr<ManualStrand> strand = std::make_shared<ManualStrand>();
    std::shared_ptr<RecordingRegistration> registration = std::make_shared<RecordingRegistration>(
        strand, 1, nullptr, qvtesting::ManualTimerFactory::Create()->MakeHandle());
    std::shared_ptr<ManualDispatcher> executor = std::make_shared<ManualDispatcher>();
    ResultRecorder results;
    FakeClock clock;
};

TEST_F(MachineOnlineCheckTest, RegistersOncePerVersionOrDefinition)
{
    qvtesting::CapturingLogSink log;
    auto check = std::make_shared<MachineOnlineCheck>(Online(kA), kV1, results.Callback(), clock.Function(), true,
                                                      registration, executor);
    Run(*check);
    // The second run of the same version and definition must not register again; the count below
    // stays at one.
    Run(*check);
    ASSERT_EQ(registration->updates.size(), 1u);
    EXPECT_EQ(registration->updates[0].second, kV1);
    EXPECT_TRUE(log.Contains(70,
                             L"executing MachineOnline check 00000000-0000-4000-8000-00000000000a, "
                             L"PolicyVersionID 5b7e0c3a-1111-4222-8333-944455556661, GracePeriod --"))
        << log.Dump();
    // An unmodified check of a new policy registers its new version.
    check->SetPolicyVersionID(kV2);
    Run(*check);
    Run(*check);
    ASSERT_EQ(registration->updates.size(), 2u);
    EXPECT_EQ(registration->updates[1].second, kV2);
    // A changed definition under the same version registers again.
    check->Stop(false);
    // The id and version stay as they were and only the grace period differs, so comparing
    // versions alone would miss this change.
    check->ReplaceDefinition(Online(kA, boost::posix_time::minutes(5)), kV2);
    Run(*check);
    ASSERT_EQ(registration->updates.size(), 3u);
    EXPECT_EQ(registration->updates[2].first->GracePeriod, boost::posix_time::minutes(5));
    EXPECT_TRUE(log.Contains(L"GracePeriod 00:05:00"));
    EXPECT_EQ(results.Size(), 0u);  // never a result
    EXPECT_FALSE(check->IsBusy());
}

TEST_F(MachineOnlineCheckTest, RemovalWithdrawsShutdownDoesNot)
{
    auto check = std::make_shared<MachineOnlineCheck>(Online(kA), kV1, results.Callback(), clock.Function(), false,
                                                      registration, executor);
    qvtesting::CapturingLogSink log;
    // An ordinary stop, as at service shutdown, keeps the registration in place; only a stop that
    // says the check was unassigned withdraws it.
    check->Stop(false);
    EXPECT_TRUE(log.Contains(70,
                             L"MachineOnlineCheck::StopExecution(): CheckID 00000000-0000-4000-8000-00000000000a "
                             L"was not unassigned"));
    EXPECT_TRUE(registration->removals.empty());
    check->Stop(true);
    EXPECT_TRUE(log.Contains(L"00000000-0000-4000-8000-00000000000a was unassigned"));
    EXPECT_EQ(registration->removals, std::vector<boost::uuids::uuid>{kA});
}

}  // namespace
