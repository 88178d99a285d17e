/*
 * Drives the session sources that read the console, a virtual terminal provider and a framebuffer
 * observer, against fake console files that the tests rewrite. The first tests call Poll by hand,
 * so each change is seen at a known moment; the later ones start the sources' threads and wait for
 * emissions or manager calls. Sources take their paths and intervals from process-wide options,
 * which is why a test sets those before it makes a source. The last test goes back to the default
 * options and compares the results with the machine's real console files.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>

#include "foundation/qvencrypt/Crc32.h"
#include "foundation/testing/CapturingLogSink.h"
#include "ossession/qvossession/ConsoleWatch.h"
#include "ossession/qvossession/FBSessionObserver.h"
#include "ossession/qvossession/SysSessionInfoManager.h"
#include "ossession/qvossession/VTSessionInfoProvider.h"
#include "ossession/testing/ConsoleFixture.h"
#include "ossession/testing/ManualTimerFactory.h"
#include "ossession/testing/RecordingSessionManager.h"
#include "ossession/testing/TestSessions.h"
#include "ossession/testing/WaitFor.h"

namespace qvossession
{
namespace
{

using qvossessiontest::ConsoleFixture;
using qvossessiontest::RecordingSessionManager;
using qvossessiontest::TestXSession;
using qvossessiontest::WaitFor;

// The console is declared before the manager, so the fake files are there first and go last. The
// manager is held here by a strong pointer, and one test relies on this being the only one that
// keeps it alive.
class ConsoleSourcesTest : public ::testing::Test
{
protected:
    ConsoleFixture console;
    std::shared_ptr<RecordingSessionManager> manager = std::make_shared<RecordingSessionManager>();
};

// Registration and the first two polls together yield a single 1, because an unchanged VT is not
// emitted again. The later polls find tty7 and tty0, which gives 1, 7, kNoVT.
TEST_F(ConsoleSourcesTest, VirtualTerminalInformationFollowsTheActiveVT)
{
    const auto provider = std::make_shared<VTSessionInfoProvider>();
    std::vector<std::uint32_t> emitted;
    const auto connection = provider->RegisterSessionInformationAvailable(
        [&](const std::shared_ptr<SysSessionInfo>& info) {
            // The provider stores the new information before it emits, so a handler may use either
            // its argument or GetInfo.
            EXPECT_EQ(info, provider->GetInfo());
            emitted.push_back(provider->GetInfo()->GetActiveVT());
        },
        true);
    provider->Poll();
    provider->Poll();
    console.SetActiveVT("tty7\n");
    provider->Poll();
    // VT 0: no terminal in front.
    console.SetActiveVT("tty0\n");
    provider->Poll();
    EXPECT_EQ(emitted, (std::vector<std::uint32_t>{1, 7, kNoVT}));
    // Having no terminal in front is an answer too: the provider stays available. It is not
    // reliable even after good reads.
    EXPECT_TRUE(provider->IsAvailable());
    EXPECT_FALSE(provider->IsReliable());
}

TEST_F(ConsoleSourcesTest, UnreadableConsoleIsLoggedOnceThenAtARetrysPace)
{
    qvtesting::CapturingLogSink log;
    console.RemoveActiveVT();
    const auto provider = std::make_shared<VTSessionInfoProvider>();
    for (int round = 0; round < 3; ++round)
    {
        provider->Poll();
    }
    const auto lines = log.Lines();
    // The sink gets a line for each of the three failed polls, so the pace cannot be read from
    // their number. It is read from the budget of the log site that wrote each line: one site for
    // the first failure, another for the repeats.
    ASSERT_EQ(lines.size(), 3u);
    // The first of a run of failures at the default budget, the repeats at
    // the slow pace of a retry.
    ASSERT_TRUE(lines[0].site && lines[1].site && lines[2].site);
    EXPECT_NE(lines[0].site, lines[1].site);
    EXPECT_EQ(lines[1].site, lines[2].site);
    EXPECT_EQ(lines[0].site->Budget().burst, qvlogging::kDefaultLogBudget.burst);
    EXPECT_EQ(lines[1].site->Budget().burst, qvlogging::kRetryLogBudget.burst);
    EXPECT_EQ(lines[1].site->Budget().intervalMs, qvlogging::kRetryLogBudget.intervalMs);
    for (const auto& line : lines)
    {
        EXPECT_EQ(line.text, L"VTSessionInfoProvider: cannot read the active virtual terminal");
        EXPECT_EQ(line.level, 300);
    }
}

// The result tells what happened to the session: 2 when the information was newly applied, 1 when
// the session already had it, 0 when the provider does not serve it.
TEST_F(ConsoleSourcesTest, VirtualTerminalServesOnlyUntrustedX11Sessions)
{
    qvtesting::CapturingLogSink log(200);
    const auto provider = std::make_shared<VTSessionInfoProvider>();
    console.SetActiveVT("tty2\n");
    provider->Poll();

    // The arguments are id, display and VT. The VT given here is not yet what GetVT returns: the
    // reliable session below is also made with 2 but keeps kNoVT, since the provider never serves
    // it.
    const auto onVT2 = std::make_shared<TestXSession>(1, 0, 2);
    EXPECT_EQ(provider->ApplySessionInformation(onVT2), 2);
    EXPECT_EQ(onVT2->GetVT(), 2u);
    EXPECT_TRUE(onVT2->IsActive());
    EXPECT_TRUE(onVT2->HasInfo());
    EXPECT_EQ(provider->ApplySessionInformation(onVT2), 1);

    const auto reliable = std::make_shared<TestXSession>(2, 1, 2);
    reliable->SetReliable(true);
    EXPECT_EQ(provider->ApplySessionInformation(reliable), 0);
    EXPECT_EQ(reliable->GetVT(), kNoVT);

    // Marked unreliable on purpose, so that only its kind, and not its reliability, can be the
    // reason for the refusal.
    const auto framebuffer = std::make_shared<FBSession>(3, "/dev/fb0");
    framebuffer->SetReliable(false);
    EXPECT_EQ(provider->ApplySessionInformation(framebuffer), 0);
    EXPECT_EQ(provider->ApplySessionInformation(nullptr), 0);

    // Made without a VT, so there is nothing to set. A failed attempt leaves no mark on the
    // session: the second call tries again and logs again, hence two equal lines.
    const auto noVT = std::make_shared<TestXSession>(4, 5);
    EXPECT_EQ(provider->ApplySessionInformation(noVT), 0);
    EXPECT_EQ(provider->ApplySessionInformation(noVT), 0);
    EXPECT_EQ(log.Texts(),
              std::vector<std::wstring>(2, L"VTSessionInfoProvider: Failed setting VT for session 4 on display ':5'"));

    // A session off the front terminal is served as well. Its VT 7 differs from the active VT 2,
    // so it gets the information but is neither active nor matched.
    const auto otherVT = std::make_shared<TestXSession>(5, 6, 7);
    EXPECT_EQ(provider->ApplySessionInformation(otherVT), 2);
    EXPECT_FALSE(otherVT->IsActive());
    EXPECT_FALSE(provider->GetInfo()->Matches(*otherVT));
    EXPECT_TRUE(provider->GetInfo()->Matches(*onVT2));
}

TEST_F(ConsoleSourcesTest, FramebufferSessionFollowsTheDevice)
{
    qvtesting::CapturingLogSink log(100);
    const auto observer = std::make_shared<FBSessionObserver>(manager);
    EXPECT_TRUE(observer->Initialize());
    auto calls = manager->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, "add");
    // Kept until the end of the test. The update must change this very object, and while it lives
    // its address cannot be used again, so the later comparison does prove that a new object was
    // added.
    const auto session = calls[0].session;
    // The id is the CRC-32 of the device name that also serves as the key, so it stays the same
    // when the session object is replaced.
    EXPECT_EQ(session->GetUnsignedId(), qvencrypt::ComputeCrc32("/dev/fb0"));
    EXPECT_EQ(session->GetKey(), "/dev/fb0");
    EXPECT_EQ(session->GetVT(), 1u);
    // The fake console has no VT mode (255): never active.
    EXPECT_FALSE(session->IsActive());

    manager->ClearCalls();
    // A poll that finds nothing new still returns true but makes no call to the manager.
    EXPECT_TRUE(observer->Poll());
    EXPECT_TRUE(manager->Calls().empty());
    console.SetActiveVT("tty3\n");
    EXPECT_TRUE(observer->Poll());
    calls = manager->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, "update");
    EXPECT_EQ(session->GetVT(), 3u);

    // 24 bits are accepted without a word; 8 bits once logged, then removed.
    console.SetDepth(24);
    manager->ClearCalls();
    EXPECT_TRUE(observer->Poll());
    EXPECT_TRUE(manager->Calls().empty());
    EXPECT_TRUE(log.Texts().empty());
    console.SetDepth(8);
    EXPECT_TRUE(observer->Poll());
    // The second poll at 8 bits must neither remove nor log again: one call and one line are
    // expected for both.
    EXPECT_TRUE(observer->Poll());
    calls = manager->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, "remove");
    EXPECT_EQ(
        log.Texts(),
        std::vector<std::wstring>{
            L"FBSessionObserver: Framebuffer device /dev/fb0 has 8bit depth. Only 32bit and 16bit are supported."});

    // Back to a usable depth: a new session object with the same id.
    console.SetDepth(16);
    manager->ClearCalls();
    EXPECT_TRUE(observer->Poll());
    calls = manager->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, "add");
    EXPECT_NE(calls[0].session, session);
    EXPECT_EQ(calls[0].session->GetUnsignedId(), session->GetUnsignedId());
}

TEST_F(ConsoleSourcesTest, NoTerminalInFrontMeansNoVT)
{
    console.SetActiveVT("tty0\n");
    const auto observer = std::make_shared<FBSessionObserver>(manager);
    observer->Initialize();
    const auto calls = manager->Calls();
    // The framebuffer still gives a session here. Only its VT is unknown, and without one it
    // cannot be active.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].session->GetVT(), kNoVT);
    EXPECT_FALSE(calls[0].session->IsActive());
}

TEST_F(ConsoleSourcesTest, MissingFramebufferIsNoSession)
{
    qvtesting::CapturingLogSink log(100);
    console.RemoveFramebuffer();
    const auto observer = std::make_shared<FBSessionObserver>(manager);
    // A missing device is no failure: both calls return true, so the observer goes on and can find
    // the device later. The two looks together log one line.
    EXPECT_TRUE(observer->Initialize());
    EXPECT_TRUE(observer->Poll());
    EXPECT_TRUE(manager->Calls().empty());
    EXPECT_EQ(log.Texts(),
              std::vector<std::wstring>{L"FrameBuffer: Cannot access /dev/fb0, frame buffer support unavailable"});
}

TEST_F(ConsoleSourcesTest, ObserverEndsWithTheManager)
{
    const auto observer = std::make_shared<FBSessionObserver>(manager);
    observer->Initialize();
    // Drops the last strong hold. The observer does not keep the manager alive, and a false from
    // Poll tells that there is nobody left to report to.
    manager.reset();
    EXPECT_FALSE(observer->Poll());
}

TEST_F(ConsoleSourcesTest, SourceThreadsStopPromptly)
{
    const auto provider = std::make_shared<VTSessionInfoProvider>();
    const auto observer = std::make_shared<FBSessionObserver>(manager);
    provider->StartThread();
    observer->StartThread();
    // Interrupted in their sleeps, both end long before the 5-second bound.
    qvtesting::CapturingLogSink log(300);
    provider->StopThread();
    observer->StopThread();
    EXPECT_TRUE(log.Texts().empty());
    // Nothing waits between start and stop, so the first look at the device has to be made however
    // soon the stop follows.
    EXPECT_FALSE(manager->Calls().empty());
}

// A manager's worker whose stop gave up on it keeps its interruption
// pending, and may later drop the last hold of the sources and stop them
// from a destructor: their stop must end normally there.
TEST_F(ConsoleSourcesTest, SourceThreadsStopFromAThreadWithItsInterruptionPending)
{
    const auto provider = std::make_shared<VTSessionInfoProvider>();
    const auto observer = std::make_shared<FBSessionObserver>(manager);
    provider->StartThread();
    observer->StartThread();
    std::atomic<bool> ended{false};
    std::atomic<bool> interruptedOut{false};
    boost::thread stopper([&] {
        // Asking for the interruption does not use it up, and the standard yield is not a Boost
        // interruption point. The request is therefore still pending when StopThread is called.
        while (!boost::this_thread::interruption_requested())
        {
            std::this_thread::yield();
        }
        // An interruption point inside StopThread would throw here. Boost ends a thread quietly on
        // this exception, so it is caught and recorded to tell an interrupted stop from other
        // outcomes.
        try
        {
            provider->StopThread();
            observer->StopThread();
            ended = true;
        }
        catch (const boost::thread_interrupted&)
        {
            interruptedOut = true;
        }
    });
    stopper.interrupt();
    stopper.join();
    EXPECT_TRUE(ended.load());
    EXPECT_FALSE(interruptedOut.load());
}

// The source threads wait on the console files instead of a timer: with a
// poll interval of an hour, only the files' changes can show in time.
class ConsoleThreadsTest : public ConsoleSourcesTest
{
protected:
    static constexpr int kHour = 60 * 60 * 1000;

    // The base class and the timers member are built before this body runs, so both can be used
    // here. A test that needs other values reads the options back, changes them and sets them
    // before it makes its sources.
    ConsoleThreadsTest()
    {
        SessionSourceOptions options;
        options.vtPollMs = kHour;
        options.framebufferPollMs = kHour;
        options.timerFactory = timers;
        console.Apply(options);
    }

    // The VT provider's emissions, from its thread.
    struct Emitted
    {
        std::mutex mutex;
        std::vector<std::uint32_t> vts;
        // Returns a copy taken under the lock, as the provider's thread may append at the same
        // time.
        std::vector<std::uint32_t> Get()
        {
            std::lock_guard<std::mutex> lock(mutex);
            return vts;
        }
        // Gives 0 before the first emission, so a wait for VT 1 cannot end early on an empty list.
        std::uint32_t Last()
        {
            std::lock_guard<std::mutex> lock(mutex);
            return vts.empty() ? 0 : vts.back();
        }
    };
    // The slot holds the provider weakly, because a strong pointer stored in the provider's own
    // signal would keep the provider alive for good. The list is shared with the slot, so an
    // emission that comes late still has somewhere to write.
    qvstd::SignalConnection Record(const std::shared_ptr<VTSessionInfoProvider>& provider,
                                   const std::shared_ptr<Emitted>& emitted)
    {
        const std::weak_ptr<VTSessionInfoProvider> weak = provider;
        return provider->RegisterSessionInformationAvailable(
            [weak, emitted](const std::shared_ptr<SysSessionInfo>&) {
                if (const auto live = weak.lock())
                {
                    std::lock_guard<std::mutex> lock(emitted->mutex);
                    emitted->vts.push_back(live->GetInfo()->GetActiveVT());
                }
            },
            true);
    }

    std::shared_ptr<qvossessiontest::ManualTimerFactory> timers =
        std::make_shared<qvossessiontest::ManualTimerFactory>();
};

TEST_F(ConsoleThreadsTest, FramebufferSessionFollowsTheDeviceFileAndTheActiveVT)
{
    qvtesting::CapturingLogSink log(100);
    // Removed before the observer starts, so that the first step is the device appearing and not a
    // session already there.
    console.RemoveFramebuffer();
    const auto observer = std::make_shared<FBSessionObserver>(manager);
    observer->StartThread();
    EXPECT_TRUE(manager->Calls().empty());
    const std::string device = console.Path("fb0");
    const std::string aside = console.Path("fb0.old");
    struct Step
    {
        const char* change;
        std::function<void()> make;
        std::string call;
        std::uint32_t vt;
    };
    // The order matters, as each step starts from the state the one before it left. After the
    // switch to tty3, for example, the sessions added by the next steps carry VT 3, because a new
    // session reads the active VT afresh. The vt of a "remove" step is not compared.
    const std::vector<Step> steps = {
        {"the device appears", [&] { console.SetDepth(32); }, "add", 1},
        {"a VT switch", [&] { console.SetActiveVT("tty3\n"); }, "update", 3},
        {"an unusable depth written through the device", [&] { console.OverwriteDepth(8); }, "remove", 0},
        {"a usable depth through the device", [&] { console.OverwriteDepth(16); }, "add", 3},
        {"the device renamed away", [&] { boost::filesystem::rename(device, aside); }, "remove", 0},
        {"the device renamed back", [&] { boost::filesystem::rename(aside, device); }, "add", 3},
        {"no terminal in front", [&] { console.SetActiveVT("tty0\n"); }, "update", kNoVT},
        {"back to a terminal", [&] { console.SetActiveVT("tty2\n"); }, "update", 2},
        {"the device replaced by one of another depth", [&] { console.SetDepth(8); }, "remove", 0},
        {"the device replaced by a usable one", [&] { console.SetDepth(24); }, "add", 2},
        {"the device removed", [&] { console.RemoveFramebuffer(); }, "remove", 0},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.change);
        // Counted before the change is made: the observer's thread may react before the next line
        // runs. The count is also the index of the first call that the change causes.
        const std::size_t before = manager->Calls().size();
        step.make();
        ASSERT_TRUE(WaitFor([&] { return manager->Calls().size() > before; }));
        const auto call = manager->Calls()[before];
        EXPECT_EQ(call.what, step.call);
        if (step.call != "remove")
        {
            EXPECT_EQ(call.session->GetVT(), step.vt);
        }
    }
    // Stopped before the total is taken, so no later call can alter it. Eleven steps must have
    // made eleven calls; a spare call in any step would show here.
    observer->StopThread();
    // Each change was one call: no change was seen half made.
    EXPECT_EQ(manager->Calls().size(), steps.size());
}

TEST_F(ConsoleThreadsTest, VirtualTerminalProviderFollowsTheActiveVTFile)
{
    const auto provider = std::make_shared<VTSessionInfoProvider>();
    const auto emitted = std::make_shared<Emitted>();
    const auto connection = Record(provider, emitted);
    provider->StartThread();
    ASSERT_TRUE(WaitFor([&] { return emitted->Last() == 1; }));
    // Waiting for each value before writing the next keeps the provider from skipping one. This is
    // what allows the exact list to be compared at the end, which also rules out repeated
    // emissions.
    for (const auto& [content, vt] : std::vector<std::pair<std::string, std::uint32_t>>{
             {"tty7\n", 7}, {"tty0\n", kNoVT}, {"tty12\n", 12}, {"tty1\n", 1}})
    {
        SCOPED_TRACE(content);
        console.SetActiveVT(content);
        // A structured binding cannot be captured by reference before C++20, so vt is copied into
        // the lambda under the same name.
        ASSERT_TRUE(WaitFor([&, vt = vt] { return emitted->Last() == vt; }));
    }
    provider->StopThread();
    EXPECT_EQ(emitted->Get(), (std::vector<std::uint32_t>{1, 7, kNoVT, 12, 1}));
}

// Without a file to watch the sources poll on their interval, as before;
// once the file is there they watch it.
TEST_F(ConsoleThreadsTest, WithoutTheFilesTheSourcesPollUntilTheyCome)
{
    qvtesting::CapturingLogSink log(300);
    console.RemoveActiveVT();
    boost::filesystem::create_directories(console.Path("dev"));
    SessionSourceOptions options = GetSessionSourceOptions();
    options.vtPollMs = 5;
    options.framebufferPollMs = 5;
    // A device in a folder that does not exist yet.
    options.framebufferDevice = console.Path("dev") + "/later/fb0";
    SetSessionSourceOptions(options);

    // Neither path can be watched now: the active VT file is removed and the device's folder is
    // missing. Arming then leaves the watch idle, and Wait merely sleeps for its time and returns
    // false.
    ConsoleWatch watch(options.activeTtyFile, options.framebufferDevice);
    watch.Arm();
    EXPECT_FALSE(watch.Watching());
    EXPECT_FALSE(watch.Wait(std::chrono::milliseconds(1)));

    const auto provider = std::make_shared<VTSessionInfoProvider>();
    const auto emitted = std::make_shared<Emitted>();
    const auto connection = Record(provider, emitted);
    const auto observer = std::make_shared<FBSessionObserver>(manager);
    provider->StartThread();
    observer->StartThread();
    console.SetActiveVT("tty4\n");
    ASSERT_TRUE(WaitFor([&] { return emitted->Last() == 4; }));
    boost::filesystem::create_directories(console.Path("dev") + "/later");
    boost::filesystem::copy_file(console.Path("fb0"), options.framebufferDevice);
    ASSERT_TRUE(WaitFor([&] { return !manager->Calls().empty(); }));
    EXPECT_EQ(manager->Calls()[0].what, "add");
    // The switch to tty4 came before the device did, so the new session must start with VT 4.
    EXPECT_EQ(manager->Calls()[0].session->GetVT(), 4u);
    console.SetActiveVT("tty5\n");
    ASSERT_TRUE(WaitFor([&] { return emitted->Last() == 5; }));
    provider->StopThread();
    observer->StopThread();

    // The same watch can be armed again, and now that the files exist it finds them.
    watch.Arm();
    EXPECT_TRUE(watch.Watching());
}

TEST_F(ConsoleThreadsTest, AWatchEndsOnWakeAndOnTheWatchedFiles)
{
    ConsoleWatch watch(console.Path("active"), console.Path("fb0"));
    watch.Arm();
    EXPECT_TRUE(watch.Watching());
    // Woken before it waits: the wait ends at once.
    watch.Wake();
    EXPECT_TRUE(watch.Wait(std::chrono::milliseconds(kHour)));
    // The device, also where the active VT is not needed.
    watch.Arm();
    // The change is made between Arm and Wait on purpose. An armed watch remembers it, so a source
    // that arms, reads the files and then waits misses nothing that happens in between.
    console.SetDepth(16);
    EXPECT_TRUE(watch.Wait(std::chrono::milliseconds(kHour), false));
    // The active VT ends a wait that needs it.
    watch.Arm();
    console.SetActiveVT("tty7\n");
    EXPECT_TRUE(watch.Wait(std::chrono::milliseconds(kHour)));
}

// A program that takes over a VT sets its mode, which tells nobody; it
// usually comes with a session. Here the depth changes unseen (as through a
// read-only descriptor) and a session that comes makes the observer look.
TEST_F(ConsoleThreadsTest, FramebufferIsLookedAtAgainWhenTheTableChanges)
{
    // The function below stays in the process-wide options after this test's locals are gone, and
    // the sources' threads call it. The depth is therefore shared and atomic.
    const auto depth = std::make_shared<std::atomic<int>>(32);
    SessionSourceOptions options = GetSessionSourceOptions();
    options.framebufferDepth = [depth](const std::string&) -> std::optional<int> { return depth->load(); };
    SetSessionSourceOptions(options);
    auto real = SysSessionInfoManager::Instance();
    // GetSession takes an int, so a CRC-32 above 2147483647 becomes a negative id with the same
    // bits.
    const int framebuffer = static_cast<int>(qvencrypt::ComputeCrc32("/dev/fb0"));
    ASSERT_NE(real->GetSession(framebuffer), nullptr);
    // Storing the depth touches no file, and the next poll is an hour away. Only the session added
    // next can make the observer look again.
    depth->store(8);
    real->AddSession(std::make_shared<TestXSession>(100, 0, 1));
    EXPECT_TRUE(WaitFor([&] { return real->GetSession(framebuffer) == nullptr; }));
    depth->store(32);
    real->RemoveSession(real->GetSession(100));
    EXPECT_TRUE(WaitFor([&] { return real->GetSession(framebuffer) != nullptr; }));
    // With the test's own hold gone, the wait ends once no other thread holds the manager either,
    // so it does not live on into the next test.
    const std::weak_ptr<ISysSessionInfoManager> weak = real;
    real.reset();
    EXPECT_TRUE(WaitFor([&] { return weak.expired(); }));
}

// This machine's own console files, read only.
TEST(RealConsoleTest, ReadsTheMachinesFilesWithoutWriting)
{
    SetSessionSourceOptions({});
    const auto provider = std::make_shared<VTSessionInfoProvider>();
    provider->Poll();
    const std::string activeFile = "/sys/devices/virtual/tty/tty0/active";
    if (boost::filesystem::exists(activeFile))
    {
        std::ifstream file(activeFile);
        std::string text;
        file >> text;
        // The same reading done by hand: "tty7" starts with tty and gives 7. "tty0", or text
        // without a number after the prefix, gives 0 and so stands for kNoVT.
        const int number = text.rfind("tty", 0) == 0 ? std::atoi(text.c_str() + 3) : 0;
        EXPECT_EQ(provider->GetInfo()->GetActiveVT(), number > 0 ? static_cast<std::uint32_t>(number) : kNoVT);
    }
    else
    {
        EXPECT_EQ(provider->GetInfo()->GetActiveVT(), kNoVT);
    }
    if (boost::filesystem::exists(activeFile))
    {
        // sysfs wakes pollers of the attribute on a VT switch: watched
        // without a timer. (A switch is not made here: it would change this
        // machine's console.)
        ConsoleWatch watch(activeFile, "");
        watch.Arm();
        // The device path is empty here, so watching the active VT file alone is enough to count
        // as watching.
        EXPECT_TRUE(watch.Watching());
        watch.Wake();
        EXPECT_TRUE(watch.Wait(std::chrono::milliseconds(1)));
    }
    const std::optional<int> depth = FBSessionObserver::ReadFramebufferDepth("/dev/fb0");
    // Only the absence of the device has a known answer. What a present one reports depends on the
    // machine, so nothing is expected of it.
    if (!boost::filesystem::exists("/dev/fb0"))
    {
        EXPECT_FALSE(depth.has_value());
    }
}

}  // namespace
}  // namespace qvossession
