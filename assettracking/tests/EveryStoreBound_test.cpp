// Every store the daemon writes, at its own read bound: a file its own
// writer made just under the bound, a few new entries that carry it past,
// the stop's save. The file written stays within the bound, what went is
// said in an Error line (reported entries first, so no unreported one is
// lost here), and the next start reads the file whole and holds what the
// store held. Then the inventory's reported case: a software store just
// under its bound, a collection, a restart.

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/filesystem.hpp>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "assettracking/qvassettracking/AssetTrackingStorage.h"
#include "assettracking/qvassettracking/AssetTrackingStorageParser.h"
#include "assettracking/tests/AssetTestSupport.h"
#include "foundation/testing/CapturingLogSink.h"
#include "monitoringdata/qvpelmoramonitoring/CheckResultStorage.h"
#include "monitoringdata/qvpelmoramonitoring/CheckResultStorageJson.h"
#include "monitoringdata/qvpelmoramonitoring/NetworkNodeStorage.h"
#include "monitoringdata/qvpelmoramonitoring/NetworkNodeStorageJson.h"
#include "monitoringdata/qvpelmoramonitoring/StoreFit.h"
#include "monitoringdata/tests/StoreTestSupport.h"

namespace
{

using namespace qvassettracking;
namespace mon = qvpelmoramonitoring;
namespace fs = boost::filesystem;
namespace pt = boost::posix_time;
using qvmonitoringlayer::SHardwareInformation;
using qvmonitoringlayer::SSoftwareProduct;
using qvmonitoringlayer::SSystemInformation;
using qvproviderapi::MonitoringData::CheckResult;
using qvproviderapi::MonitoringData::NetworkNode;

// Lies two hours back so that entry i, stamped i milliseconds later, is still in the past for any
// index below 7,200,000. The index also fixes the age: a lower index is an older entry, which the
// reported share and the newest-first order rely on.
const pt::ptime kBoundStart = pt::second_clock::universal_time() - pt::hours(2);

// Builds a repeatable id: the kind goes in the first byte and n, high byte first, in the last
// four, with zeros between. For n = 1000000 (0x000F4240) the tail is 00 0F 42 40. Different kinds
// keep the ids of different things apart even where their n is the same.
boost::uuids::uuid BoundId(unsigned char kind, std::uint32_t n)
{
    boost::uuids::uuid id{};
    id.data[0] = kind;
    id.data[12] = static_cast<unsigned char>(n >> 24);
    id.data[13] = static_cast<unsigned char>(n >> 16);
    id.data[14] = static_cast<unsigned char>(n >> 8);
    id.data[15] = static_cast<unsigned char>(n);
    return id;
}

// As many entries as `write` fits under `bound`, the oldest quarter
// reported: how many there are.
template <typename Entry, typename Make, typename Write>
std::vector<Entry> JustUnder(std::size_t bound, const Make& make, const Write& write)
{
    // Eight entries give a first estimate of the size of one. The states stay as `make` sets them;
    // the callers mark the reported share afterwards and write the text again.
    std::vector<Entry> sample;
    for (std::uint32_t i = 0; i < 8; ++i)
    {
        sample.push_back(make(i));
    }
    // The text of an empty list is the part that does not grow with the count, so it is taken off
    // before dividing by the number of entries.
    const std::size_t frame = write(std::vector<Entry>{}).size();
    std::size_t each = (write(sample).size() - frame) / sample.size();
    // The bound has to hold the frame and at least one entry, because the rounds below divide by
    // this count. It is an estimate: later indexes have more digits than the sample's, so the real
    // text can come out larger.
    std::size_t count = (bound - frame) / each;
    std::vector<Entry> fitting;
    // Each round writes the whole list and corrects the count by what was measured. Eight rounds
    // cap the work, and `fitting` holds the last list that stayed within the bound, so an
    // overshoot in the final round does no harm.
    for (int round = 0; round < 8; ++round)
    {
        std::vector<Entry> entries;
        entries.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i)
        {
            entries.push_back(make(i));
        }
        const std::size_t size = write(entries).size();
        // The average is taken again from the full list, since entries with long numbers weigh
        // more than the sample's.
        each = (size - frame) / count;
        if (size > bound)
        {
            // Rounds up so that the next try lands under the bound: 1000 bytes over at 300 each
            // takes off 3 + 1 = 4 entries.
            count -= (size - bound) / each + 1;
            continue;
        }
        fitting = std::move(entries);
        // The average was rounded down, so one byte is added before dividing, to keep the next
        // list from overshooting. With 900 bytes of room and 300 each that is 900 / 301 = 2 more
        // entries, not 3. Zero means that less than about one entry fits, which is what the
        // callers want: whatever they add next passes the bound.
        const std::size_t more = (bound - size) / (each + 1);
        if (more == 0)
        {
            break;
        }
        count += more;
    }
    return fitting;
}

// Picks the lowest indexes, which are the oldest entries. For 10 entries and a divisor of 4 it is
// true for indexes 0 and 1, as 10 / 4 rounds down to 2; a count below the divisor gives none. The
// test for zero comes first and keeps the division from running.
bool BoundReportedPlanted(std::uint32_t i, std::uint32_t count, std::uint32_t divisor = 4)
{
    return divisor != 0 && i < count / divisor;
}

// How a file is planted: in this writer's layout or as compact JSON (what a
// peer or an earlier version may write), its text just under `bound` (0: the
// store's write bound), the oldest `1/reportedDivisor` reported (0: none).
struct Planting
{
    bool compact = false;
    std::size_t bound = 0;
    std::uint32_t reportedDivisor = 4;
};

// The same values as compact JSON, UTF-8 as it stands.
std::string Compact(const std::string& text)
{
    Json::Value root;
    Json::CharReaderBuilder reader;
    std::string errors;
    std::istringstream in(text);
    // A fatal assertion cannot be used in a function that returns a value, so a parse error is
    // recorded as a failure and the run goes on with whatever was parsed.
    EXPECT_TRUE(Json::parseFromStream(reader, in, &root, &errors)) << errors;
    Json::StreamWriterBuilder writer;
    // An empty indentation makes the writer leave out line breaks and padding, which is what makes
    // this layout smaller.
    writer["indentation"] = "";
    writer["emitUTF8"] = true;
    return Json::writeString(writer, root);
}

