// The connect routine of the monitoring controller with the service's real
// IPC object against the stand-in main daemon on loopback: at a start the
// link-up entry, the "Is_Logged_In" observer and the catch-up of Initialize
// all ask for it, and one ready link must get it once (one online
// registration, one renewal of the command registrations, one report of
// what is pending); the next link gets it once more. The controller's strand
// is run by the test, so the requests that come together at a start wait
// there together.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/qvstd/StringConversion.h"
#include "ipc/qvinterprocessbase/IpcSettings.h"
#include "ipc/qvinterprocessbase/PeerValidator.h"
#include "ipc/testing/ManualTimerFactory.h"
#include "ipc/testing/TestInterProcessClient.h"
#include "monitoring/qvpelmoramonitoring/InterProcessMonitoring.h"
#include "monitoring/qvpelmoramonitoring/MonitoringController.h"
#include "monitoring/tests/CheckTestSupport.h"
#include "settings/qvsettings/Settings.h"
#include "settings/qvsettings/SettingsAccessAdapter.h"
#include "tests/support/StandinIpcScripts.h"
#include "tests/support/StandinMDv2.h"
#include "tests/support/StandinMainDaemon.h"

namespace
{

using namespace std::chrono_literals;
using qvbcommand::BCommand;
using qvinterprocessbase::InterProcessBase;
using qvpelmoramonitoring::InterProcessMonitoring;
using qvpelmoramonitoring::MonitoringController;

class Counter
{
public:
    void Add() { ++m_count; }
    int Count() const { return m_count.load(); }

private:
    std::atomic<int> m_count{0};
};

// Counts the reports of pending results, one per connect routine.
class CountingResultStore final : public qvpelmoramonitoring::ICheckResultStore
{
public:
    explicit CountingResultStore(Counter& reports) : m_reports(reports) {}
    void Initialize(const boost::posix_time::time_duration&, const boost::posix_time::time_duration&) override {}
    void HandleCheckResult(qvproviderapi::MonitoringData::CheckResult, bool,
                           qvproviderapi::MonitoringData::CheckResultReportOptions) override
    {
    }
    void SetLastPolicyData(const qvpelmoramonitoring::BasicPolicyData&) override {}
    qvpelmoramonitoring::BasicPolicyData GetLastPolicyData() const override { return {}; }
    void ReportNextPendingResult() override { m_reports.Add(); }
    void Shutdown() override {}

private:
    Counter& m_reports;
};

class QuietAssetTracking final : public qvpelmoramonitoring::IAssetTracking
{
public:
    void Start(const std::string&, const boost::posix_time::time_duration&, const boost::posix_time::time_duration&,
               Clock) override
    {
    }
    void Shutdown() override {}
};

std::shared_ptr<qvsettings::Settings> MakeSettings()
{
    namespace Flag = qvsettings::PropertyFlag;
    auto settings = std::make_shared<qvsettings::Settings>(L"1.0", Flag::ScopeMachine,
                                                           qvsettings::Settings::ConverterList{}, false, 4, nullptr);
    settings->RegisterProperty(L"Is_Logged_In", qvsettings::PropertyValue(false), 0x104000060cull);
    // A stored policy: applied as it is, without asking the main daemon's
    // configuration whether one is managed remotely.
    settings->RegisterProperty(L"MonitoringCheckList", qvsettings::PropertyValue(std::wstring(L"{}")), 0x820004201ull);
    settings->RegisterProperty(L"MaxNetworkNodesToReport", qvsettings::PropertyValue(20), 0x240004201ull);
    settings->RegisterProperty(L"MonitoringInstallationType", qvsettings::PropertyValue(1), 0x240000009ull);
    return settings;
}

// Online registrations (type 72, class 1, provider 11) the daemon received.
std::size_t OnlineRegistrations(const qvstandin::StandinMainDaemon& daemon)
{
    std::size_t count = 0;
    for (const BCommand& command : daemon.GetReceivedCommands())
    {
        if (command.GetCommandClass() == 1 && command.GetCommandType() == 72 && command.GetParamInt32(2).second == 11)
        {
            ++count;
        }
    }
    return count;
}

class ConnectRoutineStandin : public testing::Test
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
        char folder[] = "/tmp/qv-connect-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        m_folder = folder;

