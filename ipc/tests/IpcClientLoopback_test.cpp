// The IPC client against the stand-in main daemon on loopback: handshake
// and registration, refusals, the running-processes retries, peer
// departures, stop, reconnection and the order of queued commands. The
// client's timers are manual, so time-outs fire when the test says; the
// peer check reads the real proc file system (the stand-in listens in this
// process, as root).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "foundation/qvstd/StringConversion.h"
#include "foundation/testing/CapturingLogSink.h"
#include "ipc/qvdaemonruntime/DaemonRuntimeInfoReader.h"
#include "ipc/qvhelper/DaemonRuntimeInfo.h"
#include "ipc/qvinterprocessbase/IpcAuthentication.h"
#include "ipc/qvinterprocessbase/IpcProperties.h"
#include "ipc/qvinterprocessbase/IpcRouterClock.h"
#include "ipc/qvinterprocessbase/IpcSettings.h"
#include "ipc/qvinterprocessbase/PeerValidator.h"
#include "ipc/qvprocessconnector/TcpProcessConnector.h"
#include "ipc/testing/ManualTimerFactory.h"
#include "ipc/testing/TestInterProcessClient.h"
#include "ipc/tests/LoopbackPeer.h"
#include "tests/support/StandinIpcScripts.h"
#include "tests/support/StandinMainDaemon.h"

#ifndef CRYPTOPP_ENABLE_NAMESPACE_WEAK
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#endif
#include <cryptopp/md5.h>

namespace
{

using namespace std::chrono_literals;
using qvbcommand::BCommand;
using qvclientbase::BCommandCallback;
using qvinterprocessbase::InterProcessBase;
using qvstandin::IsCommand;
using qvstandin::StandinMainDaemon;
using qvtesting::TestInterProcessClient;
using qvtesting::WaitUntil;
using qvtesting::WaitUntilWhileProgressing;

// Every wait for something the test expects; generous because a sanitizer
// build on a loaded 2-core machine can be slow, and a pass returns at once.
constexpr auto kGenerous = 60s;

BCommand Numbered(std::uint32_t sequence)
{
    BCommand command(61, 18, nullptr);
    command.SetParamUInt32(1, sequence);
    return command;
}

class BlockingHandler;

class IpcClientLoopback : public testing::Test
{
protected:
    struct Timers
    {
        std::shared_ptr<qvtesting::ManualTimer> init;
        std::shared_ptr<qvtesting::ManualTimer> retry;
        std::shared_ptr<qvtesting::ManualTimer> abort;
    };

    void SetUp() override
    {
        if (geteuid() != 0)
        {
            GTEST_SKIP() << "the peer check needs a root-owned stand-in";
        }
    }

    void TearDown() override
    {
        for (const auto& client : m_clients)
        {
            // No attempt may stay waiting behind the test.
            client->GetConnectedEvent().Notify(InterProcessBase::kConnectedEventGivenUp, true);
        }
        for (auto& pending : m_connects)
        {
            if (pending.valid())
            {
                pending.wait();
            }
        }
        for (const auto& client : m_clients)
        {
            client->ShutDown(qvinterprocessbase::UserEnd, false);
        }
        m_timers->RunCancelled();
        m_clients.clear();
    }

    StandinMainDaemon& NewDaemon(qvstandin::StandinOptions options = {},
                                 qvstandin::RegistrationScript registration = {})
    {
        m_daemons.push_back(std::make_unique<StandinMainDaemon>(std::move(options)));
        StandinMainDaemon& daemon = *m_daemons.back();
        qvstandin::ScriptRegistration(daemon, registration);
        qvstandin::ScriptDisconnectClosesLink(daemon);
        return daemon;
    }

    // Its registration response names no running process: a link stays in
    // the registration, its init timer pending, until it ends.
    StandinMainDaemon& NewDaemonThatNeverReadies()
    {
        qvstandin::RegistrationScript registration;
        registration.runningProcesses.reset();
        return NewDaemon({}, registration);
    }

    std::shared_ptr<TestInterProcessClient> NewClient(
        std::shared_ptr<qvinterprocessbase::IpcShutdownState> shutdown = nullptr,
        std::function<std::uint32_t()> session = {}, uid_t trustedUser = 0,
        std::shared_ptr<qvinterprocessbase::PrivilegeHandling::IAdminVerificationClient> verifier = nullptr)
    {
        InterProcessBase::Options options;
        options.timerFactory = m_timers;
        options.peerValidator = std::make_shared<qvinterprocessbase::ProcNetPeerValidator>("/proc", trustedUser);
        options.shutdownState = shutdown ? shutdown : std::make_shared<qvinterprocessbase::IpcShutdownState>();
        options.ownSessionId = std::move(session);
        options.adminVerifier = verifier;
        options.connectorSettings = m_connectorSettings;
        options.maxHeldBytes = m_maxHeldBytes;
        options.maxBytesInFlight = m_maxBytesInFlight;
        auto client = UnlistedClient(std::move(options), verifier != nullptr);
        m_clients.push_back(client);
        return client;
    }

    // A client that the fixture does not hold, so a test can see it go.
    std::shared_ptr<TestInterProcessClient> UnlistedClient(InterProcessBase::Options options = {},
                                                           bool verifyAdminAtConnect = false)
    {
        if (!options.timerFactory)
        {
            options.timerFactory = m_timers;
            options.peerValidator = std::make_shared<qvinterprocessbase::ProcNetPeerValidator>("/proc", 0);
            options.shutdownState = std::make_shared<qvinterprocessbase::IpcShutdownState>();
            options.connectorSettings = m_connectorSettings;
        }
        auto client = TestInterProcessClient::Create(std::move(options), verifyAdminAtConnect);
        // The client makes its init, retry and abort timers, in that order.
        const auto live = m_timers->LiveTimers();
        m_timerOf[client.get()] = Timers{live[live.size() - 3], live[live.size() - 2], live[live.size() - 1]};
        return client;
    }

    Timers& TimersOf(const std::shared_ptr<TestInterProcessClient>& client) { return m_timerOf[client.get()]; }

    std::shared_future<std::int32_t> Connect(
        const std::shared_ptr<TestInterProcessClient>& client, std::uint16_t port, bool serviceRunning = true,
        qvinterprocessbase::IpcAuthSettings auth = qvinterprocessbase::IpcAuthSettings::Defaults())
    {
        auto settings = std::make_shared<qvinterprocessbase::IpcSettings>(port, false, false, std::move(auth));
        std::shared_future<std::int32_t> result =
            std::async(std::launch::async, [client, settings, serviceRunning] {
                return client->ConnectToOtherProcess(std::nullopt, true, serviceRunning, settings);
            }).share();
        m_connects.push_back(result);
        return result;
    }

    // A ready link whose main strand is held in a command of type 90 until
    // `blocker->gate` opens.
    struct HeldStrand
    {
        std::shared_ptr<TestInterProcessClient> client;
        std::shared_ptr<BlockingHandler> blocker;
        std::shared_ptr<qvprocessconnector::ProcessConnector> link;
    };
    HeldStrand ConnectAndHoldTheMainStrand(StandinMainDaemon& daemon);

    // Connects; the peer closes the link once it has answered the
    // registration, while the proof at connect runs, and the next link
    // is started.
    std::shared_future<std::int32_t> ConnectAndCloseDuringTheProof(
        StandinMainDaemon& daemon, const std::shared_ptr<TestInterProcessClient>& client)
    {
        const Timers& timers = TimersOf(client);
        auto attempt = Connect(client, daemon.Port());
        EXPECT_TRUE(WaitUntil([&] { return client->IsProcessConnected(1); }));
        daemon.DropConnection();
        EXPECT_TRUE(WaitUntil([&] { return timers.retry->IsPending(); }));
        EXPECT_TRUE(timers.retry->Fire());
        return attempt;
    }

    static bool Done(const std::shared_future<std::int32_t>& result)
    {
        return result.wait_for(kGenerous) == std::future_status::ready;
    }

    std::shared_ptr<qvtesting::ManualTimerFactory> m_timers = qvtesting::ManualTimerFactory::Create();
    std::vector<std::unique_ptr<StandinMainDaemon>> m_daemons;
    std::vector<std::shared_ptr<TestInterProcessClient>> m_clients;
    std::map<TestInterProcessClient*, Timers> m_timerOf;
    std::vector<std::shared_future<std::int32_t>> m_connects;
    qvprocessconnector::ConnectorSettings m_connectorSettings;
    std::size_t m_maxHeldBytes = InterProcessBase::Options().maxHeldBytes;
    std::size_t m_maxBytesInFlight = InterProcessBase::Options().maxBytesInFlight;
};

// Blocks the strand it runs on until released.
class Gate
{
public:
    void Enter()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait_for(lock, 2 * kGenerous, [&] { return m_open; });
    }
    bool WaitEntered()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kGenerous, [&] { return m_entered; });
    }
    void Open()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_open = false;
};

// Takes class-3 commands of one type and holds the main strand in them.
class BlockingHandler final : public qvinterprocessbase::IIpcCommandHandler
{
public:
    bool HandleIpcCommand(const std::shared_ptr<BCommand>&) override
    {
        gate.Enter();
        return true;
    }
    Gate gate;
};

IpcClientLoopback::HeldStrand IpcClientLoopback::ConnectAndHoldTheMainStrand(StandinMainDaemon& daemon)
{
    HeldStrand held{NewClient(), std::make_shared<BlockingHandler>(), nullptr};
    held.client->RegisterHandlerForCommand(3, {90}, qvinterprocessbase::IpcPrioritizedHandler(held.blocker, 0));
    EXPECT_EQ(Connect(held.client, daemon.Port()).get(), 0);
    held.client->SetReadyToProcessCommands(true);
    EXPECT_TRUE(daemon.Send(BCommand(90, 3, nullptr)));
    EXPECT_TRUE(held.blocker->gate.WaitEntered());
    held.link = held.client->GetNetworkConnector();
    return held;
}

TEST_F(IpcClientLoopback, FullHandshakeAndRegistration)
{
    qvtesting::CapturingLogSink sink;
    StandinMainDaemon& daemon = NewDaemon();
    const auto client = NewClient(nullptr, [] { return 7u; });

    const auto result = Connect(client, daemon.Port());
    ASSERT_TRUE(Done(result));
    EXPECT_EQ(result.get(), InterProcessBase::kConnectSucceeded) << sink.Dump();
    EXPECT_EQ(client->GetState(), InterProcessBase::StateReady);
    EXPECT_EQ(daemon.GetAuthState(), qvstandin::AuthState::Authenticated);

    const auto init = daemon.WaitForCommand(IsCommand(1, 1));
    ASSERT_TRUE(init);
    EXPECT_EQ(init->GetParamInt32(1).second, static_cast<std::int32_t>(getpid()));
    EXPECT_EQ(init->GetParamUInt32(2).second, 0x8000u);
    EXPECT_EQ(init->GetParamBool(3), std::make_pair(std::size_t{1}, true));
    EXPECT_EQ(init->GetParamBool(13), std::make_pair(std::size_t{1}, false));
    EXPECT_EQ(init->GetParamString(9).second, L"15");
    EXPECT_EQ(init->GetParamString(10).second, L"2");
    EXPECT_EQ(init->GetParamString(11).second, L"7");
    EXPECT_EQ(init->GetParamUInt32(17).second, 7u);
    EXPECT_EQ(init->GetParamUInt32(253).second, 0xff4fffu);
    EXPECT_EQ(init->GetParamUInt32(243).second, 0x8000u);

    ASSERT_TRUE(daemon.WaitForCommand(IsCommand(1, 60)));
    const auto received = daemon.GetReceivedCommands();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].GetCommandType(), 1);
    EXPECT_EQ(received[1].GetCommandType(), 60);

    EXPECT_TRUE(client->IsProcessConnected(1));
    EXPECT_TRUE(client->IsServiceRunningAsRoot());
    EXPECT_EQ(client->GetProcessInfo(1).pid, 4242);
    EXPECT_EQ(client->GetNetworkConnector()->GetPeerProcessId(), 4242);
    EXPECT_TRUE(sink.Contains(L"IPCConnection: all processes 32769 completely initialized"));
    EXPECT_TRUE(sink.Contains(L"InterProcessBase::ConnectToOtherProcess: Process connected to service."));
}

