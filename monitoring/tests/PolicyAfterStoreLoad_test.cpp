// At a start the check-result store's file is read off the controller's
// strand, and the policy waits for it: a policy is applied against the last
// one stored, which says which checks are new and which vanished. Applied
// before the load, the vanished check's "not monitored" result would never
// be made.

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/uuid/string_generator.hpp>
#include <memory>
#include <string>

#include "foundation/testing/CapturingLogSink.h"
#include "monitoring/qvpelmoramonitoring/IAssetTracking.h"
#include "monitoring/qvpelmoramonitoring/MonitoringController.h"
#include "monitoring/tests/CheckTestSupport.h"
#include "monitoringdata/qvpelmoramonitoring/CheckResultStorage.h"
#include "monitoringdata/tests/StoreTestSupport.h"
#include "settings/qvsettings/Settings.h"
#include "settings/qvsettings/SettingsAccessAdapter.h"

namespace
{

using qvpelmoramonitoring::MonitoringController;
namespace MD = qvproviderapi::MonitoringData;
namespace pt = boost::posix_time;

// The test plays two runs of the service over one folder: the first store writes an old policy and
// a result to disk, then a second store and a controller start on the same files. Nothing runs by
// itself, because the strand and the loader are queues emptied by hand, and the order in which
// they are emptied is what is being tested. The strand goes first, to show the policy being held
// back; then the loader, then the strand again, to show it being applied against what was loaded.
const boost::uuids::uuid kOldVersion = boost::uuids::string_generator()("{11111111-0000-4000-8000-000000000001}");
const boost::uuids::uuid kNewVersion = boost::uuids::string_generator()("{11111111-0000-4000-8000-000000000002}");
// A memory check (type 9) of the stored policy that the new one lacks.
const boost::uuids::uuid kVanished = boost::uuids::string_generator()("{22222222-0000-4000-8000-000000000009}");

// Both runs use these settings. Their check list names the new version and holds no checks, so
// each check of the stored policy counts as vanished once the two are compared.
std::shared_ptr<qvsettings::Settings> MakeStoredPolicySettings()
{
    namespace Flag = qvsettings::PropertyFlag;
    auto settings = std::make_shared<qvsettings::Settings>(L"1.0", Flag::ScopeMachine,
                                                           qvsettings::Settings::ConverterList{}, false, 4, nullptr);
    settings->RegisterProperty(L"Is_Logged_In", qvsettings::PropertyValue(false), 0x104000060cull);
    // A stored policy: applied as it is, without asking the main daemon's
    // configuration whether one is managed remotely.
    settings->RegisterProperty(
        L"MonitoringCheckList",
        qvsettings::PropertyValue(std::wstring(L"{\"PolicyVersionID\":\"{11111111-0000-4000-8000-000000000002}\","
                                               L"\"Checks\":[]}")),
        0x820004201ull);
    settings->RegisterProperty(L"MaxNetworkNodesToReport", qvsettings::PropertyValue(20), 0x240004201ull);
    settings->RegisterProperty(L"MonitoringInstallationType", qvsettings::PropertyValue(1), 0x240000009ull);
    settings->RegisterProperty(qvpelmoramonitoring::kMonitoringServiceRegisteredKey, false,
                               Flag::TypeBool | Flag::ScopeMachine);
    return settings;
}

TEST(PolicyAfterStoreLoadTest, ThePolicyWaitsForTheStoredOneAndItsVanishedCheckIsReported)
{
    // Declared outside the inner block because the folder has to outlive the first store: its file
    // is the only link between the two runs.
    storetest::TempFolder folder;
    const auto settings = MakeStoredPolicySettings();
    {
        // What the last run left: the old policy with its memory check and
        // that check's result.
        auto dispatcher = std::make_shared<storetest::ManualDispatcher>();
        auto store =
            std::make_shared<qvpelmoramonitoring::CheckResultStorage>(dispatcher, nullptr, settings, folder.WPath());
        store->Initialize(pt::hours(24), pt::hours(24));
        qvpelmoramonitoring::BasicPolicyData policy;
        policy.PolicyVersionID = kOldVersion;
        policy.PolicyChecks[kVanished] = 9;
        store->SetLastPolicyData(policy);
        // This Ok result is the one the second run finds at index 0, and the one the \"not
        // monitored\" result must point back to.
        store->HandleCheckResult(MD::CreateCheckResult(MD::CheckResultState::Ok, pt::microsec_clock::universal_time(),
                                                       kVanished, kOldVersion, {}),
                                 true, 0);
        // Queued work runs only here, so it has to be run before the store is shut down. The block
        // then ends, and the first store is released before the second one opens the same folder.
        dispatcher->RunAll();
        store->Shutdown();
    }

    qvtesting::CapturingLogSink log;
    const auto strand = std::make_shared<checktest::ManualStrand>();
    // A queue apart from the strand, so that a load waiting here can be told from one that ran on
    // the strand.
    const auto loader = std::make_shared<storetest::ManualDispatcher>();
    // The loader is the last parameter, so the ones before it are passed with their default values
    // just to reach it.
    const auto store = std::make_shared<qvpelmoramonitoring::CheckResultStorage>(
        strand, nullptr, settings, folder.WPath(), nullptr, qvpelmoramonitoring::kDefaultStoreRetryInterval,
        qvpelmoramonitoring::kDefaultBackgroundSaveFrom, qvpelmoramonitoring::OutcomeSaveBounds{}, loader);
    MonitoringController::Components components;
    components.settings = std::make_shared<qvsettings::SettingsAccessAdapter>(settings);
    // The controller and the store share this strand, so one RunAll moves both forward.
    components.strand = strand;
    components.checkResultStore = store;
    components.networkNodeStore = std::make_shared<checktest::QuietNodeStore>();
    components.assetTracking = std::make_shared<qvpelmoramonitoring::NullAssetTracking>();
    components.startStatistics = std::make_shared<qvpelmoramonitoring::NullStartStatistics>();
    components.checkTimerFactory = std::make_shared<checktest::ManualRecurringTimerFactory>();
    // The controller is given the directory with a closing slash, while the store above gets the
    // same path without one.
    components.storageDirectory = folder.WPath() + L"/";
    auto controller = std::make_shared<MonitoringController>(components);
    controller->Initialize([] { return pt::microsec_clock::universal_time(); },
                           qvversion::BuildVersion(15, 2, 7, L"", "", L""));
    // The strand is emptied while the loader is left alone. Whatever could happen without the file
    // has then happened, and the one pending job is the load.
    strand->RunAll();
    EXPECT_EQ(loader->Pending(), 1u);
    EXPECT_TRUE(store->GetStoredResults().empty()) << "the file was read on the strand";
    EXPECT_TRUE(log.Contains(L"the check list waits for the stored check results"));
    EXPECT_FALSE(log.Contains(L"CheckListAndPolicyVersionID")) << "applied before the load";

    // The order matters: the load has to finish first, and the strand then applies the policy that
    // was waiting for it.
    loader->RunAll();
    strand->RunAll();
    EXPECT_TRUE(log.Contains(L"CheckListAndPolicyVersionID"));
    const auto stored = store->GetStoredResults();
    // Two results are expected: the loaded Ok and the new NotMonitored for the same check. The
    // check does not abort, so the shutdown below still runs on a mismatch, and the condition
    // after it keeps the indexing within bounds.
    EXPECT_EQ(stored.size(), 2u);
    if (stored.size() == 2u)
    {
        EXPECT_EQ(stored[1].result.GetPolicyCheckID(), kVanished);
        EXPECT_EQ(stored[1].result.GetState(), MD::CheckResultState::NotMonitored);
        EXPECT_EQ(stored[1].result.GetPreviousResultID(), stored[0].result.GetCheckResultID());
    }
    // The new policy has replaced the old one as the last stored, so a later comparison would not
    // find the vanished check again.
    EXPECT_EQ(store->GetLastPolicyData().PolicyVersionID, kNewVersion);

    controller->Shutdown();
    // Work that the shutdown leaves on the strand can only finish if it is run here; the wait
    // below blocks this thread for up to ten seconds and runs nothing itself.
    strand->RunAll();
    EXPECT_TRUE(controller->WaitForShutdown(std::chrono::seconds(10)));
    controller.reset();
    // Runs whatever is still queued once the controller is released, while the store and the
    // folder still exist.
    strand->RunAll();
}

}  // namespace
