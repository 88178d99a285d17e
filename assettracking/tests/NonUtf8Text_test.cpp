// Text that is not UTF-8 in the tools' output (a package whose maintainer
// is written in Latin-1, a DMI string in lshw's JSON) through the real
// tools, the scheduler and the store: stored as U+FFFD, and unchanged at
// the next start, so it is stored and reported once.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "assettracking/qvassettracking/AssetDataProviderLin.h"
#include "assettracking/qvassettracking/AssetTracking.h"
#include "assettracking/qvassettracking/DebianSoftwareDataProvider.h"
#include "assettracking/qvassettracking/ToolRunner.h"
#include "assettracking/tests/AssetTestSupport.h"

namespace
{

using namespace qvassettracking;
using namespace std::chrono_literals;

// Timers that never fire. The callback given to the factory is dropped, so after a start no
// further run can come from a timer, and the number of reports per start does not depend on how
// long the test takes.
class IdleTimers final : public qvasyncwrapper::IRecurringTimerFactory
{
public:
    class Timer final : public qvasyncwrapper::IRecurringTimer
    {
    public:
        void Start() override {}
        void Stop() override {}
        void Pause() override {}
        void SetInterval(const boost::posix_time::time_duration&) override {}
        // Answers with the normal period whatever SetInterval was given, since no caller here
        // depends on a changed one.
        boost::posix_time::time_duration GetInterval() const override { return kAssetTrackingPeriod; }
        void SetStopHandler(std::function<void()>) override {}
    };
    // Gives null, so this factory serves only code that uses the instance it was handed.
    std::unique_ptr<IRecurringTimerFactory> Clone() const override { return nullptr; }
    qvstd::nn_shared_ptr<qvasyncwrapper::IRecurringTimer> CreateRecurringTimer(const std::function<void()>&,
                                                                               const boost::posix_time::time_duration&,
                                                                               bool, bool, bool) override
    {
        return qvstd::nn_shared_ptr<qvasyncwrapper::IRecurringTimer>(std::make_shared<Timer>());
    }
};

// One start of the service: the store on `storeFolder`, the scheduler with
// the Linux provider on the tools in `tools`, its first run, and the stop.
void StartRunStop(const boost::filesystem::path& storeFolder, const ToolSettings& tools, std::size_t& softwareReports,
                  std::size_t& hardwareReports)
{
    // Opened on the same folder at every start, so from the second start on the store begins with
    // what the earlier ones wrote. That is what makes the calls a test of restarts.
    assettest::StoreRig rig(storeFolder);
    const auto runner = MakeToolRunner();
    const auto tracking = std::make_shared<AssetTracking>(
        std::make_unique<AssetDataProviderLin>(std::make_shared<DebianSoftwareDataProvider>(runner, tools), runner,
                                               tools, storeFolder.string()),
        std::make_shared<IdleTimers>());
    std::mutex mutex;
    std::condition_variable done;
    bool software = false;
    // Only the software handler signals, and only after the store has taken the products, so a
    // wait that returns knows they were handed over. The handlers hold references to this
    // function's locals and must not run after it has returned.
    tracking->Initialize([&](qvmonitoringlayer::SSystemInformation info) { rig.store->HandleSystemInfo(info); },
                         [&](qvmonitoringlayer::SHardwareInformation info) { rig.store->HandleHardwareInfo(info); },
                         [&](qvmonitoringlayer::SSoftwareProducts products) {
                             rig.store->HandleSoftwareProducts(products);
                             std::lock_guard<std::mutex> lock(mutex);
                             software = true;
                             done.notify_all();
                         },
                         storeFolder);
    tracking->Start();
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The flag makes the wait right even if the signal came before it or the thread woke for
        // no reason. On a timeout ASSERT leaves this function only, so the caller has to check for
        // a fatal failure itself.
        ASSERT_TRUE(done.wait_for(lock, 120s, [&] { return software; }));
    }
    // The scheduler is stopped first, and only then are the store's requests counted, so the
    // counts cover the whole run. They are added to the caller's totals over all starts.
    tracking->Shutdown();
    softwareReports += rig.softwareFactory->requests.size();
    hardwareReports += rig.hardwareFactory->requests.size();
    // Every open request is answered before the store is shut down, so no report is left pending
    // for the next start. The dispatcher then runs what the answers queued, and runs again for
    // what the shutdown queued.
    while (rig.softwareFactory->Open() != 0)
    {
        rig.softwareFactory->Complete({});
    }
    while (rig.hardwareFactory->Open() != 0)
    {
        rig.hardwareFactory->Complete({});
    }
    rig.dispatcher->RunAll();
    rig.store->Shutdown();
    rig.dispatcher->RunAll();
}

