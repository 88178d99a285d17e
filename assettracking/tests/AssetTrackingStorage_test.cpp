// The inventory store with its report managers: what becomes a new entry,
// what is reported and when, how outcomes set the report state, pruning,
// restarts, unusable files and the shutdown.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/uuid/string_generator.hpp>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "assettracking/tests/AssetTestSupport.h"
#include "foundation/testing/CapturingLogSink.h"
#include "ipc/qvrcmd/ErrorCategory.h"
#include "monitoringdata/qvmonitoringlayer/ErrorCategory.h"

namespace
{

using namespace qvassettracking;
using assettest::StoreRig;
using qvmonitoringlayer::SHardwareInformation;
using qvmonitoringlayer::SSoftwareProduct;
using qvmonitoringlayer::SSystemInformation;
namespace pt = boost::posix_time;

// Runs an AssetTrackingStorage through StoreRig, with time and queued work under the test's
// control. Records go in through the Handle calls, reports come out as captured requests of one
// factory per kind, and the test settles a request by calling Complete on its factory. Saves wait
// in a manual dispatcher, so a test runs RunAll before it reads a store file. Entry times come
// from rig.now, which a test moves by hand. A restart is a second store on the same folder, and
// what it must remember has to reach the files first.
SSystemInformation System(const std::string& name)
{
    // The OS version is fixed, so two results with different names differ in the name alone, and a
    // record without it can stand for one with an absent field.
    SSystemInformation info;
    info.SystemName = name;
    info.OSVersion = "GNU/Linux 6.1";
    return info;
}

// Memory is the one field set, and it is enough to make a hardware entry, which a manufacturer
// alone is not.
SHardwareInformation Hardware(std::uint64_t memory)
{
    SHardwareInformation info;
    info.PhysicalMemory = memory;
    return info;
}

// Id and Date are left as constructed: the store hands out the Ids, and a test that needs a date
// sets it afterwards.
SSoftwareProduct Package(const std::string& name, const std::string& version)
{
    SSoftwareProduct product;
    product.Name = name;
    product.Vendor = "Debian";
    product.Version = version;
    return product;
}

// Each outcome runs against its own folder and rig, so no entry, request or timer carries over
// from the case before.
TEST(AssetTrackingStorageTest, OutcomesSetTheReportState)
{
    struct Case
    {
        const char* name;
        boost::system::error_code error;
        AssetTrackingReportState state;
        // Whether a timer is still pending after the outcome, which is the case when the entry has
        // to be offered again.
        bool retryArmed;
    };
    // Three classes of outcome: success and code 47 both end as Reported, code 40 is a final
    // failure, and a time-out says nothing about the receiver, so the entry stays NotReported and
    // a retry is armed.
    const Case cases[] = {
        {"success", {}, Reported, false},
        {"already exists", qvmonitoringlayer::make_error_code(47), Reported, false},
        {"refused", qvmonitoringlayer::make_error_code(40), ReportFailed, false},
        {"time-out", qvrcmd::MakeErrorCode(qvrcmd::ErrorCategory::Timeout), NotReported, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        storetest::TempFolder folder;
        StoreRig rig(folder.Path());
        rig.store->HandleSystemInfo(System("a"));
        // Runs the queued save, so that the file can be read below while the report is still open.
        rig.dispatcher->RunAll();
        ASSERT_EQ(rig.systemFactory->requests.size(), 1u);
        const auto request = rig.systemFactory->requests[0];
        EXPECT_EQ(request.createdAt, rig.now);
        EXPECT_EQ(request.data, System("a"));
        // State 0 is NotReported: the entry is on disk before its outcome is known, so a stop in
        // between does not lose it.
        EXPECT_NE(storetest::ReadText(rig.store->GetSystemFilePath()).find("\"ReportState\" : 0"), std::string::npos);

        // The outcome changes the entry in memory; the RunAll after it brings the new state to the
        // file.
        rig.systemFactory->Complete(c.error);
        rig.dispatcher->RunAll();
        const auto entries = rig.store->GetSystemEntries();
        ASSERT_EQ(entries.size(), 1u);
        // The entry and its request share one ID, which is what ties an outcome and a later resend
        // to the same entry.
        EXPECT_EQ(entries[0].ID, request.id);
        EXPECT_EQ(entries[0].ReportState, c.state);
        EXPECT_NE(storetest::ReadText(rig.store->GetSystemFilePath())
                      .find("\"ReportState\" : " + std::to_string(static_cast<int>(c.state))),
                  std::string::npos);
        // Success and refusal are both final and leave no timer behind.
        EXPECT_EQ(rig.timers->PendingCount(), c.retryArmed ? 1u : 0u);

        // The same record again: reported and failed entries are left alone,
        // an unreported one goes out again under its own ID and time.
        qvtesting::CapturingLogSink log;
        // Moving the clock makes a reused creation time visible: a request built anew would carry
        // a time five minutes later. No timer is fired here, so a second request can be traced to
        // the repeated record.
        rig.now += pt::minutes(5);
        rig.store->HandleSystemInfo(System("a"));
        rig.dispatcher->RunAll();
        if (c.state == NotReported)
        {
            ASSERT_EQ(rig.systemFactory->requests.size(), 2u);
            EXPECT_EQ(rig.systemFactory->requests[1].id, request.id);
            EXPECT_EQ(rig.systemFactory->requests[1].createdAt, request.createdAt);
            EXPECT_TRUE(log.Contains(L"The last system info were not reported. Retry to send ID"));
        }
        else
        {
            EXPECT_EQ(rig.systemFactory->requests.size(), 1u);
            // An unchanged record whose entry is settled passes without a log line, so regular
            // collections do not fill the log.
            EXPECT_EQ(log.Size(), 0u);
        }
        // A resend reuses the stored entry, so the count stays at one in all four cases.
        EXPECT_EQ(rig.store->GetSystemEntries().size(), 1u);
    }
}

// A record is compared with the newest entry field by field, and a field missing from the new
// record does not count as a difference.
TEST(AssetTrackingStorageTest, WhatCountsAsAChange)
{
    storetest::TempFolder folder;
    StoreRig rig(folder.Path());

    SSystemInformation fewer;
    fewer.SystemName = "a";
    rig.store->HandleSystemInfo(System("a"));
    // Settles the first entry, so that the records after it are judged as changes and not as
    // repeats of something unreported.
    rig.systemFactory->Complete({});
    rig.store->HandleSystemInfo(fewer);
    // The extreme case: with all fields absent there is nothing that could differ.
    rig.store->HandleSystemInfo(SSystemInformation{});
    EXPECT_EQ(rig.store->GetSystemEntries().size(), 1u) << "absent fields are no change";
    // A present field with another value is a change, so the name b makes the second entry.
    rig.store->HandleSystemInfo(System("b"));
    EXPECT_EQ(rig.store->GetSystemEntries().size(), 2u);

    SHardwareInformation onlyMaker;
    // The container is still empty here, so this shows what a first record needs: the manufacturer
    // alone does not create an entry.
    onlyMaker.SystemManufacturer = "QEMU";
    rig.store->HandleHardwareInfo(onlyMaker);
    EXPECT_TRUE(rig.store->GetHardwareEntries().empty()) << "manufacturer and product are no value";
    SHardwareInformation withMaker = Hardware(1024);
    rig.store->HandleHardwareInfo(withMaker);
    rig.hardwareFactory->Complete({});
    // The product is added while the memory stays at 1024. Manufacturer and product are left out
    // of the comparison, so the count remains one until the memory becomes 2048.
    withMaker.SystemProduct = "Standard PC";
    rig.store->HandleHardwareInfo(withMaker);
    EXPECT_EQ(rig.store->GetHardwareEntries().size(), 1u);
    rig.store->HandleHardwareInfo(Hardware(2048));
    EXPECT_EQ(rig.store->GetHardwareEntries().size(), 2u);
}

// A software entry holds a whole list, and each product in it has an Id that must survive version
// changes and restarts. The steps build up six entries, with each count below including the ones
// before it.
TEST(AssetTrackingStorageTest, SoftwareListsKeepTheirProductIds)
{
    storetest::TempFolder folder;
    StoreRig rig(folder.Path());
    // Unlike a hardware record without a value, an empty software list is a result in its own
    // right and gets an entry.
    rig.store->HandleSoftwareProducts({});
    ASSERT_EQ(rig.store->GetSoftwareEntries().size(), 1u) << "an empty list is stored once";
    rig.softwareFactory->Complete({});

    rig.store->HandleSoftwareProducts({Package("bash", "5.2"), Package("lshw", "02.19")});
    rig.softwareFactory->Complete({});
    ASSERT_EQ(rig.store->GetSoftwareEntries().size(), 2u);
    // Index 0 is the newest entry. The list is copied here, because its Ids are the reference for
    // the checks after later changes and after the restart.
    const auto first = rig.store->GetSoftwareEntries()[0].Data;
    EXPECT_FALSE(first[0].Id.is_nil());
    // Products within one list must not share an Id, or a later lookup by name could not tell them
    // apart.
    EXPECT_NE(first[0].Id, first[1].Id);

    // Another order and dates: unchanged.
    auto reordered = std::vector<SSoftwareProduct>{Package("lshw", "02.19"), Package("bash", "5.2")};
    // Both the order and the dates differ from the stored list, while names and versions agree, so
    // neither an entry nor a request may follow.
    reordered[0].Date = pt::ptime(boost::gregorian::date(2024, 1, 1));
    rig.store->HandleSoftwareProducts(reordered);
    EXPECT_EQ(rig.store->GetSoftwareEntries().size(), 2u);
    // The two requests are the empty list and the first full one.
    EXPECT_EQ(rig.softwareFactory->requests.size(), 2u);

    // One new version: a new entry, every known name keeps its Id.
    rig.store->HandleSoftwareProducts({Package("bash", "5.3"), Package("lshw", "02.19")});
    auto entries = rig.store->GetSoftwareEntries();
    ASSERT_EQ(entries.size(), 3u);
    // bash went from 5.2 to 5.3 and kept its Id: a product is recognised by its name, not by name
    // and version together.
    EXPECT_EQ(entries[0].Data[0].Id, first[0].Id);
    EXPECT_EQ(entries[0].Data[1].Id, first[1].Id);
    // The product Ids carry over, but the entry around them is a new one with its own ID.
    EXPECT_NE(entries[0].ID, entries[1].ID);
    rig.softwareFactory->Complete({});
    rig.dispatcher->RunAll();

    // After a restart the Ids come from the newest stored list.
    rig.store->Shutdown();
    // The final save has to run before the folder is opened again, as the reopened store knows the
    // Ids from the file alone.
    rig.dispatcher->RunAll();
    rig.Open(folder.Path());
    rig.store->HandleSoftwareProducts({Package("bash", "5.4"), Package("zlib1g", "1.2")});
    entries = rig.store->GetSoftwareEntries();
    ASSERT_EQ(entries.size(), 4u);
    // bash is in the newest stored list and keeps its Id even with another version, while zlib1g
    // is not and gets a new one.
    EXPECT_EQ(entries[0].Data[0].Id, first[0].Id);
    EXPECT_FALSE(entries[0].Data[1].Id.is_nil());

    // An empty list after a full one is a change, and so is the full one
    // after it.
    rig.softwareFactory->Complete({});
    rig.store->HandleSoftwareProducts({});
    rig.softwareFactory->Complete({});
    rig.store->HandleSoftwareProducts({Package("bash", "5.4"), Package("zlib1g", "1.2")});
    // The last full list equals the fourth entry and still counts: the comparison is with the
    // newest entry, the empty list, and not with the whole history. Four entries plus the empty
    // and the full list make six.
    EXPECT_EQ(rig.store->GetSoftwareEntries().size(), 6u);
}

// Each kind has at most one report under way. The next entry goes out when the outcome of the one
// before is known, and a missing outcome holds back the rest of that kind.
TEST(AssetTrackingStorageTest, OneReportPerKindAtATimeOldestUnreportedNext)
{
    storetest::TempFolder folder;
    StoreRig rig(folder.Path());
    rig.store->HandleSystemInfo(System("a"));
    // One second between the records gives them distinct creation times in the order they were
    // handed in.
    rig.now += pt::seconds(1);
    rig.store->HandleSystemInfo(System("b"));
    rig.now += pt::seconds(1);
    rig.store->HandleSystemInfo(System("c"));
    rig.store->HandleHardwareInfo(Hardware(1));
    EXPECT_EQ(rig.systemFactory->requests.size(), 1u) << "b and c wait for a's outcome";
    EXPECT_EQ(rig.hardwareFactory->requests.size(), 1u) << "kinds report independently";

    // A refusal settles a just as a success would, so b follows at once. Otherwise one rejected
    // entry would block those behind it.
    rig.systemFactory->Complete(qvmonitoringlayer::make_error_code(40));
    ASSERT_EQ(rig.systemFactory->requests.size(), 2u);
    EXPECT_EQ(rig.systemFactory->requests[1].data, System("b"));
    rig.systemFactory->Complete({});
    ASSERT_EQ(rig.systemFactory->requests.size(), 3u);
    EXPECT_EQ(rig.systemFactory->requests[2].data, System("c"));

    // No outcome: nothing further now; the retry tick offers it again.
    rig.systemFactory->Complete(qvrcmd::MakeErrorCode(qvrcmd::ErrorCategory::Timeout));
    // c stays unreported after the time-out. Sending it again right away would turn an unreachable
    // service into a tight loop, so it waits for the timer.
    EXPECT_EQ(rig.systemFactory->requests.size(), 3u);
    rig.timers->FireAll();
    rig.dispatcher->RunAll();
    ASSERT_EQ(rig.systemFactory->requests.size(), 4u);
    // The retry carries the ID of the first attempt, so both are the same entry to the receiver.
    EXPECT_EQ(rig.systemFactory->requests[3].id, rig.systemFactory->requests[2].id);
}

// Without a registration the store still collects entries but sends nothing; the change of the
// setting sets off the reports without a new record coming in.
TEST(AssetTrackingStorageTest, RegistrationStartsReportingSystemFirst)
{
    storetest::TempFolder folder;
    StoreRig rig(folder.Path(), false);
    rig.store->HandleSoftwareProducts({Package("bash", "5.2")});
    rig.store->HandleHardwareInfo(Hardware(1));
    rig.store->HandleSystemInfo(System("a"));
    EXPECT_EQ(rig.systemFactory->requests.size() + rig.hardwareFactory->requests.size() +
                  rig.softwareFactory->requests.size(),
              0u);

    // This one change releases the waiting entries of all three kinds, each kind with one request
    // since each holds one entry.
    rig.settings->SetValue(L"MonitoringServiceRegistered", true);
    rig.dispatcher->RunAll();
    EXPECT_EQ(rig.systemFactory->requests.size(), 1u);
    EXPECT_EQ(rig.hardwareFactory->requests.size(), 1u);
    EXPECT_EQ(rig.softwareFactory->requests.size(), 1u);
}

// Being unregistered, the first store leaves both entries unreported. The second one must pick
// them up from the file with no record handed in.
TEST(AssetTrackingStorageTest, ARestartReportsWhatWasPending)
{
    storetest::TempFolder folder;
    {
        StoreRig rig(folder.Path(), false);
        rig.store->HandleSystemInfo(System("a"));
        rig.now += pt::seconds(1);
        rig.store->HandleSystemInfo(System("b"));
        // Shutdown and the RunAll after it write the file that the second rig reads.
        rig.store->Shutdown();
        rig.dispatcher->RunAll();
    }
    StoreRig rig(folder.Path(), true);
    ASSERT_EQ(rig.systemFactory->requests.size(), 1u);
    // The file must keep enough order for the queue to go on with the entry that has waited
    // longest, here a before b.
    EXPECT_EQ(rig.systemFactory->requests[0].data, System("a")) << "the oldest first";
    rig.systemFactory->Complete({});
    ASSERT_EQ(rig.systemFactory->requests.size(), 2u);
    EXPECT_EQ(rig.systemFactory->requests[1].data, System("b"));
}

// With a loader the files are read there, not on the executor (the
// controller's strand): Initialize on the executor leaves them unread, a
// record handed in meanwhile waits for them, pending entries go out once
// they are loaded, and a stop before the load leaves the files as they were.
TEST(AssetTrackingStorageTest, ALoaderReadsTheFilesOffTheExecutor)
{
    storetest::TempFolder folder;
    {
        StoreRig rig(folder.Path());
        rig.store->HandleSystemInfo(System("reported"));
        rig.dispatcher->RunAll();
        // The system entry is settled and the hardware entry is not, so after the load a request
        // for hardware is expected and none for system.
        rig.systemFactory->Complete({});
        rig.now += pt::seconds(1);
        rig.store->HandleHardwareInfo(Hardware(4096));
        rig.store->Shutdown();
        rig.dispatcher->RunAll();
    }
    // Takes the text of all three files, so that two calls can be compared to show that nothing
    // was written in between.
    const auto stored = [&] {
        return std::vector<std::string>{storetest::ReadText(folder.Path() / kSystemInfoStorageFileName),
                                        storetest::ReadText(folder.Path() / kHardwareInfoStorageFileName),
                                        storetest::ReadText(folder.Path() / kSoftwareInfoStorageFileName)};
    };
    // Opens a store with an executor and a loader that are separate and run when told to, so that
    // a test can act between Initialize and the load.
    struct Opened
    {
        explicit Opened(const boost::filesystem::path& folder)
        {
            // The constructor body may use the executor, the loader and the factories although
            // they are declared further down: their initializers run before the body does.
            store = std::make_shared<AssetTrackingStorage>(executor, storetest::MakeRegistrationSettings(true),
                                                           folder.wstring(), L"MonitoringServiceRegistered", nullptr,
                                                           pt::minutes(5), loader);
            store->Initialize(systemFactory, hardwareFactory, softwareFactory, pt::hours(24), pt::hours(48),
                              [] { return pt::microsec_clock::universal_time(); });
            // Runs the executor and leaves the loader's queue alone, which stops the start at the
            // point where the files are still unread.
            executor->RunAll();
        }
        std::shared_ptr<storetest::ManualDispatcher> executor = std::make_shared<storetest::ManualDispatcher>();
        std::shared_ptr<storetest::ManualDispatcher> loader = std::make_shared<storetest::ManualDispatcher>();
        std::shared_ptr<assettest::CapturingFactory<SSystemInformation>> systemFactory =
            std::make_shared<assettest::CapturingFactory<SSystemInformation>>();
        std::shared_ptr<assettest::CapturingFactory<SHardwareInformation>> hardwareFactory =
            std::make_shared<assettest::CapturingFactory<SHardwareInformation>>();
        std::shared_ptr<assettest::CapturingFactory<qvmonitoringlayer::SSoftwareProducts>> softwareFactory =
            std::make_shared<assettest::CapturingFactory<qvmonitoringlayer::SSoftwareProducts>>();
        std::shared_ptr<AssetTrackingStorage> store;
    };

    {
        SCOPED_TRACE("loaded");
        qvtesting::CapturingLogSink log;
        Opened opened(folder.Path());
        EXPECT_TRUE(opened.store->GetSystemEntries().empty()) << "read on the executor";
        EXPECT_EQ(opened.loader->Pending(), 1u);
        // The file holds a pending hardware entry, but nothing can be reported before it has been
        // read.
        EXPECT_EQ(opened.hardwareFactory->requests.size(), 0u);

        // The collection worker hands in the stored record before the load.
        std::thread worker([&] { opened.store->HandleSystemInfo(System("reported")); });
        // Waiting for this log line makes sure the worker is blocked before the load begins. The
        // result is kept and checked after the join: a failed ASSERT here would leave the function
        // with the thread still joinable, and that ends the process.
        const bool waiting =
            qvtesting::WaitUntil([&] { return log.Contains(L"waiting for the store files to be loaded"); });
        // The load runs on this thread and frees the worker, which is why the record had to come
        // from another one; handed in here, it would wait for a load that this thread could not
        // start.
        opened.loader->RunAll();
        worker.join();
        ASSERT_TRUE(waiting) << "the record did not wait for the files";
        EXPECT_EQ(opened.store->GetSystemEntries().size(), 1u) << "the same record as the stored one is no change";
        // The pending entries are sent from the executor, so the load alone does not produce the
        // request.
        opened.executor->RunAll();
        ASSERT_EQ(opened.hardwareFactory->requests.size(), 1u) << "the pending entry goes out once loaded";
        EXPECT_EQ(opened.hardwareFactory->requests[0].data, Hardware(4096));
        // The stored system entry was already reported and the record handed in matched it, so
        // there is nothing to send.
        EXPECT_EQ(opened.systemFactory->requests.size(), 0u);
        opened.store->Shutdown();
        opened.executor->RunAll();
        EXPECT_EQ(opened.store->GetHardwareEntries().size(), 1u);
    }
    {
        SCOPED_TRACE("stopped before the load");
        const auto before = stored();
        Opened opened(folder.Path());
        // The stop comes while the load is still queued. The loader then runs that job anyway, as
        // a late worker would, and it must neither fill the containers nor cause a save.
        opened.store->Shutdown();
        opened.executor->RunAll();
        opened.loader->RunAll();
        opened.executor->RunAll();
        EXPECT_EQ(stored(), before) << "a store that never loaded wrote its files";
        EXPECT_TRUE(opened.store->GetSystemEntries().empty());
    }
}

// An entry past its lifetime goes, unless it is unreported or the newest of its state. The loop
// builds a case of each.
TEST(AssetTrackingStorageTest, PruningKeepsTheNewestOfEachStateAndEveryUnreported)
{
    storetest::TempFolder folder;
    StoreRig rig(folder.Path(), true, pt::hours(24), pt::hours(24));
    // The entries are dated back from the machine's clock, as their age is not measured by
    // rig.now, by which they would be seconds old.
    const pt::ptime now = pt::second_clock::universal_time();
    // Three reported entries two days old, one failed, one unreported.
    for (int i = 0; i < 5; ++i)
    {
        // Two days exceeds both lifetimes of 24 hours, and the added seconds make a higher number
        // the newer entry.
        rig.now = now - pt::hours(48) + pt::seconds(i);
        rig.store->HandleSystemInfo(System("v" + std::to_string(i)));
        // Each record is settled before the next comes, so the outcomes fall to v0, v1 and v2 as
        // reported, v3 as failed and v4 as a time-out.
        rig.systemFactory->Complete(i < 3 ? boost::system::error_code()
                                          : (i == 3 ? qvmonitoringlayer::make_error_code(40)
                                                    : qvrcmd::MakeErrorCode(qvrcmd::ErrorCategory::Timeout)));
    }
    // Pruning is part of the save, so the entries are looked at after the queue has run.
    rig.dispatcher->RunAll();
    const auto entries = rig.store->GetSystemEntries();
    std::vector<std::string> kept;
    for (const auto& entry : entries)
    {
        kept.push_back(*entry.Data.SystemName + ":" + std::to_string(static_cast<int>(entry.ReportState)));
    }
    // Newest first, with the state after the colon: v4 is unreported, v3 is the newest failed and
    // v2 the newest reported entry. v0 and v1 are reported, too old and not the newest, so they
    // are gone.
    EXPECT_EQ(kept, (std::vector<std::string>{"v4:0", "v3:2", "v2:1"}));

    qvtesting::CapturingLogSink log;
    storetest::TempFolder other;
    // A lifetime of zero cannot be used for pruning. It is logged, and the save goes on, since an
    // unusable setting must not cost the inventory its file.
    StoreRig zero(other.Path(), true, pt::seconds(0), pt::hours(1));
    zero.store->HandleSystemInfo(System("a"));
    zero.dispatcher->RunAll();
    EXPECT_TRUE(log.Contains(L"AssetTrackingContainer::RemoveOldEntries(): wrong reportedEntryLifetime specified"));
    EXPECT_TRUE(boost::filesystem::exists(zero.store->GetSystemFilePath())) << "the file is still written";
}

// A damaged file costs its own kind the stored entries and nothing else, and it is kept under
// another name for a look at what it held.
TEST(AssetTrackingStorageTest, UnusableFilesAreMovedAsideTheOthersLoad)
{
    storetest::TempFolder folder;
    {
        StoreRig rig(folder.Path(), false);
        rig.store->HandleSystemInfo(System("a"));
        rig.store->HandleHardwareInfo(Hardware(1));
        rig.dispatcher->RunAll();
    }
    const auto hardwarePath = folder.Path() / kHardwareInfoStorageFileName;
    // The stream is a temporary that closes at the end of this statement, so the cut-off text is
    // complete on disk before the next rig reads it.
    std::ofstream(hardwarePath.string(), std::ios::trunc) << "{\"Data\": [ truncated";
    StoreRig rig(folder.Path(), false);
    EXPECT_EQ(rig.store->GetSystemEntries().size(), 1u);
    EXPECT_TRUE(rig.store->GetHardwareEntries().empty());
    bool movedAside = false;
    for (const auto& name : folder.Entries())
    {
        // Searching backwards from position 0 can match at the start alone, which makes this a
        // prefix test. The rest of the name after the marker is left open.
        movedAside |= name.rfind(std::string(kHardwareInfoStorageFileName) + ".corrupt.", 0) == 0;
    }
    EXPECT_TRUE(movedAside);

    rig.store->HandleHardwareInfo(Hardware(2));
    rig.dispatcher->RunAll();
    struct stat status
    {
    };
    ASSERT_EQ(::stat(hardwarePath.c_str(), &status), 0);
    // The mask drops the file type bits. A new store file is readable and writable by its owner
    // alone.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// Until a store has loaded its files, they hold what its containers lack: a
// store whose start never came (the controller's start ended before it, as
// when another store's load threw) leaves them as they are when it stops,
// with a loader or without.
TEST(AssetTrackingStorageTest, FilesAreNeverWrittenBeforeTheyWereLoaded)
{
    storetest::TempFolder folder;
    {
        StoreRig rig(folder.Path(), false);
        rig.store->HandleSystemInfo(System("a"));
        rig.store->HandleHardwareInfo(Hardware(1));
        rig.store->HandleSoftwareProducts({Package("p", "1")});
        rig.dispatcher->RunAll();
    }
    // Reads all three files, so that a write to one of them shows up whichever kind caused it.
    const auto stored = [&] {
        return std::vector<std::string>{storetest::ReadText(folder.Path() / kSystemInfoStorageFileName),
                                        storetest::ReadText(folder.Path() / kHardwareInfoStorageFileName),
                                        storetest::ReadText(folder.Path() / kSoftwareInfoStorageFileName)};
    };
    const auto before = stored();
    // The first and the last place of the name agree, so the file holds no second system entry
    // before the stores below are opened.
    ASSERT_EQ(before[0].find("\"SystemName\""), before[0].rfind("\"SystemName\"")) << "one entry";
    for (const bool withLoader : {false, true})
    {
        SCOPED_TRACE(withLoader ? "with a loader" : "without a loader");
        const auto executor = std::make_shared<storetest::ManualDispatcher>();
        const auto store = std::make_shared<AssetTrackingStorage>(
            executor, storetest::MakeRegistrationSettings(true), folder.WPath(), L"MonitoringServiceRegistered",
            nullptr, pt::minutes(5), withLoader ? std::make_shared<storetest::ManualDispatcher>() : nullptr);
        // Initialize was not called, so the containers are empty. A final save at this point would
        // replace three good files with empty ones.
        store->Shutdown();
        executor->RunAll();
        EXPECT_EQ(stored(), before) << "a store that never loaded wrote its files";
    }
}

// What no inventory file can be, at each kind's path in turn: a sparse file
// of a terabyte, blanks beyond the kind's bound, a FIFO, /dev/zero behind a
// link. That kind reads none of it, sets it aside once (saying why), starts
// empty and writes its next record to a fresh file; the other two kinds keep
// their entries. A valid file of exactly the bound loads.
TEST(AssetTrackingStorageTest, OnlyAStoreFileIsReadAndAnythingElseIsSetAsideOnce)
{
    // What the loop needs to treat the kinds alike: the file, the size limit it is tested at, and
    // a call that hands in one new record.
    struct Kind
    {
        const char* fileName;
        std::size_t bound;
        std::function<void(AssetTrackingStorage&)> record;
    };
    const Kind kinds[] = {
        {kSystemInfoStorageFileName, kSystemStoreMaxBytes,
         [](AssetTrackingStorage& store) { store.HandleSystemInfo(System("b")); }},
        {kHardwareInfoStorageFileName, kHardwareStoreMaxBytes,
         [](AssetTrackingStorage& store) { store.HandleHardwareInfo(Hardware(2)); }},
        {kSoftwareInfoStorageFileName, kSoftwareStoreMaxBytes,
         [](AssetTrackingStorage& store) { store.HandleSoftwareProducts({Package("p", "2")}); }},
    };
    // The sizes come in the order of the kinds table, so index k below means the same kind in
    // both.
    const auto sizes = [](const StoreRig& rig) {
        return std::vector<std::size_t>{rig.store->GetSystemEntries().size(), rig.store->GetHardwareEntries().size(),
                                        rig.store->GetSoftwareEntries().size()};
    };
    // One entry of each kind.
    storetest::TempFolder written;
    {
        // The valid files are written once here and copied into a new folder for each case.
        StoreRig rig(written.Path(), false);
        rig.store->HandleSystemInfo(System("a"));
        rig.store->HandleHardwareInfo(Hardware(1));
        rig.store->HandleSoftwareProducts({Package("p", "1")});
        rig.dispatcher->RunAll();
    }
    for (std::size_t k = 0; k < std::size(kinds); ++k)
    {
        const std::string valid = storetest::ReadText(written.Path() / kinds[k].fileName);
        ASSERT_FALSE(valid.empty());
        // What a start reads: the text bound, above the kind's write bound.
        for (const auto& c : storetest::StoreFileCases(qvpelmoramonitoring::StoreTextBound(kinds[k].bound), valid))
        {
            SCOPED_TRACE(std::string(kinds[k].fileName) + ": " + c.name);
            storetest::TempFolder folder;
            // All three files are copied before the one under test is replaced, so the other two
            // kinds have entries that must survive.
            for (const auto& kind : kinds)
            {
                boost::filesystem::copy_file(written.Path() / kind.fileName, folder.Path() / kind.fileName);
            }
            const boost::filesystem::path path = folder.Path() / kinds[k].fileName;
            boost::filesystem::remove(path);
            c.plant(path);
            // Renaming keeps the inode, so comparing it later shows that the planted file itself
            // was moved and not replaced by a copy.
            const ino_t planted = storetest::InodeAt(path);
            {
                qvtesting::CapturingLogSink log;
                StoreRig rig(folder.Path(), false);
                const auto copies = storetest::SetAsideCopies(path);
                // The valid case: all kinds load, and the unchanged inode shows that the start did
                // not rewrite the file. The case ends here, as there is nothing to set aside.
                if (!c.setAside)
                {
                    EXPECT_EQ(sizes(rig), (std::vector<std::size_t>{1, 1, 1}));
                    EXPECT_TRUE(copies.empty());
                    EXPECT_EQ(storetest::InodeAt(path), planted);
                    continue;
                }
                // One entry per kind, with the kind under test set to zero, as nothing may be read
                // from the planted file.
                std::vector<std::size_t> expected{1, 1, 1};
                expected[k] = 0;
                EXPECT_EQ(sizes(rig), expected) << "only the kind set aside starts empty";
                ASSERT_EQ(copies.size(), 1u);
                EXPECT_EQ(storetest::InodeAt(copies[0]), planted) << "not the planted file";
                EXPECT_TRUE(log.Contains(qvapplog::LogLevel::Error, L"is larger than any store of its kind") ||
                            log.Contains(qvapplog::LogLevel::Error, L"is not a regular file"))
                    << log.Dump();
                EXPECT_TRUE(
                    log.Contains(qvapplog::LogLevel::Warning, L"unusable store file moved to " + copies[0].wstring()))
                    << log.Dump();
                // The path is free again after the move, so this record and the RunAll after it
                // create a regular file there.
                kinds[k].record(*rig.store);
                rig.dispatcher->RunAll();
            }
            // The next start finds a fresh file and sets nothing more aside.
            StoreRig again(folder.Path(), false);
            // The kind under test is back at one entry, the record handed in after its file was
            // set aside.
            EXPECT_EQ(sizes(again), (std::vector<std::size_t>{1, 1, 1}));
            EXPECT_EQ(storetest::SetAsideCopies(path).size(), 1u);
            // A file holding a single record is far below this size, so none of the oversized
            // content can have been carried over.
            EXPECT_LT(boost::filesystem::file_size(path), 4096u);
        }
    }
}

// Shutdown still writes what the store holds and then closes it to changes, including the outcome
// of a report that was under way.
TEST(AssetTrackingStorageTest, AfterShutdownNothingChangesAndTheFilesAreWritten)
{
    storetest::TempFolder folder;
    StoreRig rig(folder.Path());
    rig.store->HandleSystemInfo(System("a"));
    rig.store->Shutdown();
    rig.dispatcher->RunAll();
    for (const auto& path :
         {rig.store->GetSystemFilePath(), rig.store->GetHardwareFilePath(), rig.store->GetSoftwareFilePath()})
    {
        // All three files exist although just one kind had a record: the final save covers the
        // empty containers as well.
        EXPECT_TRUE(boost::filesystem::exists(path)) << path;
    }
    // The outcome arrives after the stop. The entry stays unreported, so a later start would send
    // it again instead of relying on a state that was not saved.
    rig.systemFactory->Complete({});
    rig.store->HandleSystemInfo(System("b"));
    // On a running store an empty list makes an entry, as it does in the product Id test, so an
    // empty container here shows that the call was turned away.
    rig.store->HandleSoftwareProducts({});
    rig.dispatcher->RunAll();
    const auto entries = rig.store->GetSystemEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].ReportState, NotReported) << "a completion after the shutdown is ignored";
    EXPECT_TRUE(rig.store->GetSoftwareEntries().empty());
}

// A save already in the queue serves the records that follow it. The rig is unregistered, so the
// queue holds no report work that would blur the count.
TEST(AssetTrackingStorageTest, SavesOfAKindAreCoalesced)
{
    storetest::TempFolder folder;
    StoreRig rig(folder.Path(), false);
    for (int i = 0; i < 10; ++i)
    {
        rig.store->HandleSystemInfo(System(std::to_string(i)));
    }
    EXPECT_EQ(rig.dispatcher->Pending(), 1u);
    rig.dispatcher->RunAll();
    // The save takes the container as it is when it runs, not when it was queued, so the one write
    // includes the last record.
    EXPECT_NE(storetest::ReadText(rig.store->GetSystemFilePath()).find("\"SystemName\" : \"9\""), std::string::npos);
}

// One start with the clock ten years ahead, then the clock corrected and
// the store reloaded from its files: later entries carry the clock's time,
// not one after the excursion's, are newer than the excursion's entry for
// the change test and the reports, also across a restart, and age and are
// pruned as usual.
TEST(AssetTrackingStorageTest, AClockThatWasAheadAndWasCorrected)
{
    storetest::TempFolder folder;
    // Lying 72 hours back by the machine's clock, entries with this date are already past the
    // 24-hour lifetime, so the save can prune them without a wait.
    const pt::ptime corrected = pt::second_clock::universal_time() - pt::hours(72);
    // 3652 days are about ten years.
    const pt::ptime ahead = corrected + pt::hours(24 * 3652);
    {
        StoreRig rig(folder.Path(), true, pt::hours(24), pt::hours(24));
        rig.now = ahead;
        rig.store->HandleSystemInfo(System("a"));
        rig.store->HandleHardwareInfo(Hardware(1));
        rig.systemFactory->Complete({});
        rig.hardwareFactory->Complete({});
        rig.store->Shutdown();
        rig.dispatcher->RunAll();
    }
    // Turns the entries into a list of names in store order, so one comparison covers both what
    // was kept and how it is sorted.
    const auto systemNames = [](const std::vector<SystemEntry>& entries) {
        std::vector<std::string> names;
        for (const auto& entry : entries)
        {
            names.push_back(*entry.Data.SystemName);
        }
        return names;
    };

    StoreRig rig(folder.Path(), true, pt::hours(24), pt::hours(24));
    rig.now = corrected;
    rig.store->HandleSystemInfo(System("b"));
    rig.store->HandleHardwareInfo(Hardware(2));
    ASSERT_EQ(rig.systemFactory->requests.size(), 1u);
    ASSERT_EQ(rig.hardwareFactory->requests.size(), 1u);
    // The time is the clock's own. Lifting it above the newest stored date would have put the
    // entry ten years ahead.
    EXPECT_EQ(rig.systemFactory->requests[0].createdAt, corrected);
    EXPECT_EQ(rig.hardwareFactory->requests[0].createdAt, corrected);
    rig.systemFactory->Complete({});
    rig.hardwareFactory->Complete({});
    // b is in front although its date is ten years before that of a: the position follows the
    // order of arrival, not the date.
    EXPECT_EQ(rig.store->GetSystemEntries().front().CreatedAt, corrected);
    EXPECT_EQ(rig.store->GetHardwareEntries().front().CreatedAt, corrected);

    // b is the newest entry, whatever the dates say; a is a change again.
    rig.now = corrected + pt::hours(1);
    rig.store->HandleSystemInfo(System("b"));
    // a is still in the container, but the newest entry is b, so a counts as a change and makes a
    // new entry and a second request.
    rig.store->HandleSystemInfo(System("a"));
    ASSERT_EQ(rig.systemFactory->requests.size(), 2u);
    EXPECT_EQ(rig.systemFactory->requests[1].data, System("a"));
    EXPECT_EQ(rig.systemFactory->requests[1].createdAt, corrected + pt::hours(1));
    rig.systemFactory->Complete({});
    rig.dispatcher->RunAll();
    // The save pruned b, reported and older than its day; the newest entry
    // stays, and so does the excursion's until it ages.
    EXPECT_EQ(systemNames(rig.store->GetSystemEntries()), (std::vector<std::string>{"a", "a"}));

    rig.store->Shutdown();
    rig.dispatcher->RunAll();
    rig.store.reset();
    // Opening the folder again also gives the rig empty factories, so the request counts below
    // start from zero.
    rig.Open(folder.Path(), pt::hours(24), pt::hours(24));
    const auto entries = rig.store->GetSystemEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].CreatedAt, corrected + pt::hours(1)) << "newest first, as before the restart";
    // Sorting by date while loading would turn these two around, and the next change test would
    // then compare with the wrong entry.
    EXPECT_EQ(entries[1].CreatedAt, ahead);
    rig.now = corrected + pt::hours(2);
    rig.store->HandleSystemInfo(System("a"));
    // Both entries carry the name a, so the order check above is what tells them apart; this adds
    // that a reported record is not sent again after the restart.
    EXPECT_TRUE(rig.systemFactory->requests.empty()) << "a is the newest entry after the restart too";
    rig.store->HandleSystemInfo(System("c"));
    ASSERT_EQ(rig.systemFactory->requests.size(), 1u);
    EXPECT_EQ(rig.systemFactory->requests[0].createdAt, corrected + pt::hours(2));
    rig.store->HandleHardwareInfo(Hardware(3));
    ASSERT_EQ(rig.hardwareFactory->requests.size(), 1u);
    // The hardware file went through the same excursion, so its new entry must take the corrected
    // time too.
    EXPECT_EQ(rig.hardwareFactory->requests[0].createdAt, corrected + pt::hours(2));
}

