// End to end over loopback: the stand-in main daemon delivers settings and
// a policy to an IPC client carrying the remote-settings handler; the
// service's settings object takes them and answers go back.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "ipc/qvinterprocessbase/IpcSettings.h"
#include "ipc/qvinterprocessbase/PeerValidator.h"
#include "ipc/testing/ManualTimerFactory.h"
#include "ipc/testing/TestInterProcessClient.h"
#include "settings/qvhelper/SettingsIPCReception.h"
#include "settings/qvpelmoramonitoring/MonitoringSettings.h"
#include "settings/qvremotesettings/IpcRemoteSettingsHandler.h"
#include "settings/tests/SettingsTestSupport.h"
#include "tests/support/StandinIpcScripts.h"
#include "tests/support/StandinSettingsDelivery.h"

namespace
{

// Everything is wired up before the first command goes out: settings object, scripted daemon,
// client, handler and change counter. The test then sends three commands in a row and waits for
// two answers, and only afterwards reads the settings, since delivery runs beside the test's own
// thread.
TEST(SettingsDeliveryLoopbackTest, StandinDeliversSettingsAndAPolicy)
{
    // Checked before any folder, daemon or client exists, so a run without root ends here as
    // skipped instead of failing at the connect below.
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "the peer check needs a root-owned stand-in";
    }
    qvsettingstest::TempDir dir;
    ::mkdir((dir / "config").c_str(), 0755);
    const auto settings = qvpelmoramonitoring::CreateMonitoringSettings(L"1.0.0", false, dir.Path());

    qvstandin::StandinMainDaemon daemon;
    // The registration answers have to be scripted before the client connects; the connect below
    // must return 0.
    qvstandin::ScriptRegistration(daemon);
    auto timers = qvtesting::ManualTimerFactory::Create();
    qvinterprocessbase::InterProcessBase::Options options;
    options.timerFactory = timers;
    options.peerValidator = std::make_shared<qvinterprocessbase::ProcNetPeerValidator>();
    options.shutdownState = std::make_shared<qvinterprocessbase::IpcShutdownState>();
    auto client = qvtesting::TestInterProcessClient::Create(std::move(options));
    const std::shared_ptr<qvsettings::Settings> base = settings.as_nullable();
    const auto handler = qvhelper::CreateSettingsReception(qvstd::nn_shared_ptr<qvsettings::Settings>(base), client);

    // Atomic because the observer may be called on a thread other than the one that reads the
    // count at the end.
    std::atomic<int> checkListChanges{0};
    // Registered before anything is delivered, so the count starts at the first policy value. The
    // returned observation is held until the test ends.
    const auto observation = settings->RegisterSimpleObserverForProperty(
        L"MonitoringCheckList", [&] { ++checkListChanges; }, qvsettings::TriggerOnChange);

    auto ipcSettings = std::make_shared<qvinterprocessbase::IpcSettings>(
        daemon.Port(), false, false, qvinterprocessbase::IpcAuthSettings::Defaults());
    // The connect runs on a thread of its own, but get() blocks until it returns, so nothing is
    // sent before the connection stands.
    ASSERT_EQ(std::async(std::launch::async,
                         [&] { return client->ConnectToOtherProcess(std::nullopt, true, true, ipcSettings); })
                  .get(),
              0);
    client->SetReadyToProcessCommands(true);

    qvstandin::SettingsContainer sync;
    sync.entries = {
        {u"Is_Logged_In", qvstandin::BoolBytes(true), qvstandin::kFlagBool, std::nullopt},
        {u"MonitoringInstallationType", qvstandin::Int32Bytes(2), qvstandin::kFlagInt32, std::nullopt},
    };
    ASSERT_TRUE(daemon.Send(qvstandin::MakeSettingsCommand(96, qvstandin::SerializeContainer(sync))));

    qvstandin::SettingsContainer policy;
    policy.id = qvstandin::Uuid{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    policy.priority = 1;
    policy.name = "Monitoring";
    // All sixteen bytes are equal, so the text form expected below does not depend on byte order.
    policy.versionId =
        qvstandin::Uuid{0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
    policy.entries = {{u"Checks", qvstandin::Utf16Bytes(u"[{\"CheckType\":1}]"), qvstandin::kFlagString, true}};
    ASSERT_TRUE(daemon.Send(qvstandin::MakeSettingsCommand(82, qvstandin::SerializeContainer(policy))));
    // The same container goes out a second time, now as 83 after 82, so the stored value stays
    // equal and the observer must not fire again.
    ASSERT_TRUE(daemon.Send(qvstandin::MakeSettingsCommand(83, qvstandin::SerializeContainer(policy))));

    const auto syncAnswer = daemon.WaitForCommand(
        [](const qvbcommand::BCommand& c) { return c.GetCommandClass() == 1 && c.GetCommandType() == 108; });
    ASSERT_TRUE(syncAnswer);
    EXPECT_EQ(syncAnswer->GetParamByteArray(1).Size(), 0u);
    // A size of zero alone would not show that the parameter was sent, so its presence is checked
    // too.
    EXPECT_TRUE(syncAnswer->HasParam(1));
    const auto updateAnswer = daemon.WaitForCommand(
        // The add is answered with 97 too; wait for the answer to the update.
        [](const qvbcommand::BCommand& c) {
            return c.GetCommandClass() == 1 && c.GetCommandType() == 97 && c.GetParamUInt8(1).second == 83;
        });
    ASSERT_TRUE(updateAnswer);
    EXPECT_EQ(updateAnswer->GetParamUInt8(1).second, 83);

    // Read only after the answer to the last command sent, the 83.
    EXPECT_TRUE(settings->GetBool(L"Is_Logged_In"));
    EXPECT_EQ(settings->GetInt(L"MonitoringInstallationType"), 2);
    // The entry name Checks becomes a key, its text is embedded as JSON rather than as a quoted
    // string, and the policy's versionId follows as PolicyVersionID.
    EXPECT_EQ(settings->GetString(L"MonitoringCheckList"),
              L"{\"Checks\":[{\"CheckType\":1}],\"PolicyVersionID\":\"aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa\"}");
    EXPECT_TRUE(settings->IsEnforced(L"MonitoringCheckList"));
    // The update carried the same value: one change only.
    EXPECT_EQ(checkListChanges.load(), 1);

    // The shutdown comes before RunCancelled, so timers it cancels are covered by that call as
    // well.
    client->ShutDown(qvinterprocessbase::UserEnd, false);
    timers->RunCancelled();
}

}  // namespace