// The service hands the port of the main daemon's configuration file to the
// connect; its own settings' port, and the runtime file that would override
// it, are not what the link uses, so no warning may name them. Here the main
// daemon holds no runtime file (as on a machine where it writes none).
TEST_F(IpcClientLoopback, AGivenPortIsTheOnlyPortLogged)
{
    const std::string folder = ::testing::TempDir() + "runtime-" + std::to_string(::getpid());
    auto provider = std::make_shared<qvhelper::DaemonRuntimeInfo::Provider>(
        std::make_shared<qvdaemonruntime::DaemonRuntimeInfo::Reader>(
            qvdaemonruntime::DaemonRuntimeInfo::Reader::RuntimeFile{folder + "/quorvantisd.pid", 0},
            qvdaemonruntime::DaemonRuntimeInfo::Reader::RuntimeFile{folder + "/quorvantisd.ipc", 0}));
    qvhelper::DaemonRuntimeInfo::SetProvider(provider);
    qvtesting::CapturingLogSink sink;
    StandinMainDaemon& daemon = NewDaemon();
    const auto client = NewClient();
    auto settings = std::make_shared<qvinterprocessbase::IpcSettings>(qvinterprocessbase::kDefaultIpcPort, false, false,
                                                                      qvinterprocessbase::IpcAuthSettings::Defaults());
    const std::uint16_t port = daemon.Port();
    const auto result = std::async(std::launch::async, [client, settings, port] {
                            return client->ConnectToOtherProcess(port, true, true, settings);
                        }).share();
    m_connects.push_back(result);
    ASSERT_TRUE(Done(result));
    EXPECT_EQ(result.get(), InterProcessBase::kConnectSucceeded) << sink.Dump();
    qvhelper::DaemonRuntimeInfo::SetProvider(nullptr);
    EXPECT_TRUE(sink.Contains(L"Opening local TCP connection to 127.0.0.1:" + std::to_wstring(port))) << sink.Dump();
    // As a number of its own: the port the system gave the stand-in may hold
    // the same digits (45939).
    const std::regex defaultPort("(^|[^0-9])" + std::to_string(qvinterprocessbase::kDefaultIpcPort) + "([^0-9]|$)");
    EXPECT_FALSE(std::regex_search(sink.Dump(), defaultPort)) << sink.Dump();
    EXPECT_FALSE(sink.Contains(L"quorvantisd.ipc")) << sink.Dump();
}

TEST_F(IpcClientLoopback, WithoutSessionTheRegistrationSaysNone)
{
    StandinMainDaemon& daemon = NewDaemon();
    const auto client = NewClient(nullptr, []() -> std::uint32_t { throw std::runtime_error("no session manager"); });
    ASSERT_EQ(Connect(client, daemon.Port()).get(), 0);
    const auto init = daemon.WaitForCommand(IsCommand(1, 1));
    ASSERT_TRUE(init);
    EXPECT_EQ(init->GetParamUInt32(17).second, 0xFFFFFFFFu);
}

TEST_F(IpcClientLoopback, RefusesAWrongDaemon)
{
    struct Case
    {
        qvstandin::AuthFault fault;
        const wchar_t* line;
    };
    const Case cases[] = {
        {qvstandin::AuthFault::WrongDigest, L"InterProcessBase::Received_IPCAuth() invalid response"},
        {qvstandin::AuthFault::WrongLength, L"InterProcessBase::Received_IPCAuth() invalid response"},
        {qvstandin::AuthFault::NonAuthCommandFirst,
         L"InterProcessBase::ProcessCommand expected Control_IPCAuth, received CC=18 CT=61, state=1"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.fault));
        qvtesting::CapturingLogSink sink;
        qvstandin::StandinOptions options;
        options.authFault = c.fault;
        StandinMainDaemon& daemon = NewDaemon(options);
        const auto client = NewClient();
        const auto result = Connect(client, daemon.Port());
        ASSERT_TRUE(Done(result));
        EXPECT_EQ(result.get(), InterProcessBase::kConnectPending);
        EXPECT_NE(client->GetState(), InterProcessBase::StateReady);
        EXPECT_EQ(client->GetRecord().connectFailed, 1);
        EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Error, c.line)) << sink.Dump();
        // Nothing but the authentication ever reached the daemon.
        EXPECT_TRUE(daemon.GetReceivedCommands().empty());
        EXPECT_FALSE(client->GetNetworkConnector());
        EXPECT_TRUE(daemon.WaitForDisconnect());
    }
}

TEST_F(IpcClientLoopback, TheConstantsComeFromTheSettings)
{
    qvinterprocessbase::IpcAuthSettings own;
    own.serviceAnswerConstant = qvstd::SecretByteArray(qvstd::ByteArray(std::vector<unsigned char>(16, 0xA5)));
    own.clientAnswerConstant = qvstd::SecretByteArray(qvstd::ByteArray(std::vector<unsigned char>(16, 0x5A)));
    qvstandin::StandinOptions options;
    options.auth = own;
    StandinMainDaemon& daemon = NewDaemon(options);

    // The built-in defaults do not match this daemon.
    const auto withDefaults = NewClient();
    EXPECT_EQ(Connect(withDefaults, daemon.Port()).get(), InterProcessBase::kConnectPending);
    EXPECT_EQ(withDefaults->GetRecord().connectFailed, 1);

    const auto configured = NewClient();
    EXPECT_EQ(Connect(configured, daemon.Port(), true, own).get(), InterProcessBase::kConnectSucceeded);
}

TEST_F(IpcClientLoopback, AnUntrustedListenerHearsNothing)
{
    qvtesting::CapturingLogSink sink;
    StandinMainDaemon& daemon = NewDaemon();
    // The stand-in runs as root; a client that trusts only user 65534
    // refuses it before the authentication.
    const auto client = NewClient(nullptr, {}, 65534);
    EXPECT_EQ(Connect(client, daemon.Port()).get(), InterProcessBase::kConnectPending);
    EXPECT_EQ(client->GetRecord().connectFailed, 1);
    EXPECT_TRUE(sink.Contains(L"belongs to uid 0, refusing it"));
    EXPECT_TRUE(sink.Contains(L"is not trusted, aborting"));
    EXPECT_TRUE(daemon.WaitForDisconnect());
    // Not even the challenge was sent.
    EXPECT_EQ(daemon.GetAuthState(), qvstandin::AuthState::WaitingForChallenge);
}

TEST_F(IpcClientLoopback, AReflectedChallengeIsRefused)
{
    qvtesting::CapturingLogSink sink;
    qvipctest::LoopbackPeer peer;
    const auto client = NewClient();
    const auto result = Connect(client, peer.Port());
    ASSERT_TRUE(peer.Accept());
    const std::vector<std::uint8_t> header = peer.Read(8);
    ASSERT_EQ(header.size(), 8u);
    const std::uint32_t length =
        header[4] | header[5] << 8 | header[6] << 16 | static_cast<std::uint32_t>(header[7]) << 24;
    const std::vector<std::uint8_t> payload = peer.Read(length);
    BCommand challenge;
    challenge.Deserialize(reinterpret_cast<const char*>(payload.data()), payload.size());
    const auto [bytes, size] = challenge.GetParamData(9);
    ASSERT_EQ(size, 16u);

    // The right answer, but the client's own challenge handed back.
    BCommand reply(45, 1, nullptr);
    reply.SetParamByteArray(10,
                            qvinterprocessbase::IpcAuthentication::ComputeAnswer(
                                bytes, size, qvinterprocessbase::IpcAuthSettings::Defaults().serviceAnswerConstant));
    reply.SetParamData(9, bytes, size);
    const qvstd::ByteArray frame = qvprocessconnector::BuildFrame(reply, qvprocessconnector::kDefaultMaxPayloadLength);
    peer.Write(std::vector<std::uint8_t>(frame.begin(), frame.end()));

    ASSERT_TRUE(Done(result));
    EXPECT_EQ(result.get(), InterProcessBase::kConnectPending);
    EXPECT_TRUE(sink.Contains(L"InterProcessBase::Received_IPCAuth() invalid response"));
    EXPECT_TRUE(peer.SeesEnd());
}

// Holds the completions of the proofs for the test to give, the oldest
// first unless told otherwise.
class HeldVerifier final : public qvinterprocessbase::PrivilegeHandling::IAdminVerificationClient
{
public:
    void PerformVerification(const std::shared_ptr<qvinterprocessbase::IInterProcessBase>&, std::uint32_t,
                             Completion completion) override
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_completions.push_back(std::move(completion));
        }
        m_started.notify_all();
    }
    bool Complete(qvinterprocessbase::PrivilegeHandling::AdminVerificationResult result, bool newest = false,
                  std::size_t waiting = 1)
    {
        Completion completion;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_started.wait_for(lock, kGenerous, [&] { return m_completions.size() >= waiting; }))
            {
                return false;
            }
            const auto taken = newest ? std::prev(m_completions.end()) : m_completions.begin();
            completion = std::move(*taken);
            m_completions.erase(taken);
        }
        completion(1, result);
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_started;
    std::vector<Completion> m_completions;
};

TEST_F(IpcClientLoopback, TheProofAtConnectDecidesTheAttempt)
{
    namespace PH = qvinterprocessbase::PrivilegeHandling;
    const std::pair<PH::AdminVerificationResult, std::int32_t> cases[] = {
        {PH::Verified, 0},
        {PH::VerificationNotNeeded, 0},
        {PH::SecretTransferFailed, 2},
        {PH::SecretTransferDenied, 5},
        {PH::SecretReadFailed, 5},
        {PH::VerificationFailed, 5},
        {PH::ProtocolViolation, 2},
        {PH::CommunicationError, 2},
        {static_cast<PH::AdminVerificationResult>(9), 1},
    };
    for (const auto& [result, connectResult] : cases)
    {
        SCOPED_TRACE(static_cast<int>(result));
        StandinMainDaemon& daemon = NewDaemon();
        auto verifier = std::make_shared<HeldVerifier>();
        const auto client = NewClient(nullptr, {}, 0, verifier);
        EXPECT_TRUE(client->IsAdminVerified());
        const auto attempt = Connect(client, daemon.Port());
        ASSERT_TRUE(verifier->Complete(result));
        ASSERT_TRUE(Done(attempt));
        EXPECT_EQ(attempt.get(), connectResult);
        EXPECT_EQ(client->GetState() == InterProcessBase::StateReady, connectResult == 0);
        EXPECT_EQ(static_cast<bool>(daemon.WaitForCommand(IsCommand(1, 60), connectResult == 0 ? kGenerous : 0s)),
                  connectResult == 0);
    }
}

// The peer closes the link while the proof at connect runs, and the next
// link is proven and ready before the first proof ends: that proof's end
// (it fails once its answer does not come) is not the ready link's.
TEST_F(IpcClientLoopback, TheProofOfALinkThatClosedDoesNotDecideTheNextLink)
{
    namespace PH = qvinterprocessbase::PrivilegeHandling;
    StandinMainDaemon& daemon = NewDaemon();
    auto verifier = std::make_shared<HeldVerifier>();
    const auto client = NewClient(nullptr, {}, 0, verifier);
    const auto attempt = ConnectAndCloseDuringTheProof(daemon, client);

    ASSERT_TRUE(verifier->Complete(PH::Verified, true, 2));
    ASSERT_TRUE(Done(attempt));
    EXPECT_EQ(attempt.get(), 0);
    ASSERT_EQ(client->GetState(), InterProcessBase::StateReady);

    ASSERT_TRUE(verifier->Complete(PH::CommunicationError));
    EXPECT_EQ(client->GetState(), InterProcessBase::StateReady);
    EXPECT_NE(client->GetNetworkConnector(), nullptr);
    BCommand later = Numbered(7);
    client->SendCommand(later, 1, {}, 0, false, InterProcessBase::AdminVerification_None);
    EXPECT_TRUE(daemon.WaitForCommand(IsCommand(18, 61), 10s));
    EXPECT_EQ(daemon.GetConnectionCount(), 2u);
}

// Nor does the proof of the closed link pass for the next link's while
// that one's own proof still runs.
TEST_F(IpcClientLoopback, TheProofOfALinkThatClosedDoesNotProveTheNextLink)
{
    namespace PH = qvinterprocessbase::PrivilegeHandling;
    StandinMainDaemon& daemon = NewDaemon();
    auto verifier = std::make_shared<HeldVerifier>();
    const auto client = NewClient(nullptr, {}, 0, verifier);
    const auto attempt = ConnectAndCloseDuringTheProof(daemon, client);

    ASSERT_TRUE(verifier->Complete(PH::Verified, false, 2));
    EXPECT_NE(client->GetState(), InterProcessBase::StateReady);
    EXPECT_NE(attempt.wait_for(0ms), std::future_status::ready);
    ASSERT_TRUE(verifier->Complete(PH::Verified));
    ASSERT_TRUE(Done(attempt));
    EXPECT_EQ(attempt.get(), 0);
    EXPECT_EQ(client->GetState(), InterProcessBase::StateReady);
}

TEST_F(IpcClientLoopback, TheRouterClockSubscribesForEveryLink)
{
    StandinMainDaemon& daemon = NewDaemon();
    const auto client = NewClient();
    ASSERT_EQ(Connect(client, daemon.Port()).get(), 0);
    client->SetReadyToProcessCommands(true);

    const auto clock = client->SubscribeToRouterClock();
    EXPECT_EQ(client->SubscribeToRouterClock(), clock);
    const auto subscribe = daemon.WaitForCommand(IsCommand(1, 106));
    ASSERT_TRUE(subscribe);
    EXPECT_EQ(subscribe->GetParamUInt32(1).second, 0u);

    // The main daemon's time: on the same machine, its wall clock.
    const boost::posix_time::ptime sent = boost::posix_time::microsec_clock::universal_time();
    BCommand time(107, 1, nullptr);
    time.SetParamString(1, qvstd::Utf8ToWide(boost::posix_time::to_iso_extended_string(sent)));
    ASSERT_TRUE(daemon.Send(time));
    ASSERT_TRUE(WaitUntil([&] { return !clock->Now().is_not_a_date_time(); }));
    // The clock counts whole milliseconds: the time sent, cut to them.
    EXPECT_GE(clock->Now(), sent - boost::posix_time::microseconds(sent.time_of_day().fractional_seconds() % 1000));

    // A new link: the clock subscribes again once it is ready.
    daemon.DropConnection();
    ASSERT_TRUE(WaitUntil([&] { return client->GetState() == InterProcessBase::StateIdle; }));
    ASSERT_EQ(Connect(client, daemon.Port()).get(), 0);
    EXPECT_TRUE(daemon.WaitForCommand(IsCommand(1, 106)));
}