// The counts one run hands back to its test, taken at three moments: planting, after the stop's
// save, and after the next start. If only reported entries were left out, `heldUnreported` equals
// `plantedUnreported` plus `added`; if the file was read whole, `loaded` equals `held`.
struct BoundOutcome
{
    std::size_t planted = 0;
    // What the first start loaded.
    std::size_t firstLoaded = 0;
    std::size_t plantedUnreported = 0;
    // Handed to the store after the first start, and unreported, since the stores run
    // unregistered.
    std::size_t added = 0;
    // After the stop's save: what the store held, and of it unreported.
    std::size_t held = 0;
    std::size_t heldUnreported = 0;
    // What the next start loaded.
    std::size_t loaded = 0;
};

// One row of the parameter table. The test looks for `fileName` in the folder by itself and
// compares its size with `bound`, so both have to match what `run` plants and opens.
struct BoundStoreCase
{
    // Becomes the last part of the test's name, so it has to be unique in the table and made of
    // letters, digits and underscores.
    const char* name;
    const char* fileName;
    std::size_t bound;
    // Plants the file, runs the store, restarts it.
    std::function<BoundOutcome(const fs::path& folder)> run;
};

// The name and id depend on n alone, so package n is the same product in every list and only its
// version tells two lists apart.
SSoftwareProduct BoundPackage(std::uint32_t n, const std::string& version)
{
    SSoftwareProduct product;
    product.Name = "lib" + std::to_string(n) + "-common";
    product.Vendor = "Debian";
    product.Version = version;
    product.Id = BoundId(0x5f, n);
    return product;
}

// The generation goes into each version, for example "1.2.5000-1+deb12u1" for 5000, so two lists
// of different generations differ in all their packages and cannot pass for the same inventory.
std::vector<SSoftwareProduct> BoundPackageList(std::uint32_t count, std::uint32_t generation)
{
    std::vector<SSoftwareProduct> list;
    for (std::uint32_t n = 0; n < count; ++n)
    {
        list.push_back(BoundPackage(n, "1.2." + std::to_string(generation) + "-1+deb12u1"));
    }
    return list;
}

// The inventory kinds alike: plant through the parser's writer (newest
// first), hand `added` records to the store, stop, restart.
template <typename T>
BoundOutcome RunInventory(
    const fs::path& folder, const char* fileName, std::size_t bound, const std::function<T(std::uint32_t)>& data,
    std::string (*write)(const std::vector<AssetTrackingStorageEntry<T>>&),
    const std::function<void(AssetTrackingStorage&, const T&)>& hand,
    const std::function<std::vector<AssetTrackingStorageEntry<T>>(const AssetTrackingStorage&)>& get,
    std::uint32_t added, const Planting& planting = {})
{
    using Entry = AssetTrackingStorageEntry<T>;
    std::uint32_t count = 0;
    const auto make = [&](std::uint32_t i) {
        // Unreported while the file is sized; the reported share is marked once the count is
        // known, because it depends on that count.
        return Entry{BoundId(0xa5, i), data(i), kBoundStart + pt::milliseconds(i), NotReported};
    };
    // Takes the list by value and reverses the copy, so the caller's list stays oldest first and
    // index i keeps meaning the i-th oldest. Compacting happens in here too, so the sizing
    // measures the very layout that is planted.
    const auto newestFirst = [&](std::vector<Entry> entries) {
        std::reverse(entries.begin(), entries.end());
        const std::string text = write(entries);
        return planting.compact ? Compact(text) : text;
    };
    std::vector<Entry> planted = JustUnder<Entry>(planting.bound != 0 ? planting.bound : bound, make, newestFirst);
    count = static_cast<std::uint32_t>(planted.size());
    BoundOutcome outcome;
    outcome.planted = planted.size();
    for (std::uint32_t i = 0; i < count; ++i)
    {
        // Index 0 is the oldest, so the reported entries end up last in the file.
        planted[i].ReportState = BoundReportedPlanted(i, count, planting.reportedDivisor) ? Reported : NotReported;
        outcome.plantedUnreported += planted[i].ReportState == NotReported ? 1 : 0;
    }
    // Binary mode keeps line ends as they are, so the file has the size of the text. The stream is
    // a temporary and closes at the end of this statement, before a store opens the file.
    std::ofstream(fs::path(folder / fileName).string(), std::ios::binary) << newestFirst(planted);

    const auto unreported = [](const std::vector<Entry>& entries) {
        return static_cast<std::size_t>(
            std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.ReportState == NotReported; }));
    };
    {
        // Unregistered: nothing is reported meanwhile.
        assettest::StoreRig rig(folder, false, pt::hours(24), pt::hours(48));
        // Taken before anything is added. It is below `planted` when the file holds more than a
        // start keeps.
        outcome.firstLoaded = get(*rig.store).size();
        // Their saves coalesce into one.
        for (std::uint32_t i = 0; i < added; ++i)
        {
            // Gives each added record a moment of its own, so their order by age is clear.
            rig.now += pt::seconds(1);
            // Starts at 1000000 to stay clear of the planted indexes: data equal to a planted
            // entry's would not be sure to count as a new one. This holds while fewer than a
            // million entries are planted.
            hand(*rig.store, data(1000000 + i));
        }
        // Queued work runs only when the test calls this. The added records are worked off first;
        // the second call, after Shutdown, lets the stop's save finish before the store is looked
        // at.
        rig.dispatcher->RunAll();
        outcome.added = added;
        rig.store->Shutdown();
        rig.dispatcher->RunAll();
        // Read after the stop's save, so entries the save left out are no longer counted. Read any
        // earlier, this could not be compared with what the next start loads.
        outcome.held = get(*rig.store).size();
        outcome.heldUnreported = unreported(get(*rig.store));
    }
    // Starts on the file the first store left behind; the block above has ended, so the first rig
    // is gone by now.
    assettest::StoreRig again(folder, false, pt::hours(24), pt::hours(48));
    outcome.loaded = get(*again.store).size();
    again.store->Shutdown();
    again.dispatcher->RunAll();
    return outcome;
}

