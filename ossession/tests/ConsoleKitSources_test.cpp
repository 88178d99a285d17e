/*
 * Runs the ConsoleKit provider against a fake ConsoleKit and checks what it learns, announces and
 * writes into sessions. The fake is set up before the provider, which reads the existing seats and
 * sessions as it starts and follows later changes through signals. Those changes arrive
 * asynchronously, so the tests change the fake, wait with WaitFor for an effect, and only then
 * check the rest. ApplySessionInformation is the other half: it matches an X11 session by display
 * number and fills in key, user, terminal, VT, state and flags. The last test takes the same path
 * through the session manager, starting from a socket file.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "foundation/testing/CapturingLogSink.h"
#include "ossession/qvossession/ConsoleKitSessionInfoProvider.h"
#include "ossession/qvossession/SysSessionInfoManager.h"
#include "ossession/qvossession/TerminalSession.h"
#include "ossession/qvossession/XSession.h"
#include "ossession/testing/FakeConsoleKit.h"
#include "ossession/testing/WaitFor.h"
#include "ossession/testing/XSocketFile.h"
#include "tests/support/dbus/PrivateBus.h"

namespace qvossession
{
namespace
{

using qvossessiontest::FakeConsoleKit;
using qvossessiontest::WaitFor;

// What the provider announced, as the manager would receive it.
struct Announcements
{
    // Guards both lists: the callbacks append while the test body polls.
    std::mutex mutex;
    // Session keys in order of arrival. Repeats are kept, so the count of a key is the number of
    // times it was announced.
    std::vector<std::string> available;
    std::vector<std::string> removed;

    // Takes one of this object's own lists. The reference is formed without the lock, but the
    // elements are read only under it, so a poll can't collide with a callback's push_back. The
    // caller must not hold the mutex already, as it isn't recursive.
    std::size_t Count(const std::vector<std::string>& list, const std::string& path)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<std::size_t>(std::count(list.begin(), list.end(), path));
    }
};

std::shared_ptr<ConsoleKitSessionInfoProvider> StartedProvider()
{
    auto provider = std::make_shared<ConsoleKitSessionInfoProvider>();
    provider->Start();
    return provider;
}

// Searches the provider's current list by ConsoleKit object path. Null means the provider doesn't
// hold that session, which the removal tests use as their condition.
std::shared_ptr<ConsoleKitSessionInfo> InfoOf(ConsoleKitSessionInfoProvider& provider, const std::string& path)
{
    for (const auto& information : provider.GetSessionInfos())
    {
        if (information->GetKey() == path)
        {
            return information;
        }
    }
    return nullptr;
}

TEST(ConsoleKitSources, ProviderReadsSeatsSessionsAndCompletesX11Sessions)
{
    FakeConsoleKit consoleKit;
    qvtesting::CapturingLogSink log;
    const auto provider = StartedProvider();
    ASSERT_TRUE(provider->IsAvailable());
    EXPECT_TRUE(provider->IsReliable());
    // Comparing whole vectors checks the order of the seats too, and that there are no others.
    EXPECT_EQ(provider->GetSeatPaths(),
              (std::vector<std::string>{FakeConsoleKit::PathOf("Seat1"), FakeConsoleKit::PathOf("Seat2")}));
    // The seat without an active session (ConsoleKit's CkSeatError.Code0)
    // is kept all the same.
    EXPECT_TRUE(
        log.Contains(L"ConsoleKitSeat: New seat /org/freedesktop/ConsoleKit/Seat2 [canActivateSession=1, "
                     L"activeSession='']"));
    const auto first = InfoOf(*provider, FakeConsoleKit::PathOf("Session1"));
    const auto greeter = InfoOf(*provider, FakeConsoleKit::PathOf("Session2"));
    // Must be an ASSERT: both pointers are dereferenced below.
    ASSERT_TRUE(first && greeter);
    EXPECT_EQ(provider->GetSessionInfos().size(), 2u);
    EXPECT_EQ(first->GetUser().GetUid(), 0);
    EXPECT_TRUE(first->IsActive());
    EXPECT_FALSE(first->IsRemote());
    EXPECT_EQ(first->GetSeat(), FakeConsoleKit::PathOf("Seat1"));
    EXPECT_EQ(first->GetX11DisplayDevice(), "/dev/tty7");
    EXPECT_NE(first->ToString().find("x11display=:0 x11tty=/dev/tty7 loginid=3 uid=0 idle=0 active=1 local=1]"),
              std::string::npos)
        << first->ToString();

    // The console is on tty1: the session on VT 7 is active because
    // ConsoleKit says so.
    const auto session = std::make_shared<XSession>(10, 0, 0);
    // The result tells whether information was found: 2 here, where display 0 matches Session1's
    // ":0", and 0 further down, where nothing matches.
    EXPECT_EQ(provider->ApplySessionInformation(session), 2);
    EXPECT_EQ(session->GetKey(), FakeConsoleKit::PathOf("Session1"));
    EXPECT_EQ(session->GetUser().GetUid(), 0);
    EXPECT_EQ(session->GetTty(), "/dev/tty7");
    EXPECT_EQ(session->GetVT(), 7u);
    EXPECT_TRUE(session->IsActive());
    EXPECT_EQ(session->GetState(), kSessionStateUser);
    EXPECT_TRUE(session->IsReliable());

    const auto login = std::make_shared<XSession>(11, 1, 0);
    EXPECT_EQ(provider->ApplySessionInformation(login), 2);
    EXPECT_EQ(login->GetState(), kSessionStateGreeter);
    EXPECT_EQ(login->GetVT(), 8u);
    EXPECT_FALSE(login->IsActive());
    // Only the console changes between the two calls. With tty1 in front the greeter on VT 8 is
    // inactive; with tty8 in front the same call makes it active. A session can thus be active
    // through its VT as well as through ConsoleKit's own flag.
    consoleKit.console.SetActiveVT("tty8\n");
    EXPECT_EQ(provider->ApplySessionInformation(login), 2);
    EXPECT_TRUE(login->IsActive());

    // Only X11 sessions of a display that ConsoleKit names.
    EXPECT_EQ(provider->ApplySessionInformation(std::make_shared<XSession>(12, 5, 0)), 0);
    // The device is the one Session1 has, so this shows that an equal terminal isn't enough for a
    // match.
    EXPECT_EQ(provider->ApplySessionInformation(std::make_shared<TerminalSession>(13, "/dev/tty7", "login", 0)), 0);
}

TEST(ConsoleKitSources, DisplayAndDeviceTextsOfSessions)
{
    FakeConsoleKit consoleKit;
    const auto provider = StartedProvider();
    ASSERT_TRUE(provider->IsAvailable());
    // Each row is one session as ConsoleKit describes it, with the expected reading. ":3.0" gives
    // display 3, the screen part being dropped. The type is compared with case: "LoginWindow"
    // makes a greeter, "loginwindow" a user session. A VT needs a device of the form /dev/tty and
    // digits alone, so "/dev/pts/2" and "/dev/tty9x" give kNoVT while their displays still match.
    const struct
    {
        const char* name;
        const char* type;
        const char* display;
        const char* device;
        int matchedDisplay;  // -1: none
        std::uint32_t vt;
        SysSessionState state;
    } cases[] = {
        {"Screen", "", ":3.0", "/dev/tty3", 3, 3, kSessionStateUser},
        {"Lower", "loginwindow", ":4", "/dev/tty4", 4, 4, kSessionStateUser},
        {"Pseudo", "LoginWindow", ":6", "/dev/pts/2", 6, kNoVT, kSessionStateGreeter},
        {"Odd", "", ":9", "/dev/tty9x", 9, kNoVT, kSessionStateUser},
        {"Empty", "", "", "", -1, kNoVT, kSessionStateUndef},
        {"Word", "", "display", "", -1, kNoVT, kSessionStateUndef},
    };
    for (const auto& c : cases)
    {
        consoleKit.AddSession("Seat2", c.name, c.type, c.display, c.device, 0, false);
    }
    // The fake starts with two sessions, so with the six rows the provider must reach eight before
    // any row is looked up.
    ASSERT_TRUE(WaitFor([&] { return provider->GetSessionInfos().size() == 2 + std::size(cases); }));
    for (const auto& c : cases)
    {
        const auto information = InfoOf(*provider, FakeConsoleKit::PathOf(c.name));
        ASSERT_TRUE(information) << c.name;
        // Tries matching and foreign displays alike: the row with ":6" must match 6 and refuse 2
        // to 5 and 7 to 9. For a row with -1 the right side is false throughout, so no display may
        // match.
        for (int display = 2; display < 10; ++display)
        {
            EXPECT_EQ(information->Matches(XSession(1, display, 0)), display == c.matchedDisplay)
                << c.name << " display " << display;
        }
        if (c.matchedDisplay == -1)
        {
            continue;
        }
        const auto session = std::make_shared<XSession>(20, c.matchedDisplay, 0);
        EXPECT_EQ(provider->ApplySessionInformation(session), 2) << c.name;
        EXPECT_EQ(session->GetVT(), c.vt) << c.name;
        EXPECT_EQ(session->GetState(), c.state) << c.name;
        EXPECT_EQ(session->GetTty(), c.device) << c.name;
    }
}

TEST(ConsoleKitSources, SignalsAddChangeAndRemoveInformation)
{
    FakeConsoleKit consoleKit;
    const auto provider = StartedProvider();
    ASSERT_TRUE(provider->IsAvailable());
    // The callbacks hold a reference to this object, so it is declared before the registration
    // results and outlives them.
    Announcements seen;
    const auto available = provider->RegisterSessionInformationAvailable(
        [&seen](const SysSessionInfoProvider::InfoPtr& information) {
            std::lock_guard<std::mutex> lock(seen.mutex);
            seen.available.push_back(information->GetKey());
        },
        true);
    const auto removed =
        provider->RegisterSessionInformationRemoved([&seen](const SysSessionInfoProvider::InfoPtr& information) {
            std::lock_guard<std::mutex> lock(seen.mutex);
            seen.removed.push_back(information->GetKey());
        });
    // The registration replays what is kept.
    const std::string first = FakeConsoleKit::PathOf("Session1");
    // Checked without a wait, so the replay has to be finished when the registration returns.
    EXPECT_EQ(seen.Count(seen.available, first), 1u);
    EXPECT_EQ(seen.Count(seen.available, FakeConsoleKit::PathOf("Session2")), 1u);

    const std::string added = FakeConsoleKit::PathOf("Session3");
    consoleKit.AddSession("Seat1", "Session3", "", ":2", "/dev/tty2", 0, false);
    ASSERT_TRUE(WaitFor([&] { return seen.Count(seen.available, added) == 1; }));
    // An unchanged active flag is announced again all the same.
    consoleKit.Control("SetActive", {qvdbus::Variant("Session1"), qvdbus::Variant(true)});
    // Session1's count runs from 1 (the replay) to 2 (flag set to the same value) to 3 (flag
    // cleared). Waiting for each number before the next change ties every announcement to its
    // cause. An extra announcement would overshoot the number and make the wait run out.
    ASSERT_TRUE(WaitFor([&] { return seen.Count(seen.available, first) == 2; }));
    consoleKit.Control("SetActive", {qvdbus::Variant("Session1"), qvdbus::Variant(false)});
    ASSERT_TRUE(WaitFor([&] { return seen.Count(seen.available, first) == 3; }));
    EXPECT_FALSE(InfoOf(*provider, first)->IsActive());

    consoleKit.Control("RemoveSession", {qvdbus::Variant("Seat1"), qvdbus::Variant("Session3")});
    ASSERT_TRUE(WaitFor([&] { return seen.Count(seen.removed, added) == 1; }));
    // No wait here either: once the removal is announced, the information must already be gone
    // from the provider's list.
    EXPECT_EQ(InfoOf(*provider, added), nullptr);

    // Seats come and go; one announced twice is kept once.
    consoleKit.Control("AddSeat", {qvdbus::Variant("Seat3")});
    ASSERT_TRUE(WaitFor([&] { return provider->GetSeatPaths().size() == 3; }));
    consoleKit.Control("RemoveSeat", {qvdbus::Variant("Seat2")});
    ASSERT_TRUE(WaitFor([&] { return provider->GetSeatPaths().size() == 2; }));
    provider->AddSeat(FakeConsoleKit::PathOf("Seat3"));
    // A bare name, not an object path like the others, must not be kept. With Seat3 already
    // present, both calls leave the list as it was.
    provider->AddSeat("Seat4");
    EXPECT_EQ(provider->GetSeatPaths(),
              (std::vector<std::string>{FakeConsoleKit::PathOf("Seat1"), FakeConsoleKit::PathOf("Seat3")}));
    // Information of a removed seat stays with the provider.
    EXPECT_EQ(provider->GetSessionInfos().size(), 2u);
}

// A new provider while the previous one is still alive (a new manager
// while its predecessor is being torn down): both learn every session.
TEST(ConsoleKitSources, SecondProviderLearnsTheSessionsWhileTheFirstLives)
{
    FakeConsoleKit consoleKit;
    auto first = StartedProvider();
    ASSERT_TRUE(first->IsAvailable());
    ASSERT_EQ(first->GetSessionInfos().size(), 2u);
    const auto second = StartedProvider();
    ASSERT_TRUE(second->IsAvailable());
    EXPECT_EQ(second->GetSessionInfos().size(), 2u);

    const std::string added = FakeConsoleKit::PathOf("Session3");
    consoleKit.AddSession("Seat1", "Session3", "", ":2", "/dev/tty2", 0, false);
    // Reads through both providers, so it has to come before the first one is released.
    EXPECT_TRUE(WaitFor([&] { return InfoOf(*first, added) && InfoOf(*second, added); }));
    // Once the first is gone, the second still follows the seat.
    first.reset();
    consoleKit.Control("RemoveSession", {qvdbus::Variant("Seat1"), qvdbus::Variant("Session3")});
    EXPECT_TRUE(WaitFor([&] { return InfoOf(*second, added) == nullptr; }));
}

TEST(ConsoleKitSources, SignalFromAnotherConnectionIsIgnored)
{
    FakeConsoleKit consoleKit;
    const auto provider = StartedProvider();
    ASSERT_TRUE(provider->IsAvailable());
    // Sends a SessionRemoved signal for Session1 that names the right seat and interface but comes
    // from a connection other than ConsoleKit's.
    const pid_t spoofer = consoleKit.Bus().StartService(qvtesting::PrivateBus::ServiceDirectory() + "/spoofer.py",
                                                        {FakeConsoleKit::PathOf("Seat1"), kConsoleKitSeatInterface,
                                                         "SessionRemoved", "o", FakeConsoleKit::PathOf("Session1")});
    ASSERT_TRUE(consoleKit.Bus().WaitForOutput(spoofer, "SENT"));
    // A real removal sent after the fake one arrives after it too.
    consoleKit.Control("RemoveSession", {qvdbus::Variant("Seat1"), qvdbus::Variant("Session2")});
    // Session2's disappearance marks the point where the earlier fake signal has been dealt with
    // too. Without this wait, the check on Session1 could pass merely because the signal was still
    // under way.
    ASSERT_TRUE(WaitFor([&] { return InfoOf(*provider, FakeConsoleKit::PathOf("Session2")) == nullptr; }));
    EXPECT_NE(InfoOf(*provider, FakeConsoleKit::PathOf("Session1")), nullptr);
}

TEST(ConsoleKitSources, GnomeDisplayManagerMakesEverythingUnreliable)
{
    FakeConsoleKit consoleKit({"--gdm", "3.38.2"});
    qvtesting::CapturingLogSink log;
    const auto provider = StartedProvider();
    ASSERT_TRUE(provider->IsAvailable());
    EXPECT_FALSE(provider->IsReliable());
    EXPECT_EQ(log.Count(L"ConsoleKitSessionInfoProvider: unsupported GDM3 (V3.38.2) detected, disabling connect to "
                        L"login screen"),
              1u);
    const auto session = std::make_shared<XSession>(10, 0, 0);
    // Set to true first, so that the false below can only come from applying the information.
    session->SetReliable(true);
    EXPECT_EQ(provider->ApplySessionInformation(session), 2);
    EXPECT_FALSE(session->IsReliable());
}

TEST(ConsoleKitSources, WithoutConsoleKitTheProviderIsUnavailable)
{
    {
        // A bus without ConsoleKit: the provider is unavailable and logs nothing that mentions
        // ConsoleKit, unlike the case without a bus below, where an error is logged.
        FakeConsoleKit bus({}, false);
        qvtesting::CapturingLogSink log(0);
        const auto provider = StartedProvider();
        EXPECT_FALSE(provider->IsAvailable());
        EXPECT_FALSE(log.Contains(L"ConsoleKit"));
    }
    {
        // No bus at all.
        qvossessiontest::ConsoleFixture console;
        qvtesting::CapturingLogSink log;
        const auto provider = StartedProvider();
        EXPECT_FALSE(provider->IsAvailable());
        EXPECT_TRUE(log.Contains(L"ConsoleKitSessionInfoProvider: DBus error, ConsoleKit unavailable"));
    }
}

using qvossessiontest::BindSocket;

TEST(ConsoleKitSources, ManagerWithoutLogindCompletesXSocketSessionsFromConsoleKit)
{
    FakeConsoleKit consoleKit;
    // The file name carries the display number, so X0 becomes display 0, the one Session1 names.
    // The socket has to exist before the manager looks for sessions.
    const int socket = BindSocket(consoleKit.console.Path("x11-unix") + "/X0");
    ASSERT_GE(socket, 0);
    auto manager = std::static_pointer_cast<SysSessionInfoManager>(SysSessionInfoManager::Instance());
    // logind is missing and stays a candidate; ConsoleKit serves.
    EXPECT_EQ(manager->GetPendingProviders(), (std::vector<int>{0}));
    std::shared_ptr<SysSession> display;
    for (const auto& session : manager->GetSessions())
    {
        if (session->IsType(kSessionTypeX11))
        {
            display = session;
        }
    }
    ASSERT_TRUE(display);
    EXPECT_EQ(display->GetDisplayNumber(), 0);
    // The session was found through its socket; a ConsoleKit path as its key shows that the
    // provider's information was merged into it.
    EXPECT_EQ(display->GetKey(), FakeConsoleKit::PathOf("Session1"));
    EXPECT_EQ(display->GetVT(), 7u);
    EXPECT_EQ(display->GetState(), kSessionStateUser);
    EXPECT_TRUE(display->IsReliable());
    // Gives up the test's reference while the socket is still open; at the end of the scope it
    // would go only after the close.
    manager.reset();
    ::close(socket);
}

}  // namespace
}  // namespace qvossession