TEST(NonUtf8TextTest, ALatin1MaintainerAndDmiStringAreStoredAndReportedOnce)
{
    if (access("/usr/bin/dpkg-query", X_OK) != 0)
    {
        GTEST_SKIP() << "no dpkg-query on this machine";
    }
    // Both folders outlive all the starts: the tools give the same output each time, and the store
    // keeps its files from one start to the next.
    storetest::TempFolder tools;
    storetest::TempFolder store;
    const std::string data = QV_TEST_DATA_DIR;
    // dpkg-query on a database holding one real package whose maintainer
    // was changed to Latin-1 ("Ren\xE9").
    const auto admin = tools.Path() / "dpkg";
    boost::filesystem::create_directories(admin / "info");
    boost::filesystem::create_directories(admin / "updates");
    boost::filesystem::copy_file(data + "/dpkg-status-latin1", admin / "status");
    std::ofstream((admin / "available").string());
    // The real program is called by its full path with its database moved to the test's folder.
    // "$@" passes the provider's own arguments on unchanged, so its real query is run.
    assettest::WriteScript(tools.Path() / "dpkg-query",
                           "exec /usr/bin/dpkg-query --admindir=" + admin.string() + " \"$@\"");
    // Names the one package as installed by hand; any other subcommand fails.
    assettest::WriteScript(tools.Path() / "apt-mark", "[ \"$1\" = showmanual ] && echo less");
    // This machine's lshw output with a processor name in Latin-1, as DMI
    // strings can be.
    std::string lshw = storetest::ReadText(data + "/lshw-vm.json");
    // 10 is the length of AMD EPYC with its two quotes. If the fixture no longer held that text,
    // find would give npos and replace would throw, so the test cannot go on with unchanged data.
    // The byte AE alone is no valid UTF-8.
    lshw.replace(lshw.find("\"AMD EPYC\""), 10, "\"AMD\xAE EPYC\"");
    std::ofstream((tools.Path() / "lshw.json").string()) << lshw;
    assettest::WriteScript(tools.Path() / "lshw", "exec cat " + (tools.Path() / "lshw.json").string());
    ToolSettings settings;
    settings.folders = {tools.Path().string()};

    std::size_t softwareReports = 0;
    std::size_t hardwareReports = 0;
    // The first start stores and reports, the next two must find nothing new. If the stored text
    // differed from the text as read again, each start would see a change and the totals would be
    // 3 instead of 1.
    for (int start = 0; start < 3; ++start)
    {
        SCOPED_TRACE("start " + std::to_string(start));
        StartRunStop(store.Path(), settings, softwareReports, hardwareReports);
        if (HasFatalFailure())
        {
            return;
        }
    }
    EXPECT_EQ(softwareReports, 1u);
    EXPECT_EQ(hardwareReports, 1u);

    // A new store on the same folder, so the checks below see what was written to disk and not
    // what an earlier store held in memory.
    assettest::StoreRig rig(store.Path(), false);
    const auto software = rig.store->GetSoftwareEntries();
    ASSERT_EQ(software.size(), 1u);
    ASSERT_EQ(software[0].Data.size(), 1u);
    EXPECT_EQ(software[0].Data[0].Name, "less");
    EXPECT_EQ(software[0].Data[0].Version, "590-2.1~deb12u2");
    // EF BF BD is U+FFFD in UTF-8: the single Latin-1 byte became one replacement character, and
    // the text around it is kept.
    EXPECT_EQ(software[0].Data[0].Vendor, "Ren\xEF\xBF\xBD Dupont <rene.dupont@example.org>");
    const auto hardware = rig.store->GetHardwareEntries();
    ASSERT_EQ(hardware.size(), 1u);
    ASSERT_TRUE(hardware[0].Data.Cpus);
    EXPECT_EQ(hardware[0].Data.Cpus->at(0).Name, "AMD\xEF\xBF\xBD EPYC");
    // Looks at the file itself: the replacement character is written as its three bytes, not as a
    // JSON escape.
    EXPECT_NE(storetest::ReadText(store.Path() / kSoftwareInfoStorageFileName).find("Ren\xEF\xBF\xBD Dupont"),
              std::string::npos);
    rig.store->Shutdown();
    rig.dispatcher->RunAll();
}

}  // namespace
