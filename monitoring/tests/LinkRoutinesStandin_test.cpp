// What a link's routines send stays with that link: the stand-in main daemon
// on loopback closes link after link in the same write as its registration
// answer ("Control_InitIPC_Response"), 0, 1, 5 and 10 ms after it, and as
// the link says it is ready, while the monitoring controller runs its
// connect routine on a real strand of the I/O pool. A routine of a link
// that is gone, run late on that strand, must send nothing (queued, it
// would reach the next link on top of what that link's own routine
// sends): every link carries at most one set of each kind of registration,
// the link that stands exactly one, and the race logs no Critical line.
// The service's real IPC objects run with their real timers, made short
// through their options; the test waits for links, never for time.

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/qvapplog/LogFormat.h"
#include "foundation/qvasyncwrapper/AsioStrand.h"
#include "foundation/qvasyncwrapper/IOService.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/testing/CapturingLogSink.h"
#include "ipc/qvinterprocessbase/IpcControlProtocol.h"
#include "ipc/testing/TestInterProcessClient.h"
#include "monitoring/qvpelmoramonitoring/InterProcessMonitoring.h"
#include "monitoring/qvpelmoramonitoring/MonitoringCommandHandlerPelmora.h"
#include "monitoring/qvpelmoramonitoring/MonitoringController.h"
#include "monitoring/testing/StandinServiceLink.h"
#include "monitoring/tests/CheckTestSupport.h"
#include "settings/qvsettings/Settings.h"
#include "settings/qvsettings/SettingsAccessAdapter.h"
#include "tests/support/StandinControlCenter.h"
#include "tests/support/StandinMDv2.h"
#include "tests/support/StandinMainDaemon.h"

