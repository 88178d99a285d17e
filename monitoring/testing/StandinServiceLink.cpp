#include "monitoring/testing/StandinServiceLink.h"

#include <unistd.h>

#include <optional>
#include <utility>

#include "devicemanagement/qvinterprocessbase/DeviceManagement/ControlCenterInstallation.h"
#include "foundation/tests/TestLatch.h"
#include "ipc/qvbcommand/BCommand.h"
#include "ipc/qvinterprocessbase/IpcSettings.h"
#include "ipc/qvinterprocessbase/IpcShutdownState.h"
#include "ipc/qvinterprocessbase/PeerValidator.h"
#include "monitoring/qvpelmoramonitoring/ControlCenterCommandChannel.h"
#include "monitoringdata/RemoteManagementHelper/AckWrapper.h"
#include "settings/qvremotesettings/IpcRemoteSettingsHandler.h"
#include "settings/qvsettings/SettingsAccessAdapter.h"
#include "tests/support/StandinControlCenter.h"
#include "tests/support/StandinHostileCommands.h"
#include "tests/support/StandinIpcScripts.h"

namespace qvtesting
{

using namespace std::chrono_literals;
using qvbcommand::BCommand;
using qvinterprocessbase::InterProcessBase;
using qvpelmoramonitoring::InterProcessMonitoring;

void StandinServiceLink::SetUp()
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "the peer check needs a root-owned stand-in";
    }
    qvstandin::ScriptRegistration(m_daemon);
    qvstandin::ScriptDisconnectClosesLink(m_daemon);
}

void StandinServiceLink::TearDown()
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

std::shared_ptr<qvsettings::Settings> StandinServiceLink::MakeSettings()
{
    auto settings = std::make_shared<qvsettings::Settings>(L"1.0", qvsettings::PropertyFlag::ScopeMachine,
                                                           qvsettings::Settings::ConverterList{}, false, 4, nullptr);
    settings->RegisterProperty(L"Is_Logged_In", qvsettings::PropertyValue(false), 0x104000060cull);
    return settings;
}

qvinterprocessbase::InterProcessOptions StandinServiceLink::LinkOptions()
{
    qvinterprocessbase::InterProcessOptions options;
    options.peerValidator = std::make_shared<qvinterprocessbase::ProcNetPeerValidator>("/proc", 0);
    options.shutdownState = std::make_shared<qvinterprocessbase::IpcShutdownState>();
    options.ownSessionId = [] { return 0xFFFFFFFFu; };
    return options;
}

InterProcessMonitoring::ChannelFactory StandinServiceLink::CommandChannels()
{
    return [] {
        return std::vector<std::shared_ptr<qvpelmoramonitoring::IManagerCommandChannel>>{
            std::make_shared<qvpelmoramonitoring::ControlCenterCommandChannel>()};
    };
}

void StandinServiceLink::PlayControlCenter()
{
    qvstandin::ScriptControlCenter(m_daemon);
    RemoteManagementHelper::RegisterIpcHooks();
    qvinterprocessbase::DeviceManagement::InstallControlCenter();
}

void StandinServiceLink::StartAsTheService(const std::shared_ptr<qvsettings::Settings>& settings)
{
    PlayControlCenter();
    // No limits in the options: the service's own apply.
    qvinterprocessbase::InterProcessOptions options = LinkOptions();
    options.timerFactory = m_timers;
    m_ipc = std::make_shared<InterProcessMonitoring>(
        std::weak_ptr<qvpelmoramonitoring::MonitoringController>(), qvversion::BuildVersion(15, 2, 7, L"", "", L""),
        std::make_shared<qvsettings::SettingsAccessAdapter>(settings), CommandChannels(), nullptr, std::move(options),
        ::testing::TempDir() + "no-such-folder/global.conf");
    qvinterprocessbase::SetProcessIpc(m_ipc);
    qvinterprocessbase::DeviceManagement::CompleteSendCallbacksOnLinkDrop(*m_ipc);
    m_ipc->SetRemoteSettingsHandler(
        qvhelper::CreateSettingsReception(qvstd::nn_shared_ptr<qvsettings::Settings>(settings), m_ipc));
    m_ipc->SetReadyToProcessCommands(true);

    ConnectToStandin(60s);
    if (HasFatalFailure())
    {
        return;
    }
    ASSERT_TRUE(m_daemon.WaitForCommand(qvstandin::IsCommand(1, 60)));
}

void StandinServiceLink::ConnectToStandin(std::chrono::seconds bound)
{
    auto settings = std::make_shared<qvinterprocessbase::IpcSettings>(m_daemon.Port(), false, false,
                                                                      qvinterprocessbase::IpcAuthSettings::Defaults());
    m_connect = std::async(std::launch::async, [ipc = m_ipc, settings] {
                    return ipc->ConnectToOtherProcess(std::nullopt, true, true, settings);
                }).share();
    ASSERT_EQ(m_connect.wait_for(bound), std::future_status::ready);
    ASSERT_EQ(m_connect.get(), InterProcessBase::kConnectSucceeded);
}

std::size_t StandinServiceLink::RegistrationAnswersSent() const
{
    std::size_t count = 0;
    for (const BCommand& command : m_daemon.GetReceivedCommands())
    {
        count += command.GetCommandClass() == 1 && command.GetCommandType() == 2 ? 1 : 0;
    }
    return count;
}

bool StandinServiceLink::SendAndWait(std::vector<std::uint8_t> bytes)
{
    const std::size_t answered = RegistrationAnswersSent();
    return m_daemon.SendRaw(std::move(bytes)) && m_daemon.Send(qvstandin::MakeInitIpcOfType(0x2, 4711)) &&
           WaitUntil([&] { return RegistrationAnswersSent() > answered; });
}

}  // namespace qvtesting
