// The limits of their own of the kinds of command the main daemon sends
// (ReceivedCommandLimits), against the service's IPC object wired as the
// service wires it, over a real loopback link to the stand-in: one table
// over every kind with a limit. A command one byte above its kind's limit
// is dropped before any handler sees it, with a line, and the link stays
// ready; one at the limit reaches its handler. Kinds without a limit of
// their own take commands far above every limit, and an ordinary setting
// still arrives afterwards. The peer check reads the real proc file system
// (the stand-in listens in this process, as root).

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "devicemanagement/qvinterprocessbase/DeviceManagement/ControlCenterInstallation.h"
#include "foundation/testing/CapturingLogSink.h"
#include "ipc/qvinterprocessbase/IpcSettings.h"
#include "ipc/qvinterprocessbase/PeerValidator.h"
#include "ipc/qvprocessconnector/IpcFrame.h"
#include "ipc/testing/ManualTimerFactory.h"
#include "ipc/testing/TestInterProcessClient.h"
#include "monitoring/qvpelmoramonitoring/ControlCenterCommandChannel.h"
#include "monitoring/qvpelmoramonitoring/InterProcessMonitoring.h"
#include "monitoring/qvpelmoramonitoring/ReceivedCommandLimits.h"
#include "monitoringdata/RemoteManagementHelper/AckWrapper.h"
#include "settings/qvremotesettings/IpcRemoteSettingsHandler.h"
#include "settings/qvsettings/Settings.h"
#include "settings/qvsettings/SettingsAccessAdapter.h"
#include "tests/support/StandinControlCenter.h"
#include "tests/support/StandinHostileCommands.h"
#include "tests/support/StandinIpcScripts.h"
#include "tests/support/StandinMainDaemon.h"
#include "tests/support/StandinSettingsDelivery.h"

namespace
{

using namespace std::chrono_literals;
using qvbcommand::BCommand;
using qvinterprocessbase::InterProcessBase;
using qvpelmoramonitoring::InterProcessMonitoring;

// A parameter no handler reads.
constexpr std::uint8_t kFillerParam = 200;
// Control_TerminateProcess: its handling ends the communication, as it
// should; only its oversize case is sent.
constexpr std::uint8_t kTerminateType = 12;
// Far above every limit of its own, far below the frame limit.
constexpr std::size_t kLargeUnlimited = 8 * 1024 * 1024;

// A command of the kind whose binary form takes exactly `size` bytes.
std::vector<std::uint8_t> FrameOfSize(std::uint8_t commandClass, std::uint8_t commandType, std::size_t size)
{
    BCommand command(commandType, commandClass, nullptr);
    command.SetParamEmpty(kFillerParam);
    const std::size_t overhead = command.GetSerializedSize();
    const std::vector<std::uint8_t> filler(size - overhead, 0x5a);
    command.SetParamData(kFillerParam, filler.data(), filler.size());
    EXPECT_EQ(command.GetSerializedSize(), size);
    const qvstd::ByteArray frame = qvprocessconnector::BuildFrame(command);
    return std::vector<std::uint8_t>(frame.begin(), frame.end());
}

std::wstring DropLine(std::uint8_t commandClass, std::uint8_t commandType)
{
    return L"dropped CC=" + std::to_wstring(commandClass) + L" CT=" + std::to_wstring(commandType) + L" of ";
}

// The registration answers (1/2) the service sent.
std::size_t RegistrationAnswersSent(const qvstandin::StandinMainDaemon& daemon)
{
    std::size_t count = 0;
    for (const BCommand& command : daemon.GetReceivedCommands())
    {
        count += command.GetCommandClass() == 1 && command.GetCommandType() == 2 ? 1 : 0;
    }
    return count;
}

class CommandSizeLimitsStandin : public testing::Test
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
        {
            GTEST_SKIP() << "the peer check needs a root-owned stand-in";
        }
        qvstandin::ScriptRegistration(m_daemon);
        qvstandin::ScriptDisconnectClosesLink(m_daemon);
        qvstandin::ScriptControlCenter(m_daemon);
        RemoteManagementHelper::RegisterIpcHooks();
        qvinterprocessbase::DeviceManagement::InstallControlCenter();

        m_settings->RegisterProperty(L"Is_Logged_In", qvsettings::PropertyValue(false), 0x104000060cull);
        // No limits in the options: the service's own apply.
        qvinterprocessbase::InterProcessOptions options;
        options.timerFactory = m_timers;
        options.peerValidator = std::make_shared<qvinterprocessbase::ProcNetPeerValidator>("/proc", 0);
        options.shutdownState = std::make_shared<qvinterprocessbase::IpcShutdownState>();
        options.ownSessionId = [] { return 0xFFFFFFFFu; };
        const auto channels = [] {
            return std::vector<std::shared_ptr<qvpelmoramonitoring::IManagerCommandChannel>>{
                std::make_shared<qvpelmoramonitoring::ControlCenterCommandChannel>()};
        };
        m_ipc = std::make_shared<InterProcessMonitoring>(
            std::weak_ptr<qvpelmoramonitoring::MonitoringController>(), qvversion::BuildVersion(15, 2, 7, L"", "", L""),
            std::make_shared<qvsettings::SettingsAccessAdapter>(m_settings), channels, nullptr, std::move(options),
            ::testing::TempDir() + "no-such-folder/global.conf");
        qvinterprocessbase::SetProcessIpc(m_ipc);
        qvinterprocessbase::DeviceManagement::CompleteSendCallbacksOnLinkDrop(*m_ipc);
        m_ipc->SetRemoteSettingsHandler(
            qvhelper::CreateSettingsReception(qvstd::nn_shared_ptr<qvsettings::Settings>(m_settings), m_ipc));
        m_ipc->SetReadyToProcessCommands(true);