// Each n has its own result id and its own second id, while the 0x7e id is shared by all of them
// and is the one the policy in RunCheckResults carries.
CheckResult BoundResult(std::uint32_t n)
{
    return CheckResult(BoundId(0x1d, n), {}, 2, kBoundStart + pt::milliseconds(n), BoundId(0xc0, n), BoundId(0x7e, 1),
                       pt::ptime(), 0, qvstd::ByteArray());
}

BoundOutcome RunCheckResults(const fs::path& folder)
{
    // Has to carry the same id as BoundResult puts in each result, so that the planted file has
    // results and policy that agree.
    const mon::BasicPolicyData policy{BoundId(0x7e, 1), {}};
    const auto make = [](std::uint32_t i) {
        // The last field numbers the entries from 1 in order of age.
        return mon::StoredCheckResult{BoundResult(i), mon::CheckResultPending, 0, i + 1};
    };
    const auto write = [&](const std::vector<mon::StoredCheckResult>& entries) {
        return mon::CheckResultStorageToJson(entries, policy);
    };
    auto planted = JustUnder<mon::StoredCheckResult>(mon::kCheckResultStoreMaxBytes, make, write);
    const auto count = static_cast<std::uint32_t>(planted.size());
    BoundOutcome outcome;
    outcome.planted = planted.size();
    for (std::uint32_t i = 0; i < count; ++i)
    {
        planted[i].reportState = BoundReportedPlanted(i, count) ? mon::CheckResultReported : mon::CheckResultPending;
        outcome.plantedUnreported += planted[i].reportState == mon::CheckResultPending ? 1 : 0;
    }
    std::ofstream(fs::path(folder / mon::kCheckResultStorageFileName).string(), std::ios::binary) << write(planted);
    // Opens a store the same way for the first and the second start, with Initialize already run
    // when it returns.
    const auto open = [&](const std::shared_ptr<storetest::ManualDispatcher>& dispatcher) {
        auto store = std::make_shared<mon::CheckResultStorage>(
            dispatcher, nullptr, storetest::MakeRegistrationSettings(false), folder.wstring());
        // Initialize runs as a task of the dispatcher, not as a direct call, and the task holds
        // its own reference to the store until it has run. Both spans are a year, far beyond the
        // two hours of age the planted results have.
        dispatcher->Post([store] { store->Initialize(pt::hours(24 * 365), pt::hours(24 * 365)); });
        dispatcher->RunAll();
        return store;
    };
    const auto pending = [](const std::vector<mon::StoredCheckResult>& all) {
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const mon::StoredCheckResult& e) {
            return e.reportState == mon::CheckResultPending;
        }));
    };
    {
        const auto dispatcher = std::make_shared<storetest::ManualDispatcher>();
        const auto store = open(dispatcher);
        outcome.firstLoaded = store->GetStoredResults().size();
        outcome.added = 3;
        for (std::uint32_t i = 0; i < outcome.added; ++i)
        {
            // Goes on where the planted indexes stop, so the new results have unused ids and later
            // times than any planted one.
            store->HandleCheckResult(BoundResult(count + i), false, 0);
        }
        dispatcher->RunAll();
        store->Shutdown();
        dispatcher->RunAll();
        // Both held counts are taken after the stop has been worked off, as in RunInventory.
        outcome.held = store->GetStoredResults().size();
        outcome.heldUnreported = pending(store->GetStoredResults());
    }
    // A new dispatcher for the second start, so no task left from the first store can run in it.
    const auto dispatcher = std::make_shared<storetest::ManualDispatcher>();
    const auto again = open(dispatcher);
    outcome.loaded = again->GetStoredResults().size();
    again->Shutdown();
    dispatcher->RunAll();
    return outcome;
}

NetworkNode BoundNode(std::uint32_t n)
{
    // A /8 holds them all; a switch's description as long as SNMP gives.
    const boost::asio::ip::address address = boost::asio::ip::address_v4((10u << 24) | n);
    return NetworkNode(qvproviderapi::MonitoringData::NetworkNode::NodeType(1), address,
                       kBoundStart + pt::milliseconds(n), "02:00:00:00:00:11", "sw" + std::to_string(n),
                       std::string(200, 'd'), "1.3.6.1.4.1.9.1.1", pt::seconds(1000), true, qvstd::ByteArray());
}

