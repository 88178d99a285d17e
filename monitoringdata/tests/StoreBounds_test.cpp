// What no store of its kind can be, at the check-result and node stores'
// paths: a sparse file of a terabyte, blanks beyond the store's bound, a
// FIFO, /dev/zero behind a link. The store reads none of it, sets it aside
// once (saying why), starts empty and writes a fresh file; the other store
// beside it loads its entries all the same. A valid store of exactly the
// bound loads. What the store writes itself stays within that bound, and
// what it leaves out to stay there is chosen by report state.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "foundation/qvapplog/Log.h"
#include "foundation/testing/CapturingLogSink.h"
#include "monitoringdata/qvpelmoramonitoring/CheckResultStorage.h"
#include "monitoringdata/qvpelmoramonitoring/CheckResultStorageJson.h"
#include "monitoringdata/qvpelmoramonitoring/NetworkNodeStorage.h"
#include "monitoringdata/qvpelmoramonitoring/NetworkNodeStorageJson.h"
#include "monitoringdata/qvpelmoramonitoring/StoreFit.h"
#include "monitoringdata/qvproviderapi/CheckResult.h"
#include "monitoringdata/tests/StoreTestSupport.h"

namespace
{

using namespace qvpelmoramonitoring;
namespace fs = boost::filesystem;
namespace pt = boost::posix_time;

// One reported node, as the store writes it.
const std::string kNodeFile =
    "{\n\t\"NetworkNodes\" : \n\t[\n\t\t{\n\t\t\t\"DiscoveredAt\" : \"20240131T101500\",\n"
    "\t\t\t\"IPAddress\" : \"192.0.2.17\",\n\t\t\t\"IsOnline\" : true,\n\t\t\t\"NodeType\" : 1,\n"
    "\t\t\t\"PhysAddress\" : \"02:00:00:00:00:11\",\n\t\t\t\"ReportState\" : 1,\n"
    "\t\t\t\"SysDescr\" : \"switch\",\n\t\t\t\"SysName\" : \"sw17\",\n"
    "\t\t\t\"SysObjectID\" : \"1.3.6.1.4.1.9.1.1\",\n\t\t\t\"SysUpTime\" : 1000\n\t\t}\n\t]\n}\n";

// Both stores of the service on one folder, started in the controller's
// order.
struct Stores
{
    // Both Initialize calls run inside one posted handler, because ManualDispatcher reports its
    // own thread only while RunAll is running a handler. RunAll also drains what those handlers
    // queue, so a test can look at the loaded entries as soon as the constructor returns.
    explicit Stores(const fs::path& folder)
    {
        results = std::make_shared<CheckResultStorage>(dispatcher, nullptr, settings, folder.wstring());
        nodes = std::make_shared<NetworkNodeStorage>(dispatcher, nullptr, nullptr, settings, folder.wstring());
        dispatcher->Post([this] {
            results->Initialize(pt::hours(24), pt::hours(48));
            nodes->Initialize(0);
        });
        dispatcher->RunAll();
    }
    // Shutdown is called outside a handler, so the queue is drained once more for whatever it
    // posts. The stores are still alive then, as members go only after this body.
    ~Stores()
    {
        results->Shutdown();
        nodes->Shutdown();
        dispatcher->RunAll();
    }

