#include <gtest/gtest.h>
#include "foundation/testing/Gate.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "foundation/qvencrypt/Crc32.h"
#include "foundation/testing/CapturingLogSink.h"
#include "ossession/qvossession/LogindAgent.h"
#include "ossession/qvossession/LogindObserver.h"
#include "ossession/qvossession/LogindSessionInfoProvider.h"
#include "ossession/qvossession/SysSessionInfoManager.h"
#include "ossession/testing/FakeLogind.h"
#include "ossession/testing/RecordingSessionManager.h"
#include "ossession/testing/TestSessions.h"
#include "ossession/testing/WaitFor.h"
#include "tests/support/dbus/PrivateBus.h"

namespace qvossession
{
namespace
{

using qvossessiontest::FakeLogind;
using qvossessiontest::WaitFor;

// A text terminal session as logind sessions of type "tty" become.
class TestTerminalSession : public SysSession
{
public:
    TestTerminalSession(std::uint32_t id, std::string tty, std::string service)
        : SysSession(id, kSessionTypeTerminal, 1), m_service(std::move(service))
    {
        SetTty(tty);
    }
    void FillEnvironment(qvsystem::Environment&, const qvsystem::SysUser&) const override {}
    std::string GetServiceName() const override { return m_service; }

private:
    std::string m_service;
};

using qvtesting::Gate;

// A terminal session that stops the thread adding it to the table at the
// gate: the manager logs the session as it adds it, the one moment between
// queueing and storing where the adding thread holds no lock.
class GatedTerminalSession : public TestTerminalSession
{
public:
    GatedTerminalSession(std::uint32_t id, std::string tty, std::shared_ptr<Gate> gate)
        : TestTerminalSession(id, std::move(tty), "login"), m_gate(std::move(gate))
    {
    }
    std::string ToString() const override
    {
        if (!m_passed.exchange(true))
        {
            m_gate->Arrive();
        }
        return TestTerminalSession::ToString();
    }

private:
    std::shared_ptr<Gate> m_gate;
    mutable std::atomic<bool> m_passed{false};
};

std::size_t SessionCount(LogindAgent& agent)
{
    std::size_t count = 0;
    agent.ForEachSession([&](const std::shared_ptr<LogindSessionInfo>&) {
        ++count;
        return true;
    });
    return count;
}

std::shared_ptr<LogindSessionInfo> FindInfo(LogindAgent& agent, const std::string& id)
{
    std::shared_ptr<LogindSessionInfo> found;
    agent.ForEachSession([&](const std::shared_ptr<LogindSessionInfo>& information) {
        if (information->GetSessionId() == id)
        {
            found = information;
        }
        return true;
    });
    return found;
}

class LogindSourcesTest : public ::testing::Test
{
protected:
    LogindSourcesTest()
    {
        LogindSessionKinds kinds;
        kinds.terminal = [](const LogindSessionInfo& information) {
            return std::make_shared<TestTerminalSession>(information.GetInfoId(), information.GetTTY(),
                                                         information.GetService());
        };
        kinds.wayland = [](const LogindSessionInfo& information, const std::weak_ptr<LogindAgent>&) {
            return std::make_shared<qvossessiontest::TestWaylandSession>(information.GetInfoId());
        };
        SetLogindSessionKinds(kinds);
    }
    ~LogindSourcesTest() override { SetLogindSessionKinds({}); }

    FakeLogind logind;
};

TEST_F(LogindSourcesTest, AgentListsSeatsAndSessionsAndFollowsThem)
{
    const auto agent = LogindAgent::Create();
    ASSERT_TRUE(agent->IsAvailable());
    EXPECT_EQ(agent->SeatCount(), 1u);
    EXPECT_EQ(SessionCount(*agent), 2u);
    const auto first = FindInfo(*agent, "c0");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetSessionType(), "tty");
    EXPECT_EQ(first->GetTTY(), "pts/0");
    EXPECT_EQ(first->GetService(), "sshd");
    EXPECT_EQ(first->GetVTNr(), -1);
    EXPECT_EQ(first->GetSeat(), "seat0");
    EXPECT_TRUE(first->IsActive());
    EXPECT_TRUE(first->IsReliable());
    EXPECT_EQ(first->GetState(), kSessionStateUser);
    EXPECT_EQ(first->GetInfoId(), qvencrypt::ComputeCrc32("c0"));

