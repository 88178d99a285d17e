// What no store of its kind can be, at the check-result and node stores'
// paths: a sparse file of a terabyte, blanks beyond the store's bound, a
// FIFO, /dev/zero behind a link. The store reads none of it, sets it aside
// once (saying why), starts empty and writes a fresh file; the other store
// beside it loads its entries all the same. A valid store of exactly the
// bound loads.

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "foundation/qvapplog/Log.h"
#include "foundation/testing/CapturingLogSink.h"
#include "monitoringdata/qvpelmoramonitoring/CheckResultStorage.h"
#include "monitoringdata/qvpelmoramonitoring/CheckResultStorageJson.h"
#include "monitoringdata/qvpelmoramonitoring/NetworkNodeStorage.h"
#include "monitoringdata/qvpelmoramonitoring/NetworkNodeStorageJson.h"
#include "monitoringdata/tests/StoreTestSupport.h"

namespace
{

using namespace qvpelmoramonitoring;
namespace fs = boost::filesystem;
namespace pt = boost::posix_time;

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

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
    ~Stores()
    {
        results->Shutdown();
        nodes->Shutdown();
        dispatcher->RunAll();
    }

    std::shared_ptr<storetest::ManualDispatcher> dispatcher = std::make_shared<storetest::ManualDispatcher>();
    std::shared_ptr<qvsettings::Settings> settings = storetest::MakeRegistrationSettings(false);
    std::shared_ptr<CheckResultStorage> results;
    std::shared_ptr<NetworkNodeStorage> nodes;
};

struct StoreUnderTest
{
    const char* name;
    const char* fileName;
    std::size_t bound;
    std::string valid;
    // The other store's file, planted beside the one under test.
    const char* otherFileName;
    std::string otherValid;
};

TEST(StoreBoundsTest, OnlyAStoreFileIsReadAndAnythingElseIsSetAsideOnce)
{
    const std::string validResults = ReadText(std::string(QV_TEST_DATA_DIR) + "/CheckResultStorage.golden.json");
    ASSERT_FALSE(validResults.empty());
    const StoreUnderTest stores[] = {
        {"check results", kCheckResultStorageFileName, kCheckResultStoreMaxBytes, validResults,
         kNetworkNodesStorageFileName, kNodeFile},
        {"nodes", kNetworkNodesStorageFileName, kNetworkNodeStoreMaxBytes, kNodeFile, kCheckResultStorageFileName,
         validResults},
    };
    for (const auto& store : stores)
    {
        for (const auto& c : storetest::StoreFileCases(store.bound, store.valid))
        {
            SCOPED_TRACE(std::string(store.name) + ": " + c.name);
            storetest::TempFolder folder;
            const fs::path path = folder.Path() / store.fileName;
            const fs::path other = folder.Path() / store.otherFileName;
            std::ofstream(other.string(), std::ios::binary) << store.otherValid;
            c.plant(path);
            const ino_t planted = storetest::InodeAt(path);
            {
                qvtesting::CapturingLogSink log;
                Stores opened(folder.Path());
                const bool resultsTested = std::string(store.fileName) == kCheckResultStorageFileName;
                const std::size_t tested =
                    resultsTested ? opened.results->GetStoredResults().size() : opened.nodes->GetStoredNodes().size();
                const std::size_t beside =
                    resultsTested ? opened.nodes->GetStoredNodes().size() : opened.results->GetStoredResults().size();
                EXPECT_EQ(beside, resultsTested ? 1u : 2u) << "the other store lost its entries";
                EXPECT_EQ(ReadText(other), store.otherValid);
                const auto copies = storetest::SetAsideCopies(path);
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
                    opened.nodes->DeleteAllNodes();
                }
                opened.dispatcher->RunAll();
            }
            ASSERT_TRUE(fs::is_regular_file(path));
            EXPECT_LT(fs::file_size(path), 4096u);
            // The next start finds the fresh file and sets nothing aside.
            Stores again(folder.Path());
            EXPECT_EQ(storetest::SetAsideCopies(path).size(), 1u);
        }
    }
}

}  // namespace
