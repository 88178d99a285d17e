// The service's link comes back whenever the main daemon drops it: the
// stand-in main daemon on loopback closes link after link at every step of
// the handshake and at several moments right after its registration answer,
// and after every close the service makes a new link by itself; each link
// carries one set of the manager-command registrations, however its
// predecessor ended. The service's real IPC objects run with their real
// timers, made short through their options, and the test waits for links,
// never for time.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/testing/CapturingLogSink.h"
#include "ipc/testing/TestInterProcessClient.h"
#include "monitoring/qvpelmoramonitoring/InterProcessMonitoring.h"
#include "monitoring/qvpelmoramonitoring/MonitoringCommandHandlerPelmora.h"
#include "monitoring/qvpelmoraservicebase/InterProcessWrapper.h"
#include "monitoring/testing/StandinServiceLink.h"
#include "monitoring/tests/CheckTestSupport.h"
#include "tests/support/StandinControlCenter.h"
#include "tests/support/StandinMDv2.h"
#include "tests/support/StandinMainDaemon.h"

namespace
{

using namespace std::chrono_literals;
using qvstandin::CloseScript;
using Step = qvstandin::CloseScript::Step;

// Short, so hundreds of rounds fit in a test run; what matters is that a new
// link follows each close at all, in whatever order the close and the end of
// the connect routine arrive.
constexpr auto kRetryDelay = 2ms;
constexpr auto kCheckInterval = 5ms;
// A new link comes within the retry delay; on a loaded machine much later.
// Only a link that never comes fails the wait, after this long without one.
constexpr auto kStall = 30s;

struct CloseCase
{
    const char* name;
    CloseScript script;
};

// Every step of the handshake, and the moments right after the registration
// answer ("Control_InitIPC_Response") when a main daemon that restarts
// closes the link.
std::vector<CloseCase> CloseCases()
{
    const auto at = [](Step step, std::uint8_t type = 1, std::optional<std::chrono::milliseconds> delay = {}) {
        CloseScript script;
        script.step = step;
        script.commandClass = 1;
        script.commandType = type;
        script.delay = delay;
        return script;
    };
    return {
        {"on accept", at(Step::OnAccept)},
        {"on the client's challenge", at(Step::OnClientChallenge)},
        {"after the daemon's answer", at(Step::AfterDaemonAnswer)},
        {"on authentication", at(Step::OnAuthenticated)},
        {"on Control_InitIPC", at(Step::OnCommand, 1)},
        {"with the registration answer, in the same write", at(Step::AfterAnswer, 1)},
        {"0 ms after the registration answer", at(Step::AfterAnswer, 1, 0ms)},
        {"1 ms after the registration answer", at(Step::AfterAnswer, 1, 1ms)},
        {"10 ms after the registration answer", at(Step::AfterAnswer, 1, 10ms)},
        {"50 ms after the registration answer", at(Step::AfterAnswer, 1, 50ms)},
    };
}

// A link that became ready, closed as soon as it says so
// ("Control_IPC_Connected"): once a round, so a run of closes before the
// link is ready never waits on the growing delay meant for a peer that
// keeps closing.
CloseScript ClosedOnceReady()
{
    CloseScript script;
    script.step = Step::OnCommand;
    script.commandClass = 1;
    script.commandType = 60;
    return script;
}

std::string WriteGlobalConfiguration(const checktest::TempDir& folder, std::uint16_t port)
{
    return folder
        .Write("global.conf",
               "Quorvantis Global Settings\n# It is not recommended to edit this file manually\n\n\n"
               "[int32] IPC_Port_Service = " +
                   std::to_string(port) + "\n")
        .string();
}

qvinterprocessbase::InterProcessOptions ShortTimers()
{
    qvinterprocessbase::InterProcessOptions options = qvtesting::StandinServiceLink::LinkOptions();
    options.retryDelay = kRetryDelay;
    options.connectionCheckInterval = kCheckInterval;
    return options;
}

// Connection n (from 1) of `rounds` rounds: each round the cases, then a
// link closed once ready; none after the last round.
qvstandin::StandinMainDaemon::CloseScriptFunction Rounds(const std::vector<CloseCase>& cases, std::size_t rounds)
{
    const std::size_t perRound = cases.size() + 1;
    const std::size_t total = rounds * perRound;
    return [cases, perRound, total](std::size_t connection) -> std::optional<CloseScript> {
        if (connection > total)
        {
            return std::nullopt;
        }
        const std::size_t index = (connection - 1) % perRound;
        return index < cases.size() ? cases[index].script : ClosedOnceReady();
    };
}

class LinkComesBackStandin : public qvtesting::StandinServiceLink
{
protected:
    // Waits until the daemon has accepted `connections` links, failing only
    // when none comes for kStall; then until the last one is ready.
    void WaitForLinks(std::size_t connections, const std::function<bool()>& ready)
    {
        const auto count = [this] { return std::uint64_t{m_daemon.GetConnectionCount()}; };
        ASSERT_TRUE(qvtesting::WaitUntilWhileProgressing([&] { return count() >= connections; }, count, kStall))
            << "no new link after " << count() << " links and " << m_daemon.GetScriptedCloseCount()
            << " closes; the last close was at: " << CaseOf(count()) << "\n"
            << m_log.Dump();
        ASSERT_TRUE(qvtesting::WaitUntil(ready, kStall)) << m_log.Dump();
    }

