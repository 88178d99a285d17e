// The connector and the stand-in main daemon over loopback: the mutual
// authentication both ways, and commands with answer callbacks.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cwctype>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "foundation/qvasyncwrapper/IOService.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/testing/HexBytes.h"
#include "ipc/qvclientbase/BCommandCallback.h"
#include "ipc/tests/LoopbackClient.h"
#include "tests/support/StandinMainDaemon.h"

namespace
{

using qvbcommand::BCommand;
using qvclientbase::BCommandCallback;
using qvipctest::LoopbackClient;
using qvstandin::AuthFault;
using qvstandin::AuthState;
using qvstandin::StandinMainDaemon;
using qvstandin::StandinOptions;

// Carries answers from the thread that delivers them to the waiting test. The mutex guards calls;
// the tests read calls without it once Wait has returned, which holds as long as no further answer
// is due.
struct Completion
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<BCommandCallback::CallbackResult, BCommand>> calls;

    // The callback captures this, so the Completion must stay alive until the answer has come.
    BCommandCallback::Function Function()
    {
        return [this](const BCommand& answer, BCommandCallback::CallbackResult result) {
            std::lock_guard<std::mutex> lock(mutex);
            calls.emplace_back(result, answer);
            // Notified with the mutex still held: a waiter cannot return from Wait, and so cannot
            // destroy this object, before the notification is done.
            changed.notify_all();
        };
    }
    // The predicate is checked before sleeping and after each wake-up, so an answer that came
    // before the call is not missed and a spurious wake-up does not count. Returns false after 60
    // seconds, which lets a broken link fail the test instead of hanging it.
    bool Wait(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return calls.size() >= count; });
    }
};

class IpcLinkLoopback : public testing::Test
{
protected:
    // The clients work on the pool and hold a reference to it, so they go first. The daemons are
    // locals of the tests and are gone by now, so a client may outlive its peer.
    void TearDown() override
    {
        m_clients.clear();
        m_pool->Stop();
    }

    // The reference stays good when more clients are added, because the vector holds pointers and
    // moving those leaves the clients in place.
    LoopbackClient& Client(LoopbackClient::Options options = {})
    {
        m_clients.push_back(std::make_unique<LoopbackClient>(*m_pool, std::move(options)));
        return *m_clients.back();
    }

    // Default settings with one of the two constants replaced: the service's with true, which the
    // tests call A, or the client's with false, called B. The other one stays right, so a test
    // breaks one direction of the authentication at a time.
    static qvinterprocessbase::IpcAuthSettings WithConstant(bool serviceSide)
    {
        auto settings = qvinterprocessbase::IpcAuthSettings::Defaults();
        // Keeps the proper length of 16 bytes, so that the value alone is what fails.
        const std::vector<std::uint8_t> other(16, 0x42);
        (serviceSide ? settings.serviceAnswerConstant : settings.clientAnswerConstant) =
            qvstd::SecretByteArray(qvstd::ByteArray(other.data(), other.size()));
        return settings;
    }

    // Declared before m_clients, so that it would be destroyed after them even without TearDown.
    std::unique_ptr<qvasyncwrapper::BasicIOService> m_pool =
        qvasyncwrapper::CreateIOService(2, {}, std::chrono::milliseconds(2000));
    std::vector<std::unique_ptr<LoopbackClient>> m_clients;
};

