#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "foundation/qvencrypt/Crc32.h"
#include "foundation/testing/CapturingLogSink.h"
#include "ossession/qvossession/SysSessionInfoManager.h"
#include "ossession/testing/ConsoleFixture.h"
#include "ossession/testing/DesktopProcess.h"
#include "ossession/testing/ManualTimerFactory.h"
#include "ossession/testing/TestSessions.h"
#include "ossession/testing/WaitFor.h"

namespace qvossession
{
namespace
{

using qvossessiontest::ConsoleFixture;
using qvossessiontest::DesktopProcess;
using qvossessiontest::TestWaylandSession;
using qvossessiontest::TestXSession;
using qvossessiontest::WaitFor;

class SessionManagerTest : public ::testing::Test
{
protected:
    SessionManagerTest()
    {
        SessionSourceOptions options;
        options.timerFactory = timers;
        console.Apply(options);
        manager = std::static_pointer_cast<SysSessionInfoManager>(SysSessionInfoManager::Instance());
        // The slots share what they record: a worker that still emits while
        // the fixture goes finds it alive.
        const auto seen = signalled;
        connections = manager->RegisterSessionCallbacks([seen](unsigned int id) { seen->added.insert(id); },
                                                        [seen](unsigned int) { ++seen->updated; },
                                                        [seen](unsigned int) { ++seen->removed; }, [] {});
    }
    ~SessionManagerTest() override { manager.reset(); }

    const std::uint32_t framebufferId = qvencrypt::ComputeCrc32("/dev/fb0");
    ConsoleFixture console;
    std::shared_ptr<qvossessiontest::ManualTimerFactory> timers =
        std::make_shared<qvossessiontest::ManualTimerFactory>();
    std::shared_ptr<SysSessionInfoManager> manager;
    std::array<qvstd::SignalConnection, 4> connections;
    struct Signalled
    {
        // Written by the worker only.
        std::set<unsigned int> added;
        std::atomic<int> updated{0};
        std::atomic<int> removed{0};
    };
    const std::shared_ptr<Signalled> signalled = std::make_shared<Signalled>();
};

TEST_F(SessionManagerTest, StartsWithTheFramebufferSessionAndOneManagerPerLife)
{
    const auto sessions = manager->GetSessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]->GetUnsignedId(), framebufferId);
    EXPECT_FALSE(manager->IsReliable());
    EXPECT_EQ(SysSessionInfoManager::Instance(), manager);

    // Without logind nor ConsoleKit on this machine they stay pending and
    // are retried every minute.
    EXPECT_EQ(manager->GetPendingProviders(), (std::vector<int>{0, 1}));
    const auto retry = timers->Running(boost::posix_time::seconds(60));
    ASSERT_EQ(retry.size(), 1u);
    EXPECT_TRUE(retry[0]->Fire());

    // The worker holds the manager while it runs the retry just fired; the
    // manager goes with the last holder.
    const std::weak_ptr<SysSessionInfoManager> weak = manager;
    manager.reset();
    // The worker holds the manager while it works off the retry's event;
    // the last of the two to let go stops it.
    ASSERT_TRUE(WaitFor([&] { return weak.expired(); }));
    EXPECT_TRUE(WaitFor([&] { return timers->Running(boost::posix_time::seconds(60)).empty(); }));
    const auto fresh = SysSessionInfoManager::Instance();
    EXPECT_EQ(fresh->GetSessions().size(), 1u);
}

TEST_F(SessionManagerTest, AddsOnceRefusesUndefinedIdsAndRemoves)
{
    qvtesting::CapturingLogSink log(200);
    const auto session = std::make_shared<TestXSession>(100, 0, 1);
    manager->AddSession(session);
    manager->AddSession(std::make_shared<TestXSession>(100, 0, 1));
    manager->AddSession(std::make_shared<TestXSession>(kUndefinedId, 3, 1));
    ASSERT_TRUE(WaitFor([&] { return manager->GetSession(100) != nullptr; }));
    EXPECT_EQ(manager->GetSession(100), session);
    ASSERT_TRUE(WaitFor([&] { return !log.Texts().empty(); }));
    EXPECT_EQ(
        log.Texts()[0].rfind(L"SysSessionInfoManager::SessionAdded: Session ID undefined SysSession 4294967295", 0),
        0u);

    manager->RemoveSession(session);
    ASSERT_TRUE(WaitFor([&] { return manager->GetSession(100) == nullptr; }));
    EXPECT_FALSE(manager->GetAssignment(session).has_value());
}