    // Declared ahead of the stores: members are built in this order and destroyed in reverse, so
    // the dispatcher and settings exist before the stores and outlast this object's hold on them.
    std::shared_ptr<storetest::ManualDispatcher> dispatcher = std::make_shared<storetest::ManualDispatcher>();
    std::shared_ptr<qvsettings::Settings> settings = storetest::MakeRegistrationSettings(false);
    std::shared_ptr<CheckResultStorage> results;
    std::shared_ptr<NetworkNodeStorage> nodes;
};

struct StoreUnderTest
{
    const char* name;
    const char* fileName;
    // In bytes. StoreFileCases plants one file of bound + 1, which must be refused, and one of
    // exactly this size, which must load.
    std::size_t bound;
    // Must not be longer than `bound`: WriteWithBlanks subtracts its length from the bound in
    // unsigned arithmetic, and a longer text would wrap round to a huge padding.
    std::string valid;
    // The other store's file, planted beside the one under test.
    const char* otherFileName;
    std::string otherValid;
};

// Runs each store through each planted case in a folder of its own: plant, start both stores,
// check what was loaded and moved, make one change, then start again on the result.
TEST(StoreBoundsTest, OnlyAStoreFileIsReadAndAnythingElseIsSetAsideOnce)
{
    const std::string validResults =
        storetest::ReadText(std::string(QV_TEST_DATA_DIR) + "/CheckResultStorage.golden.json");
    // ReadText gives an empty string for a file it cannot open, so a missing golden file stops the
    // test here.
    ASSERT_FALSE(validResults.empty());
    const StoreUnderTest stores[] = {
        // The most text the check-result store parses is beyond its write
        // bound (StoreFit.h).
        {"check results", kCheckResultStorageFileName, StoreTextBound(kCheckResultStoreMaxBytes), validResults,
         kNetworkNodesStorageFileName, kNodeFile},
        {"nodes", kNetworkNodesStorageFileName, StoreTextBound(kNetworkNodeStoreMaxBytes), kNodeFile,
         kCheckResultStorageFileName, validResults},
    };
    for (const auto& store : stores)
    {
        for (const auto& c : storetest::StoreFileCases(store.bound, store.valid))
        {
            SCOPED_TRACE(std::string(store.name) + ": " + c.name);
            // Declared before the stores of this round, so the folder is removed only after they
            // have shut down.
            storetest::TempFolder folder;
            const fs::path path = folder.Path() / store.fileName;
            const fs::path other = folder.Path() / store.otherFileName;
            std::ofstream(other.string(), std::ios::binary) << store.otherValid;
            c.plant(path);
            // A rename keeps the inode, so comparing it later shows that the planted file itself
            // was moved, not copied or replaced. For the link it is the inode of the link, not of
            // /dev/zero.
            const ino_t planted = storetest::InodeAt(path);
            {
                qvtesting::CapturingLogSink log;
                Stores opened(folder.Path());
                // The std::string makes this a comparison of text; two plain char pointers would
                // be compared by address.
                const bool resultsTested = std::string(store.fileName) == kCheckResultStorageFileName;
                const std::size_t tested =
                    resultsTested ? opened.results->GetStoredResults().size() : opened.nodes->GetStoredNodes().size();
                const std::size_t beside =
                    resultsTested ? opened.nodes->GetStoredNodes().size() : opened.results->GetStoredResults().size();
                // The node file planted beside the check results holds one node, the golden file
                // planted beside the nodes holds two results.
                EXPECT_EQ(beside, resultsTested ? 1u : 2u) << "the other store lost its entries";
                EXPECT_EQ(storetest::ReadText(other), store.otherValid);
                const auto copies = storetest::SetAsideCopies(path);
                // Only the valid store padded to the bound comes here. The unchanged inode shows
                // it was neither moved nor replaced by a new file. The `continue` still shuts the
                // stores down and removes the folder.
                if (!c.setAside)
                {
                    EXPECT_EQ(tested, resultsTested ? 2u : 1u);
                    EXPECT_TRUE(copies.empty());
                    EXPECT_EQ(storetest::InodeAt(path), planted);
                    continue;
                }
                EXPECT_EQ(tested, 0u);
                ASSERT_EQ(copies.size(), 1u);
                EXPECT_EQ(storetest::InodeAt(copies[0]), planted) << "not the planted file";
                // A planted file is refused for its size or for its kind; the check takes either
                // message for each case.
                EXPECT_TRUE(log.Contains(qvapplog::LogLevel::Error, L"is larger than any store of its kind") ||
                            log.Contains(qvapplog::LogLevel::Error, L"is not a regular file"))
                    << log.Dump();
                EXPECT_TRUE(
                    log.Contains(qvapplog::LogLevel::Warning, L"unusable store file moved to " + copies[0].wstring()))
                    << log.Dump();
                // A change writes a fresh file.
                if (resultsTested)
                {
                    opened.results->SetLastPolicyData(BasicPolicyData{boost::uuids::uuid{{1}}, {}});
                }
                else
                {
                    // The store is already empty here, yet the call must still lead to a written
                    // file, as the check after this block expects one.
                    opened.nodes->DeleteAllNodes();
                }
                opened.dispatcher->RunAll();
            }
            // The stores have shut down at the end of the block above, so the file is final. This
            // must hold before file_size, which throws when the path is missing.
            ASSERT_TRUE(fs::is_regular_file(path));
            EXPECT_LT(fs::file_size(path), 4096u);
            // The next start finds the fresh file and sets nothing aside.
            Stores again(folder.Path());
            // Still the one copy from the first start; a second would mean that the store refused
            // its own fresh file.
            EXPECT_EQ(storetest::SetAsideCopies(path).size(), 1u);
        }
    }
}

// A result of its own policy check (so that none repeats another), numbered.
qvproviderapi::MonitoringData::CheckResult NumberedResult(int n)
{
    // The number is spread over the last two bytes, so 0 to 65535 stay distinct: 1003 gives 3 and
    // 235. The first byte keeps the check's ID apart from the result's ID built from it.
    boost::uuids::uuid check{};
    check.data[0] = 0xc0;
    check.data[14] = static_cast<unsigned char>(n >> 8);
    check.data[15] = static_cast<unsigned char>(n);
    boost::uuids::uuid id = check;
    id.data[0] = 0x1d;
    // A higher number is a newer result: 0 is 1000 minutes old, 99 is 901 minutes old and 1000 is
    // from now. The clock is read at each call, so two results of the same number share their IDs
    // but perhaps not their time.
    return qvproviderapi::MonitoringData::CheckResult(id, boost::uuids::uuid{}, 2,
                                                      pt::second_clock::universal_time() - pt::minutes(1000 - n), check,
                                                      boost::uuids::uuid{{7}}, pt::ptime(), 0, qvstd::ByteArray());
}

// Plants 100 results just under a bound made to measure, adds eight more and compares what is left
// in memory and on disk with what was planted.
TEST(StoreBoundsTest, AWriteStaysWithinTheBoundAndLeavesOutReportedThenFailedThenOldestPending)
{
    struct Case
    {
        const char* name;
        // Report states of the planted results, oldest first.
        std::vector<CheckResultReportState> planted;
        // How many of each must be left out (kSome: one or more).
        std::size_t reportedOut;
        std::size_t failedOut;
        bool pendingLost;
    };
    // A count that cannot occur, so it can stand for "one or more" beside exact counts.
    constexpr std::size_t kSome = SIZE_MAX;
    // The 40 reported results are far more than the eight additions can push out, so no pending
    // one may go.
    std::vector<CheckResultReportState> mostlyReported(40, CheckResultReported);
    mostlyReported.insert(mostlyReported.end(), 60, CheckResultPending);
    // Two reported, one failed and 97 pending. Those three do not make room for eight, so pending
    // ones go too. The pending result at index 1 is older than the failed one at index 2, which
    // shows that state counts before age.
    std::vector<CheckResultReportState> mixed = {CheckResultReported, CheckResultPending, CheckResultFailed,
                                                 CheckResultReported};
    mixed.insert(mixed.end(), 96, CheckResultPending);
    const std::vector<CheckResultReportState> allPending(100, CheckResultPending);
    const Case cases[] = {
        {"only reported ones go", mostlyReported, kSome, 0, false},
        {"reported, failed, then pending", mixed, 2, 1, true},
        {"all pending: the oldest are lost", allPending, 0, 0, true},
    };
    constexpr int kAdded = 8;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        storetest::TempFolder folder;
        const fs::path path = folder.Path() / kCheckResultStorageFileName;
        std::vector<StoredCheckResult> planted;
        for (std::size_t i = 0; i < c.planted.size(); ++i)
        {
            planted.push_back({NumberedResult(static_cast<int>(i)), c.planted[i], 0, i + 1});
        }
        const BasicPolicyData policy{boost::uuids::uuid{{7}}, {}};
        const std::string text = CheckResultStorageToJson(planted, policy);
        std::ofstream(path.string(), std::ios::binary) << text;
        // Just under the bound, as after a month without the main daemon.
        const std::size_t bound = text.size() + 100;
        // An average that includes a share of the text around the results; it serves as the
        // tolerance when checking that not too much was left out.
        const std::size_t oneResult = text.size() / planted.size();

        // The dispatcher lives on the caller's stack, so the shared pointer gets a deleter that
        // does nothing. Callers must declare the dispatcher before the store, so that it is
        // destroyed after it.
        const auto open = [&](storetest::ManualDispatcher& dispatcher) {
            auto store = std::make_shared<CheckResultStorage>(
                std::shared_ptr<storetest::ManualDispatcher>(&dispatcher, [](auto*) {}), nullptr,
                storetest::MakeRegistrationSettings(false), folder.WPath(), nullptr, kDefaultStoreRetryInterval,
                kDefaultBackgroundSaveFrom, OutcomeSaveBounds{}, nullptr, bound);
            dispatcher.Post([store] { store->Initialize(pt::hours(24 * 365), pt::hours(24 * 365)); });
            dispatcher.RunAll();
            return store;
        };

        std::vector<StoredCheckResult> held;
        qvtesting::CapturingLogSink log;
        {
            storetest::ManualDispatcher dispatcher;
            const auto store = open(dispatcher);
            // Loading alone drops nothing, so whatever is missing later was left out because of
            // the additions.
            ASSERT_EQ(store->GetStoredResults().size(), planted.size());
            for (int i = 0; i < kAdded; ++i)
            {
                // Numbers from 1000 on cannot clash with the planted 0 to 99 and are newer than
                // all of them.
                store->HandleCheckResult(NumberedResult(1000 + i), false, 0);
            }
            dispatcher.RunAll();
            store->Shutdown();
            dispatcher.RunAll();
            // Read only after the shutdown and the last drain, so that it reflects the final
            // write; it is compared with the reloaded file below.
            held = store->GetStoredResults();
        }
        ASSERT_TRUE(fs::is_regular_file(path));
        const std::size_t written = fs::file_size(path);
        EXPECT_LE(written, bound);
        // Only as much left out as needed.
        EXPECT_GT(written + oneResult, bound);

        // Counts the planted results that are gone, by state. A state with none gone reads as zero
        // through operator[].
        std::map<CheckResultReportState, std::size_t> out;
        std::vector<boost::uuids::uuid> heldIds;
        for (const auto& entry : held)
        {
            heldIds.push_back(entry.result.GetCheckResultID());
        }
        for (std::size_t i = 0; i < planted.size(); ++i)
        {
            const bool kept =
                std::find(heldIds.begin(), heldIds.end(), planted[i].result.GetCheckResultID()) != heldIds.end();
            if (!kept)
            {
                ++out[planted[i].reportState];
                // Oldest first within a state.
                for (std::size_t j = 0; j < i; ++j)
                {
                    // If the pending result at index 5 is gone, each pending one at 0 to 4 must be
                    // gone too; older results in another state may remain.
                    if (planted[j].reportState == planted[i].reportState)
                    {
                        EXPECT_EQ(std::count(heldIds.begin(), heldIds.end(), planted[j].result.GetCheckResultID()), 0)
                            << "result " << i << " left out before the older " << j;
                    }
                }
            }
        }
        if (c.reportedOut == kSome)
        {
            EXPECT_GT(out[CheckResultReported], 0u);
        }
        else
        {
            EXPECT_EQ(out[CheckResultReported], c.reportedOut);
        }
        EXPECT_EQ(out[CheckResultFailed], c.failedOut);
        EXPECT_EQ(out[CheckResultPending] > 0, c.pendingLost);
        for (int i = 0; i < kAdded; ++i)
        {
            // Looked up by ID, as a result made again here may carry a different time. The
            // additions are the newest, so they must stay even where pending ones are lost.
            EXPECT_EQ(std::count(heldIds.begin(), heldIds.end(), NumberedResult(1000 + i).GetCheckResultID()), 1)
                << "new result " << i;
        }
        const std::wstring lost = L"results (those are lost, never reported)";
        EXPECT_TRUE(log.Contains(qvapplog::LogLevel::Error, L" pending " + lost)) << log.Dump();
        // The leading space matters: " 10 pending " contains "0 pending " but not " 0 pending ".
        // The message is expected in each case, with a zero count when no pending result was lost.
        EXPECT_EQ(log.Contains(qvapplog::LogLevel::Error, L" 0 pending " + lost), !c.pendingLost) << log.Dump();

        // The next start reads all of it: what memory held is what the file
        // holds.
        storetest::ManualDispatcher dispatcher;
        const auto again = open(dispatcher);
        EXPECT_TRUE(storetest::SetAsideCopies(path).empty());
        std::vector<boost::uuids::uuid> loadedIds;
        for (const auto& entry : again->GetStoredResults())
        {
            loadedIds.push_back(entry.result.GetCheckResultID());
        }
        // Compares the order as well as the IDs, so the file must also keep the order that memory
        // had.
        EXPECT_EQ(loadedIds, heldIds);
        // This store is not wrapped in Stores, so the shutdown and the drain are done by hand
        // while the dispatcher and the folder still exist.
        again->Shutdown();
        dispatcher.RunAll();
    }
}

}  // namespace