// Runs the same steps as RunCheckResults, with the layout, the target size and the node contents
// left to the caller. The defaults give this writer's own layout at the store's write bound with a
// quarter reported.
BoundOutcome RunNodes(const fs::path& folder, const Planting& planting = {},
                      const std::function<NetworkNode(std::uint32_t)>& node = BoundNode)
{
    const auto make = [&](std::uint32_t i) { return mon::StoredNetworkNode{node(i), mon::NetworkNodeUnreported, 0}; };
    const auto write = [&](const std::vector<mon::StoredNetworkNode>& nodes) {
        const std::string text = mon::NetworkNodeStorageToJson(nodes);
        return planting.compact ? Compact(text) : text;
    };
    // A planting may name a target above what the store writes or reads, to see what a start does
    // with a file that is too large.
    auto planted = JustUnder<mon::StoredNetworkNode>(
        planting.bound != 0 ? planting.bound : mon::kNetworkNodeStoreMaxBytes, make, write);
    const auto count = static_cast<std::uint32_t>(planted.size());
    BoundOutcome outcome;
    outcome.planted = planted.size();
    for (std::uint32_t i = 0; i < count; ++i)
    {
        planted[i].reportState = BoundReportedPlanted(i, count, planting.reportedDivisor) ? mon::NetworkNodeReported
                                                                                          : mon::NetworkNodeUnreported;
        outcome.plantedUnreported += planted[i].reportState == mon::NetworkNodeUnreported ? 1 : 0;
    }
    std::ofstream(fs::path(folder / mon::kNetworkNodesStorageFileName).string(), std::ios::binary) << write(planted);
    const auto open = [&](const std::shared_ptr<storetest::ManualDispatcher>& dispatcher) {
        auto store = std::make_shared<mon::NetworkNodeStorage>(
            dispatcher, nullptr, nullptr, storetest::MakeRegistrationSettings(false), folder.wstring());
        dispatcher->Post([store] { store->Initialize(0); });
        dispatcher->RunAll();
        return store;
    };
    const auto unreported = [](const std::vector<mon::StoredNetworkNode>& all) {
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const mon::StoredNetworkNode& e) {
            return e.reportState == mon::NetworkNodeUnreported;
        }));
    };
    {
        const auto dispatcher = std::make_shared<storetest::ManualDispatcher>();
        const auto store = open(dispatcher);
        // Equals the planted count for a file within the read bound and is smaller for one beyond
        // it.
        outcome.firstLoaded = store->GetStoredNodes().size();
        std::vector<NetworkNode> found;
        outcome.added = 3;
        for (std::uint32_t i = 0; i < outcome.added; ++i)
        {
            // The new nodes are handed over together in one call, unlike the results and
            // inventories, which go in one by one. Their indexes follow the planted ones, so their
            // addresses are new.
            found.push_back(node(count + i));
        }
        store->HandleNetworkNodes(found);
        dispatcher->RunAll();
        store->Shutdown();
        dispatcher->RunAll();
        outcome.held = store->GetStoredNodes().size();
        outcome.heldUnreported = unreported(store->GetStoredNodes());
    }
    const auto dispatcher = std::make_shared<storetest::ManualDispatcher>();
    const auto again = open(dispatcher);
    outcome.loaded = again->GetStoredNodes().size();
    again->Shutdown();
    dispatcher->RunAll();
    return outcome;
}

// Only the system name depends on n, and that is enough to make each n a different inventory.
SSystemInformation BoundSystem(std::uint32_t n)
{
    SSystemInformation info;
    info.SystemName = "host-" + std::to_string(n);
    info.OperatingSystem = "Debian GNU/Linux 12 (bookworm)";
    info.OSVersion = "6.1.0-18-amd64";
    info.OSArchitecture = "x86_64";
    info.CpuNames = std::vector<std::string>{"Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz"};
    info.TotalMemoryBytes = 68719476736ull;
    info.InternalIpAddresses = std::vector<std::string>{"192.0.2.10", "fe80::1"};
    return info;
}

// A server's inventory, some 2.5 KB in the file.
SHardwareInformation BoundHardware(std::uint32_t n)
{
    SHardwareInformation info;
    info.SystemManufacturer = "Dell Inc.";
    info.SystemProduct = "PowerEdge R640";
    info.Cpus = std::vector<SHardwareInformation::SCpu>(
        2, SHardwareInformation::SCpu{9, "Intel Corp.", 3900, "Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz", 20, 40, 20480,
                                      28160});
    info.BaseBoard = SHardwareInformation::SBaseBoard{"Dell Inc.", "0H28RR", "/7XJ2Q53/CNCMK0003C00SA/"};
    // 64 GiB plus n bytes. This is the one value that changes with n and so makes each inventory
    // differ from the others.
    info.PhysicalMemory = 68719476736ull + n;
    info.VideoControllers = std::vector<SHardwareInformation::SVideoController>{
        {16777216, std::nullopt, "Integrated Matrox G200eW3 Graphics Controller", "mgag200"}};
    std::vector<SHardwareInformation::SNetworkAdapter> adapters;
    std::vector<SHardwareInformation::SDiskDrive> disks;
    // Four adapters and four disks, told apart by the last digit of the hardware address and of
    // the serial number.
    for (int i = 0; i < 4; ++i)
    {
        adapters.push_back({"Broadcom Inc. and subsidiaries", "NetXtreme BCM5720 Gigabit Ethernet PCIe", "ethernet",
                            "b0:26:28:4a:1c:3" + std::to_string(i)});
        disks.push_back({"PERC H730P Mini", "00e4b1c2d3" + std::to_string(i), 959656755200ull});
    }
    info.NetworkAdapters = adapters;
    info.DiskDrives = disks;
    info.Monitors = std::vector<SHardwareInformation::SMonitor>{{"Default Monitor"}};
    info.Keyboards = std::vector<std::string>{"Dell KB216 Wired Keyboard"};
    info.Mice = std::vector<std::string>{"Dell MS116 Wired Mouse"};
    return info;
}

// The file name and bound appear twice in the inventory rows, once for the test's checks and once
// for the run, and the two have to agree.
const BoundStoreCase kBoundStores[] = {
    {"CheckResults", mon::kCheckResultStorageFileName, mon::kCheckResultStoreMaxBytes, RunCheckResults},
    {"NetworkNodes", mon::kNetworkNodesStorageFileName, mon::kNetworkNodeStoreMaxBytes,
     [](const fs::path& folder) { return RunNodes(folder); }},
    {"SystemInformation", kSystemInfoStorageFileName, kSystemStoreMaxBytes,
     [](const fs::path& folder) {
         return RunInventory<SSystemInformation>(
             folder, kSystemInfoStorageFileName, kSystemStoreMaxBytes, BoundSystem,
             &AssetTrackingStorageParser::WriteSystemInfo,
             [](AssetTrackingStorage& store, const SSystemInformation& info) { store.HandleSystemInfo(info); },
             [](const AssetTrackingStorage& store) { return store.GetSystemEntries(); }, 3);
     }},
    {"HardwareInformation", kHardwareInfoStorageFileName, kHardwareStoreMaxBytes,
     [](const fs::path& folder) {
         return RunInventory<SHardwareInformation>(
             folder, kHardwareInfoStorageFileName, kHardwareStoreMaxBytes, BoundHardware,
             &AssetTrackingStorageParser::WriteHardwareInfo,
             [](AssetTrackingStorage& store, const SHardwareInformation& info) { store.HandleHardwareInfo(info); },
             [](const AssetTrackingStorage& store) { return store.GetHardwareEntries(); }, 3);
     }},
    {"SoftwareList", kSoftwareInfoStorageFileName, kSoftwareStoreMaxBytes,
     [](const fs::path& folder) {
         // Here n is the generation of a whole list. Planted lists have small numbers and the
         // added ones start at 1000000, so an added list is larger than an old one: seven digits
         // against one is 6 bytes in each of 2,400 packages, 14,400 bytes in all. Two added lists
         // are enough, as a single one already takes more room than JustUnder leaves.
         return RunInventory<qvmonitoringlayer::SSoftwareProducts>(
             folder, kSoftwareInfoStorageFileName, kSoftwareStoreMaxBytes,
             [](std::uint32_t n) { return BoundPackageList(2400, n); },
             &AssetTrackingStorageParser::WriteSoftwareProducts,
             [](AssetTrackingStorage& store, const qvmonitoringlayer::SSoftwareProducts& list) {
                 store.HandleSoftwareProducts(list);
             },
             [](const AssetTrackingStorage& store) { return store.GetSoftwareEntries(); }, 2);
     }},
};