TEST_F(IpcClientLoopback, ResponseWithoutRunningProcessesNeverBecomesReady)
{
    qvtesting::CapturingLogSink sink;
    StandinMainDaemon& daemon = NewDaemonThatNeverReadies();
    const auto client = NewClient();
    const Timers& timers = TimersOf(client);

    const auto result = Connect(client, daemon.Port());
    ASSERT_TRUE(WaitUntil([&] { return client->IsProcessConnected(1) && timers.init->IsPending(); }));
    EXPECT_EQ(client->GetRunningProcessesMask(), 0u);
    EXPECT_EQ(client->GetState(), InterProcessBase::StateAuthenticating);
    EXPECT_FALSE(daemon.WaitForCommand(IsCommand(1, 60), 0ms));

    ASSERT_TRUE(WaitUntil([&] {
        timers.init->Fire();
        return timers.retry->IsPending();
    }));
    EXPECT_TRUE(sink.Contains(L"InterProcessBase::HandleTimer: Init-IPC timed out (state: 2"));
    EXPECT_TRUE(timers.retry->IsPending());
    EXPECT_EQ(client->GetState(), InterProcessBase::StateIdle);

    ASSERT_TRUE(timers.abort->Fire());
    ASSERT_TRUE(Done(result));
    EXPECT_EQ(result.get(), InterProcessBase::kConnectPending);
    EXPECT_TRUE(sink.Contains(L"InterProcessBase::WaitForConnect: IPC connection was aborted."));
}

TEST_F(IpcClientLoopback, ALinkThePeerClosesBeforeItIsReadyIsRetriedWithoutWaitingForItsInitTimeOut)
{
    qvtesting::CapturingLogSink sink;
    // Every link stays in the registration until the peer closes it.
    StandinMainDaemon& daemon = NewDaemonThatNeverReadies();
    const auto client = NewClient();
    const Timers& timers = TimersOf(client);
    const auto result = Connect(client, daemon.Port());

    const std::chrono::milliseconds delays[] = {250ms, 500ms, 1000ms, 2000ms};
    for (std::size_t round = 0; round < std::size(delays); ++round)
    {
        SCOPED_TRACE(round);
        ASSERT_TRUE(WaitUntil([&] {
            return daemon.GetConnectionCount() == round + 1 && client->IsProcessConnected(1) &&
                   timers.init->IsPending();
        }));
        daemon.DropConnection();
        ASSERT_TRUE(WaitUntil([&] { return timers.retry->IsPending(); })) << sink.Dump();
        // The closed link's time-out is void; a peer that keeps closing is
        // tried less and less often.
        EXPECT_FALSE(timers.init->IsPending());
        EXPECT_EQ(timers.retry->LastDuration(), boost::posix_time::milliseconds(delays[round].count()));
        EXPECT_EQ(client->GetState(), InterProcessBase::StateIdle);
        ASSERT_TRUE(timers.retry->Fire());
    }
    ASSERT_TRUE(WaitUntil([&] { return daemon.GetConnectionCount() == std::size(delays) + 1; }));
    EXPECT_FALSE(sink.Contains(L"Init-IPC timed out")) << sink.Dump();
    // Still the one attempt, until the abort time-out gives it up.
    EXPECT_NE(result.wait_for(0ms), std::future_status::ready);

    ASSERT_TRUE(timers.abort->Fire());
    ASSERT_TRUE(Done(result));
    EXPECT_EQ(result.get(), InterProcessBase::kConnectPending);
}

// The peer closes in the middle of the handshake: the link is tried again
// after the retry delay, a longer one each time, until the attempt is given
// up; the next attempt starts from the first delay. A stop while that delay
// runs starts no link, then or later.
TEST_F(IpcClientLoopback, ALinkClosedDuringTheHandshakeIsRetriedUntilAStop)
{
    qvstandin::StandinOptions options;
    options.authFault = qvstandin::AuthFault::NoAnswer;
    StandinMainDaemon& daemon = NewDaemon(std::move(options));
    const auto client = NewClient();
    const Timers& timers = TimersOf(client);
    const auto result = Connect(client, daemon.Port());

    ASSERT_TRUE(daemon.WaitForAuthState(qvstandin::AuthState::WaitingForAnswer));
    ASSERT_TRUE(WaitUntil([&] { return client->GetState() == InterProcessBase::StateAuthenticating; }));
    daemon.DropConnection();
    ASSERT_TRUE(WaitUntil([&] { return timers.retry->IsPending(); }));
    EXPECT_EQ(timers.retry->LastDuration(), boost::posix_time::milliseconds(250));
    ASSERT_TRUE(timers.retry->Fire());
    ASSERT_TRUE(WaitUntil([&] { return daemon.GetConnectionCount() == 2; }));

    ASSERT_TRUE(WaitUntil([&] { return client->GetState() == InterProcessBase::StateAuthenticating; }));
    daemon.DropConnection();
    ASSERT_TRUE(WaitUntil([&] { return timers.retry->IsPending(); }));
    EXPECT_EQ(timers.retry->LastDuration(), boost::posix_time::milliseconds(500));
    ASSERT_TRUE(timers.abort->Fire());
    ASSERT_TRUE(Done(result));
    EXPECT_FALSE(timers.retry->Fire());

    // A new attempt starts from the first delay again.
    const auto again = Connect(client, daemon.Port());
    ASSERT_TRUE(WaitUntil([&] {
        return daemon.GetConnectionCount() == 3 && client->GetState() == InterProcessBase::StateAuthenticating;
    }));
    daemon.DropConnection();
    ASSERT_TRUE(WaitUntil([&] { return timers.retry->IsPending(); }));
    EXPECT_EQ(timers.retry->LastDuration(), boost::posix_time::milliseconds(250));
    client->ShutDown(qvinterprocessbase::UserEnd, false);
    EXPECT_FALSE(timers.retry->Fire());
    m_timers->RunCancelled();
    EXPECT_EQ(daemon.GetConnectionCount(), 3u);
    EXPECT_EQ(client->GetState(), InterProcessBase::StateIdle);
    EXPECT_NE(again.wait_for(0ms), std::future_status::ready);
}

// The last stop closes the link it finds, and an attempt that starts once it
// has begun (the service frame's attempt that the stop waits for, a retry)
// makes none: its link would begin after the stop, and its connector would
// hold the client on the I/O pool past the end of the service. After any
// other stop the link is made again.
TEST_F(IpcClientLoopback, NoAttemptStartsOnceTheLastShutdownBegan)
{
    for (const bool last : {true, false})
    {
        SCOPED_TRACE(last ? "the last stop" : "another stop");
        StandinMainDaemon& daemon = NewDaemon();
        const auto client = NewClient();
        client->ShutDown(qvinterprocessbase::UserEnd, last);

        const auto result = Connect(client, daemon.Port());
        ASSERT_TRUE(Done(result));
        if (last)
        {
            EXPECT_EQ(result.get(), InterProcessBase::kConnectPending);
            EXPECT_EQ(client->GetNetworkConnector(), nullptr);
            EXPECT_EQ(client->GetState(), InterProcessBase::StateIdle);
            EXPECT_EQ(daemon.GetConnectionCount(), 0u);
        }
        else
        {
            EXPECT_EQ(result.get(), InterProcessBase::kConnectSucceeded);
            EXPECT_EQ(daemon.GetConnectionCount(), 1u);
        }
    }
}

TEST_F(IpcClientLoopback, MissingProcessesRetryWithGrowingTimeouts)
{
    qvtesting::CapturingLogSink sink;
    qvstandin::RegistrationScript registration;
    registration.runningProcesses = 0x8005;
    StandinMainDaemon& daemon = NewDaemon({}, registration);
    const auto client = NewClient();
    const Timers& timers = TimersOf(client);
    const auto result = Connect(client, daemon.Port());

    const long expectedSeconds[] = {4, 8, 12, 16, 16};
    for (std::size_t attempt = 0; attempt < std::size(expectedSeconds); ++attempt)
    {
        SCOPED_TRACE(attempt);
        ASSERT_TRUE(WaitUntil([&] {
            return daemon.GetConnectionCount() == attempt + 1 && client->GetRunningProcessesMask() == 0x8005u &&
                   timers.init->IsPending();
        }));
        EXPECT_NE(client->GetState(), InterProcessBase::StateReady);
        EXPECT_EQ(timers.init->LastDuration(), boost::posix_time::seconds(expectedSeconds[attempt]));
        // While the response is still being handled the time-out only
        // starts again; fire until the retry is due.
        ASSERT_TRUE(WaitUntil([&] {
            timers.init->Fire();
            return timers.retry->IsPending();
        }));
        EXPECT_EQ(timers.retry->LastDuration(), boost::posix_time::milliseconds(250));
        // The old link is closed before the retry waits.
        EXPECT_TRUE(daemon.WaitForDisconnect());
        ASSERT_TRUE(timers.retry->Fire());
    }
    EXPECT_TRUE(sink.Contains(L"Retrying TCP communication (some processes failed to respond: 1 / 32773)"))
        << sink.Dump();
    EXPECT_EQ(client->GetRecord().retries, 5);
    ASSERT_TRUE(WaitUntil([&] { return daemon.GetConnectionCount() == 6 && timers.init->IsPending(); }));
    ASSERT_TRUE(timers.abort->Fire());
    ASSERT_TRUE(Done(result));
    EXPECT_EQ(result.get(), InterProcessBase::kConnectPending);
    EXPECT_FALSE(daemon.WaitForCommand(IsCommand(1, 60), 0ms));
}

TEST_F(IpcClientLoopback, RunningProcessesOfTheLastLinkDoNotCount)
{
    StandinMainDaemon& daemon = NewDaemon();
    const auto client = NewClient();
    ASSERT_EQ(Connect(client, daemon.Port()).get(), 0);
    EXPECT_EQ(client->GetRunningProcessesMask(), 0x8001u);

    // The daemon restarts and now answers without the running processes.
    qvstandin::RegistrationScript registration;
    registration.runningProcesses.reset();
    qvstandin::ScriptRegistration(daemon, registration);
    daemon.DropConnection();
    ASSERT_TRUE(WaitUntil([&] { return client->GetState() == InterProcessBase::StateIdle; }));

    const Timers& timers = TimersOf(client);
    const auto result = Connect(client, daemon.Port());
    ASSERT_TRUE(WaitUntil(
        [&] { return daemon.GetConnectionCount() == 2 && client->IsProcessConnected(1) && timers.init->IsPending(); }));
    EXPECT_EQ(client->GetRunningProcessesMask(), 0u);
    EXPECT_EQ(client->GetState(), InterProcessBase::StateAuthenticating);
    ASSERT_TRUE(timers.abort->Fire());
    ASSERT_TRUE(Done(result));
    EXPECT_EQ(result.get(), InterProcessBase::kConnectPending);
}

TEST_F(IpcClientLoopback, WaitForConnectEndsWhenTheAttemptIsGivenUp)
{
    // Stuck in the authentication, and waiting for a retry: the abort timer
    // ends the attempt either way.
    for (const bool stuckInAuthentication : {true, false})
    {
        SCOPED_TRACE(stuckInAuthentication);
        qvstandin::StandinOptions options;
        qvstandin::RegistrationScript registration;
        if (stuckInAuthentication)
        {
            options.authFault = qvstandin::AuthFault::NoAnswer;
        }
        else
        {
            registration.runningProcesses.reset();
        }
        StandinMainDaemon& daemon = NewDaemon(options, registration);
        const auto client = NewClient();
        const Timers& timers = TimersOf(client);
        const auto result = Connect(client, daemon.Port());
        ASSERT_TRUE(WaitUntil([&] { return timers.init->IsPending(); }));
        if (!stuckInAuthentication)
        {
            ASSERT_TRUE(WaitUntil([&] { return client->IsProcessConnected(1); }));
            ASSERT_TRUE(WaitUntil([&] {
                timers.init->Fire();
                return timers.retry->IsPending();
            }));
        }
        ASSERT_TRUE(timers.abort->Fire());
        ASSERT_TRUE(Done(result));
        EXPECT_EQ(result.get(), InterProcessBase::kConnectPending);
        EXPECT_EQ(client->GetState(), InterProcessBase::StateIdle);
        EXPECT_FALSE(client->GetNetworkConnector());
        // A retry that was already due starts nothing any more.
        timers.retry->Fire();
        EXPECT_EQ(daemon.GetConnectionCount(), 1u);
        EXPECT_FALSE(client->GetNetworkConnector());
    }
}

