// The background answer to "which session is this process in": it follows
// the real session manager (over a fake console) as sessions come and go,
// and a lookup held by a session source that does not answer holds neither
// the readers nor the stop.

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "foundation/qvencrypt/Crc32.h"
#include "foundation/testing/CapturingLogSink.h"
#include "ossession/qvossession/OwnSessionCache.h"
#include "ossession/qvossession/SysSessionInfoManager.h"
#include "ossession/testing/ConsoleFixture.h"
#include "ossession/testing/ManualTimerFactory.h"
#include "ossession/testing/TestSessions.h"
#include "ossession/testing/WaitFor.h"

namespace qvossession
{
namespace
{

using namespace std::chrono_literals;
using qvossessiontest::ConsoleFixture;
using qvossessiontest::TestXSession;
using qvossessiontest::WaitFor;

class OwnSessionCacheTest : public ::testing::Test
{
protected:
    OwnSessionCacheTest()
    {
        SessionSourceOptions options;
        options.timerFactory = std::make_shared<qvossessiontest::ManualTimerFactory>();
        console.Apply(options);
    }

    const int framebufferId = static_cast<int>(qvencrypt::ComputeCrc32("/dev/fb0"));
    ConsoleFixture console;
};

TEST_F(OwnSessionCacheTest, FollowsTheTableAsSessionsComeAndGo)
{
    OwnSessionCache cache;
    EXPECT_EQ(cache.OwnSessionIdOrNone(), OwnSessionCache::kNoSession);
    cache.Start();
    ASSERT_TRUE(cache.WaitForAnswer(20s));
    // Outside every session; the framebuffer console is the only one.
    EXPECT_EQ(cache.OwnSessionId(), -1);
    EXPECT_EQ(cache.OwnSessionIdOrNone(), OwnSessionCache::kNoSession);
    EXPECT_EQ(cache.FirstSessionId(), framebufferId);

    // The process joins the framebuffer session, and a lower one comes: the
    // next change of the table brings both.
    console.AddProcess(static_cast<int>(::getpid()), std::string("QV_SESSIONTYPE=F\0", 17));
    const auto manager = SysSessionInfoManager::Instance();
    const auto added = std::make_shared<TestXSession>(100, 0, 1);
    manager->AddSession(added);
    ASSERT_TRUE(WaitFor([&] { return cache.FirstSessionId() == 100; }));
    ASSERT_TRUE(WaitFor([&] { return cache.OwnSessionId() == framebufferId; }));
    EXPECT_EQ(cache.OwnSessionIdOrNone(), static_cast<std::uint32_t>(framebufferId));

    manager->RemoveSession(added);
    ASSERT_TRUE(WaitFor([&] { return cache.FirstSessionId() == framebufferId; }));

    // After the stop the answers stay; nothing asks any more.
    cache.Stop();
    manager->AddSession(std::make_shared<TestXSession>(50, 0, 1));
    ASSERT_TRUE(WaitFor([&] { return manager->GetSession(50) != nullptr; }));
    EXPECT_EQ(cache.FirstSessionId(), framebufferId);
    EXPECT_EQ(cache.OwnSessionId(), framebufferId);
}

// Holds the manager's start, as a session source does that waits for an X
// server that stopped answering.
struct HeldStart
{
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
    std::weak_ptr<ISysSessionInfoManager> handedOut;

    std::shared_ptr<ISysSessionInfoManager> Start()
    {
        {
            std::unique_lock<std::mutex> lock(mutex);
            entered = true;
            changed.notify_all();
            changed.wait_for(lock, 60s, [&] { return open; });
        }
        auto manager = SysSessionInfoManager::Instance();
        const std::lock_guard<std::mutex> lock(mutex);
        handedOut = manager;
        return manager;
    }
};

TEST_F(OwnSessionCacheTest, AHeldLookupHoldsNeitherTheReadersNorTheStop)
{
    qvtesting::CapturingLogSink log;
    const auto held = std::make_shared<HeldStart>();
    auto cache = std::make_unique<OwnSessionCache>([held] { return held->Start(); });
    cache->Start();
    {
        std::unique_lock<std::mutex> lock(held->mutex);
        ASSERT_TRUE(held->changed.wait_for(lock, 20s, [&] { return held->entered; }));
    }
    EXPECT_FALSE(cache->OwnSessionId().has_value());
    EXPECT_FALSE(cache->FirstSessionId().has_value());
    EXPECT_EQ(cache->OwnSessionIdOrNone(), OwnSessionCache::kNoSession);

    // Returns although the lookup still runs.
    cache->Stop(0ms);
    EXPECT_TRUE(log.Contains(L"OwnSessionCache: the session lookup is still running, not waiting for it"));

    // The lookup comes back later: it asks nothing and lets the manager go
    // (on its own thread, which ends with that).
    {
        const std::lock_guard<std::mutex> lock(held->mutex);
        held->open = true;
        held->changed.notify_all();
    }
    EXPECT_FALSE(cache->WaitForAnswer(20s));
    EXPECT_FALSE(cache->OwnSessionId().has_value());
    // The manager's own worker may still hold it for an event it was
    // handling when the lookup let go; no holder of ours may keep it.
    EXPECT_TRUE(WaitFor([&] {
        const std::lock_guard<std::mutex> lock(held->mutex);
        return held->handedOut.expired();
    }));
    EXPECT_FALSE(log.Contains(L"GetOwnProcessSession")) << log.Dump();
    EXPECT_FALSE(log.Contains(L"OwnSessionCache: own session")) << log.Dump();
    cache.reset();
}

TEST_F(OwnSessionCacheTest, AManagerThatCannotStartMeansNoSession)
{
    qvtesting::CapturingLogSink log;
    const struct
    {
        const char* name;
        OwnSessionCache::ManagerSource source;
    } cases[] = {
        {"throws", []() -> std::shared_ptr<ISysSessionInfoManager> { throw std::runtime_error("no sources"); }},
        {"none", []() -> std::shared_ptr<ISysSessionInfoManager> { return nullptr; }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        OwnSessionCache cache(c.source);
        cache.Start();
        ASSERT_TRUE(cache.WaitForAnswer(20s));
        EXPECT_EQ(cache.OwnSessionId(), -1);
        EXPECT_EQ(cache.FirstSessionId(), -1);
        EXPECT_EQ(cache.OwnSessionIdOrNone(), OwnSessionCache::kNoSession);
        cache.Stop();
    }
    EXPECT_TRUE(log.Contains(L"OwnSessionCache: starting the session manager")) << log.Dump();
}

}  // namespace
}  // namespace qvossession