// One case per store: each writes and reads tens of megabytes, minutes of
// a sanitized build's time on a busy machine, so each is a test (and a
// CTest entry, with a time-out) of its own.
class EveryStoreBoundTest : public ::testing::TestWithParam<BoundStoreCase>
{
};

// Follows one store from a nearly full file through an overflow to the next start. Each check
// rests on the one before: the file was read whole, so what is missing later was left out by the
// save and not by the load.
TEST_P(EveryStoreBoundTest, EachStoreWritesNoMoreThanItsNextStartReads)
{
    const BoundStoreCase& store = GetParam();
    storetest::TempFolder folder;
    const fs::path path = folder.Path() / store.fileName;
    // Created before the run, so it catches the lines of both starts and of the stop's save.
    qvtesting::CapturingLogSink log;
    const BoundOutcome outcome = store.run(folder.Path());
    EXPECT_EQ(outcome.firstLoaded, outcome.planted);
    // Fatal, because asking for the size of a missing file throws and would hide the plain
    // message.
    ASSERT_TRUE(fs::is_regular_file(path));
    EXPECT_LE(fs::file_size(path), store.bound);
    // Shows that the bound was really passed. Without it, a planting that left too much room would
    // let the other checks succeed without any trimming.
    EXPECT_LT(outcome.held, outcome.planted + outcome.added) << "nothing was left out";
    EXPECT_TRUE(log.Contains(qvapplog::LogLevel::Error, L"would exceed")) << log.Dump();
    // Reported entries went first: every unreported one is kept.
    EXPECT_EQ(outcome.heldUnreported, outcome.plantedUnreported + outcome.added);
    // Read whole by the next start.
    EXPECT_EQ(outcome.loaded, outcome.held);
    // A copy set aside would mean that a start found the store's own file unusable.
    EXPECT_TRUE(storetest::SetAsideCopies(path).empty());
    EXPECT_FALSE(log.Contains(L"larger than any store of its kind")) << log.Dump();
}

INSTANTIATE_TEST_SUITE_P(Stores, EveryStoreBoundTest, ::testing::ValuesIn(kBoundStores),
                         [](const ::testing::TestParamInfo<BoundStoreCase>& info) { return info.param.name; });

// Every store in another layout: compact JSON just under the write bound
// (what a peer or an earlier version may write, a third or more smaller
// than this writer's text; with text beyond the basic plane too), and this
// writer's own layout just over the read bound. A file just under is read
// whole and its rewrite loses no unreported entry (the few reported ones
// go first); one just over keeps the newest that fit the read bound and
// says how many unreported ones it left out. Either way what is written is
// read whole by the next start.
struct LayoutStoreCase
{
    // Used as the test's name, as in the table above.
    const char* name;
    const char* fileName;
    // The test derives the read bound from this with StoreReadBound, as the stores are allowed to
    // read more than they normally write.
    std::size_t writeBound;
    // Chooses which expectations apply, so it has to be true exactly for the rows whose planting
    // aims beyond the read bound.
    bool overReadBound;
    std::function<BoundOutcome(const fs::path& folder)> run;
};

// Four bytes each in UTF-8.
std::string Emoji(std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
    {
        text += "\xF0\x9F\x98\x80";
    }
    return text;
}

// Fifty emoji are 200 bytes, as many as the 200 letters in BoundNode. Written as JSON escapes the
// same text takes 600 characters, so a compact file of these nodes can grow much more than one of
// plain letters if it is rewritten with escapes.
NetworkNode EmojiNode(std::uint32_t n)
{
    const boost::asio::ip::address address = boost::asio::ip::address_v4((10u << 24) | n);
    return NetworkNode(qvproviderapi::MonitoringData::NetworkNode::NodeType(1), address,
                       kBoundStart + pt::milliseconds(n), "02:00:00:00:00:11", "sw" + std::to_string(n), Emoji(50),
                       "1.3.6.1.4.1.9.1.1", pt::seconds(1000), true, qvstd::ByteArray());
}

std::vector<SSoftwareProduct> EmojiPackageList(std::uint32_t count, std::uint32_t generation)
{
    std::vector<SSoftwareProduct> list = BoundPackageList(count, generation);
    for (auto& product : list)
    {
        // 32 bytes of UTF-8 in place of the 6 of "Debian", in each package of the list.
        product.Vendor = Emoji(8);
    }
    return list;
}

// Compact, at the store's own write bound, with one entry in sixteen reported: of 160 entries the
// 10 oldest are.
constexpr Planting kCompact{true, 0, 16};

// Binds everything but the folder, so a table row can hold the run as a plain function. T has to
// be named by the caller, because it cannot be deduced from a lambda passed as a std::function.
template <typename T>
std::function<BoundOutcome(const fs::path&)> Inventory(
    const char* fileName, std::size_t bound, std::function<T(std::uint32_t)> data,
    std::string (*write)(const std::vector<AssetTrackingStorageEntry<T>>&),
    std::function<void(AssetTrackingStorage&, const T&)> hand,
    std::function<std::vector<AssetTrackingStorageEntry<T>>(const AssetTrackingStorage&)> get, std::uint32_t added,
    Planting planting)
{
    // Copies its captures, since the function is called long after the table was built. The file
    // name is copied as a pointer only, so it has to be a constant that lives as long as the
    // table.
    return [=](const fs::path& folder) {
        return RunInventory<T>(folder, fileName, bound, data, write, hand, get, added, planting);
    };
}