    std::atomic<int> added{0};
    std::atomic<int> removed{0};
    const auto onAdded = agent->RegisterSessionAdded([&](const std::weak_ptr<LogindSessionInfo>&) { ++added; }, true);
    const auto onRemoved = agent->RegisterSessionRemoved([&](const std::weak_ptr<LogindSessionInfo>&) { ++removed; });
    EXPECT_EQ(added, 2);

    logind.NewSession("n1", "tty", 1, 0, "pts/9", "", false);
    ASSERT_TRUE(WaitFor([&] { return added == 3; }));
    const auto fresh = FindInfo(*agent, "n1");
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(fresh->IsActive());

    std::atomic<int> changed{0};
    const auto onChanged = fresh->RegisterChanged([&] { ++changed; });
    logind.Control("SetActive", {qvdbus::Variant("n1"), qvdbus::Variant(true)});
    ASSERT_TRUE(WaitFor([&] { return changed > 0; }));
    EXPECT_TRUE(fresh->IsActive());

    logind.Control("DropSession", {qvdbus::Variant("n1")});
    ASSERT_TRUE(WaitFor([&] { return removed == 1; }));
    EXPECT_EQ(FindInfo(*agent, "n1"), nullptr);
}

// logind's SeatRemoved carries the seat's id and path; the id alone is
// enough.
TEST_F(LogindSourcesTest, SeatRemovedWithOrWithoutItsPath)
{
    const auto agent = LogindAgent::Create();
    ASSERT_EQ(agent->SeatCount(), 1u);
    logind.Control("NewSeat", {qvdbus::Variant("seat1")});
    ASSERT_TRUE(WaitFor([&] { return agent->SeatCount() == 2u; }));
    logind.Control("DropSeat", {qvdbus::Variant("seat1"), qvdbus::Variant(false)});
    EXPECT_TRUE(WaitFor([&] { return agent->SeatCount() == 1u; }));
    logind.Control("DropSeat", {qvdbus::Variant("seat0"), qvdbus::Variant(true)});
    EXPECT_TRUE(WaitFor([&] { return agent->SeatCount() == 0u; }));
}

TEST_F(LogindSourcesTest, SessionRemovedFromAnotherConnectionIsIgnored)
{
    const auto agent = LogindAgent::Create();
    ASSERT_EQ(SessionCount(*agent), 2u);
    const pid_t spoofer =
        logind.Bus().StartService(qvtesting::PrivateBus::ServiceDirectory() + "/spoofer.py",
                                  {"/org/freedesktop/login1", "org.freedesktop.login1.Manager", "SessionRemoved", "so",
                                   "c1", "/org/freedesktop/login1/session/c1"});
    ASSERT_TRUE(logind.Bus().WaitForOutput(spoofer, "SENT"));
    // A real removal sent after the fake one arrives after it too.
    logind.Control("DropSession", {qvdbus::Variant("c0")});
    ASSERT_TRUE(WaitFor([&] { return FindInfo(*agent, "c0") == nullptr; }));
    EXPECT_NE(FindInfo(*agent, "c1"), nullptr);
}

// Each query builds the session objects and drops them again, and each
// object detaches its subscription as it goes, while logind keeps changing
// one session: the detach meets the delivery of that very signal.
TEST_F(LogindSourcesTest, SessionQueriesWhileASessionKeepsChanging)
{
    std::atomic<bool> toggling{true};
    std::atomic<int> toggleFailures{0};
    std::thread toggler([&] {
        while (toggling.load())
        {
            try
            {
                logind.Control("ToggleActive", {qvdbus::Variant("c1"), qvdbus::Variant(std::uint32_t{20})});
            }
            catch (const qvdbus::DBusException&)
            {
                ++toggleFailures;
                return;
            }
        }
    });
    int unavailable = 0;
    int unchanged = 0;
    for (int query = 0; query < 40; ++query)
    {
        const auto agent = LogindAgent::Create();
        if (!agent->IsAvailable() || SessionCount(*agent) != 2u)
        {
            ++unavailable;
            continue;
        }
        const auto changing = FindInfo(*agent, "c1");
        // Shared with the slot, which the watch thread may still be in.
        const auto changes = std::make_shared<std::atomic<int>>(0);
        const auto onChanged = changing->RegisterChanged([changes] { ++*changes; });
        // The query ends only once the signals reach its objects.
        if (!WaitFor([&] { return changes->load() > 0; }))
        {
            ++unchanged;
        }
    }
    toggling = false;
    toggler.join();
    EXPECT_EQ(unavailable, 0);
    EXPECT_EQ(unchanged, 0);
    EXPECT_EQ(toggleFailures.load(), 0);
}

TEST_F(LogindSourcesTest, SessionOfAProcessIsAskedOfLogind)
{
    const auto agent = LogindAgent::Create();
    const auto self = static_cast<std::uint32_t>(::getpid());
    logind.NewSession("own", "tty", self, 0, "pts/5", "", true);
    ASSERT_TRUE(WaitFor([&] { return FindInfo(*agent, "own") != nullptr; }));
    EXPECT_EQ(agent->GetSessionByPID(static_cast<int>(self)), FindInfo(*agent, "own"));
    EXPECT_EQ(agent->GetSessionByPID(0), nullptr);
    EXPECT_EQ(agent->GetSessionByPID(-1), nullptr);
    EXPECT_EQ(agent->GetSessionByPID(424242), nullptr);
}

// Logins and logouts faster than the manager's worker: logind removes each
// session before the table holds what the observer added for it.
TEST_F(LogindSourcesTest, SessionThatComesAndGoesBeforeTheTableHasItIsRemoved)
{
    const auto agent = LogindAgent::Create();
    ASSERT_TRUE(agent->IsAvailable());
    const auto manager = std::make_shared<qvossessiontest::RecordingSessionManager>(true);
    const auto observer = LogindObserver::Create(agent, manager);
    ASSERT_TRUE(observer->Reliable().Get());
    observer->Initialize();
    // Runs after the observer's handler, in the same delivery.
    std::atomic<int> removed{0};
    const auto onRemoved = agent->RegisterSessionRemoved([&](const std::weak_ptr<LogindSessionInfo>&) { ++removed; });
    const auto added = [&](const std::string& id) {
        for (const auto& call : manager->Calls())
        {
            if (call.what == "add" && call.session->GetUnsignedId() == qvencrypt::ComputeCrc32(id))
            {
                return true;
            }
        }
        return false;
    };
    const auto self = static_cast<std::uint32_t>(::getpid());
    for (int login = 0; login < 3; ++login)
    {
        const std::string id = "quick" + std::to_string(login);
        logind.NewSession(id, "tty", self, 0, "pts/7", "", true);
        ASSERT_TRUE(WaitFor([&] { return added(id); }));
        logind.Control("DropSession", {qvdbus::Variant(id)});
        ASSERT_TRUE(WaitFor([&] { return removed == login + 1; }));
    }
    manager->ApplyQueue();
    std::set<std::uint32_t> ids;
    for (const auto& session : manager->GetSessions())
    {
        ids.insert(session->GetUnsignedId());
    }
    EXPECT_EQ(ids, (std::set<std::uint32_t>{qvencrypt::ComputeCrc32("c0"), qvencrypt::ComputeCrc32("c1")}));
    observer->Stop();
}

TEST_F(LogindSourcesTest, ManagerTakesSessionsFromReliableLogind)
{
    const auto self = static_cast<std::uint32_t>(::getpid());
    logind.NewSession("own", "tty", self, 0, "pts/5", "", true);
    {
        const auto manager = SysSessionInfoManager::Instance();
        EXPECT_TRUE(manager->IsReliable());
        // Two listed sessions, ours, and the framebuffer console.
        EXPECT_EQ(manager->GetSessions().size(), 4u);
        const auto own = manager->GetOwnProcessSession();
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(own->GetUnsignedId(), qvencrypt::ComputeCrc32("own"));
        EXPECT_EQ(own->GetKey(), "own");
        EXPECT_TRUE(own->HasInfo());
        EXPECT_EQ(GetOwnProcessSessionId(), static_cast<int>(qvencrypt::ComputeCrc32("own")));

        logind.NewSession("later", "tty", 1, 0, "pts/6", "", false);
        ASSERT_TRUE(WaitFor(
            [&] { return manager->GetSession(static_cast<int>(qvencrypt::ComputeCrc32("later"))) != nullptr; }));
        logind.Control("DropSession", {qvdbus::Variant("later")});
        ASSERT_TRUE(WaitFor([&] { return !manager->GetSession(static_cast<int>(qvencrypt::ComputeCrc32("later"))); }));
    }

    // logind leaves: the next manager falls back to the other sources.
    logind.StopService();
    {
        const auto manager = std::static_pointer_cast<SysSessionInfoManager>(SysSessionInfoManager::Instance());
        EXPECT_FALSE(manager->IsReliable());
        EXPECT_EQ(manager->GetSessions().size(), 1u);
        EXPECT_EQ(manager->GetPendingProviders(), (std::vector<int>{0, 1}));
    }
    // ... and comes back.
    logind.StartService();
    {
        const auto manager = SysSessionInfoManager::Instance();
        EXPECT_TRUE(manager->IsReliable());
        EXPECT_EQ(manager->GetSessions().size(), 3u);
    }
}

// The system bus stops and starts again on the same socket, and logind
// comes back on it with the same sessions (this process leads one). The
// manager, which fell back to the other sources while logind was away,
// takes its sessions from logind again, whether a reliability check ran
// while the bus was down or the bus was back before the next check; the
// new connection follows logind's signals.
void BusRestartCase(FakeLogind& logind, bool checkWhileDown)
{
    qvtesting::CapturingLogSink log;
    logind.ShareTheBusBySocket();
    const auto self = static_cast<std::uint32_t>(::getpid());
    const int own = static_cast<int>(qvencrypt::ComputeCrc32("own"));
    logind.NewSession("own", "tty", self, 0, "pts/5", "", true);
    logind.NewSession("gone", "tty", 1, 0, "pts/7", "", false);
    const auto manager = std::static_pointer_cast<SysSessionInfoManager>(SysSessionInfoManager::Instance());
    ASSERT_TRUE(manager->IsReliable());
    ASSERT_EQ(GetOwnProcessSessionId(), own);
    const auto reliability = logind.timers->Running(boost::posix_time::seconds(15));
    ASSERT_EQ(reliability.size(), 1u);

    logind.StopBus();
    if (checkWhileDown)
    {
        // Once the connection has seen the hang-up, a check gives logind up.
        ASSERT_TRUE(WaitFor([&] {
            reliability[0]->Fire();
            return !manager->IsReliable();
        }));
        EXPECT_NE(GetOwnProcessSessionId(), own);
        // While the bus stays away, the attempts to reach it back off: 14
        // checks (3.5 minutes) make 3 or 4 of them, not 14.
        const std::size_t failed = log.Count(L"SystemBus: Initializing System DBus failed");
        for (int check = 0; check < 14; ++check)
        {
            reliability[0]->Fire();
        }
        EXPECT_FALSE(manager->IsReliable());
        const std::size_t attempts = log.Count(L"SystemBus: Initializing System DBus failed") - failed;
        EXPECT_GE(attempts, 1u);
        EXPECT_LE(attempts, 4u);
    }
    logind.StartBus();
    logind.NewSession("own", "tty", self, 0, "pts/5", "", true);
    ASSERT_TRUE(WaitFor([&] {
        reliability[0]->Fire();
        return log.Contains(100, L"logind: reconnected after losing the system bus");
    })) << log.Dump();
    EXPECT_TRUE(manager->IsReliable());
    EXPECT_TRUE(WaitFor([&] { return manager->GetSession(own) != nullptr; }));
    EXPECT_EQ(GetOwnProcessSessionId(), own);
    // The two listed sessions, ours, the framebuffer console; not the one
    // that ended with the old bus.
    EXPECT_TRUE(WaitFor([&] { return manager->GetSessions().size() == 4u; })) << manager->GetSessions().size();
    EXPECT_EQ(manager->GetSession(static_cast<int>(qvencrypt::ComputeCrc32("gone"))), nullptr);

    logind.NewSession("later", "tty", 1, 0, "pts/6", "", false);
    EXPECT_TRUE(
        WaitFor([&] { return manager->GetSession(static_cast<int>(qvencrypt::ComputeCrc32("later"))) != nullptr; }));
    logind.Control("DropSession", {qvdbus::Variant("later")});
    EXPECT_TRUE(WaitFor([&] { return !manager->GetSession(static_cast<int>(qvencrypt::ComputeCrc32("later"))); }));
}

TEST_F(LogindSourcesTest, AfterTheBusRestartsTheManagerGoesBackToLogind)
{
    BusRestartCase(logind, true);
}

TEST_F(LogindSourcesTest, ABusBackBeforeTheNextCheckIsFollowedToo)
{
    BusRestartCase(logind, false);
}

// A second query while the first one is still building the table: it
// must get the table once built, not a manager without sessions. (A second
// own-session query shares the running one's thread and answer; the
// question of the process's session goes to the manager itself.)
TEST_F(LogindSourcesTest, QueryDuringTheStartWaitsForTheTable)
{
    qvtesting::CapturingLogSink log;
    const auto gate = std::make_shared<Gate>();
    LogindSessionKinds kinds = GetLogindSessionKinds();
    kinds.terminal = [gate](const LogindSessionInfo& information) -> std::shared_ptr<SysSession> {
        if (information.GetSessionId() == "own")
        {
            return std::make_shared<GatedTerminalSession>(information.GetInfoId(), information.GetTTY(), gate);
        }
        return std::make_shared<TestTerminalSession>(information.GetInfoId(), information.GetTTY(), "sshd");
    };
    SetLogindSessionKinds(kinds);
    const auto self = static_cast<std::uint32_t>(::getpid());
    logind.NewSession("own", "tty", self, 0, "pts/5", "", true);
    const int own = static_cast<int>(qvencrypt::ComputeCrc32("own"));

    std::atomic<int> first{0};
    std::thread starting([&] { first = GetOwnProcessSessionId(); });
    const bool arrived = gate->WaitForArrival();
    std::atomic<int> second{0};
    std::atomic<bool> answered{false};
    std::thread querying([&] {
        second = GetProcessSessionId(static_cast<int>(self));
        answered = true;
    });
    std::atomic<int> shared{0};
    std::thread sharing([&] { shared = GetOwnProcessSessionId(); });
    // Either the second query answers from the half-built table, or it
    // waits for the start.
    const bool met = WaitFor([&] {
        return answered.load() || log.Contains(L"SysSessionInfoManager: waiting for the start of the session sources");
    });
    gate->Open();
    starting.join();
    querying.join();
    sharing.join();
    ASSERT_TRUE(arrived);
    EXPECT_TRUE(met);
    EXPECT_EQ(first.load(), own);
    EXPECT_EQ(second.load(), own);
    EXPECT_EQ(shared.load(), own);
}

TEST_F(LogindSourcesTest, FrontSessionFollowsTheSwitchOfVirtualTerminals)
{
    // Two desktops, on VT 2 and VT 3; the one on VT 2 in front.
    const auto self = static_cast<std::uint32_t>(::getpid());
    logind.NewSession("w2", "wayland", self, 2, "", "", false);
    logind.NewSession("w3", "wayland", self, 3, "", "", false);
    logind.Activate("w2");
    logind.console.SetActiveVT("tty2\n");
    const int onVT2 = static_cast<int>(qvencrypt::ComputeCrc32("w2"));
    const int onVT3 = static_cast<int>(qvencrypt::ComputeCrc32("w3"));

    const auto manager = SysSessionInfoManager::Instance();
    ASSERT_TRUE(manager->IsReliable());
    const auto front = manager->GetForegroundSession();
    ASSERT_NE(front, nullptr);
    EXPECT_EQ(front->GetId(), onVT2);
    EXPECT_FALSE(manager->GetSession(onVT3)->IsActive());
    // Shared with the slot: the worker may still emit while the test ends.
    struct Updated
    {
        std::mutex mutex;
        std::set<unsigned int> ids;
    };
    const auto updated = std::make_shared<Updated>();
    const auto onUpdated = manager->RegisterSessionUpdated([updated](unsigned int id) {
        std::lock_guard<std::mutex> lock(updated->mutex);
        updated->ids.insert(id);
    });

    // The switch to VT 3: the kernel's active VT moves, and logind moves
    // its seat's active session.
    logind.console.SetActiveVT("tty3\n");
    logind.Activate("w3");
    ASSERT_TRUE(WaitFor([&] {
        const auto now = manager->GetForegroundSession();
        return now && now->GetId() == onVT3;
    }));
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(updated->mutex);
        return updated->ids.count(static_cast<unsigned int>(onVT2)) == 1 &&
               updated->ids.count(static_cast<unsigned int>(onVT3)) == 1;
    }));
    EXPECT_FALSE(manager->GetSession(onVT2)->IsActive());
    EXPECT_TRUE(manager->GetSession(onVT3)->IsActive());

    // A text console in front (no session of the table on it), then none.
    logind.console.SetActiveVT("tty5\n");
    EXPECT_EQ(manager->GetForegroundSession(), nullptr);
    logind.console.SetActiveVT("tty0\n");
    EXPECT_EQ(manager->GetForegroundSession(), nullptr);
}

