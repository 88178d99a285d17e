// The connect routine of the monitoring controller with the service's real
// IPC object against the stand-in main daemon on loopback: at a start the
// link-up entry, the "Is_Logged_In" observer and the catch-up of Initialize
// all ask for it, and one ready link must get it once (one online
// registration, one renewal of the command registrations, one report of
// what is pending); the next link gets it once more. The controller's strand
// is run by the test, so the requests that come together at a start wait
// there together. A link registers the manager-command callbacks once and
// is finalised once, whatever the main daemon sends again.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/qvstd/StringConversion.h"
#include "ipc/testing/TestInterProcessClient.h"
#include "monitoring/qvpelmoramonitoring/InterProcessMonitoring.h"
#include "monitoring/qvpelmoramonitoring/MonitoringController.h"
#include "monitoring/testing/StandinServiceLink.h"
#include "monitoring/tests/CheckTestSupport.h"
#include "settings/qvsettings/Settings.h"
#include "settings/qvsettings/SettingsAccessAdapter.h"
#include "tests/support/StandinControlCenter.h"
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

// The service's settings with a stored policy: applied as it is, without
// asking the main daemon's configuration whether one is managed remotely.
std::shared_ptr<qvsettings::Settings> MakeSettingsWithStoredPolicy()
{
    auto settings = qvtesting::StandinServiceLink::MakeSettings();
    settings->RegisterProperty(L"MonitoringCheckList", qvsettings::PropertyValue(std::wstring(L"{}")), 0x820004201ull);
    settings->RegisterProperty(L"MaxNetworkNodesToReport", qvsettings::PropertyValue(20), 0x240004201ull);
    settings->RegisterProperty(L"MonitoringInstallationType", qvsettings::PropertyValue(1), 0x240000009ull);
    return settings;
}

// What the daemon received of one control-center function (type 71, class
// 1) for a class-18 command type: registrations (1) or releases (14), in
// arrival order.
std::vector<BCommand> CallbackCommands(const qvstandin::StandinMainDaemon& daemon, std::int32_t function,
                                       std::uint8_t type)
{
    std::vector<BCommand> found;
    for (const BCommand& command : daemon.GetReceivedCommands())
    {
        if (qvstandin::IsControlCenterFunction(function)(command) && command.GetParamUInt32(2).second == 18 &&
            command.GetParamUInt8(3).second == type)
        {
            found.push_back(command);
        }
    }
    return found;
}