// Named apart: a unity build compiles this file in one unit with others
// that have helpers of the same names.
namespace
{
namespace link_routines
{

using namespace std::chrono_literals;
using qvbcommand::BCommand;
using qvpelmoramonitoring::InterProcessMonitoring;
using qvpelmoramonitoring::MonitoringController;
using qvstandin::CloseScript;
using Step = qvstandin::CloseScript::Step;

constexpr auto kRetryDelay = 2ms;
constexpr auto kCheckInterval = 5ms;
// Only a link that never comes fails the wait, after this long without one.
constexpr auto kStall = 60s;
constexpr std::size_t kRounds = 60;

struct CloseCase
{
    const char* name;
    CloseScript script;
};

CloseScript At(Step step, std::uint8_t type, std::optional<std::chrono::milliseconds> delay = {})
{
    CloseScript script;
    script.step = step;
    script.commandClass = 1;
    script.commandType = type;
    script.delay = delay;
    return script;
}

// The registration answer makes the link ready; "Control_IPC_Connected"
// (60) is the first thing the ready link sends.
const std::vector<CloseCase>& CloseCases()
{
    static const std::vector<CloseCase> cases = {
        {"with the registration answer, in the same write", At(Step::AfterAnswer, 1)},
        {"0 ms after ready", At(Step::AfterAnswer, 1, 0ms)},
        {"1 ms after ready", At(Step::AfterAnswer, 1, 1ms)},
        {"5 ms after ready", At(Step::AfterAnswer, 1, 5ms)},
        {"10 ms after ready", At(Step::AfterAnswer, 1, 10ms)},
        {"as the link says it is ready", At(Step::OnCommand, 60)},
    };
    return cases;
}

std::string CaseOf(std::size_t connection, std::size_t closes)
{
    if (connection == 0 || connection > closes)
    {
        return "none (the link that stands)";
    }
    return CloseCases()[(connection - 1) % CloseCases().size()].name;
}

// The service's settings, logged in, with a stored policy (applied as it
// is, without asking the main daemon's configuration).
std::shared_ptr<qvsettings::Settings> MakeLoggedInSettings()
{
    auto settings = qvtesting::StandinServiceLink::MakeSettings();
    settings->RegisterProperty(L"MonitoringCheckList", qvsettings::PropertyValue(std::wstring(L"{}")), 0x820004201ull);
    settings->RegisterProperty(L"MaxNetworkNodesToReport", qvsettings::PropertyValue(20), 0x240004201ull);
    settings->RegisterProperty(L"MonitoringInstallationType", qvsettings::PropertyValue(1), 0x240000009ull);
    settings->SetValue(L"Is_Logged_In", qvsettings::PropertyValue(true));
    return settings;
}

class QuietResultStore final : public qvpelmoramonitoring::ICheckResultStore
{
public:
    void Initialize(const boost::posix_time::time_duration&, const boost::posix_time::time_duration&) override {}
    void HandleCheckResult(qvproviderapi::MonitoringData::CheckResult, bool,
                           qvproviderapi::MonitoringData::CheckResultReportOptions) override
    {
    }
    void SetLastPolicyData(const qvpelmoramonitoring::BasicPolicyData&) override {}
    qvpelmoramonitoring::BasicPolicyData GetLastPolicyData() const override { return {}; }
    void ReportNextPendingResult() override {}
    void Shutdown() override {}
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

// The kinds of command a ready link carries once, as the main daemon tells
// them apart.
using Kind = std::function<bool(const BCommand&)>;
const std::vector<std::pair<std::string, Kind>>& Kinds()
{
    namespace ipc_control = qvinterprocessbase::ipc_control;
    static const std::vector<std::pair<std::string, Kind>> kinds = {
        {"Control_InitIPC", qvstandin::IsCommand(1, 1)},
        {"Control_IPC_Connected", qvstandin::IsCommand(1, 60)},
        // The provider's online registration (type 72, provider 11).
        {"online registration",
         [](const BCommand& command) {
             return command.GetCommandClass() == 1 && command.GetCommandType() == 72 &&
                    command.GetParamInt32(2).second == 11;
         }},
        // The address request: a secure-network packet for the external
        // address's device (47).
        {"address request",
         [](const BCommand& command) {
             return command.GetCommandClass() == 1 && command.GetCommandType() == 75 &&
                    command.GetParamUInt32(2).second == 47;
         }},
        // The manager-command callbacks, one per command type, of the
        // control center and of the second-generation channel.
        {"control-center callback registrations",
         [](const BCommand& command) {
             return qvstandin::IsControlCenterFunction(1)(command) &&
                    command.GetParamUInt32(2).second ==
                        qvpelmoramonitoring::MonitoringCommandHandlerPelmora::kCommandClass;
         }},
        {"second-generation handler registrations", qvstandin::IsMDv2Request(15)},
    };
    return kinds;
}

std::size_t PerLink(const std::string& kind)
{
    const bool perCommandType =
        kind == "control-center callback registrations" || kind == "second-generation handler registrations";
    return perCommandType ? qvpelmoramonitoring::MonitoringCommandHandlerPelmora::CommandTypes().size() : 1;
}

std::map<std::string, std::size_t> CountKinds(const std::vector<BCommand>& received)
{
    std::map<std::string, std::size_t> counts;
    for (const auto& [name, matches] : Kinds())
    {
        counts[name] = 0;
        for (const BCommand& command : received)
        {
            counts[name] += matches(command) ? 1 : 0;
        }
    }
    return counts;
}

std::string WriteGlobalConfiguration(const checktest::TempDir& folder, std::uint16_t port)
{
    return folder
        .Write("global.conf",
               "Quorvantis Global Settings\n# It is not recommended to edit this file manually\n\n\n"
               "[int32] IPC_Port_Service = " +
                   std::to_string(port) + "\n")
        .string();
}

class LinkRoutinesStandin : public qvtesting::StandinServiceLink
{
protected:
    void TearDown() override
    {
        if (m_controller)
        {
            m_controller->Shutdown();
        }
        StandinServiceLink::TearDown();
        m_controller.reset();
    }

    std::shared_ptr<MonitoringController> MakeController(const std::shared_ptr<qvasyncwrapper::IStrand>& strand)
    {
        MonitoringController::Components components;
        components.settings = m_access;
        components.strand = strand;
        components.checkResultStore = std::make_shared<QuietResultStore>();
        components.networkNodeStore = std::make_shared<checktest::QuietNodeStore>();
        components.assetTracking = std::make_shared<QuietAssetTracking>();
        components.startStatistics = std::make_shared<qvpelmoramonitoring::NullStartStatistics>();
        components.checkTimerFactory = std::make_shared<checktest::ManualRecurringTimerFactory>();
        components.storageDirectory = m_folder.Path().wstring() + L"/";
        return std::make_shared<MonitoringController>(components);
    }

