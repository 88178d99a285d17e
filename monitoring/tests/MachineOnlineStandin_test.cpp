// Machine-online registration through the real IPC client against the
// stand-in main daemon on loopback: the provider registration command as the
// daemon receives it, and the daemon's answers (accepted, refused, none).

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <memory>

#include "foundation/testing/CapturingLogSink.h"
#include "ipc/qvinterprocessbase/IpcSettings.h"
#include "ipc/qvinterprocessbase/PeerValidator.h"
#include "ipc/testing/InMemoryIpcSettings.h"
#include "ipc/testing/ManualTimerFactory.h"
#include "ipc/testing/TestInterProcessClient.h"
#include "monitoring/qvpelmoramonitoring/InterProcessKeepaliveLink.h"
#include "monitoring/qvpelmoramonitoring/MachineOnlineRegistration.h"
#include "monitoring/tests/CheckTestSupport.h"
#include "tests/support/StandinIpcScripts.h"
#include "tests/support/StandinMainDaemon.h"

namespace
{

using namespace std::chrono_literals;
using namespace qvpelmoramonitoring;
using qvbcommand::BCommand;
using qvinterprocessbase::InterProcessBase;
using qvstandin::StandinMainDaemon;

// The check's id ties the calls together: UpdateRegistration gets it inside the definition, and
// RemoveRegistration is given this id alone. The version id goes only into UpdateRegistration.
const boost::uuids::uuid kStandinCheck = checktest::Uuid("00000000-0000-4000-8000-00000000000a");
const boost::uuids::uuid kStandinVersion = checktest::Uuid("5b7e0c3a-1111-4222-8333-944455556661");

class MachineOnlineStandin : public testing::Test
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
        {
            // The skip returns from SetUp with m_client and m_registration still null, and
            // googletest runs TearDown all the same.
            GTEST_SKIP() << "the IPC client's peer check needs a root-owned stand-in";
        }
        // Both scripts have to be in place before the client connects, since the handshake below
        // depends on the daemon's answers.
        qvstandin::ScriptRegistration(m_daemon);
        qvstandin::ScriptDisconnectClosesLink(m_daemon);
        InterProcessBase::Options options;
        options.timerFactory = m_clientTimers;
        options.peerValidator = std::make_shared<qvinterprocessbase::ProcNetPeerValidator>();
        options.shutdownState = std::make_shared<qvinterprocessbase::IpcShutdownState>();
        m_client = qvtesting::TestInterProcessClient::Create(std::move(options));
        auto settings = std::make_shared<qvinterprocessbase::IpcSettings>(
            m_daemon.Port(), false, false, qvinterprocessbase::IpcAuthSettings::Defaults());
        auto client = m_client;
        // The connect call blocks, so it runs on its own thread and the wait below can give up
        // after 10 s. A future from std::async also blocks when its last copy is destroyed, until
        // the call has returned.
        m_connect = std::async(std::launch::async, [client, settings] {
                        return client->ConnectToOtherProcess(std::nullopt, true, true, settings);
                    }).share();
        ASSERT_EQ(m_connect.wait_for(10s), std::future_status::ready);
        ASSERT_EQ(m_connect.get(), InterProcessBase::kConnectSucceeded);
        // Received commands (the answers) are held until the service is ready.
        m_client->SetReadyToProcessCommands(true);
        // The main daemon's process counts as connected only once its
        // "Control_IPC_Connected" has been handled, a moment after the connect.
        ASSERT_TRUE(qvtesting::WaitUntil(
            [client] { return client->IsProcessConnected(qvinterprocessbase::ProcessTypes::Service); }));