// These pairs hand a record to the store and read the entries back, one pair for each kind of
// inventory, so that rows of the same kind can share them.
const auto kHandSystem = [](AssetTrackingStorage& store, const SSystemInformation& info) {
    store.HandleSystemInfo(info);
};
const auto kGetSystem = [](const AssetTrackingStorage& store) { return store.GetSystemEntries(); };
const auto kHandHardware = [](AssetTrackingStorage& store, const SHardwareInformation& info) {
    store.HandleHardwareInfo(info);
};
const auto kGetHardware = [](const AssetTrackingStorage& store) { return store.GetHardwareEntries(); };
const auto kHandSoftware = [](AssetTrackingStorage& store, const qvmonitoringlayer::SSoftwareProducts& list) {
    store.HandleSoftwareProducts(list);
};
const auto kGetSoftware = [](const AssetTrackingStorage& store) { return store.GetSoftwareEntries(); };

// The rows beyond the read bound plant no reported entries (divisor 0), because the test expects
// the Error line to count all that was left out as unreported.
const LayoutStoreCase kLayoutStores[] = {
    {"NetworkNodesCompact", mon::kNetworkNodesStorageFileName, mon::kNetworkNodeStoreMaxBytes, false,
     [](const fs::path& folder) { return RunNodes(folder, kCompact); }},
    {"NetworkNodesCompactEmoji", mon::kNetworkNodesStorageFileName, mon::kNetworkNodeStoreMaxBytes, false,
     [](const fs::path& folder) { return RunNodes(folder, kCompact, EmojiNode); }},
    {"NetworkNodesOverReadBound", mon::kNetworkNodesStorageFileName, mon::kNetworkNodeStoreMaxBytes, true,
     [](const fs::path& folder) {
         // JustUnder stops less than about one entry short of its target. A node takes far less
         // than the 45,000 bytes added here, so the planted file is sure to lie beyond the read
         // bound, by many nodes.
         return RunNodes(folder, Planting{false, mon::StoreReadBound(mon::kNetworkNodeStoreMaxBytes) + 45000, 0});
     }},
    {"SystemInformationCompact", kSystemInfoStorageFileName, kSystemStoreMaxBytes, false,
     Inventory<SSystemInformation>(kSystemInfoStorageFileName, kSystemStoreMaxBytes, BoundSystem,
                                   &AssetTrackingStorageParser::WriteSystemInfo, kHandSystem, kGetSystem, 3, kCompact)},
    {"HardwareInformationCompact", kHardwareInfoStorageFileName, kHardwareStoreMaxBytes, false,
     Inventory<SHardwareInformation>(kHardwareInfoStorageFileName, kHardwareStoreMaxBytes, BoundHardware,
                                     &AssetTrackingStorageParser::WriteHardwareInfo, kHandHardware, kGetHardware, 3,
                                     kCompact)},
    {"HardwareInformationOverReadBound", kHardwareInfoStorageFileName, kHardwareStoreMaxBytes, true,
     Inventory<SHardwareInformation>(kHardwareInfoStorageFileName, kHardwareStoreMaxBytes, BoundHardware,
                                     &AssetTrackingStorageParser::WriteHardwareInfo, kHandHardware, kGetHardware, 3,
                                     Planting{false, mon::StoreReadBound(kHardwareStoreMaxBytes) + 19810, 0})},
    {"SoftwareListCompactEmoji", kSoftwareInfoStorageFileName, kSoftwareStoreMaxBytes, false,
     Inventory<qvmonitoringlayer::SSoftwareProducts>(
         kSoftwareInfoStorageFileName, kSoftwareStoreMaxBytes,
         [](std::uint32_t n) { return EmojiPackageList(2400, n); }, &AssetTrackingStorageParser::WriteSoftwareProducts,
         kHandSoftware, kGetSoftware, 2,
         // Each new list is larger than an old one (longer versions) and the
         // store grows no further: the reported lists make the room.
         Planting{true, 0, 4})},
};

class EveryStoreLayoutTest : public ::testing::TestWithParam<LayoutStoreCase>
{
};

// Both kinds of row end with the same demand, that the next start loads what the store held.
// Before that, a row within the read bound must lose no unreported entry, while one beyond it must
// say exactly how many it left out.
TEST_P(EveryStoreLayoutTest, AFileReadWholeLosesNoUnreportedEntryAndOneBeyondKeepsTheNewestCounted)
{
    const LayoutStoreCase& store = GetParam();
    storetest::TempFolder folder;
    const fs::path path = folder.Path() / store.fileName;
    qvtesting::CapturingLogSink log;
    const BoundOutcome outcome = store.run(folder.Path());
    ASSERT_TRUE(fs::is_regular_file(path));
    // Checked against the read bound and not the write bound: a compact file just under the write
    // bound grows when it is rewritten in this writer's layout, and it may do so as long as the
    // next start can still read it.
    EXPECT_LE(fs::file_size(path), mon::StoreReadBound(store.writeBound));
    if (store.overReadBound)
    {
        // Without this, a start that dropped the whole file would meet the next check as well.
        EXPECT_GT(outcome.firstLoaded, 0u) << "nothing kept";
        EXPECT_LT(outcome.firstLoaded, outcome.planted);
        // The number the Error line has to name: with 1000 planted and 940 loaded it must speak of
        // 60 unreported entries. The zeros before it hold because nothing was planted as reported
        // or failed.
        const std::wstring count = std::to_wstring(outcome.planted - outcome.firstLoaded);
        EXPECT_TRUE(log.Contains(qvapplog::LogLevel::Error,
                                 L"left out 0 reported, 0 failed and " + count + L" unreported entries"))
            << log.Dump();
        EXPECT_TRUE(log.Contains(qvapplog::LogLevel::Error, L"holds more than a start keeps")) << log.Dump();
    }
    else
    {
        EXPECT_EQ(outcome.firstLoaded, outcome.planted);
        // Reported entries went first: every unreported one is kept.
        EXPECT_EQ(outcome.heldUnreported, outcome.plantedUnreported + outcome.added) << log.Dump();
    }
    // Read whole by the next start.
    EXPECT_EQ(outcome.loaded, outcome.held);
    EXPECT_TRUE(storetest::SetAsideCopies(path).empty());
    EXPECT_FALSE(log.Contains(L"larger than any store of its kind")) << log.Dump();
}

