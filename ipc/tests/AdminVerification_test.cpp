// Administrator verification end to end: the IPC client verifying at
// connect against the stand-in main daemon (which answers 142 with 143 and
// checks the token of 144 in 145) and an IPC authority object on a private
// D-Bus bus (python3-dbus), with the outcomes the exchange can have.

#include "ipc/qvinterprocessbase/AdminVerificationClient.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/qvdbus/SystemBus.h"
#include "foundation/testing/CapturingLogSink.h"
#include "ipc/qvinterprocessbase/AdminVerificationSecretReaderDBus.h"
#include "ipc/qvinterprocessbase/IpcSettings.h"
#include "ipc/qvinterprocessbase/PeerValidator.h"
#include "ipc/testing/ManualTimerFactory.h"
#include "ipc/testing/TestInterProcessClient.h"
#include "tests/support/StandinIpcScripts.h"
#include "tests/support/StandinMainDaemon.h"
#include "tests/support/dbus/PrivateBus.h"

namespace
{

using namespace std::chrono_literals;
namespace PH = qvinterprocessbase::PrivilegeHandling;
using qvbcommand::BCommand;
using qvinterprocessbase::InterProcessBase;
using qvstandin::AdminVerificationScript;
using qvstandin::IsCommand;
using qvstandin::StandinMainDaemon;
using qvtesting::PrivateBus;
using qvtesting::TestInterProcessClient;

// Every authority service gets this string, and the good daemon script expects it, so a match
// shows that it travelled the whole way. The log checks search for its beginning, "key-location";
// a new value must keep that part, or those checks would pass without testing anything.
constexpr const char* kToken = "key-location-7f3a";
// User id for the one service that must not run as root.
constexpr uid_t kNobody = 65534;

// The real client, with the results it hands on recorded.
class RecordingVerifier final : public PH::IAdminVerificationClient
{
public:
    explicit RecordingVerifier(std::shared_ptr<PH::IAdminVerificationClient> real) : m_real(std::move(real)) {}

    // Forwards to the real client with a wrapped completion that stores the result before handing
    // it on. Once a connect attempt has ended, its result is therefore already in Results(). The
    // wrapper captures a plain `this`, so the recorder has to outlive the exchange.
    void PerformVerification(const std::shared_ptr<qvinterprocessbase::IInterProcessBase>& ipc,
                             std::uint32_t processType, Completion completion) override
    {
        m_real->PerformVerification(ipc, processType,
                                    [this, completion](std::uint32_t type, PH::AdminVerificationResult result) {
                                        {
                                            // Held for the append only. The mutex is not
                                            // recursive, so a completion that called Results()
                                            // under this lock would deadlock.
                                            const std::lock_guard<std::mutex> lock(m_mutex);
                                            m_results.push_back(result);
                                        }
                                        completion(type, result);
                                    });
    }

    // Returns a copy, so a test can compare it while a further completion appends.
    std::vector<PH::AdminVerificationResult> Results()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_results;
    }

private:
    std::shared_ptr<PH::IAdminVerificationClient> m_real;
    std::mutex m_mutex;
    // One entry per completion, in order. A second completion shows up as a second entry instead
    // of overwriting the first.
    std::vector<PH::AdminVerificationResult> m_results;
};