// The main daemon's clock at the end of the calendar: one microsecond more
// cannot be written. Every save must still happen, the final ones included,
// and each change must be stored once.
TEST(AssetTrackingStorageTest, AClockAtTheEndOfTimeStopsNoSave)
{
    storetest::TempFolder folder;
    StoreRig rig(folder.Path());
    // The largest time the library can represent. Any step past it leaves the range that can be
    // written.
    rig.now = pt::ptime(boost::date_time::max_date_time);
    // Lower limit for the times that stand in for the unusable clock, taken before the first
    // record.
    const pt::ptime before = pt::microsec_clock::universal_time();
    rig.store->HandleSystemInfo(System("a"));
    // An exception out of the queued save would lose the file, so each run of the queue is checked
    // for one.
    ASSERT_NO_THROW(rig.dispatcher->RunAll());
    rig.systemFactory->Complete({});
    rig.store->HandleSystemInfo(System("b"));
    ASSERT_NO_THROW(rig.dispatcher->RunAll());
    EXPECT_NE(storetest::ReadText(rig.store->GetSystemFilePath()).find("\"SystemName\" : \"b\""), std::string::npos);
    auto entries = rig.store->GetSystemEntries();
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& entry : entries)
    {
        // Together with the upper limit this shows that the entry has a real current time and not
        // one near the end of the calendar.
        EXPECT_GE(entry.CreatedAt, before) << "the local clock stands in";
        EXPECT_LT(entry.CreatedAt, pt::ptime(boost::gregorian::date(9000, 1, 1)));
    }

    // Changes of all three kinds wait for their saves when the stop comes.
    rig.store->HandleSystemInfo(System("c"));
    rig.store->HandleHardwareInfo(Hardware(4096));
    rig.store->HandleSoftwareProducts({Package("bash", "5.2")});
    // The saves are still queued at this point. Neither the stop nor the final run of the queue
    // may throw, and each file must show its kind's last change.
    ASSERT_NO_THROW(rig.store->Shutdown());
    ASSERT_NO_THROW(rig.dispatcher->RunAll());
    EXPECT_NE(storetest::ReadText(rig.store->GetSystemFilePath()).find("\"SystemName\" : \"c\""), std::string::npos);
    EXPECT_NE(storetest::ReadText(rig.store->GetHardwareFilePath()).find("\"PhysicalMemory\" : 4096"),
              std::string::npos);
    EXPECT_NE(storetest::ReadText(rig.store->GetSoftwareFilePath()).find("\"Name\" : \"bash\""), std::string::npos);
}

