// Commands a misbehaving main daemon sends on a ready link, each of a kind
// that makes the service write a line per command, against the service's
// IPC object wired as the service wires it (the control-center channel, the
// settings reception, the secure network) over a real loopback link to the
// stand-in. For every kind, hundreds of commands must not write hundreds of
// lines: every line they cause goes through the rate limit (the logger lets
// a few through per call site and interval and counts the rest), and none
// carries the peer's control bytes into the log. The peer check reads the
// real proc file system (the stand-in listens in this process, as root).

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "devicemanagement/qvinterprocessbase/DeviceManagement/ControlCenterInstallation.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/testing/CapturingLogSink.h"
#include "ipc/qvinterprocessbase/IpcSettings.h"
#include "ipc/qvinterprocessbase/PeerValidator.h"
#include "ipc/testing/ManualTimerFactory.h"
#include "ipc/testing/TestInterProcessClient.h"
#include "monitoring/qvpelmoramonitoring/ControlCenterCommandChannel.h"
#include "monitoring/qvpelmoramonitoring/InterProcessMonitoring.h"
#include "monitoringdata/RemoteManagementHelper/AckWrapper.h"
#include "settings/qvremotesettings/IpcRemoteSettingsHandler.h"
#include "settings/qvsettings/Settings.h"
#include "settings/qvsettings/SettingsAccessAdapter.h"
#include "tests/support/StandinControlCenter.h"
#include "tests/support/StandinHostileCommands.h"
#include "tests/support/StandinIpcScripts.h"
#include "tests/support/StandinMainDaemon.h"

namespace
{

using namespace std::chrono_literals;
using qvbcommand::BCommand;
using qvinterprocessbase::InterProcessBase;
using qvpelmoramonitoring::InterProcessMonitoring;

// Per kind; far more than the rate limit lets through in one interval.
constexpr std::size_t kCommandsPerKind = 300;
// Lines outside the rate limit a kind may cause in all (none of them per
// command).
constexpr std::size_t kUnlimitedLines = 3;

// The registration answers (1/2) the service sent.
std::size_t Answers(const qvstandin::StandinMainDaemon& daemon)
{
    std::size_t count = 0;
    for (const BCommand& command : daemon.GetReceivedCommands())
    {
        count += command.GetCommandClass() == 1 && command.GetCommandType() == 2 ? 1 : 0;
    }
    return count;
}

// A character the peer must not be able to put into a line: terminal
// escapes, other C0 controls than the line structure of a hex dump, C1
// controls.
bool IsForeignControl(wchar_t c)
{
    return (c < 0x20 && c != L'\n' && c != L'\r' && c != L'\t') || (c >= 0x7f && c < 0xa0);
}

class HostileCommandsStandin : public testing::Test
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
        // The link-up's registrations of the manager commands (six types)
        // follow "Control_IPC_Connected"; they are no part of a flood.
        for (int i = 0; i < 6; ++i)
        {
            ASSERT_TRUE(m_daemon.WaitForCommand(qvstandin::IsControlCenterFunction(1)));
        }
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

    // Sends the frames, then a registration the service answers: once the
    // answer is there, everything before it on the link has been handled
    // (received commands run in arrival order).
    bool SendAndWait(const std::vector<std::uint8_t>& frame, std::size_t count)
    {
        std::vector<std::uint8_t> block;
        for (std::size_t i = 0; i < count; ++i)
        {
            block.insert(block.end(), frame.begin(), frame.end());
        }
        const std::size_t answered = Answers(m_daemon);
        return m_daemon.SendRaw(std::move(block)) && m_daemon.Send(qvstandin::MakeInitIpcOfType(0x2, 4711)) &&
               qvtesting::WaitUntil([&] { return Answers(m_daemon) > answered; });
    }

    qvstandin::StandinMainDaemon m_daemon;
    std::shared_ptr<qvtesting::ManualTimerFactory> m_timers = qvtesting::ManualTimerFactory::Create();
    std::shared_ptr<qvsettings::Settings> m_settings = std::make_shared<qvsettings::Settings>(
        L"1.0", qvsettings::PropertyFlag::ScopeMachine, qvsettings::Settings::ConverterList{}, false, 4, nullptr);
    std::shared_ptr<InterProcessMonitoring> m_ipc;
    std::shared_future<std::int32_t> m_connect;
};

TEST_F(HostileCommandsStandin, EveryLineAFloodOfOneKindCausesGoesThroughTheRateLimit)
{
    for (const std::string& kind : qvstandin::HostileCommandKinds())
    {
        SCOPED_TRACE(kind);
        // The service's default level.
        qvtesting::CapturingLogSink log(qvapplog::LogLevel::Info);
        ASSERT_TRUE(SendAndWait(qvstandin::MakeHostileFrame(kind), kCommandsPerKind));
        // The answer of the registration that ended the batch is logged
        // through the limit as well; the link stays up.
        EXPECT_EQ(m_ipc->GetState(), InterProcessBase::StateReady);

        std::size_t limited = 0;
        std::wstring unlimited;
        std::size_t unlimitedCount = 0;
        for (const qvtesting::CapturedLogLine& line : log.Lines())
        {
            if (line.site)
            {
                ++limited;
            }
            else
            {
                ++unlimitedCount;
                unlimited += line.text + L"\n";
            }
            for (const wchar_t c : line.text)
            {
                EXPECT_FALSE(IsForeignControl(c)) << "a control byte of the peer in: " << qvstd::WideToUtf8(line.text);
            }
            // The peer's bytes never start a line of their own.
            EXPECT_EQ(line.text.find(L"\n2099"), std::wstring::npos) << qvstd::WideToUtf8(line.text);
            EXPECT_EQ(line.text.find(L"\r2099"), std::wstring::npos) << qvstd::WideToUtf8(line.text);
        }
        // The kind reaches a line at all (or the table tests nothing).
        EXPECT_GE(limited, kCommandsPerKind) << log.Dump();
        EXPECT_LE(unlimitedCount, kUnlimitedLines) << qvstd::WideToUtf8(unlimited);
    }
}

}  // namespace