// The plain good case: both sides authenticate, one command goes out, and its answer comes back to
// the callback.
TEST_F(IpcLinkLoopback, RightConstantsAuthenticateAndACommandMakesARoundTrip)
{
    StandinMainDaemon daemon;
    // SetAnswer takes the class and then the type, the reverse of the BCommand constructor, so 18,
    // 61 matches BCommand(61, 18, nullptr).
    daemon.SetAnswer(18, 61, [](const BCommand& request) {
        BCommand answer = StandinMainDaemon::MakeAnswer(request);
        answer.SetParamUtf8String(1, "done");
        return std::vector<BCommand>{answer};
    });
    LoopbackClient& client = Client();
    ASSERT_TRUE(client.Connect(daemon.Port()));
    ASSERT_TRUE(client.WaitForOutcome(LoopbackClient::Outcome::Authorized)) << client.GetRefusal();
    // Waited for separately from the client's outcome, since the two sides finish on their own and
    // one may be ahead of the other.
    ASSERT_TRUE(daemon.WaitForAuthState(AuthState::Authenticated)) << daemon.GetRefusalReason();

    Completion completion;
    BCommand request(61, 18, nullptr);
    request.SetParamUInt32(5, 12345);
    const std::uint32_t number = client.SendWithCallback(request, completion.Function(), 30);
    ASSERT_TRUE(completion.Wait(1));
    EXPECT_EQ(completion.calls[0].first, BCommandCallback::OK);
    // The answer names the request by the number SendWithCallback returned, which is how it found
    // this callback.
    EXPECT_EQ(completion.calls[0].second.GetParamUInt32(qvbcommand::ParamId::AnsweredCommandNumber).second, number);
    EXPECT_EQ(completion.calls[0].second.GetParamUtf8String(1).second, "done");

    // Chosen by type, as the daemon may have received other commands as well.
    const auto received = daemon.WaitForCommand([](const BCommand& c) { return c.GetCommandType() == 61; });
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->GetParamUInt32(5).second, 12345u);
    EXPECT_EQ(received->GetParamUInt32(qvbcommand::ParamId::CommandNumber).second, number);
    // The answered callback has left the table, so it cannot run a second time.
    EXPECT_EQ(client.Callbacks().Size(), 0u);
}

// The daemon replies with a command of type 146 and class 1 in place of an answer. It must arrive
// at the same callback, found through parameter 1.
TEST_F(IpcLinkLoopback, TheDaemonsRefusalReachesTheCallbackAsAccessDenied)
{
    StandinMainDaemon daemon;
    daemon.SetAnswer(18, 61, [](const BCommand& request) {
        BCommand denied(146, 1, nullptr);
        denied.SetParamUInt32(1, request.GetParamUInt32(qvbcommand::ParamId::CommandNumber).second);
        return std::vector<BCommand>{denied};
    });
    LoopbackClient& client = Client();
    ASSERT_TRUE(client.Connect(daemon.Port()));
    ASSERT_TRUE(client.WaitForOutcome(LoopbackClient::Outcome::Authorized));
    Completion completion;
    client.SendWithCallback(BCommand(61, 18, nullptr), completion.Function(), 30);
    ASSERT_TRUE(completion.Wait(1));
    EXPECT_EQ(completion.calls[0].first, BCommandCallback::AccessDenied);
}

// The client checks the daemon before it sends anything else. On a fault it has to refuse, close
// the link and leave the daemon unauthenticated.
TEST_F(IpcLinkLoopback, ClientRefusesAFaultyDaemon)
{
    struct Case
    {
        const char* name;
        AuthFault fault;
        bool clientUsesOtherConstantA;
        const char* reason;
    };
    // Three rows make the daemon misbehave; the last keeps it correct and changes the client's
    // expectation. A wrong digest, a wrong length and a differing constant give the same reason,
    // so the text does not tell them apart.
    const Case cases[] = {
        {"wrong digest", AuthFault::WrongDigest, false, "invalid response"},
        {"wrong length", AuthFault::WrongLength, false, "invalid response"},
        {"a non-auth command first", AuthFault::NonAuthCommandFirst, false, "expected Control_IPCAuth"},
        {"other constant A", AuthFault::None, true, "invalid response"},
    };
    for (const Case& c : cases)
    {
        StandinOptions options;
        options.authFault = c.fault;
        // A new daemon for each row, so its state and its list of received commands start empty.
        StandinMainDaemon daemon(options);
        LoopbackClient::Options clientOptions;
        if (c.clientUsesOtherConstantA)
        {
            clientOptions.auth = WithConstant(true);
        }
        LoopbackClient& client = Client(clientOptions);
        ASSERT_TRUE(client.Connect(daemon.Port())) << c.name;
        ASSERT_TRUE(client.WaitForOutcome(LoopbackClient::Outcome::Refused)) << c.name;
        EXPECT_EQ(client.GetRefusal(), c.reason) << c.name;
        // The daemon has to see the link close, which proves that the client does more than record
        // the refusal.
        EXPECT_TRUE(daemon.WaitForDisconnect()) << c.name;
        EXPECT_NE(daemon.GetAuthState(), AuthState::Authenticated) << c.name;
        // Nothing but the handshake ever left the client.
        EXPECT_TRUE(daemon.GetReceivedCommands().empty()) << c.name;
    }
}