// A file that holds entries dated at the end of the calendar (the main
// daemon's clock was there once): they load, later entries get usable
// times and count as newer, and nothing is stored twice, before or after a
// restart.
TEST(AssetTrackingStorageTest, AFileDatedAtTheEndOfTimeLoadsAndSaves)
{
    storetest::TempFolder folder;
    {
        // The block closes the stream before the rig opens the folder, so the store reads the
        // complete text.
        std::ofstream out((folder.Path() / kSystemInfoStorageFileName).string());
        // Two entries one microsecond apart at the very end of the calendar, the newer one first.
        // State 1 is Reported, so the load leaves nothing to send and each request below comes
        // from a new record.
        out << R"({"Data" : [
            {"ID" : "{6a1c7a9e-0d3b-4d0e-9a51-0c6f6b0d2e11}", "CreatedAt" : "99991231T235959.999999",
             "ReportState" : 1, "SystemName" : "a", "OSVersion" : "GNU/Linux 6.1"},
            {"ID" : "{6a1c7a9e-0d3b-4d0e-9a51-0c6f6b0d2e10}", "CreatedAt" : "99991231T235959.999998",
             "ReportState" : 1, "SystemName" : "z", "OSVersion" : "GNU/Linux 6.1"}]})";
    }
    StoreRig rig(folder.Path());
    rig.store->HandleSystemInfo(System("a"));
    EXPECT_TRUE(rig.systemFactory->requests.empty()) << "the newest stored entry is a";
    // No later time than that of the stored a exists, so b cannot be made newer by its date. It
    // gets an ordinary time and counts as newer by its place.
    rig.store->HandleSystemInfo(System("b"));
    ASSERT_NO_THROW(rig.dispatcher->RunAll());
    ASSERT_EQ(rig.systemFactory->requests.size(), 1u);
    EXPECT_EQ(rig.systemFactory->requests[0].data, System("b"));
    EXPECT_LT(rig.systemFactory->requests[0].createdAt, pt::ptime(boost::gregorian::date(9000, 1, 1)));
    rig.systemFactory->Complete({});
    rig.now += pt::minutes(1);
    rig.store->HandleSystemInfo(System("b"));
    ASSERT_NO_THROW(rig.dispatcher->RunAll());
    EXPECT_EQ(rig.systemFactory->requests.size(), 1u) << "b is the newest entry now";
    const std::string text = storetest::ReadText(rig.store->GetSystemFilePath());
    ASSERT_NE(text.find("\"SystemName\" : \"b\""), std::string::npos);
    // The file is written in store order, so the place in the text is what carries the order over
    // a restart when the dates contradict it.
    EXPECT_LT(text.find("\"SystemName\" : \"b\""), text.find("\"SystemName\" : \"a\"")) << "newest first";

    rig.store.reset();
    rig.Open(folder.Path());
    rig.now += pt::minutes(1);
    // b is in front after the restart, so this repeat is no change. The a after it is one,
    // although an older a is in the file.
    rig.store->HandleSystemInfo(System("b"));
    rig.store->HandleSystemInfo(System("a"));
    ASSERT_NO_THROW(rig.dispatcher->RunAll());
    ASSERT_EQ(rig.systemFactory->requests.size(), 1u) << "only a is a change after the restart";
    EXPECT_EQ(rig.systemFactory->requests[0].data, System("a"));
    const auto entries = rig.store->GetSystemEntries();
    // Newest first: the a just handed in, then b, then the a and z the file began with.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].Data, System("a"));
    EXPECT_EQ(entries[1].Data, System("b"));
    // The stored date is kept as it was read. Entries from the end of the calendar are not
    // rewritten to a usable time.
    EXPECT_EQ(entries[2].CreatedAt, pt::ptime(boost::date_time::max_date_time));
}

}  // namespace