// One private bus with its services serves the whole suite, while each test gets its own bus
// connection, timer factory and clients. Tests create clients through NewClient and start them
// through Connect, because TearDown can only release and wait for what those two have stored.
class AdminVerification : public testing::Test
{
protected:
    // Without root nothing is started and s_bus stays null; SetUp skips each test before it would
    // use the pointer.
    static void SetUpTestSuite()
    {
        if (geteuid() != 0)
        {
            return;
        }
        s_bus = new PrivateBus();
        const std::string script = PrivateBus::ServiceDirectory() + "/ipc_authority.py";
        const std::string prefix = PH::AdminVerificationSecretReaderDBus::kDefaultAuthorityPrefix;
        // The bus name that a daemon script announces selects the authority's behaviour: each name
        // here is served in its own mode, and the Outcomes rows pick between them by name.
        s_bus->StartService(script, {prefix + ".Daemon", prefix, "ok", kToken});
        s_bus->StartService(script, {prefix + ".Refusing", prefix, "refuse", kToken});
        s_bus->StartService(script, {prefix + ".Strings", prefix, "strings", kToken});
        s_bus->StartService(script, {prefix + ".Silent", prefix, "silent", kToken});
        // Same mode and token as the "Daemon" service, so the owner's user id is the only reason
        // for the reader to turn it down.
        s_bus->StartService(script, {prefix + ".Unprivileged", prefix, "ok", kToken}, kNobody);
        // A working authority under a foreign name. The refusal in Outcomes is thus caused by the
        // name itself and not by the lack of an owner.
        s_bus->StartService(script, {"org.elsewhere.Daemon", prefix, "ok", kToken});
    }
    static void TearDownTestSuite()
    {
        // Deleting a null pointer does nothing, which covers the run without root.
        delete s_bus;
        s_bus = nullptr;
    }

    void SetUp() override
    {
        if (geteuid() != 0)
        {
            // Skipping here leaves out the test body, but TearDown still runs. It then meets empty
            // vectors and a null bus, and all its steps must cope with that.
            GTEST_SKIP() << "the peer check needs a root-owned stand-in, the authority a root-owned service";
        }
        m_systemBus = qvdbus::SystemBus::Create(s_bus->Address());
        ASSERT_TRUE(m_systemBus->IsConnected());
    }

    // The order matters: release waiting connect attempts, wait for them to end, shut the clients
    // down, deliver the cancelled timer waits, and only then drop the clients and the bus.
    void TearDown() override
    {
        // A test that stopped at a failed assertion can leave an attempt waiting for its connected
        // event. Giving up that event first keeps the wait below from hanging.
        for (const auto& client : m_clients)
        {
            client->GetConnectedEvent().Notify(InterProcessBase::kConnectedEventGivenUp, true);
        }
        // Waiting again after a test has called get() is allowed because these are shared futures.
        for (auto& pending : m_connects)
        {
            pending.wait();
        }
        for (const auto& client : m_clients)
        {
            client->ShutDown(qvinterprocessbase::UserEnd, false);
        }
        // Cancelled waits are delivered only on request, so this runs their handlers while the
        // clients still exist.
        m_timers->RunCancelled();
        m_clients.clear();
        m_systemBus.reset();
    }

    // Builds the real verification client over a reader for this test's private bus and wraps it
    // in the recorder.
    std::shared_ptr<RecordingVerifier> NewVerifier()
    {
        auto bus = m_systemBus;
        // The lambda owns a reference to the bus, so the connection lasts as long as the reader,
        // even after TearDown has reset the fixture's pointer.
        auto reader = std::make_shared<const PH::AdminVerificationSecretReaderDBus>(
            PH::AdminVerificationSecretReaderDBus::kDefaultAuthorityPrefix, [bus] { return bus; });
        return std::make_shared<RecordingVerifier>(std::make_shared<PH::AdminVerificationClient>(reader));
    }

    std::shared_ptr<TestInterProcessClient> NewClient(std::shared_ptr<PH::IAdminVerificationClient> verifier)
    {
        InterProcessBase::Options options;
        // All clients of a test share this factory, which is how FireAnswerTimeout reaches their
        // waits without real time passing.
        options.timerFactory = m_timers;
        options.peerValidator = std::make_shared<qvinterprocessbase::ProcNetPeerValidator>("/proc", 0);
        // A state per client, so that the rounds of a looping test do not share one.
        options.shutdownState = std::make_shared<qvinterprocessbase::IpcShutdownState>();
        options.adminVerifier = std::move(verifier);
        // The `true` turns on verification at connect; without it the verifier would not be part
        // of the connect attempt.
        auto client = TestInterProcessClient::Create(std::move(options), true);
        m_clients.push_back(client);
        return client;
    }