TEST_F(IpcClientLoopback, PeerDisconnectAndTerminate)
{
    qvtesting::CapturingLogSink sink;
    StandinMainDaemon& daemon = NewDaemon();
    const auto client = NewClient();
    ASSERT_EQ(Connect(client, daemon.Port()).get(), 0);

    std::promise<BCommandCallback::CallbackResult> toService;
    std::promise<BCommandCallback::CallbackResult> toOther;
    auto serviceResult = toService.get_future();
    auto otherResult = toOther.get_future();
    BCommand request = Numbered(1);
    client->SendCommand(
        request, 1, [&](const BCommand&, BCommandCallback::CallbackResult r) { toService.set_value(r); }, 0, false,
        InterProcessBase::AdminVerification_None);
    BCommand other = Numbered(2);
    client->SendCommand(
        other, 4, [&](const BCommand&, BCommandCallback::CallbackResult r) { toOther.set_value(r); }, 0, false,
        InterProcessBase::AdminVerification_None);
    ASSERT_TRUE(daemon.WaitForCommand(IsCommand(18, 61)));

    ASSERT_TRUE(daemon.Send(qvstandin::MakeDisconnectIpc(1, 3, L"SystemShutdown")));
    ASSERT_EQ(serviceResult.wait_for(kGenerous), std::future_status::ready);
    EXPECT_EQ(serviceResult.get(), BCommandCallback::Canceled);
    EXPECT_EQ(otherResult.wait_for(0s), std::future_status::timeout);
    EXPECT_FALSE(client->IsProcessConnected(1));
    EXPECT_FALSE(client->IsServiceRunningAsRoot());
    EXPECT_EQ(client->GetProcessInfo(1).pid, 0);
    EXPECT_TRUE(client->GetProcessInfo(1).runsAsRoot);
    EXPECT_TRUE(sink.Contains(L"Received Control_DisconnectIPC processtype=1, reason=3 SystemShutdown"));

    ASSERT_TRUE(daemon.Send(qvstandin::MakeTerminateProcess()));
    ASSERT_TRUE(client->Wait([](const TestInterProcessClient::Record& r) { return r.terminated == 1; }));
    EXPECT_EQ(client->GetStopReason(), qvinterprocessbase::TerminatedByNetwork);

    // The first recorded reason travels, with the name of the reason given
    // to this stop.
    client->ShutDown(qvinterprocessbase::UserEnd, false);
    const auto disconnect = daemon.WaitForCommand(IsCommand(1, 22));
    ASSERT_TRUE(disconnect);
    EXPECT_EQ(disconnect->GetParamInt32(1).second, 4);
    EXPECT_EQ(disconnect->GetParamString(7).second, L"UserEnd");
    EXPECT_EQ(disconnect->GetParamUInt32(2).second, 0x8000u);
    // The daemon closed the link on it; the other callback was cancelled by
    // the stop.
    EXPECT_TRUE(daemon.WaitForDisconnect());
    ASSERT_EQ(otherResult.wait_for(kGenerous), std::future_status::ready);
    EXPECT_EQ(otherResult.get(), BCommandCallback::Canceled);
}

TEST_F(IpcClientLoopback, StopReasonNameOnlyForKnownReasons)
{
    for (const std::uint32_t reason : {static_cast<std::uint32_t>(qvinterprocessbase::Maintenance), 13u})
    {
        SCOPED_TRACE(reason);
        StandinMainDaemon& daemon = NewDaemon();
        const auto client = NewClient();
        ASSERT_EQ(Connect(client, daemon.Port()).get(), 0);
        client->ShutDown(reason, false);
        const auto disconnect = daemon.WaitForCommand(IsCommand(1, 22));
        ASSERT_TRUE(disconnect);
        EXPECT_EQ(disconnect->GetParamInt32(1).second, static_cast<std::int32_t>(reason));
        EXPECT_EQ(disconnect->HasParam(7), reason <= 12);
        if (reason <= 12)
        {
            EXPECT_EQ(disconnect->GetParamString(7).second, L"Maintenance");
        }
    }
}

TEST_F(IpcClientLoopback, FinalShutdownHoldsForEveryClientOfTheProcess)
{
    const auto shared = std::make_shared<qvinterprocessbase::IpcShutdownState>();
    StandinMainDaemon& first = NewDaemon();
    StandinMainDaemon& second = NewDaemon();
    const auto a = NewClient(shared);
    const auto b = NewClient(shared);
    ASSERT_EQ(Connect(a, first.Port()).get(), 0);
    ASSERT_EQ(Connect(b, second.Port()).get(), 0);

    {
        // Another shutdown runs: this one returns at once.
        const std::lock_guard<std::mutex> running(shared->shutdownMutex);
        a->ShutDown(qvinterprocessbase::UserEnd, true);
        EXPECT_EQ(a->GetState(), InterProcessBase::StateReady);
        EXPECT_FALSE(shared->shutDownForGood.load());
    }
    a->ShutDown(qvinterprocessbase::UserEnd, true);
    ASSERT_TRUE(first.WaitForCommand(IsCommand(1, 22)));
    EXPECT_TRUE(shared->shutDownForGood.load());

    // After the final one, no shutdown of the process stops anything again.
    b->ShutDown(qvinterprocessbase::UserEnd, true);
    a->ShutDown(qvinterprocessbase::UserEnd, true);
    EXPECT_EQ(b->GetState(), InterProcessBase::StateReady);
    EXPECT_FALSE(second.WaitForCommand(IsCommand(1, 22), 50ms));
    EXPECT_EQ(first.GetConnectionCount(), 1u);
}

TEST_F(IpcClientLoopback, ReconnectsAfterThePeerRestarts)
{
    auto& first = NewDaemon();
    const std::uint16_t port = first.Port();
    const auto client = NewClient();
    ASSERT_EQ(Connect(client, port).get(), 0);

    // The daemon goes away: the client sees the link close.
    m_daemons.clear();
    ASSERT_TRUE(WaitUntil([&] { return client->GetState() == InterProcessBase::StateIdle; }));
    EXPECT_FALSE(client->GetNetworkConnector());

    // What is sent meanwhile waits for the next link.
    BCommand waiting = Numbered(7);
    const std::uint32_t number =
        client->SendCommand(waiting, 1, {}, 0, false, InterProcessBase::AdminVerification_None);
    EXPECT_TRUE(client->IsCommandQueued(number));

    qvstandin::StandinOptions options;
    options.port = port;
    StandinMainDaemon& restarted = NewDaemon(options);
    ASSERT_EQ(Connect(client, port).get(), 0);
    EXPECT_FALSE(client->IsCommandQueued(number));
    ASSERT_TRUE(restarted.WaitForCommand(IsCommand(1, 60)));
    const auto received = restarted.GetReceivedCommands();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].GetCommandType(), 1);
    EXPECT_EQ(received[1].GetCommandType(), 61);
    EXPECT_EQ(received[1].GetParamUInt32(255).second, number);
    EXPECT_EQ(received[2].GetCommandType(), 60);
}

// A main daemon that keeps the socket open and stops reading: what the
// client sends piles up to the bound of the link, which is then closed; the
// next link carries what is sent again.
TEST_F(IpcClientLoopback, ALinkWhosePeerStopsReadingIsClosedAtItsBoundAndTheNextOneWorks)
{
    m_connectorSettings.maxQueuedBytes = 256 * 1024;
    StandinMainDaemon& daemon = NewDaemon();
    const auto client = NewClient();
    ASSERT_EQ(Connect(client, daemon.Port()).get(), 0);
    const auto connector =
        std::dynamic_pointer_cast<qvprocessconnector::TcpProcessConnector>(client->GetNetworkConnector());
    ASSERT_TRUE(connector);

    qvtesting::CapturingLogSink log;
    daemon.PauseReading();
    std::size_t mostQueued = 0;
    std::uint32_t sent = 0;
    const std::string filler(8 * 1024, 'r');
    for (; sent < 20000 && client->GetNetworkConnector() == connector; ++sent)
    {
        BCommand command = Numbered(1000 + sent);
        command.SetParamUtf8String(2, filler);
        client->SendCommand(command, 1, {}, 0, false, InterProcessBase::AdminVerification_None);
        mostQueued = std::max(mostQueued, connector->GetQueuedBytes());
    }
    // Reported as a failed read, as any link that breaks.
    ASSERT_TRUE(client->Wait([](const TestInterProcessClient::Record& r) { return r.readFailed == 1; }))
        << sent << " sent, " << mostQueued << " queued at most\n"
        << log.Dump();
    EXPECT_LE(mostQueued, m_connectorSettings.maxQueuedBytes + filler.size() + 64);
    EXPECT_TRUE(log.Contains(300, L"which is not reading; closing the link")) << log.Dump();
    // Nothing is held once the aborted write has completed.
    EXPECT_TRUE(WaitUntil([&] { return connector->GetQueuedBytes() == 0; }));

    // The daemon reads again; the owner's retry makes a new link, which
    // carries what is sent now.
    daemon.ResumeReading();
    ASSERT_EQ(Connect(client, daemon.Port()).get(), 0);
    EXPECT_NE(client->GetNetworkConnector(), connector);
    BCommand again = Numbered(7);
    client->SendCommand(again, 1, {}, 0, false, InterProcessBase::AdminVerification_None);
    EXPECT_TRUE(daemon.WaitForCommand(
        [](const BCommand& c) { return c.GetCommandType() == 61 && c.GetParamUInt32(1).second == 7; }));
}

// A main daemon that stops reading and floods the client with
// "Control_InitIPC", each of which the client answers: the answers pile up
// to the link's bound, which closes the link. A line written for each
// command goes through the rate limit, so the log keeps what matters; the
// line that says why the link closed is always written.
TEST_F(IpcClientLoopback, AFloodOfRegistrationsIsLoggedWithinTheRateLimitAndTheCloseAlways)
{
    m_connectorSettings.maxQueuedBytes = 256 * 1024;
    StandinMainDaemon& daemon = NewDaemon();
    const auto client = NewClient();
    ASSERT_EQ(Connect(client, daemon.Port()).get(), 0);
    std::atomic<std::uint64_t> answered{0};
    const auto counting = client->ConnectToProcessInitialized([&answered](std::uint32_t) { answered.fetch_add(1); });

    qvtesting::CapturingLogSink log;
    daemon.PauseReading();
    BCommand init(1, 1, nullptr);
    init.SetParamInt32(1, 4242);
    init.SetParamUInt32(2, 1);
    ASSERT_TRUE(daemon.SendRepeated(init, 100000));
    // Tens of thousands of answers fill the socket buffers and the queue:
    // the wait fails only once they stop coming.
    ASSERT_TRUE(
        WaitUntilWhileProgressing([&] { return client->GetRecord().readFailed == 1; }, [&] { return answered.load(); }))
        << answered.load() << " answered";
    EXPECT_GT(answered.load(), 1000u);

    std::size_t unlimited = 0;
    std::size_t registrations = 0;
    std::wstring unlimitedLines;
    for (const qvtesting::CapturedLogLine& line : log.Lines())
    {
        if (line.text.find(L"Received Control_InitIPC processtype=1") != std::wstring::npos)
        {
            ++registrations;
        }
        if (!line.site && ++unlimited <= 20)
        {
            unlimitedLines += line.text + L"\n";
        }
    }
    EXPECT_GT(registrations, 0u);
    // Nothing is written once per command outside the rate limit.
    EXPECT_LT(unlimited, 20u) << qvstd::WideToUtf8(unlimitedLines);
    const auto closing = log.Find(L"which is not reading; closing the link");
    ASSERT_TRUE(closing) << log.Dump();
    EXPECT_FALSE(closing->site);
    EXPECT_EQ(closing->level, 300);
    // The requests taken before the close have all run.
    const auto inFlight = [&] { return std::uint64_t{client->GetBytesInFlight()}; };
    EXPECT_TRUE(WaitUntilWhileProgressing([&] { return inFlight() == 0; }, inFlight));
}

// "Control_InitIPC" (1/1) as a main daemon relays another process's
// registration: 1 = pid, 2 = process type.
BCommand InitIpcOf(std::uint32_t type, std::int32_t pid)
{
    BCommand init(1, 1, nullptr);
    init.SetParamInt32(1, pid);
    init.SetParamUInt32(2, type);
    return init;
}

// The registration answers (1/2) the client sent, by their destination
// (parameter 253).
std::vector<std::uint32_t> AnsweredTypes(const StandinMainDaemon& daemon)
{
    std::vector<std::uint32_t> types;
    for (const BCommand& command : daemon.GetReceivedCommands())
    {
        if (command.GetCommandClass() == 1 && command.GetCommandType() == 2)
        {
            types.push_back(command.GetParamUInt32(253).second);
        }
    }
    return types;
}

// A peer is one process: its type is one bit of the registration's
// destination mask (0xff4fff for this client of type 0x8000: the service
// and the other processes). Anything else is refused without an answer
// and leaves no entry, so the peer table cannot grow past those bits; this
// process's own type is refused too (its answer would come back as if the
// service had answered the registration).
TEST_F(IpcClientLoopback, OnlyTheProcessTypesAPeerCanBeAreRecordedAndAnswered)
{
    StandinMainDaemon& daemon = NewDaemon();
    const auto client = NewClient();
    ASSERT_EQ(Connect(client, daemon.Port()).get(), 0);
    client->SetReadyToProcessCommands(true);
    const struct
    {
        std::uint32_t type;
        bool accepted;
    } cases[] = {
        {0x1, true},         {0x2, true},  {0x4, true},     {0x800, true},     {0x4000, true},      {0x10000, true},
        {0x800000, true},    {0x0, false}, {0x8000, false}, {0x1000, false},   {0x2000, false},     {0x1000000, false},
        {0x80000000, false}, {0x3, false}, {0x8001, false}, {0xff4fff, false}, {0xffffffff, false},
    };
    std::int32_t pid = 5000;
    std::vector<std::uint32_t> accepted;
    for (const auto& c : cases)
    {
        ASSERT_TRUE(daemon.Send(InitIpcOf(c.type, ++pid)));
        if (c.accepted)
        {
            accepted.push_back(c.type);
        }
    }
    // Answered in order: once the last accepted type's answer is there, every
    // case has been judged.
    ASSERT_TRUE(WaitUntil([&] { return AnsweredTypes(daemon).size() >= accepted.size(); }));
    ASSERT_TRUE(daemon.Send(InitIpcOf(0x8, 6000)));
    ASSERT_TRUE(WaitUntil([&] { return AnsweredTypes(daemon).size() == accepted.size() + 1; }));
    accepted.push_back(0x8);
    EXPECT_EQ(AnsweredTypes(daemon), accepted);

    pid = 5000;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.type);
        ++pid;
        EXPECT_EQ(client->GetProcessInfo(c.type).pid, c.accepted ? pid : 0);
        if (c.type != 0 && (c.type & (c.type - 1)) == 0)
        {
            EXPECT_EQ(client->IsProcessConnected(c.type), c.accepted);
        }
    }
}

