// Collection runs with tools that hang or fail (scripts in a temporary
// folder standing in for lshw, dpkg-query, apt-mark): the hanging lshw is
// killed after its time-out, nothing is stored as an empty hardware record
// or an empty software list, and the next run goes on. Without lsb_release
// the distribution comes from a release file.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>

#include "assettracking/qvassettracking/AssetDataProviderLin.h"
#include "assettracking/qvassettracking/AssetTracking.h"
#include "assettracking/qvassettracking/DebianSoftwareDataProvider.h"
#include "assettracking/qvassettracking/ToolRunner.h"
#include "assettracking/tests/AssetTestSupport.h"
#include "foundation/testing/CapturingLogSink.h"
#include "ipc/testing/TestInterProcessClient.h"

namespace
{

using namespace qvassettracking;
using namespace std::chrono_literals;

void WriteScript(const boost::filesystem::path& path, const std::string& body)
{
    std::ofstream(path.string()) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
}

class RecurringTimers final : public qvasyncwrapper::IRecurringTimerFactory
{
public:
    class Timer final : public qvasyncwrapper::IRecurringTimer
    {
    public:
        void Start() override {}
        void Stop() override {}
        void Pause() override {}
        void SetInterval(const boost::posix_time::time_duration&) override {}
        boost::posix_time::time_duration GetInterval() const override { return {}; }
        void SetStopHandler(std::function<void()>) override {}
    };
    std::unique_ptr<IRecurringTimerFactory> Clone() const override { return nullptr; }
    qvstd::nn_shared_ptr<qvasyncwrapper::IRecurringTimer> CreateRecurringTimer(const std::function<void()>& callback,
                                                                               const boost::posix_time::time_duration&,
                                                                               bool, bool, bool) override
    {
        tick = callback;
        return qvstd::nn_make_shared<Timer>();
    }
    std::function<void()> tick;
};

TEST(FailingToolsTest, HangingAndFailingToolsStoreNothingEmpty)
{
    qvtesting::CapturingLogSink log;
    storetest::TempFolder tools;
    storetest::TempFolder root;
    storetest::TempFolder storage;
    const auto pidFile = tools.Path() / "lshw.pid";
    WriteScript(tools.Path() / "lshw", "echo $$ > " + pidFile.string() + "\nexec sleep 60");
    WriteScript(tools.Path() / "dpkg-query", "echo 'dpkg-query: error: database is locked' >&2\nexit 2");
    WriteScript(tools.Path() / "apt-mark", "echo lshw");
    boost::filesystem::create_directories(root.Path() / "etc");
    boost::filesystem::copy_file(std::string(QV_TEST_DATA_DIR) + "/fedora-release", root.Path() / "etc/fedora-release");

    ToolSettings settings;
    settings.folders = {tools.Path().string()};
    settings.hardwareTimeout = 1s;
    settings.packageTimeout = 10s;
    const auto runner = MakeToolRunner();
    auto provider = std::make_unique<AssetDataProviderLin>(
        std::make_shared<DebianSoftwareDataProvider>(runner, settings), runner, settings, root.Path().string());

    assettest::StoreRig rig(storage.Path(), false);
    std::mutex mutex;
    std::condition_variable changed;
    int softwareCalls = 0;
    int hardwareCalls = 0;
    auto timers = std::make_shared<RecurringTimers>();
    auto tracking = std::make_shared<AssetTracking>(std::move(provider), timers);
    tracking->Initialize([&](qvmonitoringlayer::SSystemInformation info) { rig.store->HandleSystemInfo(info); },
                         [&](qvmonitoringlayer::SHardwareInformation info) {
                             rig.store->HandleHardwareInfo(info);
                             std::lock_guard<std::mutex> lock(mutex);
                             ++hardwareCalls;
                             changed.notify_all();
                         },
                         [&](qvmonitoringlayer::SSoftwareProducts products) {
                             rig.store->HandleSoftwareProducts(products);
                             std::lock_guard<std::mutex> lock(mutex);
                             ++softwareCalls;
                             changed.notify_all();
                         },
                         storage.Path());
    tracking->Start();
    ASSERT_TRUE(
        qvtesting::WaitUntil([&] { return log.Contains(L"AssetDataProviderLin::EnumerateSoftwareProducts"); }, 30s));

    const auto system = rig.store->GetSystemEntries();
    ASSERT_EQ(system.size(), 1u);
    EXPECT_EQ(system[0].Data.OperatingSystem, "Fedora release 39 (Thirty Nine)");
    EXPECT_TRUE(system[0].Data.OSVersion);
    EXPECT_TRUE(log.Contains(L"GetDistributionDescriptionFromEtcRelease: Checking file"));
    EXPECT_EQ(log.Count(L"GetDistributionDescriptionFromEtcRelease: Checking file"), 4u);
    EXPECT_TRUE(rig.store->GetHardwareEntries().empty()) << "a killed lshw is no hardware";
    EXPECT_TRUE(rig.store->GetSoftwareEntries().empty()) << "a failed dpkg-query is no empty list";
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(softwareCalls, 0);
        EXPECT_EQ(hardwareCalls, 1);
    }
    std::ifstream pidIn(pidFile.string());
    pid_t pid = 0;
    pidIn >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(qvtesting::WaitUntil([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; }))
        << "the hanging lshw was killed and reaped";

    // The next run with a working dpkg-query: the software list is stored.
    WriteScript(tools.Path() / "dpkg-query",
                "printf 'installed\\tlshw\\t02.19\\tamd64\\tGhe Rivero <ghe@debian.org>\\tinformation about "
                "hardware\\n'");
    WriteScript(tools.Path() / "lshw", "exit 1");
    timers->tick();
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return softwareCalls == 1; }));
    }
    const auto software = rig.store->GetSoftwareEntries();
    ASSERT_EQ(software.size(), 1u);
    ASSERT_EQ(software[0].Data.size(), 1u);
    EXPECT_EQ(software[0].Data[0].Name, "lshw");
    EXPECT_TRUE(rig.store->GetHardwareEntries().empty());
    tracking->Shutdown();
}

}  // namespace
