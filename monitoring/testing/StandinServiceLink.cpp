#include "monitoring/testing/StandinServiceLink.h"

#include <unistd.h>

#include <memory>
#include <optional>
#include <vector>

#include "devicemanagement/qvinterprocessbase/DeviceManagement/ControlCenterInstallation.h"
#include "foundation/tests/TestLatch.h"
#include "ipc/qvinterprocessbase/IpcSettings.h"
#include "ipc/qvinterprocessbase/IpcShutdownState.h"
#include "ipc/qvinterprocessbase/PeerValidator.h"
#include "ipc/qvinterprocessbase/SecureNetwork.h"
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
    // The process-wide relay holds nothing of an earlier test: what one
    // leaves there reaches its objects after they are gone.
    EXPECT_EQ(qvinterprocessbase::SecureNetwork::GetInstance()->GetPendingCount(), 0u);
    qvstandin::ScriptRegistration(m_daemon);
    qvstandin::ScriptDisconnectClosesLink(m_daemon);
}

void StandinServiceLink::TearDown()
{
    if (m_ipc)
    {
        // Only a link the fixture made (ConnectToStandin) is counted.
        const bool watched = m_observed.lock() == m_ipc;
        const bool linked = watched && m_ipc->GetState() != InterProcessBase::StateIdle;
        const std::uint64_t handled = m_linkCloses->ended.load();
        m_ipc->ShutDown(qvinterprocessbase::UserEnd, false);
        m_timers->RunCancelled();
        // The stop returns once the close is signalled; the relay completes
        // the sends that left on the link after that, on the I/O thread,
        // with callbacks that reach the test's objects (timers on its
        // strand among them): they must be done before those go.
        if (linked)
        {
            EXPECT_TRUE(WaitUntil([&] { return m_linkCloses->ended.load() > handled; }));
        }
        if (watched)
        {
            EXPECT_TRUE(WaitUntil([&] { return m_linkCloses->ended.load() == m_linkCloses->begun.load(); }));
        }
    }
    qvinterprocessbase::SetProcessIpc(nullptr);
    qvinterprocessbase::DeviceManagement::SetControlCenterImplementation(nullptr);
    // What is still unanswered (the stand-in acknowledges none, and a send
    // still queued waits for a next link) ends now, on this thread: the
    // process-wide relay would keep it, and through it itself, into the
    // next test, whose first link drop would complete it against timers of
    // a strand that is gone.
    qvinterprocessbase::SecureNetwork::GetInstance()->HandleLinkDropped();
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
    // The service's start (StartConnection, which the test does not run) has
    // the process-wide relay watch the link, so sends that left on a link
    // that drops end with it.
    if (m_observed.lock() != m_ipc)
    {
        // Slots run in the order they were connected: these two enclose
        // the relay's handling of each close.
        const std::shared_ptr<LinkCloses> closes = m_linkCloses;
        m_ipc->ConnectToIpcDisconnected([closes] { ++closes->begun; });
        qvinterprocessbase::SecureNetwork::GetInstance()->ObserveLinkOf(*m_ipc);
        m_ipc->ConnectToIpcDisconnected([closes] { ++closes->ended; });
        m_observed = m_ipc;
    }
    auto settings = std::make_shared<qvinterprocessbase::IpcSettings>(m_daemon.Port(), false, false,
                                                                      qvinterprocessbase::IpcAuthSettings::Defaults());
    m_connect = std::async(std::launch::async, [ipc = m_ipc, settings] {
                    return ipc->ConnectToOtherProcess(std::nullopt, true, true, settings);
                }).share();
    ASSERT_EQ(m_connect.wait_for(bound), std::future_status::ready);
    ASSERT_EQ(m_connect.get(), InterProcessBase::kConnectSucceeded);
}

}  // namespace qvtesting