// A link is finalised once: a main daemon that answers the registration
// again, or announces this process's own type, on a ready link gets no second
// "Control_IPC_Connected", and the ready signal (which renews what every
// link sets up: handlers, the configuration hub's registration) does not
// fire again. The next link is finalised once in its turn.
TEST_F(IpcClientLoopback, ARepeatedRegistrationAnswerDoesNotFinaliseAReadyLinkAgain)
{
    qvtesting::CapturingLogSink log;
    StandinMainDaemon& daemon = NewDaemon();
    const auto client = NewClient();
    std::atomic<int> readies{0};
    const auto counting = client->ConnectToIpcConnected([&readies](const auto&) { readies.fetch_add(1); });
    ASSERT_EQ(Connect(client, daemon.Port()).get(), 0);
    client->SetReadyToProcessCommands(true);
    ASSERT_TRUE(daemon.WaitForCommand(IsCommand(1, 60)));
    // The connected signal is the last step of the link-up, after the
    // connect has returned and the daemon has heard of it.
    ASSERT_TRUE(WaitUntil([&] { return readies.load() == 1; }));

    BCommand response(2, 1, nullptr);
    response.SetParamUInt32(1, 1);
    response.SetParamUInt32(3, 0x8001);
    response.SetParamInt32(4, 4343);
    response.SetParamBool(5, true);
    response.SetParamBool(7, false);
    for (int i = 0; i < 5; ++i)
    {
        ASSERT_TRUE(daemon.Send(response));
        ASSERT_TRUE(daemon.Send(InitIpcOf(0x8000, 4343)));
    }
    // Handled in order: the answer to this one comes after all of them.
    ASSERT_TRUE(daemon.Send(InitIpcOf(0x2, 4444)));
    ASSERT_TRUE(WaitUntil([&] { return AnsweredTypes(daemon).size() == 1; }));

    std::size_t connected = 0;
    for (const BCommand& command : daemon.GetReceivedCommands())
    {
        connected += command.GetCommandClass() == 1 && command.GetCommandType() == 60 ? 1 : 0;
    }
    EXPECT_EQ(connected, 1u);
    EXPECT_EQ(readies.load(), 1);
    EXPECT_EQ(log.Count(L"completely initialized"), 1u) << log.Dump();
    EXPECT_EQ(client->GetState(), InterProcessBase::StateReady);
    // What the answer says of the service is still taken.
    EXPECT_EQ(client->GetProcessInfo(1).pid, 4343);

    daemon.DropConnection();
    ASSERT_TRUE(WaitUntil([&] { return client->GetState() == InterProcessBase::StateIdle; }));
    ASSERT_EQ(Connect(client, daemon.Port()).get(), 0);
    // The next link is finalised once: its connected signal follows the
    // connect's return, and a second one would follow it.
    ASSERT_TRUE(daemon.WaitForCommand(IsCommand(1, 60)));
    EXPECT_TRUE(WaitUntil([&] { return readies.load() >= 2; }));
    EXPECT_EQ(readies.load(), 2);
    EXPECT_EQ(log.Count(L"completely initialized"), 2u);
}

TEST_F(IpcClientLoopback, QueuedCommandsAreNeverOvertaken)
{
    StandinMainDaemon& daemon = NewDaemon();
    const auto client = NewClient();

    // Sent before the link exists; then a sender keeps sending while the
    // link comes up and after.
    BCommand first = Numbered(0);
    client->SendCommand(first, 1, {}, 0, false, InterProcessBase::AdminVerification_None);
    std::atomic<bool> connected{false};
    std::atomic<std::uint32_t> sent{1};
    std::atomic<std::uint32_t> atConnect{0};
    std::thread sender([&] {
        // Until well after the link came up (bounded, so a failing connect
        // cannot run away).
        while (sent.load() < 50000 && !(connected.load() && sent.load() > atConnect.load() + 200))
        {
            BCommand next = Numbered(sent.load());
            client->SendCommand(next, 1, {}, 0, false, InterProcessBase::AdminVerification_None);
            sent.fetch_add(1);
            std::this_thread::sleep_for(20us);
        }
    });
    const auto result = Connect(client, daemon.Port());
    const bool ok = Done(result) && result.get() == 0;
    atConnect.store(sent.load());
    connected.store(true);
    sender.join();
    ASSERT_TRUE(ok);
    EXPECT_GT(sent.load(), atConnect.load());
    const std::uint32_t last = sent.load() - 1;
    // InitIPC, Connected and every numbered command: up to some 50,000 of
    // them, so the wait fails only once they stop arriving.
    const auto arrived = [&] { return std::uint64_t{daemon.GetReceivedCommandCount()}; };
    ASSERT_TRUE(WaitUntilWhileProgressing([&] { return arrived() >= last + 3; }, arrived))
        << arrived() << " of " << last + 3;
    const auto received = daemon.GetReceivedCommands();
    std::vector<std::uint32_t> sequence;
    std::size_t initIndex = received.size();
    std::size_t connectedIndex = received.size();
    std::size_t firstIndex = received.size();
    for (std::size_t i = 0; i < received.size(); ++i)
    {
        if (received[i].GetCommandType() == 1)
        {
            initIndex = i;
        }
        else if (received[i].GetCommandType() == 60)
        {
            connectedIndex = i;
        }
        else if (received[i].GetCommandType() == 61)
        {
            if (received[i].GetParamUInt32(1).second == 0)
            {
                firstIndex = i;
            }
            sequence.push_back(received[i].GetParamUInt32(1).second);
        }
    }
    // "Control_InitIPC" left at once while the queue waited; the queue went
    // before "Control_IPC_Connected"; nothing overtook anything.
    EXPECT_LT(initIndex, firstIndex);
    EXPECT_LT(firstIndex, connectedIndex);
    ASSERT_EQ(sequence.size(), last + 1);
    for (std::uint32_t i = 0; i <= last; ++i)
    {
        ASSERT_EQ(sequence[i], i);
    }
}

TEST_F(IpcClientLoopback, ReceivedCommandsWaitUntilTheOwnerIsReady)
{
    StandinMainDaemon& daemon = NewDaemon();
    const auto client = NewClient();
    ASSERT_EQ(Connect(client, daemon.Port()).get(), 0);

    for (std::uint32_t i = 0; i < 3; ++i)
    {
        BCommand settings(5, 3, nullptr);
        settings.SetParamUInt32(1, i);
        ASSERT_TRUE(daemon.Send(settings));
    }
    // Early control commands are not held back.
    ASSERT_TRUE(daemon.Send(qvstandin::MakeTerminateProcess()));
    ASSERT_TRUE(client->Wait([](const TestInterProcessClient::Record& r) { return r.terminated == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return client->GetHeldCommandCount() == 3; }));
    EXPECT_TRUE(client->GetRecord().class3Commands.empty());

    client->SetReadyToProcessCommands(true);
    ASSERT_TRUE(client->Wait([](const TestInterProcessClient::Record& r) { return r.class3Commands.size() == 3; }));
    const auto commands = client->GetRecord().class3Commands;
    for (std::uint32_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(commands[i].GetParamUInt32(1).second, i);
    }
    BCommand later(5, 3, nullptr);
    ASSERT_TRUE(daemon.Send(later));
    ASSERT_TRUE(client->Wait([](const TestInterProcessClient::Record& r) { return r.class3Commands.size() == 4; }));
    EXPECT_EQ(client->GetHeldCommandCount(), 0u);

    // Not ready again: held again.
    client->SetReadyToProcessCommands(false);
    ASSERT_TRUE(daemon.Send(later));
    ASSERT_TRUE(WaitUntil([&] { return client->GetHeldCommandCount() == 1; }));
    EXPECT_EQ(client->GetRecord().class3Commands.size(), 4u);
}

TEST_F(IpcClientLoopback, ACommandTheLinkCannotFrameIsRefusedAndLaterOnesStillLeave)
{
    qvtesting::CapturingLogSink sink;
    m_connectorSettings.maxPayloadLength = 4096;
    StandinMainDaemon& daemon = NewDaemon();
    const auto client = NewClient();
    ASSERT_EQ(Connect(client, daemon.Port()).get(), 0);
    ASSERT_TRUE(daemon.WaitForCommand(IsCommand(1, 60)));

    struct Case
    {
        const char* name;
        std::function<void(BCommand&)> fill;
    };
    const Case cases[] = {
        {"over the frame cap",
         [](BCommand& command) {
             const std::vector<std::uint8_t> blob(8192, 0x5a);
             command.SetParamData(2, blob.data(), blob.size());
         }},
        // With the class, destination and number the client adds: 256.
        {"more than 255 parameters",
         [](BCommand& command) {
             for (unsigned id = 0; id <= 252; ++id)
             {
                 command.SetParamUInt8(static_cast<std::uint8_t>(id), 1);
             }
         }},
    };
    std::uint32_t sequence = 100;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        BCommand big(61, 18, nullptr);
        c.fill(big);
        std::optional<BCommandCallback::CallbackResult> result;
        const std::uint32_t number = client->SendCommand(
            big, 1, [&](const BCommand&, BCommandCallback::CallbackResult r) { result = r; }, 30, false,
            InterProcessBase::AdminVerification_None);
        EXPECT_EQ(result, BCommandCallback::Canceled);
        EXPECT_FALSE(client->IsCommandQueued(number));
        EXPECT_EQ(client->GetQueuedCommandCount(), 0u);
        EXPECT_TRUE(
            sink.Contains(qvapplog::LogLevel::Error,
                          L"InterProcessBase::SendCommand(): the link refused command " + std::to_wstring(number)))
            << sink.Dump();

        // The link still carries what follows.
        BCommand next = Numbered(sequence);
        client->SendCommand(next, 1, {}, 0, false, InterProcessBase::AdminVerification_None);
        const auto received = daemon.WaitForCommand(IsCommand(18, 61));
        ASSERT_TRUE(received);
        EXPECT_EQ(received->GetParamUInt32(1).second, sequence);
        ++sequence;
    }
    EXPECT_EQ(client->GetState(), InterProcessBase::StateReady);
}

TEST_F(IpcClientLoopback, TheConnectedMessageOfALinkThatIsGoneIsNotSentOnTheNext)
{
    // The link goes away while the handshake's last step still runs; what is
    // sent meanwhile waits for the next link, which must carry its own
    // registration, the waiting command and one "Control_IPC_Connected".
    qvtesting::CapturingLogSink sink;
    auto& first = NewDaemon();
    const std::uint16_t port = first.Port();
    const auto client = NewClient();
    Gate gate;
    client->SetBeforeIpcConnected([&] { gate.Enter(); });
    const auto connected = Connect(client, port);
    ASSERT_TRUE(gate.WaitEntered());
    ASSERT_EQ(connected.get(), 0);
    client->SetBeforeIpcConnected({});
    m_daemons.clear();
    ASSERT_TRUE(WaitUntil([&] { return client->GetState() == InterProcessBase::StateIdle; }));
    gate.Open();
    // The last step ends by dropping its message, or (wrongly) queueing it.
    ASSERT_TRUE(WaitUntil([&] {
        return sink.Contains(L"InterProcessBase::SendCommand(): the link of command") ||
               client->GetQueuedCommandCount() != 0;
    }));

    BCommand waiting = Numbered(7);
    const std::uint32_t number =
        client->SendCommand(waiting, 1, {}, 0, false, InterProcessBase::AdminVerification_None);
    EXPECT_TRUE(client->IsCommandQueued(number));

    qvstandin::StandinOptions options;
    options.port = port;
    StandinMainDaemon& restarted = NewDaemon(options);
    ASSERT_EQ(Connect(client, port).get(), 0);
    ASSERT_TRUE(restarted.WaitForCommand(IsCommand(1, 60)));
    // A command sent after that marks the end of what the link carried.
    BCommand marker = Numbered(8);
    client->SendCommand(marker, 1, {}, 0, false, InterProcessBase::AdminVerification_None);
    ASSERT_TRUE(restarted.WaitForCommand(
        [](const BCommand& c) { return c.GetCommandType() == 61 && c.GetParamUInt32(1).second == 8; }));
    std::vector<std::pair<int, std::uint32_t>> seen;
    for (const BCommand& command : restarted.GetReceivedCommands())
    {
        seen.emplace_back(command.GetCommandType(),
                          command.GetCommandType() == 61 ? command.GetParamUInt32(1).second : 0);
    }
    const std::vector<std::pair<int, std::uint32_t>> expected{{1, 0}, {61, 7}, {60, 0}, {61, 8}};
    EXPECT_EQ(seen, expected);
}

