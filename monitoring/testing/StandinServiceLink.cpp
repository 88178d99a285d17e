#include "monitoring/testing/StandinServiceLink.h"

#include <unistd.h>

#include <memory>
#include <optional>
#include <vector>

#include "devicemanagement/qvinterprocessbase/DeviceManagement/ControlCenterInstallation.h"
#include "ipc/qvinterprocessbase/IpcSettings.h"
#include "ipc/qvinterprocessbase/IpcShutdownState.h"
#include "ipc/qvinterprocessbase/PeerValidator.h"
#include "monitoring/qvpelmoramonitoring/ControlCenterCommandChannel.h"
#include "monitoringdata/RemoteManagementHelper/AckWrapper.h"
#include "tests/support/StandinControlCenter.h"
#include "tests/support/StandinIpcScripts.h"

namespace qvtesting
{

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

}  // namespace qvtesting