INSTANTIATE_TEST_SUITE_P(Stores, EveryStoreLayoutTest, ::testing::ValuesIn(kLayoutStores),
                         [](const ::testing::TestParamInfo<LayoutStoreCase>& info) { return info.param.name; });

// The software store just under its bound with unreported lists (from a
// main daemon away for weeks), one collection that finds a changed list, a
// restart. With reported lists beside them, those go and no unreported one
// is lost; with unreported lists alone, the oldest goes, counted in the
// Error line. Either way the next start reads the file whole.
TEST(EveryStoreBoundSoftwareTest, ASoftwareStoreAtItsBoundLosesNoUnreportedListToACollection)
{
    // The first pass has four reported lists that can make room, the second has none, so an
    // unreported list has to go.
    for (const std::uint32_t reported : {4u, 0u})
    {
        SCOPED_TRACE(std::to_string(reported) + " reported lists");
        storetest::TempFolder folder;
        const fs::path path = folder.Path() / kSoftwareInfoStorageFileName;
        // Lists of 2,400 packages (about 480 KB each) up to the bound,
        // oldest last as the store writes them.
        const auto newestFirst = [](std::vector<SoftwareEntry> entries) {
            // Reverses its own copy; `planted` stays oldest first, so index 0 below is the oldest
            // list.
            std::reverse(entries.begin(), entries.end());
            return AssetTrackingStorageParser::WriteSoftwareProducts(entries);
        };
        std::vector<SoftwareEntry> planted = JustUnder<SoftwareEntry>(
            kSoftwareStoreMaxBytes,
            [](std::uint32_t i) {
                return SoftwareEntry{BoundId(0xa5, i), BoundPackageList(2400, i), kBoundStart + pt::milliseconds(i),
                                     NotReported};
            },
            newestFirst);
        for (std::uint32_t i = 0; i < reported; ++i)
        {
            // Marks the oldest lists, those with the lowest indexes. The planted count must be at
            // least `reported`.
            planted[i].ReportState = Reported;
        }
        // Written after the marking, so the size used below is that of the real file and not of
        // the one measured while sizing.
        const std::string text = newestFirst(planted);
        const std::size_t oneList = text.size() / planted.size();
        // Makes sure that one more list of average size passes the bound. If it did not, the
        // collection would fit and the test would show nothing about trimming.
        ASSERT_GT(text.size() + oneList, kSoftwareStoreMaxBytes) << "not just under the bound";
        std::ofstream(path.string(), std::ios::binary) << text;
        const std::size_t unreported = planted.size() - reported;

        qvtesting::CapturingLogSink log;
        // Outlives the block, because the next start is compared with it after the first store is
        // gone.
        std::vector<SoftwareEntry> held;
        {
            assettest::StoreRig rig(folder.Path(), false, pt::hours(24 * 30), pt::hours(24 * 100));
            // Fatal: if the first start did not load the whole file, the counts after the
            // collection would say nothing about what the save left out.
            ASSERT_EQ(rig.store->GetSoftwareEntries().size(), planted.size());
            // This machine's list after an upgrade: a new entry.
            rig.store->HandleSoftwareProducts(BoundPackageList(2400, 5000));
            rig.dispatcher->RunAll();
            rig.store->Shutdown();
            rig.dispatcher->RunAll();
            held = rig.store->GetSoftwareEntries();
        }
        EXPECT_LE(fs::file_size(path), kSoftwareStoreMaxBytes);
        const auto countUnreported = [](const std::vector<SoftwareEntry>& entries) {
            return static_cast<std::size_t>(std::count_if(
                entries.begin(), entries.end(), [](const SoftwareEntry& e) { return e.ReportState == NotReported; }));
        };
        if (reported > 0)
        {
            // All the planted unreported lists and the one just collected. The room came from a
            // single reported list, which the Error line has to confirm.
            EXPECT_EQ(countUnreported(held), unreported + 1) << "an unreported list was lost";
            EXPECT_TRUE(log.Contains(qvapplog::LogLevel::Error, L"left out 1 reported, 0 failed and 0 unreported"))
                << log.Dump();
        }
        else
        {
            // The count does not change: the collected list came in and one planted list went out.
            // Which one it was is checked by id below.
            EXPECT_EQ(countUnreported(held), unreported);
            EXPECT_TRUE(log.Contains(qvapplog::LogLevel::Error, L"left out 0 reported, 0 failed and 1 unreported"))
                << log.Dump();
            // The oldest went.
            for (const auto& entry : held)
            {
                // Id 0 belongs to the planted list with the earliest time.
                EXPECT_NE(entry.ID, BoundId(0xa5, 0));
            }
        }
        // These two are fatal because the next check reads the first package of the first entry.
        ASSERT_FALSE(held.empty());
        ASSERT_EQ(held.front().Data.size(), 2400u);
        // Generation 5000 was used for the collected list alone, so this version shows that it
        // survived and stands first.
        EXPECT_EQ(held.front().Data[0].Version, "1.2.5000-1+deb12u1") << "the new list is the newest entry";

        // The log sink is still in place, but this start is judged by its entries: same number,
        // same ids and same states, in the same order.
        assettest::StoreRig again(folder.Path(), false, pt::hours(24 * 30), pt::hours(24 * 100));
        const auto loaded = again.store->GetSoftwareEntries();
        EXPECT_TRUE(storetest::SetAsideCopies(path).empty());
        // Fatal, as the loop below uses one index for both lists.
        ASSERT_EQ(loaded.size(), held.size());
        for (std::size_t i = 0; i < loaded.size(); ++i)
        {
            EXPECT_EQ(loaded[i].ID, held[i].ID);
            EXPECT_EQ(loaded[i].ReportState, held[i].ReportState);
        }
        again.store->Shutdown();
        again.dispatcher->RunAll();
    }
}

}  // namespace