    // What the daemon did to connection n.
    std::string CaseOf(std::size_t connection) const
    {
        if (connection == 0 || connection > m_closes)
        {
            return "none";
        }
        const std::size_t index = (connection - 1) % (m_scheduled.size() + 1);
        return index < m_scheduled.size() ? std::string(m_scheduled[index].name) : std::string("once ready");
    }

    // Has the daemon close the links of `rounds` rounds as Rounds says.
    void Schedule(std::vector<CloseCase> cases, std::size_t rounds)
    {
        m_scheduled = std::move(cases);
        m_closes = rounds * (m_scheduled.size() + 1);
        m_daemon.SetCloseScript(Rounds(m_scheduled, rounds));
    }

    qvtesting::CapturingLogSink m_log;
    const checktest::TempDir m_folder;
    const std::vector<CloseCase> m_cases = CloseCases();
    std::vector<CloseCase> m_scheduled;
    std::size_t m_closes = 0;
};

// After every close, at every step of the handshake and at every moment
// right after the registration answer, a new link follows, hundreds of
// times over; the link after the last close stands.
TEST_F(LinkComesBackStandin, AfterEveryCloseANewLinkFollows)
{
    Schedule(m_cases, 200);
    const std::size_t closes = m_closes;
    const auto ipc = std::make_shared<qvpelmoraservicebase::InterProcessWrapper>(
        0x8000, qvversion::BuildVersion(15, 2, 7, L"", "", L""), nullptr, nullptr, ShortTimers(),
        WriteGlobalConfiguration(m_folder, m_daemon.Port()));
    struct ShutdownAtExit
    {
        ~ShutdownAtExit() { ipc->ShutDown(qvinterprocessbase::UserEnd, false); }
        std::shared_ptr<qvpelmoraservicebase::InterProcessWrapper> ipc;
    } shutdownAtExit{ipc};
    ipc->StartConnection();

    WaitForLinks(closes + 1, [&] {
        return ipc->GetState() == qvinterprocessbase::InterProcessBase::StateReady &&
               m_daemon.GetReceivedCommandsOf(closes + 1).size() >= 2;
    });
    EXPECT_EQ(m_daemon.GetScriptedCloseCount(), closes);
    // The last link stands and nothing asks for another.
    EXPECT_TRUE(qvtesting::WaitUntil([&] { return !ipc->IsConnectionCheckScheduled(); }));
    EXPECT_EQ(m_daemon.GetConnectionCount(), closes + 1);
}

// The manager-command registrations of a link, as the main daemon counts
// them: the control-center callback registrations (function 1) of the
// monitoring commands' class, and the second-generation registrations of
// command handlers (function 15).
std::size_t Registrations(const std::vector<qvbcommand::BCommand>& received)
{
    std::size_t count = 0;
    for (const qvbcommand::BCommand& command : received)
    {
        if (qvstandin::IsControlCenterFunction(1)(command) &&
            command.GetParamUInt32(2).second == qvpelmoramonitoring::MonitoringCommandHandlerPelmora::kCommandClass)
        {
            ++count;
        }
    }
    return count;
}

std::size_t MDv2Registrations(const std::vector<qvbcommand::BCommand>& received)
{
    return static_cast<std::size_t>(std::count_if(received.begin(), received.end(), qvstandin::IsMDv2Request(15)));
}

// Links dropped right after they became ready, at the moments above and
// once ready: no link carries more than one set of registrations (what the
// one before made and could not send stays with it), and the link that
// stands carries exactly one.
TEST_F(LinkComesBackStandin, EveryLinkCarriesOneSetOfRegistrations)
{
    // From the registration answer on: the links that become ready.
    Schedule(std::vector<CloseCase>(m_cases.begin() + 5, m_cases.end()), 60);
    const std::size_t closes = m_closes;
    PlayControlCenter();
    // Shut down, and the wiring undone, at the fixture's TearDown.
    m_ipc = std::make_shared<qvpelmoramonitoring::InterProcessMonitoring>(
        std::weak_ptr<qvpelmoramonitoring::MonitoringController>(), qvversion::BuildVersion(15, 2, 7, L"", "", L""),
        nullptr, CommandChannels(), nullptr, ShortTimers(), WriteGlobalConfiguration(m_folder, m_daemon.Port()));
    qvinterprocessbase::SetProcessIpc(m_ipc);
    m_ipc->StartConnection();

    const std::size_t perLink = qvpelmoramonitoring::MonitoringCommandHandlerPelmora::CommandTypes().size();
    const std::size_t last = closes + 1;
    WaitForLinks(last, [&] { return Registrations(m_daemon.GetReceivedCommandsOf(last)) >= perLink; });
    for (std::size_t connection = 1; connection <= last; ++connection)
    {
        const auto received = m_daemon.GetReceivedCommandsOf(connection);
        EXPECT_LE(Registrations(received), perLink) << "link " << connection << ", closed at: " << CaseOf(connection);
        EXPECT_LE(MDv2Registrations(received), perLink)
            << "link " << connection << ", closed at: " << CaseOf(connection);
    }
    // What a link before left queued would have come first.
    EXPECT_EQ(Registrations(m_daemon.GetReceivedCommandsOf(last)), perLink);
    EXPECT_EQ(MDv2Registrations(m_daemon.GetReceivedCommandsOf(last)), perLink);
}

}  // namespace