TEST_F(LogindSourcesTest, GreeterMakesLogindUnreliableAndRestartsTheSources)
{
    const auto manager = std::static_pointer_cast<SysSessionInfoManager>(SysSessionInfoManager::Instance());
    ASSERT_TRUE(manager->IsReliable());
    std::atomic<int> resets{0};
    const auto connection = manager->RegisterSessionsReset([&] { ++resets; });

    // A KDM greeter appears among the processes.
    const std::string dir = logind.console.Path("proc") + "/" + std::to_string(::getpid());
    logind.console.AddProcess(static_cast<int>(::getpid()), std::string("HOME=/\0", 7));
    ASSERT_EQ(::symlink("/usr/bin/kdm", (dir + "/exe").c_str()), 0);
    const auto reliability = logind.timers->Running(boost::posix_time::seconds(15));
    ASSERT_EQ(reliability.size(), 1u);
    reliability[0]->Fire();
    EXPECT_EQ(resets, 1);
    // The observer stops; the logind provider, itself reliable, starts.
    EXPECT_EQ(manager->GetPendingProviders(), (std::vector<int>{1}));
    // Only the framebuffer console: logind serves no terminal information.
    EXPECT_EQ(manager->GetSessions().size(), 1u);

    ::unlink((dir + "/exe").c_str());
    reliability[0]->Fire();
    EXPECT_EQ(resets, 2);
    EXPECT_TRUE(manager->IsReliable());
    EXPECT_EQ(manager->GetSessions().size(), 3u);
}