namespace
{

// Opens every store on the folder, as the service starts them, and stops
// them: how many entries each loaded, by file name.
std::map<std::string, std::size_t> OpenEveryStore(const fs::path& folder)
{
    // The check results and the nodes share one dispatcher, while the rig brings the three
    // inventory stores with a dispatcher of its own. Both have to be run for the starts and again
    // for the stops. The map gets an entry for each of the five files, also for those that do not
    // exist in the folder.
    std::map<std::string, std::size_t> loaded;
    const auto dispatcher = std::make_shared<storetest::ManualDispatcher>();
    const auto settings = storetest::MakeRegistrationSettings(false);
    const auto results = std::make_shared<mon::CheckResultStorage>(dispatcher, nullptr, settings, folder.wstring());
    const auto nodes =
        std::make_shared<mon::NetworkNodeStorage>(dispatcher, nullptr, nullptr, settings, folder.wstring());
    // The task captures by reference, which works because it is run by the next call, while the
    // locals are still alive.
    dispatcher->Post([&] {
        results->Initialize(pt::hours(24), pt::hours(48));
        nodes->Initialize(0);
    });
    dispatcher->RunAll();
    assettest::StoreRig rig(folder, false);
    // Counted before any Shutdown, so these are the numbers the start loaded.
    loaded[mon::kCheckResultStorageFileName] = results->GetStoredResults().size();
    loaded[mon::kNetworkNodesStorageFileName] = nodes->GetStoredNodes().size();
    loaded[kSystemInfoStorageFileName] = rig.store->GetSystemEntries().size();
    loaded[kHardwareInfoStorageFileName] = rig.store->GetHardwareEntries().size();
    loaded[kSoftwareInfoStorageFileName] = rig.store->GetSoftwareEntries().size();
    results->Shutdown();
    nodes->Shutdown();
    dispatcher->RunAll();
    rig.store->Shutdown();
    rig.dispatcher->RunAll();
    return loaded;
}

}  // namespace

// A store file within its bytes of which no entry can be loaded: millions of
// empty entries up to the bound (a tree of gigabytes, read whole), a few
// empty ones, entries that are no objects. Each store reads it without
// building it whole, sets it aside (logged) and starts empty; the next start
// finds nothing to pay for again.
TEST(EveryStoreBoundFileTest, AFileOfNoUsableEntryIsSetAsideOnce)
{
    // The name of the top-level array differs between the stores: the three inventory files share
    // "Data", the others have their own.
    struct Store
    {
        const char* fileName;
        const char* array;
        std::size_t bound;
    };
    const Store stores[] = {
        {mon::kCheckResultStorageFileName, "CheckResults", mon::kCheckResultStoreMaxBytes},
        {mon::kNetworkNodesStorageFileName, "NetworkNodes", mon::kNetworkNodeStoreMaxBytes},
        {kSystemInfoStorageFileName, "Data", kSystemStoreMaxBytes},
        {kHardwareInfoStorageFileName, "Data", kHardwareStoreMaxBytes},
        {kSoftwareInfoStorageFileName, "Data", kSoftwareStoreMaxBytes},
    };
    // Ends at most one byte short of `bytes`. For "Data" and 20 bytes the opening takes 9, three
    // rounds of 3 make 18, the last comma turns into the closing bracket and the brace makes 19.
    // `bytes` has to leave room for at least one entry, or the bracket would replace the opening
    // one.
    const auto emptyEntriesUpTo = [](const std::string& array, std::size_t bytes) {
        std::string text = "{\"" + array + "\":[";
        text.reserve(bytes);
        while (text.size() + 4 < bytes)
        {
            text += "{},";
        }
        // Replaces the comma after the last entry, which would make the text invalid JSON.
        text.back() = ']';
        return text + "}";
    };
    for (const auto& store : stores)
    {
        struct Content
        {
            const char* name;
            std::string text;
        };
        // The first text asks for one byte less than the bound, which keeps the file strictly
        // below it. The texts are made anew for each store, as the array name and the bound
        // differ.
        const Content contents[] = {
            {"empty entries up to the bound", emptyEntriesUpTo(store.array, store.bound - 1)},
            {"three empty entries", std::string("{\"") + store.array + "\":[{},{},{}]}"},
            {"entries that are no objects", std::string("{\"") + store.array + "\":[1,\"x\",[],null]}"},
        };
        for (const auto& content : contents)
        {
            SCOPED_TRACE(std::string(store.fileName) + ": " + content.name);
            storetest::TempFolder folder;
            const fs::path path = folder.Path() / store.fileName;
            std::ofstream(path.string(), std::ios::binary) << content.text;
            // Makes sure the file is not refused for its size: it has to be its entries that make
            // it unusable.
            ASSERT_LT(fs::file_size(path), store.bound);
            {
                qvtesting::CapturingLogSink log;
                // A missing key would read as 0 here too, but OpenEveryStore fills in all five
                // names.
                EXPECT_EQ(OpenEveryStore(folder.Path())[store.fileName], 0u);
                const auto copies = storetest::SetAsideCopies(path);
                // Fatal, because the first copy is used below.
                ASSERT_EQ(copies.size(), 1u);
                // The copy has the full size of the planted text, so the file was moved aside
                // whole and not cut or rewritten first.
                EXPECT_EQ(fs::file_size(copies[0]), content.text.size());
                EXPECT_TRUE(
                    log.Contains(qvapplog::LogLevel::Warning, L"unusable store file moved to " + copies[0].wstring()))
                    << log.Dump();
            }
            // A new sink, opened after the first one has gone, so that the Warning of the first
            // start cannot be mistaken for one of the second.
            qvtesting::CapturingLogSink log;
            OpenEveryStore(folder.Path());
            // Still the one copy from the first start: the second found nothing to move aside.
            EXPECT_EQ(storetest::SetAsideCopies(path).size(), 1u);
            EXPECT_FALSE(log.Contains(L"unusable store file moved to")) << log.Dump();
        }
    }
}