TEST_F(SessionManagerTest, BindsX11SessionsToTheVirtualTerminal)
{
    const auto onVT1 = std::make_shared<TestXSession>(100, 0, 1);
    const auto noVT = std::make_shared<TestXSession>(101, 1);
    manager->AddSession(onVT1);
    manager->AddSession(noVT);
    ASSERT_TRUE(WaitFor([&] { return manager->GetSessions().size() == 3; }));
    EXPECT_EQ(manager->GetAssignment(onVT1), std::optional<int>(kProviderVT));
    // Nobody could serve it when it came: recorded with no provider.
    EXPECT_EQ(manager->GetAssignment(noVT), std::optional<int>(kProviderNone));
    EXPECT_FALSE(noVT->HasInfo());
    ASSERT_TRUE(WaitFor([&] { return onVT1->IsActive(); }));
    EXPECT_TRUE(onVT1->HasInfo());
    EXPECT_EQ(manager->GetForegroundSession(), onVT1);
}

TEST_F(SessionManagerTest, FindsTheSessionOfAProcessFromItsEnvironment)
{
    const auto x0 = std::make_shared<TestXSession>(100, 0, 1);
    const auto x1 = std::make_shared<TestXSession>(200, 1, 2);
    const auto wayland = std::make_shared<TestWaylandSession>(300, static_cast<int>(::getuid()));
    for (const auto& session : std::vector<std::shared_ptr<SysSession>>{x0, x1, wayland})
    {
        manager->AddSession(session);
    }
    ASSERT_TRUE(WaitFor([&] { return manager->GetSessions().size() == 4; }));

    using namespace std::string_literals;
    const struct
    {
        std::string environ;
        std::shared_ptr<SysSession> expected;
    } cases[] = {
        {"DISPLAY=:0.0"s, x0},
        {"DISPLAY=:1"s, x1},
        {"DISPLAY=localhost:10.0"s, nullptr},
        {"DISPLAY=localhost:1.0"s, nullptr},
        {"DISPLAY=unix:0"s, nullptr},
        {"DISPLAY=:7"s, nullptr},
        {"QV_SESSIONTYPE=X"s, nullptr},
        {"QV_SESSIONTYPE=X\0DISPLAY=:1"s, x1},
        {"QV_SESSIONTYPE=T\0DISPLAY=:1"s, nullptr},
        {"QV_SESSIONTYPE=F\0DISPLAY=:1"s, manager->GetSession(static_cast<int>(framebufferId))},
        {"HOME=/root"s, nullptr},
    };
    int pid = 1000;
    for (const auto& entry : cases)
    {
        ++pid;
        console.AddProcess(pid, entry.environ + '\0');
        EXPECT_EQ(manager->GetProcessSession(pid), entry.expected) << entry.environ;
    }
    // Wayland goes by the owner of a running process: this one.
    const int self = static_cast<int>(::getpid());
    console.AddProcess(self, "WAYLAND_DISPLAY=\0DISPLAY=:0\0"s);
    EXPECT_EQ(manager->GetProcessSession(self), wayland);
    // A program running with other rights than its real user's (a setuid
    // program another user started) is nobody's.
    if (::getuid() == 0)
    {
        const DesktopProcess setuid({4321, 0, 4321}, {"WAYLAND_DISPLAY=wayland-0", "XAUTHORITY=/nonexistent"});
        console.AddProcess(setuid.Pid(), "WAYLAND_DISPLAY=wayland-0\0"s);
        EXPECT_EQ(manager->GetProcessSession(setuid.Pid()), nullptr);
    }
}

TEST_F(SessionManagerTest, FramebufferProcessesBelongToTheFramebufferSession)
{
    console.AddProcess(4242, std::string("QV_SESSIONTYPE=F\0", 17));
    const auto session = manager->GetProcessSession(4242);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->GetUnsignedId(), framebufferId);
}

TEST_F(SessionManagerTest, ForegroundPrefersTheLowestX11SessionOnTheActiveVT)
{
    const auto low = std::make_shared<TestXSession>(100, 0, 1);
    const auto high = std::make_shared<TestXSession>(200, 1, 1);
    // The VT provider's first reading of the active VT reaches only the
    // lowest session then on that VT; one added after it is activated as
    // it comes. So each waits for its own activation before the next one.
    manager->AddSession(high);
    ASSERT_TRUE(WaitFor([&] { return high->IsActive(); }));
    manager->AddSession(low);
    ASSERT_TRUE(WaitFor([&] { return low->IsActive(); }));
    EXPECT_TRUE(high->IsActive());
    EXPECT_EQ(manager->GetForegroundSession(), low);
    console.SetActiveVT("tty0\n");
    EXPECT_EQ(manager->GetForegroundSession(), nullptr);
}

// A switch to the VT of two X sessions already in the table: the news
// reaches the lowest of them alone.
TEST_F(SessionManagerTest, SwitchToAVTOfTwoSessionsActivatesOnlyTheLowest)
{
    const auto low = std::make_shared<TestXSession>(100, 0, 2);
    const auto high = std::make_shared<TestXSession>(200, 1, 2);
    manager->AddSession(high);
    manager->AddSession(low);
    ASSERT_TRUE(WaitFor([&] { return low->HasInfo() && high->HasInfo(); }));
    EXPECT_FALSE(low->IsActive());
    EXPECT_FALSE(high->IsActive());
    console.SetActiveVT("tty2\n");
    ASSERT_TRUE(WaitFor([&] { return low->IsActive(); }));
    EXPECT_FALSE(high->IsActive());
    EXPECT_EQ(manager->GetForegroundSession(), low);
}