// With a greeter running, logind is unreliable as an observer but still
// describes the sessions other sources find. After the system bus
// restarted, the observer holds a new agent; the provider must describe
// sessions from that one, not from the agent whose bus is gone.
TEST_F(LogindSourcesTest, ProviderFollowsTheObserversAgentAfterTheBusRestartsUnderAGreeter)
{
    qvtesting::CapturingLogSink log;
    logind.ShareTheBusBySocket();
    const auto manager = std::static_pointer_cast<SysSessionInfoManager>(SysSessionInfoManager::Instance());
    ASSERT_TRUE(manager->IsReliable());
    std::atomic<int> resets{0};
    const auto connection = manager->RegisterSessionsReset([&] { ++resets; });
    const std::string dir = logind.console.Path("proc") + "/" + std::to_string(::getpid());
    logind.console.AddProcess(static_cast<int>(::getpid()), std::string("HOME=/\0", 7));
    ASSERT_EQ(::symlink("/usr/bin/kdm", (dir + "/exe").c_str()), 0);
    const auto reliability = logind.timers->Running(boost::posix_time::seconds(15));
    ASSERT_EQ(reliability.size(), 1u);
    reliability[0]->Fire();
    ASSERT_EQ(resets, 1);
    ASSERT_EQ(manager->GetPendingProviders(), (std::vector<int>{kProviderConsoleKit}));

    // Before the restart the provider describes an X server's session (as
    // the X socket observer finds them) from logind.
    logind.NewSession("x5", "x11", 1, 0, "", ":5", false);
    const auto before = std::make_shared<qvossessiontest::TestXSession>(4545, 5);
    manager->AddSession(before);
    ASSERT_TRUE(WaitFor([&] { return manager->GetAssignment(before) == std::optional<int>(kProviderLogind); }))
        << log.Dump();
    EXPECT_TRUE(WaitFor([&] { return before->GetKey() == "x5"; }));

    logind.StopBus();
    logind.StartBus();
    logind.NewSession("x5", "x11", 1, 0, "", ":5", false);
    logind.NewSession("x6", "x11", 1, 0, "", ":6", false);
    ASSERT_TRUE(WaitFor([&] {
        reliability[0]->Fire();
        return log.Contains(100, L"logind: reconnected after losing the system bus");
    })) << log.Dump();
    // The greeter still runs: no restart of the sources, the provider stays.
    EXPECT_EQ(resets, 1);

    // A new X server's session is described by the new bus's logind.
    const auto after = std::make_shared<qvossessiontest::TestXSession>(4646, 6);
    manager->AddSession(after);
    ASSERT_TRUE(WaitFor([&] { return manager->GetSession(4646) != nullptr; }));
    EXPECT_TRUE(WaitFor([&] { return manager->GetAssignment(after) == std::optional<int>(kProviderLogind); }))
        << log.Dump();
    EXPECT_TRUE(WaitFor([&] { return after->GetKey() == "x6"; }));
    // The one from before stays described, now by the new agent.
    EXPECT_EQ(manager->GetAssignment(before), std::optional<int>(kProviderLogind));
    EXPECT_TRUE(WaitFor([&] { return before->GetKey() == "x5"; }));
    ::unlink((dir + "/exe").c_str());
}