        m_settings->Set(L"Is_Logged_In", true);
        // The link reaches the client through this function, which holds its own reference to it.
        auto link = std::make_shared<InterProcessKeepaliveLink>(
            [client]() -> std::shared_ptr<qvinterprocessbase::IInterProcessBase> { return client; }, m_settings);
        m_registration = std::make_shared<MachineOnlineRegistration>(m_strand, 1, link, m_retryTimers->MakeHandle());
    }

    void TearDown() override
    {
        // The registration goes before the client it sends through is shut down.
        m_registration.reset();
        if (m_client)
        {
            // Comes before the fixture's members are destroyed, because destroying m_connect would
            // wait for a connect that is still running.
            m_client->GetConnectedEvent().Notify(InterProcessBase::kConnectedEventGivenUp, true);
            m_client->ShutDown(qvinterprocessbase::UserEnd, false);
            m_clientTimers->RunCancelled();
        }
        m_strand->RunAll();
    }

    // Runs the strand until the answer has been handled: it may arrive while
    // an earlier RunAll is still going, so waiting for a queued handler alone
    // would miss it.
    bool HandleAnswerUntil(const qvtesting::CapturingLogSink& log, int level, const wchar_t* line)
    {
        // Each poll drains the strand before it looks at the log, so a line written by a handler
        // counts in the same poll, and that handler has finished when this returns true.
        return qvtesting::WaitUntil([&] {
            m_strand->RunAll();
            return log.Contains(level, line);
        });
    }

    // Declared first and so destroyed last, after the client and the registration that talk to it.
    StandinMainDaemon m_daemon;
    std::shared_ptr<qvtesting::ManualTimerFactory> m_clientTimers = qvtesting::ManualTimerFactory::Create();
    // Kept apart from the client's timers, so that the retry timer can be picked by its position.
    std::shared_ptr<qvtesting::ManualTimerFactory> m_retryTimers = qvtesting::ManualTimerFactory::Create();
    std::shared_ptr<qvtesting::TestInterProcessClient> m_client;
    std::shared_future<std::int32_t> m_connect;
    std::shared_ptr<qvtesting::InMemoryIpcSettings> m_settings = std::make_shared<qvtesting::InMemoryIpcSettings>();
    std::shared_ptr<checktest::ManualStrand> m_strand = std::make_shared<checktest::ManualStrand>();
    std::shared_ptr<MachineOnlineRegistration> m_registration;
};

// Builds the daemon's reply to a registration command: the request is copied into the answer, and
// parameter 1 carries the result, 1 for accepted and 0 for refused in the tests below.
StandinMainDaemon::AnswerFunction AnswerWith(std::int32_t result)
{
    return [result](const BCommand& request) {
        BCommand answer(73, 1, std::make_shared<BCommand>(request));
        answer.SetParamInt32(1, result);
        return std::vector<BCommand>{answer};
    };
}

// Matches on class and type only; the parameters are left for the test to check.
StandinMainDaemon::CommandPredicate IsRegistrationCommand()
{
    return [](const BCommand& c) { return c.GetCommandClass() == 1 && c.GetCommandType() == 72; };
}

TEST_F(MachineOnlineStandin, AcceptedRegistrationAndDeregistration)
{
    // This one answer serves both the registration and the removal further down.
    m_daemon.SetAnswer(1, 72, AnswerWith(1));
    auto check = std::make_shared<qvmonitoringlayer::MachineOnlineCheckDefinition>();
    check->CheckID = kStandinCheck;
    check->CheckType = 11;
    // Created before the update, so that it captures the lines the answer's handler writes.
    qvtesting::CapturingLogSink log;
    m_registration->UpdateRegistration(check, kStandinVersion);
    m_strand->RunAll();
    const auto received = m_daemon.WaitForCommand(IsRegistrationCommand());
    ASSERT_TRUE(received);
    EXPECT_EQ(received->GetParamInt32(1).second, 0);
    EXPECT_EQ(received->GetParamUInt32(2).second, 43u);
    EXPECT_TRUE(received->HasParam(4));
    ASSERT_TRUE(HandleAnswerUntil(log, 100, L"registration was successful")) << log.Dump();
    EXPECT_TRUE(m_registration->IsRegistered()) << log.Dump();

    m_registration->RemoveRegistration(kStandinCheck);
    m_strand->RunAll();
    // "registration was successful" is also part of this text, so the wait for the first answer
    // has to come before the removal.
    ASSERT_TRUE(HandleAnswerUntil(log, 100, L"deregistration was successful")) << log.Dump();
    EXPECT_FALSE(m_registration->IsRegistered());
}

TEST_F(MachineOnlineStandin, RefusedRegistrationIsRetried)
{
    m_daemon.SetAnswer(1, 72, AnswerWith(0));
    auto check = std::make_shared<qvmonitoringlayer::MachineOnlineCheckDefinition>();
    check->CheckID = kStandinCheck;
    check->CheckType = 11;
    qvtesting::CapturingLogSink log;
    m_registration->UpdateRegistration(check, kStandinVersion);
    m_strand->RunAll();
    ASSERT_TRUE(HandleAnswerUntil(log, 300, L"registration failed with result 0")) << log.Dump();
    EXPECT_FALSE(m_registration->IsRegistered());
    // SetUp makes a single handle from this factory, the registration's, so the first live timer
    // is its retry.
    const auto timer = m_retryTimers->LiveTimers().at(0);
    ASSERT_TRUE(timer->IsPending());

    // Replaced before the timer fires; otherwise the retry would be refused with 0 again.
    m_daemon.SetAnswer(1, 72, AnswerWith(1));
    timer->Fire();
    m_strand->RunAll();
    // Firing only sends the request again. The answer comes back over loopback later, so the
    // strand is drained on each poll until the registration holds.
    ASSERT_TRUE(qvtesting::WaitUntil([&] {
        m_strand->RunAll();
        return m_registration->IsRegistered();
    })) << log.Dump();
}

}  // namespace