        MonitoringController::Components components;
        components.settings = m_access;
        components.strand = m_strand;
        components.checkResultStore = std::make_shared<CountingResultStore>(m_reports);
        components.networkNodeStore = std::make_shared<checktest::QuietNodeStore>();
        components.assetTracking = std::make_shared<QuietAssetTracking>();
        components.startStatistics = std::make_shared<qvpelmoramonitoring::NullStartStatistics>();
        components.checkTimerFactory = std::make_shared<checktest::ManualRecurringTimerFactory>();
        components.storageDirectory = qvstd::Utf8ToWide(m_folder + "/");
        m_controller = std::make_shared<MonitoringController>(components);

        qvinterprocessbase::InterProcessOptions options;
        options.timerFactory = m_timers;
        options.peerValidator = std::make_shared<qvinterprocessbase::ProcNetPeerValidator>("/proc", 0);
        options.shutdownState = std::make_shared<qvinterprocessbase::IpcShutdownState>();
        options.ownSessionId = [] { return 0xFFFFFFFFu; };
        m_ipc = std::make_shared<InterProcessMonitoring>(m_controller, qvversion::BuildVersion(15, 2, 7, L"", "", L""),
                                                         m_access, nullptr, nullptr, std::move(options),
                                                         m_folder + "/global.conf");
        m_ipc->SetReadyToProcessCommands(true);
    }

    void TearDown() override
    {
        if (m_controller)
        {
            m_controller->Shutdown();
            m_strand->RunAll();
        }
        if (m_ipc)
        {
            m_ipc->ShutDown(qvinterprocessbase::UserEnd, false);
            m_timers->RunCancelled();
        }
        // The controller hands what it still owns to its strand when the
        // last reference goes: let both go first, then run what they left.
        m_ipc.reset();
        m_controller.reset();
        m_strand->RunAll();
        if (!m_folder.empty())
        {
            std::remove((m_folder + "/global.conf").c_str());
            ::rmdir(m_folder.c_str());
        }
    }

    // Blocks until the link is ready; its link-up entry then waits on the
    // strand.
    void Connect()
    {
        auto settings = std::make_shared<qvinterprocessbase::IpcSettings>(
            m_daemon.Port(), false, false, qvinterprocessbase::IpcAuthSettings::Defaults());
        m_connect = std::async(std::launch::async, [ipc = m_ipc, settings] {
                        return ipc->ConnectToOtherProcess(std::nullopt, true, true, settings);
                    }).share();
        ASSERT_EQ(m_connect.wait_for(10s), std::future_status::ready);
        ASSERT_EQ(m_connect.get(), InterProcessBase::kConnectSucceeded);
        const auto ipc = m_ipc;
        ASSERT_TRUE(
            qvtesting::WaitUntil([ipc] { return ipc->IsProcessConnected(qvinterprocessbase::ProcessTypes::Service); }));
    }

    void Initialize()
    {
        m_controller->Initialize([] { return boost::posix_time::second_clock::universal_time(); },
                                 qvversion::BuildVersion(15, 2, 7, L"", "", L""), {}, m_ipc);
    }

    void LogIn() { m_settings->SetValue(L"Is_Logged_In", qvsettings::PropertyValue(true)); }

    // Once `waiting` entries wait on the strand (the link-up entry is
    // posted from the I/O thread that completes the link), runs it until
    // the online registrations of the connect routines run so far have
    // reached the daemon.
    std::size_t RunRoutines(std::size_t waiting)
    {
        EXPECT_TRUE(qvtesting::WaitUntil([&] { return m_strand->Pending() >= waiting; }));
        m_strand->RunAll();
        const int routines = m_reports.Count();
        qvtesting::WaitUntil([&] { return OnlineRegistrations(m_daemon) >= static_cast<std::size_t>(routines); });
        return OnlineRegistrations(m_daemon);
    }

    qvstandin::StandinMainDaemon m_daemon;
    std::string m_folder;
    std::shared_ptr<qvtesting::ManualTimerFactory> m_timers = qvtesting::ManualTimerFactory::Create();
    std::shared_ptr<checktest::ManualStrand> m_strand = std::make_shared<checktest::ManualStrand>();
    std::shared_ptr<qvsettings::Settings> m_settings = MakeSettings();
    std::shared_ptr<qvsettings::SettingsAccessAdapter> m_access =
        std::make_shared<qvsettings::SettingsAccessAdapter>(m_settings);
    Counter m_reports;
    std::shared_ptr<MonitoringController> m_controller;
    std::shared_ptr<InterProcessMonitoring> m_ipc;
    std::shared_future<std::int32_t> m_connect;
};