    // Runs the connect call on a thread of its own, since it returns only when the outcome is
    // known and a test may have to fire a timer meanwhile. The future is shared so that the test
    // and TearDown can both wait on it.
    std::shared_future<std::int32_t> Connect(const std::shared_ptr<TestInterProcessClient>& client, std::uint16_t port)
    {
        auto settings = std::make_shared<qvinterprocessbase::IpcSettings>(
            port, false, false, qvinterprocessbase::IpcAuthSettings::Defaults());
        // The lambda holds the client and the settings, so both live until the attempt has ended.
        auto result = std::async(std::launch::async, [client, settings] {
                          return client->ConnectToOtherProcess(std::nullopt, true, true, settings);
                      }).share();
        m_connects.push_back(result);
        return result;
    }

    // The pending answer wait of a 30-second callback, fired as if the time
    // had passed.
    bool FireAnswerTimeout()
    {
        // The 30-second duration tells the answer wait from other timers. The pending check skips
        // waits that are already over, including those of earlier rounds, whose clients stay alive
        // until TearDown. With no match the result is false and the caller may try again.
        for (const auto& timer : m_timers->LiveTimers())
        {
            if (timer->IsPending() && timer->LastDuration() == boost::posix_time::seconds(30))
            {
                return timer->Fire();
            }
        }
        return false;
    }

    // Static because googletest builds a new fixture object for each test, while the bus has to
    // last for the suite.
    static PrivateBus* s_bus;
    std::shared_ptr<qvdbus::SystemBus> m_systemBus;
    std::shared_ptr<qvtesting::ManualTimerFactory> m_timers = qvtesting::ManualTimerFactory::Create();
    std::vector<std::shared_ptr<TestInterProcessClient>> m_clients;
    std::vector<std::shared_future<std::int32_t>> m_connects;
};

PrivateBus* AdminVerification::s_bus = nullptr;

// Prefixed("Daemon") yields the default prefix followed by ".Daemon", the same name that
// SetUpTestSuite starts. A suffix that was not started there, such as "Nobody", gives a valid name
// without an owner.
std::string Prefixed(const std::string& name)
{
    return std::string(PH::AdminVerificationSecretReaderDBus::kDefaultAuthorityPrefix) + "." + name;
}

