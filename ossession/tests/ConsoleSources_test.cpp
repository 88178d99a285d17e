#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "foundation/qvencrypt/Crc32.h"
#include "foundation/testing/CapturingLogSink.h"
#include "ossession/qvossession/FBSessionObserver.h"
#include "ossession/qvossession/VTSessionInfoProvider.h"
#include "ossession/testing/ConsoleFixture.h"
#include "ossession/testing/RecordingSessionManager.h"
#include "ossession/testing/TestSessions.h"

namespace qvossession
{
namespace
{

using qvossessiontest::ConsoleFixture;
using qvossessiontest::RecordingSessionManager;
using qvossessiontest::TestXSession;

class ConsoleSourcesTest : public ::testing::Test
{
protected:
    ConsoleFixture console;
    std::shared_ptr<RecordingSessionManager> manager = std::make_shared<RecordingSessionManager>();
};

TEST_F(ConsoleSourcesTest, VirtualTerminalInformationFollowsTheActiveVT)
{
    const auto provider = std::make_shared<VTSessionInfoProvider>();
    std::vector<std::uint32_t> emitted;
    const auto connection = provider->RegisterSessionInformationAvailable(
        [&](const std::shared_ptr<SysSessionInfo>& info) {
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
    EXPECT_TRUE(provider->IsAvailable());
    EXPECT_FALSE(provider->IsReliable());
}

TEST_F(ConsoleSourcesTest, UnreadableConsoleIsLoggedOnceThenRateLimited)
{
    qvtesting::CapturingLogSink log;
    console.RemoveActiveVT();
    const auto provider = std::make_shared<VTSessionInfoProvider>();
    for (int round = 0; round < 3; ++round)
    {
        provider->Poll();
    }
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_FALSE(lines[0].rateLimitKey.has_value());
    EXPECT_TRUE(lines[1].rateLimitKey.has_value());
    EXPECT_TRUE(lines[2].rateLimitKey.has_value());
    for (const auto& line : lines)
    {
        EXPECT_EQ(line.text, L"VTSessionInfoProvider: cannot read the active virtual terminal");
        EXPECT_EQ(line.level, 300);
    }
}

TEST_F(ConsoleSourcesTest, VirtualTerminalServesOnlyUntrustedX11Sessions)
{
    qvtesting::CapturingLogSink log(200);
    const auto provider = std::make_shared<VTSessionInfoProvider>();
    console.SetActiveVT("tty2\n");
    provider->Poll();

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

    const auto framebuffer = std::make_shared<FBSession>(3, "/dev/fb0");
    framebuffer->SetReliable(false);
    EXPECT_EQ(provider->ApplySessionInformation(framebuffer), 0);
    EXPECT_EQ(provider->ApplySessionInformation(nullptr), 0);

    const auto noVT = std::make_shared<TestXSession>(4, 5);
    EXPECT_EQ(provider->ApplySessionInformation(noVT), 0);
    EXPECT_EQ(provider->ApplySessionInformation(noVT), 0);
    EXPECT_EQ(log.Texts(),
              std::vector<std::wstring>(2, L"VTSessionInfoProvider: Failed setting VT for session 4 on display ':5'"));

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
    const auto session = calls[0].session;
    EXPECT_EQ(session->GetUnsignedId(), qvencrypt::ComputeCrc32("/dev/fb0"));
    EXPECT_EQ(session->GetKey(), "/dev/fb0");
    EXPECT_EQ(session->GetVT(), 1u);
    // The fake console has no VT mode (255): never active.
    EXPECT_FALSE(session->IsActive());

    manager->ClearCalls();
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
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].session->GetVT(), kNoVT);
    EXPECT_FALSE(calls[0].session->IsActive());
}

TEST_F(ConsoleSourcesTest, MissingFramebufferIsNoSession)
{
    qvtesting::CapturingLogSink log(100);
    console.RemoveFramebuffer();
    const auto observer = std::make_shared<FBSessionObserver>(manager);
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
    EXPECT_FALSE(manager->Calls().empty());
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
        const int number = text.rfind("tty", 0) == 0 ? std::atoi(text.c_str() + 3) : 0;
        EXPECT_EQ(provider->GetInfo()->GetActiveVT(), number > 0 ? static_cast<std::uint32_t>(number) : kNoVT);
    }
    else
    {
        EXPECT_EQ(provider->GetInfo()->GetActiveVT(), kNoVT);
    }
    const std::optional<int> depth = FBSessionObserver::ReadFramebufferDepth("/dev/fb0");
    if (!boost::filesystem::exists("/dev/fb0"))
    {
        EXPECT_FALSE(depth.has_value());
    }
}

}  // namespace
}  // namespace qvossession