// After a switch of the active VT, the X sessions the VT provider serves on
// the terminal left behind are no longer in front.
TEST_F(SessionManagerTest, SwitchAwayFromAVTDeactivatesItsSessions)
{
    console.SetActiveVT("tty2\n");
    const auto onVT2 = std::make_shared<TestXSession>(100, 0, 2);
    const auto alsoOnVT2 = std::make_shared<TestXSession>(101, 1, 2);
    const auto onVT3 = std::make_shared<TestXSession>(102, 2, 3);
    // Each after the one before is bound: the provider has read VT 2 then.
    for (const auto& session : {onVT2, alsoOnVT2, onVT3})
    {
        manager->AddSession(session);
        ASSERT_TRUE(WaitFor([&] { return session->HasInfo() && (session == onVT3 || session->IsActive()); }));
    }
    EXPECT_FALSE(onVT3->IsActive());

    const struct
    {
        const char* active;
        bool vt2;
        bool vt3;
    } steps[] = {{"tty3\n", false, true}, {"tty5\n", false, false}, {"tty3\n", false, true}};
    for (const auto& step : steps)
    {
        console.SetActiveVT(step.active);
        const bool settled = WaitFor([&] {
            return onVT2->IsActive() == step.vt2 && alsoOnVT2->IsActive() == step.vt2 && onVT3->IsActive() == step.vt3;
        });
        EXPECT_TRUE(settled) << step.active << " VT2: " << onVT2->IsActive() << alsoOnVT2->IsActive()
                             << " VT3: " << onVT3->IsActive();
    }
    EXPECT_EQ(manager->GetForegroundSession(), onVT3);
}

TEST_F(SessionManagerTest, ConcurrentAddsRemovesAndQueriesKeepTheTableWhole)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 100;
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back([&, t]() {
            for (int i = 0; i < kPerThread; ++i)
            {
                const std::uint32_t id = 1000u + static_cast<std::uint32_t>(t * kPerThread + i);
                auto session = std::make_shared<TestXSession>(id, t * kPerThread + i, 50);
                manager->AddSession(session);
                session->SetTty("/dev/pts/" + std::to_string(i));
                manager->UpdateSession(session);
                if (i % 2 == 1)
                {
                    manager->RemoveSession(session);
                }
            }
        });
    }
    std::thread reader([&]() {
        while (!stop)
        {
            for (const auto& session : manager->GetSessions())
            {
                (void)session->ToString();
            }
            (void)manager->GetForegroundSession();
            (void)manager->GetSession(1001);
        }
    });
    for (auto& thread : threads)
    {
        thread.join();
    }
    // The worker takes events in order: once a session added after every
    // thread ended is in, all the threads' events are worked off. (The
    // count alone can pass on the way, while the last adds are pending.)
    const auto last = std::make_shared<TestXSession>(5000, 4000, 50);
    manager->AddSession(last);
    // The reader is stopped before a failed wait ends the test: it uses
    // this frame.
    const bool workedOff = WaitFor([&] { return manager->GetSession(5000) != nullptr; });
    stop = true;
    reader.join();
    ASSERT_TRUE(workedOff);
    std::set<std::uint32_t> ids;
    for (const auto& session : manager->GetSessions())
    {
        ids.insert(session->GetUnsignedId());
    }
    std::set<std::uint32_t> expected{framebufferId, 5000};
    for (std::uint32_t n = 0; n < kThreads * kPerThread; n += 2)
    {
        expected.insert(1000u + n);
    }
    EXPECT_EQ(ids, expected);
}

TEST(OwnSessionTest, OwnProcessOutsideEverySessionGetsMinusOne)
{
    ConsoleFixture console;
    SessionSourceOptions options;
    options.timerFactory = std::make_shared<qvossessiontest::ManualTimerFactory>();
    console.Apply(options);
    qvtesting::CapturingLogSink log(300);
    EXPECT_EQ(GetOwnProcessSessionId(), -1);
    // Without a system bus ConsoleKit cannot be asked either.
    EXPECT_EQ(log.Texts(),
              (std::vector<std::wstring>{L"ConsoleKitSessionInfoProvider: DBus error, ConsoleKit unavailable",
                                         L"SysSessionInfoManager::GetOwnProcessSession: No session found!"}));
}

TEST(OwnSessionTest, OwnFramebufferSessionIsFound)
{
    ConsoleFixture console;
    SessionSourceOptions options;
    options.timerFactory = std::make_shared<qvossessiontest::ManualTimerFactory>();
    console.Apply(options);
    console.AddProcess(static_cast<int>(::getpid()), std::string("QV_SESSIONTYPE=F\0", 17));
    EXPECT_EQ(GetOwnProcessSessionId(), static_cast<int>(qvencrypt::ComputeCrc32("/dev/fb0")));
}

}  // namespace
}  // namespace qvossession