// What a link's ready and close signals send (registrations as it comes
// up, their releases as it goes) belongs to that link: made for a link that
// is gone already, it is dropped, never queued for the next link, which
// makes and carries its own once.
TEST_F(IpcClientLoopback, WhatALinksSignalsSendIsThatLinksAlone)
{
    qvtesting::CapturingLogSink sink;
    auto& first = NewDaemon();
    const std::uint16_t port = first.Port();
    const auto client = NewClient();
    TestInterProcessClient* const sender = client.get();
    // The close slot stays with the client, which the fixture stops after
    // this body has ended.
    const auto ups = std::make_shared<std::atomic<std::uint32_t>>(0);
    const auto downs = std::make_shared<std::atomic<std::uint32_t>>(0);
    // Counted once sent, so a command the test sends after seeing the
    // count leaves after it. One link's slots run one at a time.
    const auto registering = client->ConnectToIpcConnected([sender, ups](const auto&) {
        const std::uint32_t n = ups->load();
        BCommand registration = Numbered(100 + n);
        sender->SendCommand(registration, 1, {}, 0, false, InterProcessBase::AdminVerification_None);
        ups->store(n + 1);
    });
    client->ConnectToIpcDisconnected([sender, downs] {
        const std::uint32_t n = downs->load();
        BCommand release = Numbered(200 + n);
        sender->SendCommand(release, 1, {}, 0, false, InterProcessBase::AdminVerification_None);
        downs->store(n + 1);
    });
    // What link n carried after its handshake, up to a marker sent last.
    const auto carried = [&](StandinMainDaemon& daemon, std::uint32_t marker) {
        BCommand last = Numbered(marker);
        client->SendCommand(last, 1, {}, 0, false, InterProcessBase::AdminVerification_None);
        EXPECT_TRUE(daemon.WaitForCommand(
            [marker](const BCommand& c) { return c.GetCommandType() == 61 && c.GetParamUInt32(1).second == marker; }));
        std::vector<std::pair<int, std::uint32_t>> seen;
        for (const BCommand& command : daemon.GetReceivedCommands())
        {
            seen.emplace_back(command.GetCommandType(),
                              command.GetCommandType() == 61 ? command.GetParamUInt32(1).second : 0);
        }
        return seen;
    };

    // The first link goes while its last step still runs: both what it
    // registers and what its close releases are for a link that is gone.
    Gate gate;
    client->SetBeforeIpcConnected([&] { gate.Enter(); });
    const auto connected = Connect(client, port);
    ASSERT_TRUE(gate.WaitEntered());
    ASSERT_EQ(connected.get(), 0);
    client->SetBeforeIpcConnected({});
    m_daemons.clear();
    ASSERT_TRUE(WaitUntil([&] { return client->GetState() == InterProcessBase::StateIdle && downs->load() == 1; }));
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return ups->load() == 1; }));
    EXPECT_EQ(client->GetQueuedCommandCount(), 0u);

    qvstandin::StandinOptions options;
    options.port = port;
    StandinMainDaemon& second = NewDaemon(options);
    ASSERT_EQ(Connect(client, port).get(), 0);
    ASSERT_TRUE(WaitUntil([&] { return ups->load() == 2; }));
    EXPECT_EQ(carried(second, 8), (std::vector<std::pair<int, std::uint32_t>>{{1, 0}, {60, 0}, {61, 101}, {61, 8}}))
        << sink.Dump();

    // A link that stood goes: its release is for that link alone too.
    second.DropConnection();
    ASSERT_TRUE(WaitUntil([&] { return client->GetState() == InterProcessBase::StateIdle && downs->load() == 2; }));
    EXPECT_EQ(client->GetQueuedCommandCount(), 0u);
    m_daemons.clear();
    StandinMainDaemon& third = NewDaemon(options);
    ASSERT_EQ(Connect(client, port).get(), 0);
    ASSERT_TRUE(WaitUntil([&] { return ups->load() == 3; }));
    EXPECT_EQ(carried(third, 9), (std::vector<std::pair<int, std::uint32_t>>{{1, 0}, {60, 0}, {61, 102}, {61, 9}}))
        << sink.Dump();
}

TEST_F(IpcClientLoopback, ACommandOfAnEarlierLinkLeavesTheNextHandshakeAlone)
{
    qvtesting::CapturingLogSink sink;
    StandinMainDaemon& first = NewDaemon();
    // The main strand is busy with one command while the next arrives and
    // the link ends; the close takes in what was still unread.
    const HeldStrand held = ConnectAndHoldTheMainStrand(first);
    const auto client = held.client;
    const auto blocker = held.blocker;
    const auto firstLink = held.link;
    ASSERT_TRUE(firstLink);
    const std::uint64_t before = firstLink->GetBytesReceived();
    ASSERT_TRUE(first.Send(BCommand(91, 3, nullptr)));
    // Dropped only once it has arrived: a close may cut off a pending write.
    ASSERT_TRUE(WaitUntil([&] { return firstLink->GetBytesReceived() > before; }));
    first.DropConnection();
    ASSERT_TRUE(WaitUntil([&] { return client->GetState() == InterProcessBase::StateIdle; }));

    // The next link stops in its handshake: the peer never answers.
    qvstandin::StandinOptions silent;
    silent.authFault = qvstandin::AuthFault::NoAnswer;
    StandinMainDaemon& second = NewDaemon(silent);
    Connect(client, second.Port());
    ASSERT_TRUE(second.WaitForAuthState(qvstandin::AuthState::WaitingForAnswer));
    const auto handshaking = client->GetNetworkConnector();
    ASSERT_TRUE(handshaking);

    blocker->gate.Open();
    ASSERT_TRUE(WaitUntil([&] {
        return sink.Contains(L"InterProcessBase: dropping CC=3 CT=91 received over an earlier link") ||
               sink.Contains(L"InterProcessBase::ProcessCommand expected Control_IPCAuth");
    })) << sink.Dump();
    EXPECT_FALSE(sink.Contains(L"InterProcessBase::ProcessCommand expected Control_IPCAuth")) << sink.Dump();
    EXPECT_EQ(client->GetNetworkConnector(), handshaking);
    EXPECT_EQ(client->GetState(), InterProcessBase::StateAuthenticating);
    const auto handled = client->GetRecord().class3Commands;
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0].GetCommandType(), 90);
}

TEST_F(IpcClientLoopback, ARegistrationBuiltForALinkThatIsGoneIsNotSentOnTheNext)
{
    // The registration of the first link is still being built when that
    // link ends: the peer closes it, or the init time-out retries. The next
    // link carries its own registration and nothing of the first one's.
    enum class End
    {
        PeerCloses,
        InitTimesOut,
    };
    for (const End end : {End::PeerCloses, End::InitTimesOut})
    {
        SCOPED_TRACE(end == End::PeerCloses ? "the peer closes" : "the init time-out retries");
        qvtesting::CapturingLogSink sink;
        StandinMainDaemon& daemon = NewDaemon();
        auto gate = std::make_shared<Gate>();
        auto calls = std::make_shared<std::atomic<int>>(0);
        const auto client = NewClient(nullptr, [gate, calls] {
            if (calls->fetch_add(1) == 0)
            {
                gate->Enter();
            }
            return 7u;
        });
        const Timers& timers = TimersOf(client);
        const auto result = Connect(client, daemon.Port());
        ASSERT_TRUE(gate->WaitEntered());
        const auto firstLink = client->GetNetworkConnector();
        ASSERT_TRUE(firstLink);

        if (end == End::PeerCloses)
        {
            daemon.DropConnection();
            ASSERT_TRUE(WaitUntil([&] { return client->GetNetworkConnector() != firstLink; }));
        }
        // Fired until the retry waits (a close may have started it already).
        ASSERT_TRUE(WaitUntil([&] {
            if (!timers.retry->IsPending())
            {
                timers.init->Fire();
            }
            return timers.retry->IsPending();
        }));
        ASSERT_TRUE(timers.retry->Fire());
        ASSERT_TRUE(WaitUntil([&] { return daemon.GetConnectionCount() == 2; }));

        gate->Open();
        ASSERT_TRUE(Done(result));
        EXPECT_EQ(result.get(), InterProcessBase::kConnectSucceeded) << sink.Dump();
        ASSERT_TRUE(daemon.WaitForCommand(IsCommand(1, 60)));
        // A command sent after that marks the end of what the link carried.
        BCommand marker = Numbered(9);
        client->SendCommand(marker, 1, {}, 0, false, InterProcessBase::AdminVerification_None);
        ASSERT_TRUE(daemon.WaitForCommand(
            [](const BCommand& c) { return c.GetCommandType() == 61 && c.GetParamUInt32(1).second == 9; }));
        std::vector<int> types;
        for (const BCommand& command : daemon.GetReceivedCommands())
        {
            types.push_back(command.GetCommandType());
        }
        EXPECT_EQ(types, (std::vector<int>{1, 60, 61})) << sink.Dump();
        EXPECT_TRUE(sink.Contains(L"InterProcessBase::SendCommand(): the link of command")) << sink.Dump();
        EXPECT_EQ(client->GetQueuedCommandCount(), 0u);

        client->ShutDown(qvinterprocessbase::UserEnd, false);
        m_daemons.clear();
    }
}

TEST_F(IpcClientLoopback, ACommandOfALinkThePeerClosedIsNotRunAfterTheClose)
{
    // Judged against the link it arrived on: once the peer has closed that
    // link, what it delivered and is still waiting to run is stale, even
    // before another link exists.
    qvtesting::CapturingLogSink sink;
    StandinMainDaemon& daemon = NewDaemon();
    const HeldStrand held = ConnectAndHoldTheMainStrand(daemon);
    const auto client = held.client;
    const auto blocker = held.blocker;
    const auto link = held.link;
    ASSERT_TRUE(link);
    const std::uint64_t before = link->GetBytesReceived();
    ASSERT_TRUE(daemon.Send(BCommand(91, 3, nullptr)));
    ASSERT_TRUE(WaitUntil([&] { return link->GetBytesReceived() > before; }));
    daemon.DropConnection();
    ASSERT_TRUE(WaitUntil([&] { return client->GetState() == InterProcessBase::StateIdle; }));
    EXPECT_FALSE(client->GetNetworkConnector());

    blocker->gate.Open();
    ASSERT_TRUE(WaitUntil([&] {
        return sink.Contains(L"InterProcessBase: dropping CC=3 CT=91 received over an earlier link") ||
               client->GetRecord().class3Commands.size() > 1;
    })) << sink.Dump();
    const auto handled = client->GetRecord().class3Commands;
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0].GetCommandType(), 90);
}

// What a handler sends for a received command is its answer and belongs to
// the link the command came over: that link closes while the handler runs,
// the next link comes, and the answer does not leave on it (an answer to an
// update carries no command number: the main daemon would take it for the
// answer to the update it sent over the new link). The next link's own
// commands are answered on it.
TEST_F(IpcClientLoopback, AnAnswerOfALinkThatIsGoneDoesNotLeaveOnTheNext)
{
    qvtesting::CapturingLogSink sink;
    StandinMainDaemon& daemon = NewDaemon();
    const auto client = NewClient();
    // Answers an update with 97, as the settings handler does; the first
    // one only once the gate opens.
    class AnsweringHandler final : public qvinterprocessbase::IIpcCommandHandler
    {
    public:
        explicit AnsweringHandler(std::weak_ptr<TestInterProcessClient> client) : m_client(std::move(client)) {}
        bool HandleIpcCommand(const std::shared_ptr<BCommand>& command) override
        {
            if (!m_first.exchange(true))
            {
                gate.Enter();
            }
            BCommand answer(97, 1, nullptr);
            answer.SetParamUInt8(1, 83);
            // Which update it answers, for the test's eyes only.
            answer.SetParamUInt32(5, command->GetParamUInt32(5).second);
            if (const auto client = m_client.lock())
            {
                client->SendCommand(answer, 1, {}, 0, false, InterProcessBase::AdminVerification_None);
            }
            return true;
        }
        Gate gate;

    private:
        const std::weak_ptr<TestInterProcessClient> m_client;
        std::atomic<bool> m_first{false};
    };
    const auto handler = std::make_shared<AnsweringHandler>(client);
    client->RegisterHandlerForCommand(1, {83}, qvinterprocessbase::IpcPrioritizedHandler(handler, 0));
    const auto attempt = Connect(client, daemon.Port());
    ASSERT_TRUE(Done(attempt));
    ASSERT_EQ(attempt.get(), 0);
    client->SetReadyToProcessCommands(true);
    const auto update = [](std::uint32_t tag) {
        BCommand command(83, 1, nullptr);
        command.SetParamUInt32(5, tag);
        return command;
    };
    const auto answersOn = [&](std::size_t connection, std::uint32_t tag) {
        const auto received = daemon.GetReceivedCommandsOf(connection);
        return std::count_if(received.begin(), received.end(), [tag](const BCommand& c) {
            return c.GetCommandClass() == 1 && c.GetCommandType() == 97 && c.GetParamUInt32(5).second == tag;
        });
    };

    ASSERT_TRUE(daemon.Send(update(1)));
    ASSERT_TRUE(handler->gate.WaitEntered());
    daemon.DropConnection();
    ASSERT_TRUE(WaitUntil([&] { return client->GetState() == InterProcessBase::StateIdle; }));
    const auto next = Connect(client, daemon.Port());
    // The next link is the current one, as far as it comes while the
    // handler holds the main strand.
    ASSERT_TRUE(WaitUntil([&] { return daemon.GetConnectionCount() == 2 && client->GetNetworkConnector(); }));
    handler->gate.Open();
    ASSERT_TRUE(Done(next));
    ASSERT_EQ(next.get(), 0) << sink.Dump();

    // An update of the new link, answered on it: anything the first handler
    // sent on this link came before.
    ASSERT_TRUE(daemon.Send(update(2)));
    ASSERT_TRUE(WaitUntil([&] { return answersOn(2, 2) == 1; })) << sink.Dump();
    EXPECT_EQ(answersOn(2, 1), 0) << "the answer of the closed link left on the next one";
    EXPECT_EQ(answersOn(1, 1), 0);
    EXPECT_TRUE(sink.Contains(L"CT=97) is gone, dropped") || sink.Contains(L"queued answer(s) of a link that is gone"))
        << sink.Dump();
}

