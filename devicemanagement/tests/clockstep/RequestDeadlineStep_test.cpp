// The control center's request deadline while the wall clock is set back:
// this executable links a library that moves its CLOCK_REALTIME,
// gettimeofday and time. The deadline runs from the request on the
// monotonic clock, so a step between the request and the plain answer that
// arms its timer neither extends nor shortens it.

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devicemanagement/qvinterprocessbase/DeviceManagement/ControlCenterIPCImplementation.h"
#include "foundation/testing/WallClockShift.h"
#include "ipc/testing/ManualTimerFactory.h"
#include "ipc/testing/RecordingInterProcess.h"

namespace
{

using qvbcommand::BCommand;
using qvinterprocessbase::IInterProcessBase;
using qvinterprocessbase::DeviceManagement::ControlCenterIPCImplementation;

TEST(RequestDeadlineStep, AStepBeforeTheAnswerLeavesTheDeadlineWhereItWas)
{
    const struct
    {
        const char* name;
        std::int64_t seconds;
    } steps[] = {{"back an hour", -3600}, {"ahead a day", 24 * 3600}};
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.name);
        qv_test_reset_wall_clock();
        auto ipc = std::make_shared<qvtesting::RecordingInterProcess>();
        std::shared_ptr<IInterProcessBase> current = ipc;
        auto timers = qvtesting::ManualTimerFactory::Create();
        auto link = ControlCenterIPCImplementation::Create([current] { return current; }, timers);
        std::vector<std::string> outcomes;
        link->RequestFunction17(true, [&](bool ok, std::uint32_t code) {
            outcomes.push_back(std::to_string(ok) + "," + std::to_string(code));
        });
        const auto request = ipc->SentCommands().back();
        ASSERT_TRUE(request.callback);

        qv_test_shift_wall_clock(step.seconds);
        // The main daemon's plain answer arms the request's time-out.
        BCommand plain(71, 1, nullptr);
        plain.SetParamUInt32(250, request.command.GetParamUInt32(255).second);
        request.callback(plain, qvclientbase::BCommandCallback::OK);
        std::vector<std::shared_ptr<qvtesting::ManualTimer>> pending;
        for (const auto& timer : timers->LiveTimers())
        {
            if (timer->IsPending())
            {
                pending.push_back(timer);
            }
        }
        ASSERT_EQ(pending.size(), 1u);
        const auto left = pending[0]->LastDuration();
        EXPECT_LE(left, boost::posix_time::seconds(180));
        EXPECT_GT(left, boost::posix_time::seconds(170));
        EXPECT_TRUE(pending[0]->Fire());
        EXPECT_EQ(outcomes, std::vector<std::string>{"0,7"});
    }
    qv_test_reset_wall_clock();
}

}  // namespace
