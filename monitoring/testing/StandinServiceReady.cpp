#include "monitoring/testing/StandinServiceReady.h"

#include <chrono>
#include <string>
#include <utility>

#include "devicemanagement/qvinterprocessbase/DeviceManagement/ControlCenterInstallation.h"
#include "foundation/tests/TestLatch.h"
#include "ipc/qvbcommand/BCommand.h"
#include "settings/qvremotesettings/IpcRemoteSettingsHandler.h"
#include "settings/qvsettings/SettingsAccessAdapter.h"
#include "tests/support/StandinHostileCommands.h"

namespace qvtesting
{

using namespace std::chrono_literals;

void StandinServiceReady::SetUp()
{
    StandinServiceLink::SetUp();
    // GTEST_SKIP in the base returns from the base's SetUp only; without this check the wiring
    // would go on in a skipped test.
    if (IsSkipped())
    {
        return;
    }
    PlayControlCenter();
    // No limits in the options: the service's own apply.
    qvinterprocessbase::InterProcessOptions options = LinkOptions();
    options.timerFactory = m_timers;
    m_ipc = std::make_shared<qvpelmoramonitoring::InterProcessMonitoring>(
        std::weak_ptr<qvpelmoramonitoring::MonitoringController>(), qvversion::BuildVersion(15, 2, 7, L"", "", L""),
        std::make_shared<qvsettings::SettingsAccessAdapter>(m_settings), CommandChannels(), nullptr, std::move(options),
        ::testing::TempDir() + "no-such-folder/global.conf");
    qvinterprocessbase::SetProcessIpc(m_ipc);
    qvinterprocessbase::DeviceManagement::CompleteSendCallbacksOnLinkDrop(*m_ipc);
    m_ipc->SetRemoteSettingsHandler(
        qvhelper::CreateSettingsReception(qvstd::nn_shared_ptr<qvsettings::Settings>(m_settings), m_ipc));
    m_ipc->SetReadyToProcessCommands(true);

    ConnectToStandin(60s);
    // A failed ASSERT in ConnectToStandin leaves that function only, so the failure has to be
    // picked up here before waiting on the link.
    if (HasFatalFailure())
    {
        return;
    }
    ASSERT_TRUE(m_daemon.WaitForCommand(qvstandin::IsCommand(1, 60)));
}

std::size_t StandinServiceReady::RegistrationAnswersSent() const
{
    std::size_t count = 0;
    for (const qvbcommand::BCommand& command : m_daemon.GetReceivedCommands())
    {
        count += command.GetCommandClass() == 1 && command.GetCommandType() == 2 ? 1 : 0;
    }
    return count;
}

bool StandinServiceReady::SendAndWait(std::vector<std::uint8_t> bytes)
{
    // Taken before anything is sent: an answer that came in before a later count would be part of
    // the baseline, and the wait would miss it.
    const std::size_t answered = RegistrationAnswersSent();
    return m_daemon.SendRaw(std::move(bytes)) && m_daemon.Send(qvstandin::MakeInitIpcOfType(0x2, 4711)) &&
           WaitUntil([&] { return RegistrationAnswersSent() > answered; });
}

}  // namespace qvtesting