        auto settings = std::make_shared<qvinterprocessbase::IpcSettings>(
            m_daemon.Port(), false, false, qvinterprocessbase::IpcAuthSettings::Defaults());
        m_connect = std::async(std::launch::async, [ipc = m_ipc, settings] {
                        return ipc->ConnectToOtherProcess(std::nullopt, true, true, settings);
                    }).share();
        ASSERT_EQ(m_connect.wait_for(60s), std::future_status::ready);
        ASSERT_EQ(m_connect.get(), InterProcessBase::kConnectSucceeded);
        ASSERT_TRUE(m_daemon.WaitForCommand(qvstandin::IsCommand(1, 60)));
    }

    void TearDown() override
    {
        if (m_ipc)
        {
            m_ipc->ShutDown(qvinterprocessbase::UserEnd, false);
            m_timers->RunCancelled();
        }
        qvinterprocessbase::SetProcessIpc(nullptr);
        qvinterprocessbase::DeviceManagement::SetControlCenterImplementation(nullptr);
        m_ipc.reset();
    }

    // Sends the frame, then a registration the service answers: once the
    // answer is there, everything before it on the link has been handled
    // (received commands run in arrival order).
    bool SendAndWait(std::vector<std::uint8_t> frame)
    {
        const std::size_t answered = RegistrationAnswersSent(m_daemon);
        return m_daemon.SendRaw(std::move(frame)) && m_daemon.Send(qvstandin::MakeInitIpcOfType(0x2, 4711)) &&
               qvtesting::WaitUntil([&] { return RegistrationAnswersSent(m_daemon) > answered; });
    }

    qvstandin::StandinMainDaemon m_daemon;
    std::shared_ptr<qvtesting::ManualTimerFactory> m_timers = qvtesting::ManualTimerFactory::Create();
    std::shared_ptr<qvsettings::Settings> m_settings = std::make_shared<qvsettings::Settings>(
        L"1.0", qvsettings::PropertyFlag::ScopeMachine, qvsettings::Settings::ConverterList{}, false, 4, nullptr);
    std::shared_ptr<InterProcessMonitoring> m_ipc;
    std::shared_future<std::int32_t> m_connect;
};

TEST_F(CommandSizeLimitsStandin, EveryKindAboveItsLimitIsDroppedAndTheLinkStays)
{
    const auto limits = qvpelmoramonitoring::ReceivedCommandLimits().GetLimits();
    // The table covers the settings delivery, the configuration hub and the
    // link's own messages.
    ASSERT_GE(limits.size(), 16u);
    const std::size_t connections = m_daemon.GetConnectionCount();
    for (const auto& [kind, limit] : limits)
    {
        const auto [commandClass, commandType] = kind;
        SCOPED_TRACE("class " + std::to_string(commandClass) + " type " + std::to_string(commandType) + " limit " +
                     std::to_string(limit));
        ASSERT_LT(limit, qvprocessconnector::kDefaultMaxPayloadLength / 8);
        {
            qvtesting::CapturingLogSink log;
            ASSERT_TRUE(SendAndWait(FrameOfSize(commandClass, commandType, limit + 1)));
            EXPECT_TRUE(log.Contains(qvapplog::LogLevel::Error,
                                     DropLine(commandClass, commandType) + std::to_wstring(limit + 1) + L" bytes"))
                << log.Dump();
            EXPECT_EQ(m_ipc->GetState(), InterProcessBase::StateReady);
            EXPECT_EQ(m_daemon.GetConnectionCount(), connections);
        }
        if (commandType == kTerminateType && commandClass == 1)
        {
            continue;
        }
        qvtesting::CapturingLogSink log;
        ASSERT_TRUE(SendAndWait(FrameOfSize(commandClass, commandType, limit)));
        EXPECT_FALSE(log.Contains(DropLine(commandClass, commandType))) << log.Dump();
    }

    // Kinds without a limit of their own: a control-center packet, an
    // answer nobody waits for.
    for (const auto& [commandClass, commandType] : {std::pair<std::uint8_t, std::uint8_t>{1, 71}, {3, 200}})
    {
        SCOPED_TRACE("class " + std::to_string(commandClass) + " type " + std::to_string(commandType));
        qvtesting::CapturingLogSink log;
        ASSERT_TRUE(SendAndWait(FrameOfSize(commandClass, commandType, kLargeUnlimited)));
        EXPECT_FALSE(log.Contains(L"dropped CC=")) << log.Dump();
    }

    // The link carries an ordinary setting as before.
    EXPECT_EQ(m_ipc->GetState(), InterProcessBase::StateReady);
    EXPECT_EQ(m_daemon.GetConnectionCount(), connections);
    EXPECT_FALSE(m_settings->GetBool(L"Is_Logged_In"));
    const qvstd::ByteArray setting = qvprocessconnector::BuildFrame(
        qvstandin::MakeSetProperty(u"Is_Logged_In", qvstandin::BoolBytes(true), qvstandin::kFlagBool));
    ASSERT_TRUE(SendAndWait(std::vector<std::uint8_t>(setting.begin(), setting.end())));
    EXPECT_TRUE(m_settings->GetBool(L"Is_Logged_In"));
}

}  // namespace