    const checktest::TempDir m_folder;
    std::shared_ptr<qvsettings::Settings> m_settings = MakeLoggedInSettings();
    std::shared_ptr<qvsettings::SettingsAccessAdapter> m_access =
        std::make_shared<qvsettings::SettingsAccessAdapter>(m_settings);
    std::shared_ptr<MonitoringController> m_controller;
};

// Hundreds of links, each closed at one of the moments around its becoming
// ready: none carries a second set of anything, the one that stands
// carries exactly one set, and the race is not taken for a fault.
TEST_F(LinkRoutinesStandin, EveryLinkCarriesOneSetOfItsRoutinesSends)
{
    qvtesting::CapturingLogSink log(qvapplog::LogLevel::Info);
    const std::size_t closes = kRounds * CloseCases().size();
    m_daemon.SetCloseScript([closes](std::size_t connection) -> std::optional<CloseScript> {
        if (connection > closes)
        {
            return std::nullopt;
        }
        return CloseCases()[(connection - 1) % CloseCases().size()].script;
    });
    PlayControlCenter();
    // The controller's strand is one of the I/O pool's, as in the service:
    // its connect routine runs whenever the pool gets to it.
    const auto strand = std::make_shared<qvasyncwrapper::AsioStrand>(*qvasyncwrapper::GetIOService());
    m_controller = MakeController(strand);
    qvinterprocessbase::InterProcessOptions options = LinkOptions();
    options.retryDelay = kRetryDelay;
    options.connectionCheckInterval = kCheckInterval;
    m_ipc = std::make_shared<InterProcessMonitoring>(m_controller, qvversion::BuildVersion(15, 2, 7, L"", "", L""),
                                                     m_access, CommandChannels(), nullptr, std::move(options),
                                                     WriteGlobalConfiguration(m_folder, m_daemon.Port()));
    qvinterprocessbase::SetProcessIpc(m_ipc);
    m_controller->Initialize([] { return boost::posix_time::second_clock::universal_time(); },
                             qvversion::BuildVersion(15, 2, 7, L"", "", L""), {}, m_ipc);
    m_ipc->StartConnection();

    const std::size_t last = closes + 1;
    const auto count = [this] { return std::uint64_t{m_daemon.GetConnectionCount()}; };
    ASSERT_TRUE(qvtesting::WaitUntilWhileProgressing([&] { return count() >= last; }, count, kStall))
        << "no new link after " << count() << " links";
    // The link that stands has sent all it sends once it is up.
    const auto complete = [&] {
        const auto counts = CountKinds(m_daemon.GetReceivedCommandsOf(last));
        for (const auto& [name, found] : counts)
        {
            if (found < PerLink(name))
            {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(qvtesting::WaitUntil(complete, kStall)) << log.Dump();

    std::ostringstream extra;
    std::size_t linksWithExtra = 0;
    for (std::size_t connection = 1; connection <= last; ++connection)
    {
        bool any = false;
        for (const auto& [name, found] : CountKinds(m_daemon.GetReceivedCommandsOf(connection)))
        {
            if (found > PerLink(name))
            {
                // What a link carries twice, the one before it most likely
                // left queued.
                extra << "link " << connection << " (closed " << CaseOf(connection, closes)
                      << "; the link before it closed " << CaseOf(connection - 1, closes) << "): " << found << " "
                      << name << "\n";
                any = true;
            }
        }
        linksWithExtra += any ? 1 : 0;
    }
    EXPECT_EQ(linksWithExtra, 0u) << extra.str();
    for (const auto& [name, found] : CountKinds(m_daemon.GetReceivedCommandsOf(last)))
    {
        EXPECT_EQ(found, PerLink(name)) << name << " on the link that stands";
    }
    std::size_t critical = 0;
    std::string criticalLines;
    for (const auto& line : log.Lines())
    {
        if (line.level >= qvapplog::LogLevel::Critical)
        {
            ++critical;
            criticalLines += qvstd::WideToUtf8(line.text) + "\n";
        }
    }
    EXPECT_EQ(critical, 0u) << criticalLines;
}

}  // namespace link_routines
}  // namespace
