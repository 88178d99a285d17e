// The main daemon's clock under a wall clock that is set back an hour and
// ahead a day while the link stands, as time sync does to a machine that
// booted with a wrong clock: this executable links a library that moves
// its CLOCK_REALTIME, gettimeofday and time while the boot clock goes on,
// so the stand-in main daemon on loopback (its time comes from the same
// wall clock, as the real daemon's on the same machine) and the IPC
// client see the same step. The router time must follow each step at once,
// on the same link.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/testing/CapturingLogSink.h"
#include "foundation/testing/WallClockShift.h"
#include "ipc/qvinterprocessbase/IpcRouterClock.h"
#include "ipc/qvinterprocessbase/IpcSettings.h"
#include "ipc/qvinterprocessbase/PeerValidator.h"
#include "ipc/testing/ManualTimerFactory.h"
#include "ipc/testing/TestInterProcessClient.h"
#include "tests/support/StandinIpcScripts.h"
#include "tests/support/StandinMainDaemon.h"

namespace
{

namespace pt = boost::posix_time;
using qvinterprocessbase::InterProcessBase;

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 24 * kHour;

// How far the router time is from the main daemon's (the wall clock of
// this process, which the stand-in sends).
pt::time_duration Skew(const pt::ptime& routerTime)
{
    const pt::time_duration skew = routerTime - pt::microsec_clock::universal_time();
    return skew.is_negative() ? skew.invert_sign() : skew;
}

class RouterClockStep : public testing::Test
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
        {
            GTEST_SKIP() << "the peer check needs a root-owned stand-in";
        }
    }

    void TearDown() override
    {
        qv_test_reset_wall_clock();
        if (m_client)
        {
            m_client->GetConnectedEvent().Notify(InterProcessBase::kConnectedEventGivenUp, true);
            if (m_connect.valid())
            {
                m_connect.wait();
            }
            m_client->ShutDown(qvinterprocessbase::UserEnd, false);
            m_timers->RunCancelled();
        }
    }

    std::shared_ptr<qvtesting::ManualTimerFactory> m_timers = qvtesting::ManualTimerFactory::Create();
    std::shared_ptr<qvtesting::TestInterProcessClient> m_client;
    std::shared_future<std::int32_t> m_connect;
};

TEST_F(RouterClockStep, TheRouterTimeFollowsStepsOfTheWallClockOnTheSameLink)
{
    // Declared before the stand-in: its threads call back into them until it
    // is gone.
    std::mutex mutex;
    std::vector<std::uint32_t> requests;
    qvstandin::StandinMainDaemon daemon;
    qvstandin::ScriptRegistration(daemon);
    qvstandin::ScriptDisconnectClosesLink(daemon);
    qvstandin::ScriptRouterTime(daemon, [&](std::uint32_t kind, const std::string&) {
        const std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(kind);
    });

    InterProcessBase::Options options;
    options.timerFactory = m_timers;
    options.peerValidator = std::make_shared<qvinterprocessbase::ProcNetPeerValidator>("/proc", 0);
    options.shutdownState = std::make_shared<qvinterprocessbase::IpcShutdownState>();
    m_client = qvtesting::TestInterProcessClient::Create(std::move(options));
    const auto settings = std::make_shared<qvinterprocessbase::IpcSettings>(
        daemon.Port(), false, false, qvinterprocessbase::IpcAuthSettings::Defaults());
    const auto client = m_client;
    m_connect = std::async(std::launch::async, [client, settings] {
                    return client->ConnectToOtherProcess(std::nullopt, true, true, settings);
                }).share();
    ASSERT_EQ(m_connect.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_EQ(m_connect.get(), 0);
    m_client->SetReadyToProcessCommands(true);

    const auto clock = m_client->SubscribeToRouterClock();
    ASSERT_TRUE(qvtesting::WaitUntil([&] { return !clock->Now().is_not_a_date_time(); }))
        << "the stand-in's time never came";
    EXPECT_LT(Skew(clock->Now()), pt::seconds(1));

    const struct
    {
        const char* name;
        std::int64_t seconds;
    } steps[] = {{"back an hour", -kHour}, {"ahead a day", kDay + kHour}, {"back a day", -kDay}};
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.name);
        qvtesting::CapturingLogSink log;
        qv_test_shift_wall_clock(step.seconds);
        // At once: before any answer of the daemon can have come.
        EXPECT_LT(Skew(clock->Now()), pt::seconds(1)) << log.Dump();
        EXPECT_TRUE(log.Contains(L"IpcRouterClock: the wall clock was set by")) << log.Dump();
    }
    // All on the first link.
    EXPECT_LT(Skew(clock->Now()), pt::seconds(1));
    EXPECT_EQ(daemon.GetConnectionCount(), 1u);
    EXPECT_EQ(m_client->GetState(), InterProcessBase::StateReady);
    const std::lock_guard<std::mutex> lock(mutex);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front(), 0u) << "the subscription";
}

}  // namespace