// The good path in order: the daemon answers 142 with a bus name, the client fetches the token
// from that authority, 144 carries it back, and after a positive 145 the registration goes on to
// command 60.
TEST_F(AdminVerification, TheTokenFromTheAuthorityCompletesTheRegistration)
{
    // Created before the daemon and the client, so the token check at the end covers the whole
    // exchange.
    qvtesting::CapturingLogSink sink;
    StandinMainDaemon daemon;
    qvstandin::ScriptRegistration(daemon);
    AdminVerificationScript script;
    script.busName = Prefixed("Daemon");
    script.expectedToken = kToken;
    qvstandin::ScriptAdminVerification(daemon, script);

    auto verifier = NewVerifier();
    const auto client = NewClient(verifier);
    const auto attempt = Connect(client, daemon.Port());
    // The bound turns a hang into a failure; get() alone would block without limit.
    ASSERT_EQ(attempt.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(attempt.get(), 0);
    EXPECT_EQ(verifier->Results(), std::vector<PH::AdminVerificationResult>{PH::Verified});
    EXPECT_TRUE(daemon.WaitForCommand(IsCommand(1, 142)));
    const auto solution = daemon.WaitForCommand(IsCommand(1, 144));
    // A fatal check, because the next line dereferences the command.
    ASSERT_TRUE(solution);
    EXPECT_EQ(solution->GetParamUtf8String(1).second, kToken);
    EXPECT_TRUE(daemon.WaitForCommand(IsCommand(1, 60))) << "Control_IPC_Connected";
    EXPECT_EQ(client->GetState(), InterProcessBase::StateReady);
    EXPECT_FALSE(sink.Contains(L"key-location")) << "the token reached the log\n" << sink.Dump();
}

// Each row changes one thing in a script that would otherwise succeed, so its result can be put
// down to that change. For "wrong token" the authority still hands out kToken while the daemon
// expects "another": 144 is sent and the result is VerificationFailed.
TEST_F(AdminVerification, Outcomes)
{
    struct Case
    {
        const char* name;
        AdminVerificationScript script;
        PH::AdminVerificationResult result;
        // Shows how far the exchange got: false means it ended before the token was sent back,
        // true that the daemon's answer to 144 decided.
        bool solutionSent;
        const wchar_t* line;  // a level-300 line, when one is written
    };
    // Takes a generic lambda, so a row can alter, clear or reset any field of the good script.
    const auto script = [](auto change) {
        AdminVerificationScript s;
        s.busName = Prefixed("Daemon");
        s.expectedToken = kToken;
        change(s);
        return s;
    };
    // The rows follow the exchange: first the answer to 142, then the answer to 144, then the
    // authority and its name. No manual timer is fired here, so the row with the silent authority
    // has to end by itself within the 60-second bound below.
    const Case cases[] = {
        {"not needed", script([](auto& s) { s.requestResult = 2; }), PH::VerificationNotNeeded, false, nullptr},
        {"transfer failed", script([](auto& s) { s.requestResult = 1; }), PH::SecretTransferFailed, false,
         L"AdminVerificationClient: Server failed to transfer secret"},
        {"transfer denied", script([](auto& s) { s.requestResult = 3; }), PH::SecretTransferDenied, false,
         L"AdminVerificationClient: Server denied secret transfer"},
        {"unknown request result", script([](auto& s) { s.requestResult = 9; }), PH::ProtocolViolation, false,
         L"AdminVerificationClient: ProtocolViolation: Unknown VerificationRequest ResultCode: 9"},
        {"no request result", script([](auto& s) { s.requestResult.reset(); }), PH::ProtocolViolation, false,
         L"AdminVerificationClient: ProtocolViolation: Missing required parameter 1"},
        {"no bus name", script([](auto& s) { s.busName.clear(); }), PH::ProtocolViolation, false,
         L"AdminVerificationClient: ProtocolViolation: Missing required parameter 2"},
        {"wrong answer command", script([](auto& s) { s.requestAnswerType = 145; }), PH::ProtocolViolation, false,
         L"AdminVerificationClient: ProtocolViolation: Invalid response"},
        {"wrong token", script([](auto& s) { s.expectedToken = "another"; }), PH::VerificationFailed, true, nullptr},
        {"unknown solution result", script([](auto& s) { s.solutionResult = 7; }), PH::ProtocolViolation, true,
         L"AdminVerificationClient: ProtocolViolation: Unknown result code: 7"},
        {"no solution result", script([](auto& s) { s.omitSolutionResult = true; }), PH::ProtocolViolation, true,
         L"AdminVerificationClient: ProtocolViolation: Missing result code"},
        {"authority refuses", script([](auto& s) { s.busName = Prefixed("Refusing"); }), PH::SecretReadFailed, false,
         nullptr},
        {"authority answers the wrong types", script([](auto& s) { s.busName = Prefixed("Strings"); }),
         PH::SecretReadFailed, false, L"AdminVerificationSecretReaderDBus::ParseResult: invalid result type"},
        {"authority never answers", script([](auto& s) { s.busName = Prefixed("Silent"); }), PH::SecretReadFailed,
         false, nullptr},
        {"authority not run by root", script([](auto& s) { s.busName = Prefixed("Unprivileged"); }),
         PH::SecretReadFailed, false, L"is not owned by root"},
        {"name outside the prefix", script([](auto& s) { s.busName = "org.elsewhere.Daemon"; }), PH::SecretReadFailed,
         false, L"refused bus name org.elsewhere.Daemon"},
        {"name nobody owns", script([](auto& s) { s.busName = Prefixed("Nobody"); }), PH::SecretReadFailed, false,
         L"has no owner"},
        {"malformed name", script([](auto& s) { s.busName = Prefixed("x'y"); }), PH::SecretReadFailed, false,
         L"refused bus name"},
    };
    for (const Case& c : cases)
    {
        // Names the row in failures of the loop body, fatal ones included.
        SCOPED_TRACE(c.name);
        qvtesting::CapturingLogSink sink;
        StandinMainDaemon daemon;
        qvstandin::ScriptRegistration(daemon);
        qvstandin::ScriptAdminVerification(daemon, c.script);
        auto verifier = NewVerifier();
        const auto client = NewClient(verifier);
        const auto attempt = Connect(client, daemon.Port());
        ASSERT_EQ(attempt.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(verifier->Results(), std::vector<PH::AdminVerificationResult>{c.result});
        // VerificationNotNeeded also lets the connect succeed: with request result 2 the attempt
        // returns 0 although no token was sent.
        const bool success = c.result == PH::Verified || c.result == PH::VerificationNotNeeded;
        EXPECT_EQ(attempt.get() == 0, success);
        // A zero wait is enough, as the attempt is over: where 144 was sent, the daemon had
        // received it before it could answer.
        EXPECT_EQ(static_cast<bool>(daemon.WaitForCommand(IsCommand(1, 144), 0s)), c.solutionSent);
        if (c.line != nullptr)
        {
            // Several rows give only a fragment, such as "has no owner", so the rest of the line
            // is free to change.
            EXPECT_TRUE(sink.Contains(300, c.line)) << sink.Dump();
        }
        EXPECT_FALSE(sink.Contains(L"key-location")) << "the token reached the log";
    }
}

// Covers both waits of the exchange. In the first round 142 stays unanswered; in the second it is
// answered and the silence comes after 144.
TEST_F(AdminVerification, NoAnswerWithinTheTimeOutCompletesOnceWithCommunicationError)
{
    for (const bool solutionStep : {false, true})
    {
        SCOPED_TRACE(solutionStep ? "144 unanswered" : "142 unanswered");
        qvtesting::CapturingLogSink sink;
        StandinMainDaemon daemon;
        qvstandin::ScriptRegistration(daemon);
        AdminVerificationScript script;
        script.busName = Prefixed("Daemon");
        script.expectedToken = kToken;
        // False in the first round, true in the second, which lets the exchange reach 144.
        script.answerRequest = solutionStep;
        script.answerSolution = false;
        qvstandin::ScriptAdminVerification(daemon, script);
        auto verifier = NewVerifier();
        const auto client = NewClient(verifier);
        const auto attempt = Connect(client, daemon.Port());
        ASSERT_TRUE(daemon.WaitForCommand(IsCommand(1, solutionStep ? 144 : 142)));
        // The wait starts when the command leaves; give the client the
        // moment it needs to arm it.
        bool fired = false;
        // Tries up to 200 times with 10 ms between, about two seconds, and stops at the first
        // timer fired. The assignment inside the condition keeps the outcome for the assertion
        // below.
        for (int i = 0; i < 200 && !(fired = FireAnswerTimeout()); ++i)
        {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(fired);
        ASSERT_EQ(attempt.wait_for(60s), std::future_status::ready);
        // The exact code matters here, whereas Outcomes only tells zero from non-zero.
        EXPECT_EQ(attempt.get(), 2);
        EXPECT_EQ(verifier->Results(), std::vector<PH::AdminVerificationResult>{PH::CommunicationError});
        EXPECT_TRUE(sink.Contains(300, L"AdminVerificationClient: CommunicationError: 1")) << sink.Dump();
        // Fires what is still pending and delivers the cancelled waits. A late handler from the
        // finished exchange must not reach the completion again.
        m_timers->FireAll();
        m_timers->RunCancelled();
        EXPECT_EQ(verifier->Results().size(), 1u) << "completed more than once";
    }
}

// Both halves check their results right after the call without waiting, so the completion has to
// run before the call returns. That also makes the captures by reference valid.
TEST_F(AdminVerification, WithoutAnIpcObjectOrABusItEndsAtOnce)
{
    qvtesting::CapturingLogSink sink;
    std::vector<PH::AdminVerificationResult> results;
    PH::AdminVerificationClient client(std::make_shared<const PH::AdminVerificationSecretReaderDBus>());
    // The process type must come back unchanged even on this early exit.
    client.PerformVerification(nullptr, 1, [&](std::uint32_t type, PH::AdminVerificationResult result) {
        EXPECT_EQ(type, 1u);
        results.push_back(result);
    });
    EXPECT_EQ(results, std::vector<PH::AdminVerificationResult>{PH::CommunicationError});
    EXPECT_TRUE(sink.Contains(300, L"AdminVerificationClient: CommunicationError: IPC not available"));

    // The bus address points to a path that does not exist, so the failure comes from the
    // connection, before an authority could be asked.
    const PH::AdminVerificationSecretReaderDBus reader(
        "com.quorvantis", [] { return qvdbus::SystemBus::Create("unix:path=/nonexistent/qvtest/bus"); });
    std::vector<int> readResults;
    reader.ReadSecret(Prefixed("Daemon"),
                      [&](PH::IAdminVerificationSecretReader::Result result, qvstd::ByteArrayWrapper token) {
                          readResults.push_back(result);
                          EXPECT_TRUE(token.IsEmpty());
                      });
    // The failure arrives through the callback, once, as result 1 with an empty token.
    EXPECT_EQ(readResults, std::vector<int>{1});
    EXPECT_TRUE(sink.Contains(300, L"AdminVerificationSecretReaderDBus::ReadSecret systembus unavailable"));
}

// A plain test without the fixture: ParseResult is static and needs neither a bus nor root, so
// this also runs where the others are skipped.
TEST(AdminVerificationParse, TheAuthoritysAnswer)
{
    using qvdbus::Variant;
    using qvdbus::VariantList;
    using Reader = PH::AdminVerificationSecretReaderDBus;
    // A good reply is a list of a true flag and a string. An empty string still counts as success,
    // so callers cannot take an empty token for a failure. With a false flag the token is dropped:
    // (false, "abc") gives result 1 and "".
    const struct
    {
        const char* name;
        Variant reply;
        bool isError;
        int result;
        std::string token;
    } cases[] = {
        {"token", Variant(VariantList{Variant(true), Variant("abc")}), false, 0, "abc"},
        {"empty token", Variant(VariantList{Variant(true), Variant("")}), false, 0, ""},
        {"refused", Variant(VariantList{Variant(false), Variant("abc")}), false, 1, ""},
        {"error answer", Variant("org.freedesktop.DBus.Error.NoReply"), true, 1, ""},
        {"no values", Variant(VariantList{}), false, 1, ""},
        {"nothing", Variant(), false, 1, ""},
        {"no key location", Variant(VariantList{Variant(true)}), false, 1, ""},
        {"wrong types", Variant(VariantList{Variant("x"), Variant("y")}), false, 1, ""},
    };
    for (const auto& c : cases)
    {
        const auto [result, token] = Reader::ParseResult(c.reply, c.isError);
        EXPECT_EQ(static_cast<int>(result), c.result) << c.name;
        // Built from pointer and size, so the comparison covers exactly the token's bytes and
        // needs no terminator.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(token.Data()), token.Size()), c.token) << c.name;
    }
    // The object path is derived from the prefix by turning dots into slashes, with a leading
    // slash and "/IpcAuthority" appended; the interface keeps the dots.
    const Reader reader("com.example.vendor");
    EXPECT_EQ(reader.AuthorityPath(), "/com/example/vendor/IpcAuthority");
    EXPECT_EQ(reader.AuthorityInterface(), "com.example.vendor.IpcAuthority");
}

}  // namespace