// Once the stop has begun no command of the main daemon's is run, but its
// answer to a request of ours still reaches the caller: a report it took
// while the stop began is then saved as taken, not sent again by the next
// start.
TEST_F(IpcClientLoopback, AfterTheStopBeganAnswersStillReachTheirCallersAndCommandsAreDropped)
{
    qvtesting::CapturingLogSink sink;
    StandinMainDaemon& daemon = NewDaemon();
    const auto client = NewClient();
    class CountingHandler final : public qvinterprocessbase::IIpcCommandHandler
    {
    public:
        bool HandleIpcCommand(const std::shared_ptr<BCommand>&) override
        {
            ++handled;
            return true;
        }
        std::atomic<int> handled{0};
    };
    const auto handler = std::make_shared<CountingHandler>();
    client->RegisterHandlerForCommand(1, {83}, qvinterprocessbase::IpcPrioritizedHandler(handler, 0));
    const auto attempt = Connect(client, daemon.Port());
    ASSERT_TRUE(Done(attempt));
    ASSERT_EQ(attempt.get(), 0);
    client->SetReadyToProcessCommands(true);

    std::promise<BCommandCallback::CallbackResult> answered;
    BCommand report(61, 18, nullptr);
    report.SetParamUInt32(1, 7);
    const std::uint32_t number = client->SendCommand(
        report, 1, [&](const BCommand&, BCommandCallback::CallbackResult r) { answered.set_value(r); }, 30, false,
        InterProcessBase::AdminVerification_None);
    ASSERT_TRUE(daemon.WaitForCommand(IsCommand(18, 61)));
    ASSERT_TRUE(client->StopTakingCommands(std::chrono::seconds(5)));

    BCommand update(83, 1, nullptr);
    ASSERT_TRUE(daemon.Send(update));
    BCommand answer(62, 18, nullptr);
    answer.SetParamUInt32(qvbcommand::ParamId::AnsweredCommandNumber, number);
    ASSERT_TRUE(daemon.Send(answer));

    auto result = answered.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready) << sink.Dump();
    EXPECT_EQ(result.get(), BCommandCallback::OK);
    ASSERT_TRUE(WaitUntil([&] { return sink.Contains(L"dropping CC=1 CT=83, received after the stop began"); }))
        << sink.Dump();
    EXPECT_EQ(handler->handled.load(), 0) << "a command ran after the stop began";
}

// The main daemon sends far faster than the handlers run (one holds the
// main strand): what we hold stays bounded, the rest waits in the link, and
// every command still runs, in order, once the handlers go on.
TEST_F(IpcClientLoopback, AFloodTheHandlersCannotFollowWaitsInTheLinkAndAllOfItRuns)
{
    // Also under a small frame limit, where the link's own receive buffer
    // is smaller than what the handlers leave in it.
    for (const std::uint32_t limit : {qvprocessconnector::kDefaultMaxPayloadLength, 4096u})
    {
        SCOPED_TRACE(limit);
        m_connectorSettings.maxPayloadLength = limit;
        StandinMainDaemon& daemon = NewDaemon();
        const HeldStrand held = ConnectAndHoldTheMainStrand(daemon);
        const auto client = held.client;
        const auto blocker = held.blocker;
        const auto link = held.link;
        ASSERT_TRUE(link);
        class NumberHandler final : public qvinterprocessbase::IIpcCommandHandler
        {
        public:
            bool HandleIpcCommand(const std::shared_ptr<BCommand>& command) override
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                m_numbers.push_back(command->GetParamUInt32(1).second);
                return true;
            }
            std::vector<std::uint32_t> Numbers()
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                return m_numbers;
            }
            std::uint64_t Count()
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                return m_numbers.size();
            }

        private:
            std::mutex m_mutex;
            std::vector<std::uint32_t> m_numbers;
        };
        auto counter = std::make_shared<NumberHandler>();
        client->RegisterHandlerForCommand(3, {91}, qvinterprocessbase::IpcPrioritizedHandler(counter, 0));

        // Some 16 MiB.
        constexpr std::uint32_t kCommands = 16 * 1024;
        for (std::uint32_t i = 0; i < kCommands; ++i)
        {
            BCommand command(91, 3, nullptr);
            command.SetParamUInt32(1, i);
            command.SetParamUtf8String(2, std::string(1000, 'f'));
            ASSERT_TRUE(daemon.Send(command));
        }
        // Read until the reading stops.
        std::uint64_t received = 0;
        for (int still = 0; still < 50;)
        {
            std::this_thread::sleep_for(10ms);
            const std::uint64_t now = link->GetBytesReceived();
            still = now == received ? still + 1 : 0;
            received = now;
        }
        EXPECT_LT(received, std::uint64_t{8} << 20);

        blocker->gate.Open();
        // Some 16 MiB through the handlers: the wait fails only once they
        // stop running, not after a fixed time.
        ASSERT_TRUE(
            WaitUntilWhileProgressing([&] { return counter->Count() == kCommands; }, [&] { return counter->Count(); }))
            << counter->Count();
        const std::vector<std::uint32_t> numbers = counter->Numbers();
        for (std::uint32_t i = 0; i < kCommands; ++i)
        {
            ASSERT_EQ(numbers[i], i);
        }
        EXPECT_EQ(client->GetNetworkConnector(), link);
    }
}

// A command of 1 MiB, as a main daemon's flood sends it.
BCommand Bulk(std::uint8_t commandType, std::uint8_t commandClass, std::uint32_t sequence)
{
    BCommand command(commandType, commandClass, nullptr);
    command.SetParamUInt32(1, sequence);
    command.SetParamByteArray(2, qvstd::ByteArray(std::size_t{1} << 20, qvstd::ByteArray::ZeroFilled));
    return command;
}

// What the link may have taken beyond the commands the client holds: one
// command it is cutting out and the connector's own read-ahead.
constexpr std::size_t kLinkReadAhead = (std::size_t{1} << 20) + 4096 +
                                       qvprocessconnector::TcpProcessConnector::kReadPauseBytes +
                                       qvprocessconnector::TcpProcessConnector::kReadChunk;

// The client has stopped taking commands and its connector has stopped
// reading: nothing more leaves the peer until the client goes on.
bool ReadingStopped(const std::shared_ptr<TestInterProcessClient>& client,
                    const std::shared_ptr<qvprocessconnector::TcpProcessConnector>& link)
{
    return client->IsReceivingPaused() && link->IsReadPaused();
}

// A main daemon that authenticates the client, never answers its
// registration and floods it with commands of 1 MiB, link after link: what
// the client holds for a link stays within its bound and the link is read
// no further (the daemon's sends wait); the init time-out drops the link
// and what it held. Once the daemon answers, a link registers and carries
// what the client sends.
TEST_F(IpcClientLoopback, AFloodBeforeTheRegistrationIsAnsweredIsHeldWithinItsBound)
{
    qvtesting::CapturingLogSink sink;
    m_maxHeldBytes = 4 * 1024 * 1024;
    StandinMainDaemon& daemon = NewDaemon();
    std::atomic<std::uint32_t> floods{0};
    daemon.SetAnswer(1, 1, [&daemon, &floods](const BCommand&) {
        // 256 MiB offered on each link, far beyond any bound.
        daemon.SendRepeated(Bulk(61, 18, floods.fetch_add(1)), 256);
        return std::vector<BCommand>{};
    });
    const auto client = NewClient();
    const Timers& timers = TimersOf(client);
    const auto result = Connect(client, daemon.Port());

    constexpr std::size_t kLinks = 3;
    for (std::size_t round = 0; round < kLinks; ++round)
    {
        SCOPED_TRACE(round);
        ASSERT_TRUE(WaitUntil([&] { return floods.load() == round + 1 && timers.init->IsPending(); }));
        auto link = std::dynamic_pointer_cast<qvprocessconnector::TcpProcessConnector>(client->GetNetworkConnector());
        ASSERT_TRUE(link);
        ASSERT_TRUE(WaitUntil([&] { return ReadingStopped(client, link); }))
            << client->GetHeldCommandBytes() << " bytes held, " << link->GetBytesReceived() << " received";
        // One command past the bound at most, and the rest still with the
        // daemon.
        EXPECT_LT(client->GetHeldCommandBytes(), m_maxHeldBytes + (std::size_t{1} << 20) + 4096);
        EXPECT_LE(client->GetHeldCommandCount(), 5u);
        EXPECT_LE(link->GetBytesReceived(), m_maxHeldBytes + kLinkReadAhead);
        EXPECT_GT(daemon.GetUnsentBytes(), 0u);
        EXPECT_EQ(client->GetState(), InterProcessBase::StateAuthenticating);

        // The init time-out ends the link, and what it held goes with it,
        // before the next link is tried: the held commands and the link
        // with what it had read ahead.
        ASSERT_TRUE(timers.init->Fire());
        ASSERT_TRUE(WaitUntil([&] { return timers.retry->IsPending(); }));
        EXPECT_EQ(client->GetHeldCommandCount(), 0u);
        EXPECT_EQ(client->GetHeldCommandBytes(), 0u);
        const std::weak_ptr<qvprocessconnector::TcpProcessConnector> gone = link;
        link.reset();
        EXPECT_TRUE(WaitUntil([&] { return gone.expired(); }));
        EXPECT_TRUE(daemon.WaitForDisconnect());
        ASSERT_TRUE(timers.retry->Fire());
    }
    EXPECT_TRUE(sink.Contains(L"the link is read no further until they are taken")) << sink.Dump();

    // A main daemon that answers: the next link registers and reports.
    qvstandin::ScriptRegistration(daemon);
    ASSERT_TRUE(WaitUntil([&] { return daemon.GetConnectionCount() == kLinks + 1; }));
    ASSERT_TRUE(Done(result));
    EXPECT_EQ(result.get(), InterProcessBase::kConnectSucceeded) << sink.Dump();
    client->SetReadyToProcessCommands(true);
    BCommand report = Numbered(77);
    client->SendCommand(report, 1, {}, 0, false, InterProcessBase::AdminVerification_None);
    EXPECT_TRUE(daemon.WaitForCommand(
        [](const BCommand& c) { return c.GetCommandType() == 61 && c.GetParamUInt32(1).second == 77; }));
    EXPECT_EQ(client->GetHeldCommandBytes(), 0u);
}

// The handlers stand still (one holds the main strand) while the main
// daemon sends commands of 1 MiB: the commands handed to the strands stay
// within their bound in bytes, the link is read no further, and once the
// handlers go on every command runs, in order.
TEST_F(IpcClientLoopback, LargeCommandsTheHandlersCannotFollowAreBoundedByTheirBytes)
{
    m_maxBytesInFlight = 4 * 1024 * 1024;
    StandinMainDaemon& daemon = NewDaemon();
    const HeldStrand held = ConnectAndHoldTheMainStrand(daemon);
    const auto link = std::dynamic_pointer_cast<qvprocessconnector::TcpProcessConnector>(held.link);
    ASSERT_TRUE(link);
    class SequenceHandler final : public qvinterprocessbase::IIpcCommandHandler
    {
    public:
        bool HandleIpcCommand(const std::shared_ptr<BCommand>& command) override
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_numbers.push_back(command->GetParamUInt32(1).second);
            return true;
        }
        std::vector<std::uint32_t> Numbers()
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            return m_numbers;
        }

    private:
        std::mutex m_mutex;
        std::vector<std::uint32_t> m_numbers;
    };
    auto sequence = std::make_shared<SequenceHandler>();
    held.client->RegisterHandlerForCommand(3, {91}, qvinterprocessbase::IpcPrioritizedHandler(sequence, 0));

    constexpr std::uint32_t kCommands = 64;
    for (std::uint32_t i = 0; i < kCommands; ++i)
    {
        ASSERT_TRUE(daemon.Send(Bulk(91, 3, i)));
    }
    ASSERT_TRUE(WaitUntil([&] { return ReadingStopped(held.client, link); }))
        << held.client->GetBytesInFlight() << " bytes in flight, " << link->GetBytesReceived() << " received";
    EXPECT_LT(held.client->GetBytesInFlight(), m_maxBytesInFlight + (std::size_t{1} << 20) + 4096);
    EXPECT_LE(link->GetBytesReceived(), m_maxBytesInFlight + kLinkReadAhead + 4096);
    EXPECT_GT(daemon.GetUnsentBytes(), 0u);

    held.blocker->gate.Open();
    const auto ran = [&] { return std::uint64_t{sequence->Numbers().size()}; };
    ASSERT_TRUE(WaitUntilWhileProgressing([&] { return ran() == kCommands; }, ran)) << ran();
    const std::vector<std::uint32_t> numbers = sequence->Numbers();
    for (std::uint32_t i = 0; i < kCommands; ++i)
    {
        ASSERT_EQ(numbers[i], i);
    }
    EXPECT_EQ(held.client->GetNetworkConnector(), held.link);
}