// A restart whose stop cannot join the worker in time (it is held inside
// a session's text form) leaves that worker behind: when it goes on, the
// session it was adding belongs to the table before the restart, and its
// pending interruption must end it alone, not the new worker.
TEST_F(LogindSourcesTest, WorkerLeftBehindByARestartChangesNothingOfTheNextOne)
{
    SessionSourceOptions options = GetSessionSourceOptions();
    options.workerJoinMs = 50;
    SetSessionSourceOptions(options);
    const auto manager = std::static_pointer_cast<SysSessionInfoManager>(SysSessionInfoManager::Instance());
    ASSERT_TRUE(manager->IsReliable());
    std::atomic<int> resets{0};
    const auto connection = manager->RegisterSessionsReset([&] { ++resets; });

    const auto gate = std::make_shared<Gate>();
    auto stale = std::make_shared<GatedTerminalSession>(4242, "pts/42", gate);
    const std::weak_ptr<SysSession> staleLeft = stale;
    manager->AddSession(stale);
    stale.reset();
    ASSERT_TRUE(gate->WaitForArrival());

    // A KDM greeter turns logind unreliable: the sources restart.
    const std::string dir = logind.console.Path("proc") + "/" + std::to_string(::getpid());
    logind.console.AddProcess(static_cast<int>(::getpid()), std::string("HOME=/\0", 7));
    ASSERT_EQ(::symlink("/usr/bin/kdm", (dir + "/exe").c_str()), 0);
    const auto reliability = logind.timers->Running(boost::posix_time::seconds(15));
    ASSERT_EQ(reliability.size(), 1u);
    reliability[0]->Fire();
    EXPECT_EQ(resets, 1);

    // The old worker goes on and lets go of the session it was adding.
    gate->Open();
    ASSERT_TRUE(WaitFor([&] { return staleLeft.expired(); }));
    EXPECT_EQ(manager->GetSession(4242), nullptr);

    const auto later = std::make_shared<TestTerminalSession>(4343, "pts/43", "login");
    manager->AddSession(later);
    ASSERT_TRUE(WaitFor([&] { return manager->GetSession(4343) != nullptr; }));
    EXPECT_EQ(manager->GetSession(4343), later);
    manager->RemoveSession(later);
    EXPECT_TRUE(WaitFor([&] { return manager->GetSession(4343) == nullptr; }));
}

