// The service's link to the main daemon starts without holding its caller
// (the service frame's thread, which must see a stop request), and a
// shutdown ends an attempt that the main daemon holds, whatever it does:
// against the stand-in on loopback, one that turns every link away at once
// and one that authenticates and never answers the registration.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "foundation/testing/CapturingLogSink.h"
#include "ipc/qvinterprocessbase/IpcControlProtocol.h"
#include "ipc/qvinterprocessbase/IpcShutdownState.h"
#include "ipc/qvinterprocessbase/PeerValidator.h"
#include "ipc/testing/TestInterProcessClient.h"
#include "monitoring/qvpelmoraservicebase/InterProcessWrapper.h"
#include "monitoring/tests/CheckTestSupport.h"
#include "tests/support/StandinMainDaemon.h"

namespace
{

using namespace std::chrono_literals;
namespace ipc_control = qvinterprocessbase::ipc_control;

enum class Fault
{
    ClosesEveryLink,
    NeverAnswersRegistration,
};

TEST(ConnectionStartTest, StartReturnsAndAShutdownEndsAnAttemptTheMainDaemonHolds)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "the peer check needs a root-owned stand-in";
    }
    struct Case
    {
        const char* name;
        Fault fault;
    };
    const Case cases[] = {
        {"closes every link at once", Fault::ClosesEveryLink},
        {"never answers Control_InitIPC", Fault::NeverAnswersRegistration},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        qvtesting::CapturingLogSink log;
        // Authenticates every client; answers nothing that is not scripted.
        qvstandin::StandinMainDaemon daemon;
        daemon.CloseNewConnections(c.fault == Fault::ClosesEveryLink);
        const checktest::TempDir folder;
        const std::string globalConfiguration =
            folder
                .Write("global.conf",
                       "Quorvantis Global Settings\n# It is not recommended to edit this file "
                       "manually\n\n\n[int32] IPC_Port_Service = " +
                           std::to_string(daemon.Port()) + "\n")
                .string();

        qvinterprocessbase::InterProcessOptions options;
        options.peerValidator = std::make_shared<qvinterprocessbase::ProcNetPeerValidator>("/proc", 0);
        options.shutdownState = std::make_shared<qvinterprocessbase::IpcShutdownState>();
        options.ownSessionId = [] { return 0xFFFFFFFFu; };
        const auto ipc = std::make_shared<qvpelmoraservicebase::InterProcessWrapper>(
            0x8000, qvversion::BuildVersion(15, 2, 7, L"", "", L""), nullptr, nullptr, std::move(options),
            globalConfiguration);

        std::atomic<int> firstAttemptsDone{0};
        std::future<void> started =
            std::async(std::launch::async, [&] { ipc->StartConnection(0ms, [&](bool) { ++firstAttemptsDone; }); });
        // Whatever fails below, the attempt ends before the frame is left:
        // the start (and the attempt it may hold) ends with the shutdown.
        struct ShutdownAtExit
        {
            ~ShutdownAtExit()
            {
                ipc->ShutDown(qvinterprocessbase::UserEnd, false);
                started.wait();
            }
            const std::shared_ptr<qvpelmoraservicebase::InterProcessWrapper>& ipc;
            std::future<void>& started;
        } shutdownAtExit{ipc, started};

        // The attempt reaches the main daemon and is held there: turned away
        // again and again, or left waiting for the registration's answer.
        if (c.fault == Fault::ClosesEveryLink)
        {
            ASSERT_TRUE(qvtesting::WaitUntil([&] { return daemon.GetConnectionCount() >= 3; }));
        }
        else
        {
            ASSERT_TRUE(daemon.WaitForCommand([](const qvbcommand::BCommand& command) {
                return command.GetCommandClass() == ipc_control::kCommandClass &&
                       command.GetCommandType() == ipc_control::ToByte(ipc_control::ControlType::kInitIpc);
            }));
        }
        EXPECT_EQ(started.wait_for(qvstandin::StandinMainDaemon::kDefaultWait), std::future_status::ready)
            << "the start waits for the link";
        EXPECT_EQ(firstAttemptsDone.load(), 0) << "the attempt ended before the shutdown";

        ipc->ShutDown(qvinterprocessbase::UserEnd, false);
        started.wait();
        EXPECT_TRUE(log.Contains(L"InterProcessBase::WaitForConnect: IPC connection was aborted."));
        EXPECT_FALSE(log.Contains(L"connection attempt did not end in time"));
        // An attempt that the shutdown ended says nothing about the link.
        EXPECT_EQ(firstAttemptsDone.load(), 0);
    }
}

}  // namespace