// The start as the service makes it: the link comes up and the main daemon
// sets "Is_Logged_In" before the controller's Initialize has run, so both
// the link-up entry and Initialize's catch-up wait on the strand.
TEST_F(ConnectRoutineStandin, ALinkUpBeforeInitializeRunsTheRoutineOnce)
{
    Connect();
    LogIn();
    Initialize();
    // The link-up entry and Initialize.
    EXPECT_EQ(RunRoutines(2), 1u);
    EXPECT_EQ(m_reports.Count(), 1);

    // The next link gets its own run, and only one.
    m_daemon.DropConnection();
    ASSERT_TRUE(qvtesting::WaitUntil([&] { return m_ipc->GetState() == InterProcessBase::StateIdle; }));
    m_strand->RunAll();
    Connect();
    EXPECT_EQ(RunRoutines(1), 2u);
    EXPECT_EQ(m_reports.Count(), 2);
}

// The controller runs first; the link comes up and "Is_Logged_In" is set at
// the same time, so the link-up entry and the observer wait together.
TEST_F(ConnectRoutineStandin, ALinkUpWithTheLoginRunsTheRoutineOnce)
{
    Initialize();
    m_strand->RunAll();
    EXPECT_EQ(m_reports.Count(), 0);
    Connect();
    LogIn();
    // The link-up entry and the observer.
    EXPECT_EQ(RunRoutines(2), 1u);
    EXPECT_EQ(m_reports.Count(), 1);

    // A logout and a new login on the same link run it again.
    m_settings->SetValue(L"Is_Logged_In", qvsettings::PropertyValue(false));
    m_strand->RunAll();
    LogIn();
    EXPECT_EQ(RunRoutines(1), 2u);
    EXPECT_EQ(m_reports.Count(), 2);
}

// The handler of a connection notifies managers over that connection: its
// factory's version-2 sender looks the manager up through the interface the
// link was prepared with.
TEST_F(ConnectRoutineStandin, TheHandlerOfALinkNotifiesManagersOverThatLink)
{
    Connect();
    const auto ipc = m_ipc;
    ASSERT_TRUE(qvtesting::WaitUntil([ipc] { return ipc->ReadyLink().has_value(); }));
    const auto handler = m_ipc->GetCommandHandler();
    ASSERT_TRUE(handler);
    const auto factory = handler->GetNotificationFactory();
    ASSERT_TRUE(factory);

    const boost::uuids::uuid manager{
        {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F}};
    const auto sender = factory->CreateMDv2Sender(manager, 1234567, 0);
    ASSERT_TRUE(sender);
    sender->SendNotificationToSession(BCommand(61, 18, nullptr));
    const auto lookUp = m_daemon.WaitForCommand(qvstandin::IsMDv2Request(3));
    ASSERT_TRUE(lookUp);
    const qvstd::ByteArray list = lookUp->GetParamByteArray(100);
    ASSERT_FALSE(list.IsEmpty());
    EXPECT_NE(std::search(list.Data(), list.Data() + list.size(), manager.begin(), manager.end()),
              list.Data() + list.size());
}

}  // namespace