std::size_t CountOf(const qvstandin::StandinMainDaemon& daemon, std::uint8_t commandClass, std::uint8_t type)
{
    const auto received = daemon.GetReceivedCommands();
    return static_cast<std::size_t>(std::count_if(received.begin(), received.end(), [&](const BCommand& command) {
        return command.GetCommandClass() == commandClass && command.GetCommandType() == type;
    }));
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

class ConnectRoutineStandin : public qvtesting::StandinServiceLink
{
protected:
    void SetUp() override
    {
        StandinServiceLink::SetUp();
        if (IsSkipped())
        {
            return;
        }
        PlayControlCenter();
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

        qvinterprocessbase::InterProcessOptions options = LinkOptions();
        options.timerFactory = m_timers;
        m_ipc = std::make_shared<InterProcessMonitoring>(m_controller, qvversion::BuildVersion(15, 2, 7, L"", "", L""),
                                                         m_access, CommandChannels(), nullptr, std::move(options),
                                                         m_folder + "/global.conf");
        qvinterprocessbase::SetProcessIpc(m_ipc);
        m_ipc->SetReadyToProcessCommands(true);
    }

    void TearDown() override
    {
        if (m_controller)
        {
            m_controller->Shutdown();
            m_strand->RunAll();
        }
        // The controller hands what it still owns to its strand when the
        // last reference goes: let both go first (the IPC object goes with
        // the link), then run what they left.
        StandinServiceLink::TearDown();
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
        ConnectToStandin(10s);
        if (HasFatalFailure())
        {
            return;
        }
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

    std::string m_folder;
    std::shared_ptr<checktest::ManualStrand> m_strand = std::make_shared<checktest::ManualStrand>();
    std::shared_ptr<qvsettings::Settings> m_settings = MakeSettingsWithStoredPolicy();
    std::shared_ptr<qvsettings::SettingsAccessAdapter> m_access =
        std::make_shared<qvsettings::SettingsAccessAdapter>(m_settings);
    Counter m_reports;
    std::shared_ptr<MonitoringController> m_controller;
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

// A manager's check-now, relayed as the main daemon relays it to the
// callback id it heard of first for type 5; the acknowledgement's error
// value (0: handled, 4: no such callback).
std::optional<std::int32_t> CheckNowThroughFirstCallback(qvstandin::StandinMainDaemon& daemon, std::uint32_t ackId)
{
    const auto registrations = CallbackCommands(daemon, 1, 5);
    if (registrations.empty())
    {
        return std::nullopt;
    }
    const qvstandin::PacketRecord record = qvstandin::MakeManagerCommandRecord(BCommand(5, 18, nullptr));
    daemon.Send(qvstandin::MakeControlCenterPacket(qvstandin::MakePacketRecord(record), ackId,
                                                   registrations.front().GetParamUuid(4).second));
    const auto acknowledgement = daemon.WaitForCommand([ackId](const BCommand& command) {
        return qvstandin::IsControlCenterFunction(5)(command) && command.GetParamUInt32(2).second == ackId;
    });
    if (!acknowledgement)
    {
        return std::nullopt;
    }
    return acknowledgement->GetParamInt32(3).second;
}

// A ready link announces each manager-command callback once and keeps it:
// the connect routine that follows the link-up does not replace it, so the
// callback the main daemon heard of first takes the manager's command. The
// next link announces its own, once.
TEST_F(ConnectRoutineStandin, ALinkRegistersTheManagerCallbacksOnceAndKeepsThem)
{
    Initialize();
    m_strand->RunAll();
    Connect();
    LogIn();
    EXPECT_EQ(RunRoutines(2), 1u);
    for (const std::uint8_t type : {5, 124, 127, 135, 136, 185})
    {
        SCOPED_TRACE(static_cast<int>(type));
        EXPECT_EQ(CallbackCommands(m_daemon, 1, type).size(), 1u);
        EXPECT_TRUE(CallbackCommands(m_daemon, 14, type).empty());
    }
    EXPECT_EQ(CheckNowThroughFirstCallback(m_daemon, 7001), std::optional<std::int32_t>(0));

    // A logout and a new login on the same link keep them too.
    m_settings->SetValue(L"Is_Logged_In", qvsettings::PropertyValue(false));
    m_strand->RunAll();
    LogIn();
    EXPECT_EQ(RunRoutines(1), 2u);
    EXPECT_EQ(CallbackCommands(m_daemon, 1, 5).size(), 1u);
    EXPECT_TRUE(CallbackCommands(m_daemon, 14, 5).empty());
    EXPECT_EQ(CheckNowThroughFirstCallback(m_daemon, 7002), std::optional<std::int32_t>(0));

    m_daemon.DropConnection();
    ASSERT_TRUE(qvtesting::WaitUntil([&] { return m_ipc->GetState() == InterProcessBase::StateIdle; }));
    m_strand->RunAll();
    Connect();
    EXPECT_EQ(RunRoutines(1), 3u);
    EXPECT_EQ(CallbackCommands(m_daemon, 1, 5).size(), 2u);
}

// A main daemon that answers the registration again, or announces this
// process's own type, on a ready link: the link is not finalised again (no
// second "Control_IPC_Connected", no new handler and callbacks), and the
// callbacks the daemon heard of first still take managers' commands.
TEST_F(ConnectRoutineStandin, ARepeatedRegistrationAnswerDoesNotFinaliseTheLinkAgain)
{
    Initialize();
    m_strand->RunAll();
    Connect();
    LogIn();
    EXPECT_EQ(RunRoutines(2), 1u);
    ASSERT_TRUE(m_daemon.WaitForCommand(qvstandin::IsCommand(1, 60)));
    const auto handler = m_ipc->GetCommandHandler();
    const auto link = m_ipc->ReadyLink();
    ASSERT_TRUE(link);

    // "Control_InitIPC_Response" as the main daemon writes it, three times,
    // then a "Control_InitIPC" announcing 0x8000, this process's type.
    BCommand response(2, 1, nullptr);
    response.SetParamUInt32(1, 1);
    response.SetParamUInt32(3, 0x8001);
    response.SetParamInt32(4, 4242);
    response.SetParamBool(5, true);
    response.SetParamBool(7, false);
    response.SetParamString(8, L"15");
    response.SetParamString(9, L"2");
    response.SetParamString(10, L"7");
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_TRUE(m_daemon.Send(response));
    }
    BCommand ownType(1, 1, nullptr);
    ownType.SetParamInt32(1, 4242);
    ownType.SetParamUInt32(2, 0x8000);
    ASSERT_TRUE(m_daemon.Send(ownType));
    // Whatever they caused has reached the daemon once a check-now through
    // the first callback is answered: it comes after them on the link.
    EXPECT_EQ(CheckNowThroughFirstCallback(m_daemon, 7101), std::optional<std::int32_t>(0));
    m_strand->RunAll();

    EXPECT_EQ(CountOf(m_daemon, 1, 60), 1u);
    // No answer to the own-type announcement.
    EXPECT_EQ(CountOf(m_daemon, 1, 2), 0u);
    EXPECT_EQ(m_ipc->GetCommandHandler(), handler);
    EXPECT_EQ(m_ipc->ReadyLink(), link);
    EXPECT_EQ(CallbackCommands(m_daemon, 1, 5).size(), 1u);
    EXPECT_TRUE(CallbackCommands(m_daemon, 14, 5).empty());
    EXPECT_EQ(OnlineRegistrations(m_daemon), 1u);
    EXPECT_EQ(m_ipc->GetProcessInfo(0x8000).pid, 0);
}

}  // namespace