TEST_F(IpcClientLoopback, NotReadyAfterReadyHoldsWhateverTheOrderOfTheDrain)
{
    StandinMainDaemon& daemon = NewDaemon();
    const auto client = NewClient();
    ASSERT_EQ(Connect(client, daemon.Port()).get(), 0);
    const auto strand = client->GetNetworkConnector()->GetStrand();

    // The drain that "ready" schedules runs only after "not ready" was said.
    Gate gate;
    strand->Post([&] { gate.Enter(); });
    ASSERT_TRUE(gate.WaitEntered());
    client->SetReadyToProcessCommands(true);
    client->SetReadyToProcessCommands(false);
    gate.Open();
    std::promise<void> drained;
    strand->Post([&] { drained.set_value(); });
    ASSERT_EQ(drained.get_future().wait_for(kGenerous), std::future_status::ready);

    ASSERT_TRUE(daemon.Send(BCommand(5, 3, nullptr)));
    ASSERT_TRUE(WaitUntil([&] { return client->GetHeldCommandCount() == 1; }));
    EXPECT_TRUE(client->GetRecord().class3Commands.empty());
}

// ---- a peer that has not authenticated ----------------------------------------

// Records every command it is handed and claims it.
class RecordingHandler final : public qvinterprocessbase::IIpcCommandHandler
{
public:
    bool HandleIpcCommand(const std::shared_ptr<BCommand>& command) override
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_seen.push_back(std::to_string(command->GetCommandClass()) + "/" + std::to_string(command->GetCommandType()));
        return true;
    }
    std::vector<std::string> Seen() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_seen;
};

struct OnExit
{
    explicit OnExit(std::function<void()> f) : run(std::move(f)) {}
    ~OnExit() { run(); }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;
    std::function<void()> run;
};

// The hostile daemon's side, written out here: the frame header by hand
// and the answer digest with its own MD5, so nothing the client would send
// or accept decides what the peer writes.
std::vector<std::uint8_t> RawFrame(const BCommand& command)
{
    const qvstd::ByteArray body = command.Serialize();
    const auto length = static_cast<std::uint32_t>(body.size());
    std::vector<std::uint8_t> bytes{8, 0, 1, 0};
    for (int shift = 0; shift < 32; shift += 8)
    {
        bytes.push_back(static_cast<std::uint8_t>(length >> shift));
    }
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

std::optional<BCommand> ReadRawFrame(qvipctest::LoopbackPeer& peer)
{
    const std::vector<std::uint8_t> header = peer.Read(8);
    if (header.size() != 8 || header[0] != 8 || header[1] != 0)
    {
        return std::nullopt;
    }
    const std::uint32_t length =
        header[4] | header[5] << 8 | header[6] << 16 | static_cast<std::uint32_t>(header[7]) << 24;
    const std::vector<std::uint8_t> payload = peer.Read(length);
    BCommand command;
    if (payload.size() != length || !command.TryDeserialize(qvstd::ByteArray(payload.data(), payload.size())))
    {
        return std::nullopt;
    }
    return command;
}

// "Control_IPCAuth" of the daemon: 10 = MD5(the client's challenge || A)
// (spoilt when asked), 9 = the daemon's own challenge.
BCommand DaemonAuthAnswer(const BCommand& clientChallenge, bool right)
{
    const auto [challenge, length] = clientChallenge.GetParamData(9);
    const qvstd::SecretByteArray constant = qvstandin::StandinOptions::ShippedAuthConstants().serviceAnswerConstant;
    CryptoPP::Weak::MD5 hash;
    hash.Update(challenge, length);
    hash.Update(constant.Data(), constant.Size());
    std::vector<std::uint8_t> digest(CryptoPP::Weak::MD5::DIGESTSIZE);
    hash.Final(digest.data());
    if (!right)
    {
        digest[0] ^= 0xFF;
    }
    const std::vector<std::uint8_t> own(16, 0x3C);
    BCommand answer(45, 1, nullptr);
    answer.SetParamData(10, digest.data(), digest.size());
    answer.SetParamData(9, own.data(), own.size());
    return answer;
}

BCommand SetProperty()
{
    BCommand command(3, 1, nullptr);
    command.SetParamString(1, L"Is_Logged_In");
    command.SetParamBool(2, true);
    return command;
}

// Holds the strand it runs on until opened; meanwhile it runs what the test
// asks on that thread.
class StrandHolder final : public qvinterprocessbase::IIpcCommandHandler
{
public:
    bool HandleIpcCommand(const std::shared_ptr<BCommand>&) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_entered = true;
        m_changed.notify_all();
        while (m_changed.wait_for(lock, 2 * kGenerous, [&] { return m_open || m_question; }) && !m_open)
        {
            m_answer = m_question();
            m_question = nullptr;
            m_answered = true;
            m_changed.notify_all();
        }
        return true;
    }
    bool WaitEntered()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kGenerous, [&] { return m_entered; });
    }
    // Whether `strand` shares its implementation with the held one: strands
    // of one I/O service are hashed onto a fixed set of them, and one that
    // does waits as long as this is held.
    bool SharesTheHeldStrand(const qvasyncwrapper::IStrand& strand)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_question = [&strand] { return strand.RunningInThisThread(); };
        m_answered = false;
        m_changed.notify_all();
        m_changed.wait_for(lock, kGenerous, [&] { return m_answered; });
        return !m_answered || m_answer;
    }
    void Open()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_open = false;
    std::function<bool()> m_question;
    bool m_answered = false;
    bool m_answer = false;
};

enum class Drop
{
    TheRefusalAborts,
    PeerCloses,
    InitTimeoutRetries,
    AbortTimeoutGivesUp,
};

struct HostileBatch
{
    const char* name;
    std::function<std::vector<BCommand>(const BCommand& challenge)> commands;
};

class IpcUnauthenticatedPeer : public IpcClientLoopback
{
protected:
    // One hostile session, as the test below describes it. Sets `redo` when
    // a link's strand turned out to share the held one, so the session
    // could not run as planned and says nothing.
    void RunHostileSession(const HostileBatch& batch, Drop drop, bool& redo)
    {
        redo = false;
        qvtesting::CapturingLogSink sink;
        StandinMainDaemon& earlier = NewDaemon();
        auto client = UnlistedClient();
        const std::weak_ptr<TestInterProcessClient> watch = client;
        const Timers timers = TimersOf(client);
        auto holder = std::make_shared<StrandHolder>();
        auto seen = std::make_shared<RecordingHandler>();
        client->RegisterHandlerForCommand(3, {90}, qvinterprocessbase::IpcPrioritizedHandler(holder, 0));
        client->RegisterHandlerForCommand(1, {3}, qvinterprocessbase::IpcPrioritizedHandler(seen, 0));
        client->RegisterHandlerForCommand(3, {93, 94}, qvinterprocessbase::IpcPrioritizedHandler(seen, 0));
        client->SetDefaultHandler(1, qvinterprocessbase::IpcPrioritizedHandler(seen, 0));
        client->SetDefaultHandler(3, qvinterprocessbase::IpcPrioritizedHandler(seen, 0));
        const auto connect = [&client](std::uint16_t port) {
            auto settings = std::make_shared<qvinterprocessbase::IpcSettings>(
                port, false, false, qvinterprocessbase::IpcAuthSettings::Defaults());
            return std::async(std::launch::async, [client, settings] {
                return client->ConnectToOtherProcess(std::nullopt, true, true, settings);
            });
        };
        std::future<std::int32_t> hostileAttempt;
        // On every way out: no strand left held, no attempt left waiting, no
        // link left open.
        const OnExit release([&] {
            holder->Open();
            if (const auto live = watch.lock())
            {
                live->GetConnectedEvent().Notify(InterProcessBase::kConnectedEventGivenUp, true);
                live->ShutDown(qvinterprocessbase::UserEnd, false);
            }
        });

        ASSERT_EQ(connect(earlier.Port()).get(), InterProcessBase::kConnectSucceeded);
        client->SetReadyToProcessCommands(true);
        ASSERT_TRUE(earlier.Send(BCommand(90, 3, nullptr)));
        ASSERT_TRUE(holder->WaitEntered());
        auto link = client->GetNetworkConnector();
        ASSERT_TRUE(link);
        if (holder->SharesTheHeldStrand(*link->GetStrand()))
        {
            redo = true;
            return;
        }
        earlier.DropConnection();
        ASSERT_TRUE(WaitUntil([&] { return !client->GetNetworkConnector(); })) << sink.Dump();

        qvipctest::LoopbackPeer peer;
        hostileAttempt = connect(peer.Port());
        ASSERT_TRUE(WaitUntil([&] {
            link = client->GetNetworkConnector();
            return static_cast<bool>(link);
        }));
        if (holder->SharesTheHeldStrand(*link->GetStrand()))
        {
            redo = true;
            return;
        }
        ASSERT_TRUE(peer.Accept());
        const std::optional<BCommand> challenge = ReadRawFrame(peer);
        ASSERT_TRUE(challenge) << sink.Dump();
        ASSERT_EQ(challenge->GetCommandClass(), 1);
        ASSERT_EQ(challenge->GetCommandType(), 45);
        ASSERT_EQ(challenge->GetParamData(9).second, 16u);
        std::vector<std::uint8_t> bytes;
        for (const BCommand& command : batch.commands(*challenge))
        {
            const std::vector<std::uint8_t> frame = RawFrame(command);
            bytes.insert(bytes.end(), frame.begin(), frame.end());
        }
        peer.Write(bytes);

        // The link has taken all of it in, and its data event has run.
        ASSERT_TRUE(WaitUntil([&] { return link->GetBytesReceived() >= bytes.size(); }));
        std::promise<void> taken;
        link->GetStrand()->Post([&taken] { taken.set_value(); });
        ASSERT_EQ(taken.get_future().wait_for(kGenerous), std::future_status::ready);

        switch (drop)
        {
            case Drop::TheRefusalAborts:
                break;
            case Drop::PeerCloses:
                peer.Close();
                break;
            case Drop::InitTimeoutRetries:
                ASSERT_TRUE(timers.init->Fire());
                break;
            case Drop::AbortTimeoutGivesUp:
                ASSERT_TRUE(timers.abort->Fire());
                break;
        }
        if (drop != Drop::TheRefusalAborts)
        {
            ASSERT_TRUE(WaitUntil([&] { return !client->GetNetworkConnector(); })) << sink.Dump();
        }
        link.reset();

        holder->Open();
        if (drop == Drop::TheRefusalAborts)
        {
            ASSERT_TRUE(client->Wait([](const TestInterProcessClient::Record& r) { return r.connectFailed == 1; }));
        }
        client->GetConnectedEvent().Notify(InterProcessBase::kConnectedEventGivenUp, true);
        ASSERT_EQ(hostileAttempt.wait_for(kGenerous), std::future_status::ready);
        EXPECT_NE(hostileAttempt.get(), InterProcessBase::kConnectSucceeded);
        // Every command posted to the client's strands holds it: once it is
        // gone, the handlers have seen all they ever will.
        client->ShutDown(qvinterprocessbase::UserEnd, false);
        client.reset();
        ASSERT_TRUE(WaitUntil([&] { return watch.expired(); }));

        EXPECT_EQ(seen->Seen(), std::vector<std::string>{}) << sink.Dump();
    }
};

TEST_F(IpcUnauthenticatedPeer, NothingOfAPeerThatHasNotAuthenticatedReachesAHandler)
{
    // A hostile listener on the daemon's port reads the challenge and writes
    // commands in one go: instead of the answer, after a wrong one, or
    // before the right one. The client's main strand is held in a command of
    // an earlier link meanwhile, so everything it takes from the peer is
    // still waiting there when the link ends: refused by the first command,
    // closed by the peer, retried by the init time-out or given up by the
    // abort time-out. No handler, the one of "Control_SetProperty"
    // included, may ever see any of it.
    const HostileBatch batches[] = {
        {"commands instead of the answer",
         [](const BCommand&) {
             return std::vector<BCommand>{BCommand(93, 3, nullptr), SetProperty(), BCommand(94, 3, nullptr)};
         }},
        {"a wrong answer, then commands",
         [](const BCommand& challenge) {
             return std::vector<BCommand>{DaemonAuthAnswer(challenge, false), SetProperty(), BCommand(93, 3, nullptr)};
         }},
        {"commands around the right answer",
         [](const BCommand& challenge) {
             return std::vector<BCommand>{BCommand(93, 3, nullptr), SetProperty(), DaemonAuthAnswer(challenge, true),
                                          BCommand(94, 3, nullptr), SetProperty()};
         }},
    };
    const std::pair<Drop, const char*> drops[] = {
        {Drop::TheRefusalAborts, "the refusal aborts"},
        {Drop::PeerCloses, "the peer closes"},
        {Drop::InitTimeoutRetries, "the init time-out retries"},
        {Drop::AbortTimeoutGivesUp, "the abort time-out gives up"},
    };
    for (const HostileBatch& batch : batches)
    {
        for (const auto& [drop, dropName] : drops)
        {
            SCOPED_TRACE(std::string(batch.name) + ", " + dropName);
            bool redo = true;
            for (int attempt = 0; attempt < 5 && redo; ++attempt)
            {
                ASSERT_NO_FATAL_FAILURE(RunHostileSession(batch, drop, redo));
            }
            ASSERT_FALSE(redo) << "every attempt shared the held strand";
        }
    }
}

}  // namespace