// logind's Display property goes through the one strict parser: trailing
// text or a number past the range names no display (the observer then
// creates no X session, and the information serves none).
TEST_F(LogindSourcesTest, DisplayOfAnX11SessionIsReadStrictly)
{
    struct Resolved
    {
        std::mutex mutex;
        std::map<std::string, int> displays;
    };
    const auto resolved = std::make_shared<Resolved>();
    LogindSessionKinds kinds = GetLogindSessionKinds();
    kinds.x11 = [resolved](const LogindSessionInfo& information, int display) -> std::shared_ptr<SysSession> {
        std::lock_guard<std::mutex> lock(resolved->mutex);
        resolved->displays[information.GetSessionId()] = display;
        return std::make_shared<qvossessiontest::TestXSession>(information.GetInfoId(), display);
    };
    SetLogindSessionKinds(kinds);
    // The valid ones last: once they are in, the others were handled.
    const struct
    {
        const char* display;
        int number;
    } cases[] = {
        {":0abc", -1}, {":4294967297", -1}, {":1 ", -1}, {"localhost:1", -1}, {":", -1}, {":1x.0", -1},
        {"", -1},      {":0", 0},           {":1.0", 1},
    };
    const auto agent = LogindAgent::Create();
    ASSERT_TRUE(agent->IsAvailable());
    const auto manager = std::make_shared<qvossessiontest::RecordingSessionManager>(true);
    const auto observer = LogindObserver::Create(agent, manager);
    ASSERT_TRUE(observer->Reliable().Get());
    observer->Initialize();
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        logind.NewSession("x" + std::to_string(i), "x11", 1, 0, "", cases[i].display, false);
    }
    const auto validOnesIn = [&] {
        std::lock_guard<std::mutex> lock(resolved->mutex);
        return resolved->displays.count("x" + std::to_string(std::size(cases) - 2)) == 1 &&
               resolved->displays.count("x" + std::to_string(std::size(cases) - 1)) == 1;
    };
    ASSERT_TRUE(WaitFor(validOnesIn));
    const qvossessiontest::TestXSession display0(1, 0);
    const qvossessiontest::TestXSession display1(2, 1);
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        const std::string id = "x" + std::to_string(i);
        const auto information = FindInfo(*agent, id);
        ASSERT_NE(information, nullptr) << cases[i].display;
        EXPECT_EQ(information->Matches(display0), cases[i].number == 0) << cases[i].display;
        EXPECT_EQ(information->Matches(display1), cases[i].number == 1) << cases[i].display;
        std::lock_guard<std::mutex> lock(resolved->mutex);
        const auto found = resolved->displays.find(id);
        EXPECT_EQ(found == resolved->displays.end() ? -1 : found->second, cases[i].number) << cases[i].display;
    }
    observer->Stop();
}

TEST_F(LogindSourcesTest, ProviderBindsTheBestMatchingTerminal)
{
    const auto agent = LogindAgent::Create();
    auto provider = std::make_shared<LogindSessionInfoProvider>(agent);
    provider->Start();
    ASSERT_TRUE(provider->IsAvailable());
    const auto terminal = std::make_shared<TestTerminalSession>(77, "pts/1", "sshd");
    EXPECT_EQ(provider->ApplySessionInformation(terminal), 2);
    EXPECT_EQ(terminal->GetKey(), "c1");
    EXPECT_TRUE(terminal->IsReliable());
    EXPECT_EQ(provider->ApplySessionInformation(terminal), 1);
    const auto unknown = std::make_shared<TestTerminalSession>(78, "pts/8", "sshd");
    EXPECT_EQ(provider->ApplySessionInformation(unknown), 0);
    provider->Stop();
}

}  // namespace
}  // namespace qvossession
