// What the inventory store says its files lack, which the service's stop
// turns into its exit status and the shutdown watchdog into its count of
// what is lost: a change whose write failed or never ran, and no more.

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <string>

#include "assettracking/tests/AssetTestSupport.h"

namespace
{

using assettest::StoreRig;

qvmonitoringlayer::SSystemInformation BacklogSystemInfo(const std::string& name)
{
    qvmonitoringlayer::SSystemInformation info;
    info.SystemName = name;
    info.OSVersion = "GNU/Linux 6.1";
    return info;
}

// The store folder goes away before the final writes (as a disk that
// refuses every write): a change not yet written is lost, and said to be;
// a store that changed nothing since its last write loses nothing, however
// its final write fails. Before the stop, a change waiting for its turn
// counts its entries without counting as a failed write.
TEST(AssetStoreBacklogTest, OnlyAChangeNotWrittenCountsAsBehind)
{
    struct Case
    {
        const char* name;
        bool changeBeforeTheStop;
        bool writable;
        bool behind;
    };
    const Case cases[] = {
        {"unchanged, the writes fail", false, false, false},
        {"changed, the writes fail", true, false, true},
        {"changed, the writes succeed", true, true, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const storetest::TempFolder folder;
        StoreRig rig(folder.Path());
        rig.store->HandleSystemInfo(BacklogSystemInfo("first"));
        rig.dispatcher->RunAll();
        ASSERT_FALSE(rig.store->GetBacklog().fileBehind);
        ASSERT_EQ(rig.store->GetBacklog().pendingResults, 0u);

        if (c.changeBeforeTheStop)
        {
            rig.store->HandleSystemInfo(BacklogSystemInfo("second"));
            // Its save waits for the executor: its entries count, it is no
            // failed write.
            const qvpelmoramonitoring::StoreBacklog waiting = rig.store->GetBacklog();
            EXPECT_FALSE(waiting.fileBehind);
            EXPECT_EQ(waiting.pendingResults, 2u) << "both entries are unreported, the file may lack either";
        }
        if (!c.writable)
        {
            boost::filesystem::remove_all(folder.Path());
        }
        rig.store->Shutdown();
        rig.dispatcher->RunAll();
        const qvpelmoramonitoring::StoreBacklog after = rig.store->GetBacklog();
        EXPECT_EQ(after.fileBehind, c.behind);
        EXPECT_EQ(after.pendingResults, c.behind ? 2u : 0u);
    }
}

}  // namespace