// The mirror of the case before: the client accepts the daemon's answer, then fails with its own.
// The daemon is the one to refuse, so the client's outcome is Ended and not Refused.
TEST_F(IpcLinkLoopback, DaemonRefusesAClientWithTheWrongConstantB)
{
    StandinMainDaemon daemon;
    LoopbackClient::Options options;
    options.auth = WithConstant(false);
    LoopbackClient& client = Client(options);
    ASSERT_TRUE(client.Connect(daemon.Port()));
    ASSERT_TRUE(daemon.WaitForAuthState(AuthState::Refused));
    EXPECT_EQ(daemon.GetRefusalReason(), "wrong client answer");
    EXPECT_TRUE(client.WaitForOutcome(LoopbackClient::Outcome::Ended));
}

// With authentication switched off in the client, an ordinary command can go out ahead of the
// handshake, and the daemon must not accept it.
TEST_F(IpcLinkLoopback, DaemonRefusesANonAuthCommandFirst)
{
    StandinMainDaemon daemon;
    LoopbackClient::Options options;
    options.authenticate = false;  // the connector lets everything out
    LoopbackClient& client = Client(options);
    ASSERT_TRUE(client.Connect(daemon.Port()));
    // Waiting for this state makes sure the daemon is ready to judge the first command when it
    // arrives.
    ASSERT_TRUE(daemon.WaitForAuthState(AuthState::WaitingForChallenge));
    client.Connector()->SendCommand(BCommand(61, 18, nullptr));
    ASSERT_TRUE(daemon.WaitForAuthState(AuthState::Refused));
    EXPECT_EQ(daemon.GetRefusalReason(), "expected the client's challenge, got CC=18 CT=61");
    EXPECT_TRUE(client.WaitForOutcome(LoopbackClient::Outcome::Ended));
}

TEST_F(IpcLinkLoopback, TheConstantsNeverReachTheLog)
{
    // Installed before the daemon and the client exist, so that the whole handshake is captured.
    qvtesting::CapturingLogSink sink(0);
    {
        StandinMainDaemon daemon;
        LoopbackClient& client = Client();
        ASSERT_TRUE(client.Connect(daemon.Port()));
        ASSERT_TRUE(client.WaitForOutcome(LoopbackClient::Outcome::Authorized));
        ASSERT_TRUE(daemon.WaitForAuthState(AuthState::Authenticated));
    }
    const auto defaults = qvinterprocessbase::IpcAuthSettings::Defaults();
    for (const auto* constant : {&defaults.serviceAnswerConstant, &defaults.clientAnswerConstant})
    {
        // Four bytes are enough: a line with the whole constant also contains its beginning, and a
        // line with just a part of it is found too.
        const std::wstring hex = qvstd::ToHexString(constant->Data(), 4);
        // The same bytes in the second hex form, so that a differently formatted dump is caught as
        // well.
        const std::string spaced = qvtesting::ToHex(constant->Data(), 4);
        for (const std::wstring& text : sink.Texts())
        {
            std::wstring lower = text;
            for (auto& ch : lower)
            {
                // Both sides are lowered, or a dump in capitals would slip past the search.
                ch = static_cast<wchar_t>(std::towlower(ch));
            }
            std::wstring lowerHex = hex;
            for (auto& ch : lowerHex)
            {
                ch = static_cast<wchar_t>(std::towlower(ch));
            }
            std::wstring lowerSpaced = qvstd::Utf8ToWide(spaced);
            for (auto& ch : lowerSpaced)
            {
                ch = static_cast<wchar_t>(std::towlower(ch));
            }
            EXPECT_EQ(lower.find(lowerHex), std::wstring::npos) << qvstd::WideToUtf8(text);
            EXPECT_EQ(lower.find(lowerSpaced), std::wstring::npos) << qvstd::WideToUtf8(text);
        }
    }
    std::ostringstream printed;
    // Streaming the secret type directly prints its length in place of its content.
    printed << defaults.serviceAnswerConstant;
    EXPECT_EQ(printed.str(), "{16 bytes}");
}

}  // namespace
