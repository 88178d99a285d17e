// Every store file the start reads whole is written again whole: a file in
// its format's own layout (jsoncpp's styled text, written here by hand, not
// by the stores' writers), filled up to the store's read bound, loaded by
// the store as the service builds it, saved with nothing new in it. No entry
// is left out, the file written is no longer than the one read, and the next
// start holds every entry again. The check-result store twice: its format as
// it stands, and with the "Sequence" member the version before wrote.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "assettracking/qvassettracking/AssetTrackingStorage.h"
#include "assettracking/qvassettracking/AssetTrackingStorageParser.h"
#include "assettracking/tests/AssetTestSupport.h"
#include "foundation/testing/CapturingLogSink.h"
#include "monitoringdata/qvpelmoramonitoring/BasicPolicyData.h"
#include "monitoringdata/qvpelmoramonitoring/CheckResultStorage.h"
#include "monitoringdata/qvpelmoramonitoring/CheckResultStorageJson.h"
#include "monitoringdata/qvpelmoramonitoring/NetworkNodeStorage.h"
#include "monitoringdata/qvpelmoramonitoring/NetworkNodeStorageJson.h"
#include "monitoringdata/tests/StoreTestSupport.h"

// Named: a batch of the unity build joins the anonymous namespaces of its
// files.
namespace storerewrite
{

using namespace qvassettracking;
namespace mon = qvpelmoramonitoring;
namespace fs = boost::filesystem;
namespace pt = boost::posix_time;

// ---- the styled layout, by hand ----------------------------------------------

// A JSON value as a file holds it: a scalar's text as it stands, or an
// object (members in any order; written in ascending key order) or array.
struct Json
{
    enum class Kind
    {
        Scalar,
        Object,
        Array
    };
    Kind kind = Kind::Scalar;
    std::string scalar;
    // An object's members: names and values at the same places.
    std::vector<std::string> names;
    std::vector<Json> items;
};

Json Text(const std::string& text)
{
    Json value;
    value.scalar = "\"";
    for (const char c : text)
    {
        if (c == '"' || c == '\\')
        {
            value.scalar += '\\';
        }
        value.scalar += c;
    }
    value.scalar += '"';
    return value;
}

Json Number(std::uint64_t n)
{
    Json value;
    value.scalar = std::to_string(n);
    return value;
}

Json Bool(bool b)
{
    Json value;
    value.scalar = b ? "true" : "false";
    return value;
}

Json Object(std::vector<std::pair<std::string, Json>> members)
{
    Json value;
    value.kind = Json::Kind::Object;
    for (auto& [name, member] : members)
    {
        value.names.push_back(name);
        value.items.push_back(std::move(member));
    }
    return value;
}

Json Array(std::vector<Json> items)
{
    Json value;
    value.kind = Json::Kind::Array;
    value.items = std::move(items);
    return value;
}

// jsoncpp's styled writer with its default settings: a tab a level, every
// member on a line of its own as "key" : value, an object or array that
// holds something opening on a line of its own (so a member's name is
// followed by " : " and a line break), every element of an array on a line
// of its own, empty ones as {} and [].
class Styled
{
public:
    explicit Styled(int depth, bool indented) : depth_(depth), indented_(indented) {}

    void Value(const Json& value)
    {
        switch (value.kind)
        {
            case Json::Kind::Scalar:
                out_ += value.scalar;
                break;
            case Json::Kind::Object:
            {
                if (value.names.empty())
                {
                    out_ += "{}";
                    break;
                }
                std::vector<std::size_t> order(value.names.size());
                for (std::size_t i = 0; i < order.size(); ++i)
                {
                    order[i] = i;
                }
                std::sort(order.begin(), order.end(),
                          [&value](std::size_t a, std::size_t b) { return value.names[a] < value.names[b]; });
                WithIndent("{");
                ++depth_;
                for (std::size_t i = 0; i < order.size(); ++i)
                {
                    WithIndent(Text(value.names[order[i]]).scalar);
                    out_ += " : ";
                    Value(value.items[order[i]]);
                    if (i + 1 < order.size())
                    {
                        out_ += ",";
                    }
                }
                --depth_;
                WithIndent("}");
                break;
            }
            case Json::Kind::Array:
            {
                if (value.items.empty())
                {
                    out_ += "[]";
                    break;
                }
                WithIndent("[");
                ++depth_;
                for (std::size_t i = 0; i < value.items.size(); ++i)
                {
                    if (!indented_)
                    {
                        Indent();
                    }
                    indented_ = true;
                    Value(value.items[i]);
                    indented_ = false;
                    if (i + 1 < value.items.size())
                    {
                        out_ += ",";
                    }
                }
                --depth_;
                WithIndent("]");
                break;
            }
        }
    }

    std::string Take() { return std::move(out_); }

private:
    void Indent()
    {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(depth_), '\t');
    }
    void WithIndent(const std::string& text)
    {
        if (!indented_)
        {
            Indent();
        }
        out_ += text;
        indented_ = false;
    }

    int depth_;
    bool indented_;
    std::string out_;
};

// The text of an element of the root's array, as it stands there: its line
// break, two tabs, the value.
std::string ElementText(const Json& element)
{
    Styled styled(2, false);
    styled.Value(element);
    return styled.Take();
}

// A whole file: `root` with one array member named `array`, whose elements
// are the texts given, and the final line break.
std::string FileText(Json root, const std::string& array, const std::vector<std::string>& elements)
{
    constexpr const char* kMark = "@@elements@@";
    for (std::size_t i = 0; i < root.names.size(); ++i)
    {
        if (root.names[i] == array)
        {
            root.items[i] = Array({Text(kMark)});
        }
    }
    Styled styled(0, true);
    styled.Value(root);
    std::string frame = styled.Take() + "\n";
    const std::string mark = "\n\t\t\"" + std::string(kMark) + "\"";
    const std::size_t at = frame.find(mark);
    std::string text = frame.substr(0, at);
    for (std::size_t i = 0; i < elements.size(); ++i)
    {
        text += elements[i];
        if (i + 1 < elements.size())
        {
            text += ",";
        }
    }
    return text + frame.substr(at + mark.size());
}

// As many entries (`make` numbers them from 0) as fit in `bound` bytes: the
// file text and how many it holds.
struct Planted
{
    std::string text;
    std::size_t count = 0;
    // What the next entry would have added.
    std::size_t next = 0;
};

Planted UpTo(std::size_t bound, const Json& root, const std::string& array,
             const std::function<Json(std::uint32_t)>& make)
{
    const std::size_t frame = FileText(root, array, {""}).size();
    std::vector<std::string> elements;
    std::size_t size = frame;
    std::size_t next = 0;
    for (std::uint32_t i = 0;; ++i)
    {
        std::string element = ElementText(make(i));
        const std::size_t more = element.size() + (elements.empty() ? 0 : 1);
        if (size + more > bound)
        {
            next = more;
            break;
        }
        size += more;
        elements.push_back(std::move(element));
    }
    Planted planted;
    planted.text = FileText(root, array, elements);
    planted.count = elements.size();
    planted.next = next;
    EXPECT_EQ(planted.text.size(), size);
    return planted;
}

std::string Uuid(unsigned char kind, std::uint32_t n)
{
    boost::uuids::uuid id{};
    id.data[0] = kind;
    id.data[6] = 0x4e;
    id.data[8] = 0x9a;
    id.data[12] = static_cast<unsigned char>(n >> 24);
    id.data[13] = static_cast<unsigned char>(n >> 16);
    id.data[14] = static_cast<unsigned char>(n >> 8);
    id.data[15] = static_cast<unsigned char>(n);
    return "{" + boost::uuids::to_string(id) + "}";
}

// A time in the compact ISO form, microseconds only when there are some.
std::string TimeText(const pt::ptime& at)
{
    const auto date = at.date();
    const auto time = at.time_of_day();
    char text[32];
    std::snprintf(text, sizeof(text), "%04d%02d%02dT%02d%02d%02d", static_cast<int>(date.year()),
                  static_cast<int>(date.month()), static_cast<int>(date.day()), static_cast<int>(time.hours()),
                  static_cast<int>(time.minutes()), static_cast<int>(time.seconds()));
    std::string result = text;
    if (const auto fraction = time.fractional_seconds(); fraction != 0)
    {
        std::snprintf(text, sizeof(text), ".%06lld", static_cast<long long>(fraction));
        result += text;
    }
    return result;
}

// Recent, so that nothing is old enough to be pruned: oldest first a
// quarter of a second apart, or newest first.
const pt::ptime kBase = pt::second_clock::universal_time() - pt::hours(30);

std::string Time(std::uint32_t n)
{
    return TimeText(kBase + pt::milliseconds(250) * static_cast<int>(n));
}

std::string NewestFirstTime(std::uint32_t i)
{
    return TimeText(kBase + pt::hours(24) - pt::milliseconds(250) * static_cast<int>(i));
}

// ---- the stores ---------------------------------------------------------------

struct Outcome
{
    std::size_t planted = 0;
    std::string plantedText;
    std::size_t plantedNext = 0;
    // After the save, and what the next start loaded.
    std::size_t held = 0;
    std::size_t loaded = 0;
};

struct RewriteCase
{
    const char* name;
    const char* fileName;
    std::size_t bound;
    // Whether the save changes nothing in the file: the store's writer
    // makes of an entry the text the format gives it.
    bool same;
    // Plants the file in `folder`, starts the store, saves, stops, starts
    // it again.
    std::function<Outcome(const fs::path& folder)> run;
};

// A check result as the format has it: most linked to the one before of
// their policy check, some with report options, some with the additional
// data of a disk space, memory or toner check.
Json CheckResultElement(std::uint32_t i, bool sequence)
{
    std::vector<std::pair<std::string, Json>> members = {
        {"CheckResultID", Text(Uuid(0x1d, i))},
        {"PolicyCheckID", Text(Uuid(0xc0, i % 40))},
        {"PolicyVersionID", Text(Uuid(0x7e, 1))},
        {"CheckState", Number(i % 3 + 1)},
        {"CreatedAt", Text(Time(i))},
        {"ReportState", Number(0)},
    };
    if (i >= 40)
    {
        members.emplace_back("PreviousResultID", Text(Uuid(0x1d, i - 40)));
    }
    if (i % 7 == 3)
    {
        members.emplace_back("ReportOptions", Number(2));
    }
    switch (i % 10)
    {
        case 1:
            members.emplace_back("AdditionalData", Object({{"CheckType", Number(2)},
                                                           {"DataSubType", Number(1)},
                                                           {"Capacity", Number(500107862016ull)},
                                                           {"FreeDiskSpace", Number(12884901888ull + i)}}));
            break;
        case 2:
            members.emplace_back("AdditionalData", Object({{"CheckType", Number(9)},
                                                           {"TotalMemory", Number(17179869184ull)},
                                                           {"AvailableMemory", Number(402653184ull + i)}}));
            break;
        case 3:
            members.emplace_back(
                "AdditionalData",
                Object({{"CheckType", Number(20)},
                        {"SNMPCheckEntries", Array({Object({{"IPAddress", Text("192.0.2.40")},
                                                            {"TonerDescription", Text("Black Toner Cartridge")},
                                                            {"Level", Number(i % 100)}})})}}));
            break;
        default:
            break;
    }
    if (sequence)
    {
        members.emplace_back("Sequence", Number(i + 1));
    }
    return Object(std::move(members));
}

Outcome RunCheckResults(const fs::path& folder, bool sequence)
{
    const Json policy =
        Object({{"PolicyVersionID", Text(Uuid(0x7e, 1))},
                {"PolicyChecks", Array({Object({{"PolicyCheckID", Text(Uuid(0xc0, 0))}, {"CheckType", Number(2)}}),
                                        Object({{"PolicyCheckID", Text(Uuid(0xc0, 1))}, {"CheckType", Number(9)}})})}});
    const Json root = Object({{"CheckResults", Array({})}, {"LastPolicyData", policy}});
    const Planted planted = UpTo(mon::kCheckResultStoreMaxBytes, root, "CheckResults",
                                 [sequence](std::uint32_t i) { return CheckResultElement(i, sequence); });
    const fs::path path = folder / mon::kCheckResultStorageFileName;
    std::ofstream(path.string(), std::ios::binary) << planted.text;

    const auto open = [&](const std::shared_ptr<storetest::ManualDispatcher>& dispatcher) {
        auto store = std::make_shared<mon::CheckResultStorage>(
            dispatcher, nullptr, storetest::MakeRegistrationSettings(false), folder.wstring());
        dispatcher->Post([store] { store->Initialize(pt::hours(24 * 30), pt::hours(24 * 100)); });
        dispatcher->RunAll();
        return store;
    };
    Outcome outcome;
    outcome.planted = planted.count;
    outcome.plantedText = planted.text;
    outcome.plantedNext = planted.next;
    {
        const auto dispatcher = std::make_shared<storetest::ManualDispatcher>();
        const auto store = open(dispatcher);
        EXPECT_EQ(store->GetStoredResults().size(), planted.count);
        // The policy the file names arrives again, as at every start: a
        // save with nothing new in it.
        const mon::BasicPolicyData same = store->GetLastPolicyData();
        EXPECT_EQ(same.PolicyChecks.size(), 2u);
        store->SetLastPolicyData(same);
        dispatcher->RunAll();
        store->Flush();
        dispatcher->RunAll();
        store->Shutdown();
        dispatcher->RunAll();
        outcome.held = store->GetStoredResults().size();
    }
    const auto dispatcher = std::make_shared<storetest::ManualDispatcher>();
    const auto again = open(dispatcher);
    outcome.loaded = again->GetStoredResults().size();
    again->Shutdown();
    dispatcher->RunAll();
    return outcome;
}

// A switch, a printer or a server of a /8, in ascending address order.
Json NodeElement(std::uint32_t i, bool online)
{
    const std::string address = boost::asio::ip::address_v4((10u << 24) | (i + 1)).to_string();
    std::vector<std::pair<std::string, Json>> members = {
        {"NodeType", Number(i % 3 + 1)},
        {"IPAddress", Text(address)},
        {"DiscoveredAt", Text(Time(i))},
        {"PhysAddress", Text("02:00:00:00:" + std::to_string(10 + i % 90) + ":11")},
        {"SysName", Text("node" + std::to_string(i))},
        {"SysDescr", Text("Cisco IOS Software, C2960 Software (C2960-LANBASEK9-M), Version 15.0(2)SE11")},
        {"SysObjectID", Text("1.3.6.1.4.1.9.1.1208")},
        {"SysUpTime", Number(86400 + i)},
        {"IsOnline", Bool(online)},
        {"ReportState", Number(i % 2)},
    };
    if (i % 3 == 0)
    {
        members.emplace_back("BridgePortData",
                             Array({Object({{"Address", Text("02:00:00:00:00:21")}, {"Port", Number(1)}}),
                                    Object({{"Address", Text("02:00:00:00:00:22")}, {"Port", Number(2)}})}));
    }
    return Object(std::move(members));
}

Outcome RunNodes(const fs::path& folder)
{
    const Json root = Object({{"NetworkNodes", Array({})}});
    // Every node online but the first, which a check then finds online: a
    // change that makes nothing longer.
    const Planted planted = UpTo(mon::kNetworkNodeStoreMaxBytes, root, "NetworkNodes",
                                 [](std::uint32_t i) { return NodeElement(i, i != 0); });
    const fs::path path = folder / mon::kNetworkNodesStorageFileName;
    std::ofstream(path.string(), std::ios::binary) << planted.text;
    const auto open = [&](const std::shared_ptr<storetest::ManualDispatcher>& dispatcher) {
        auto store = std::make_shared<mon::NetworkNodeStorage>(
            dispatcher, nullptr, nullptr, storetest::MakeRegistrationSettings(false), folder.wstring());
        dispatcher->Post([store] { store->Initialize(0); });
        dispatcher->RunAll();
        return store;
    };
    Outcome outcome;
    outcome.planted = planted.count;
    outcome.plantedText = planted.text;
    outcome.plantedNext = planted.next;
    {
        const auto dispatcher = std::make_shared<storetest::ManualDispatcher>();
        const auto store = open(dispatcher);
        EXPECT_EQ(store->GetStoredNodes().size(), planted.count);
        store->UpdateNodeStates({mon::NetworkNodeOnlineState{boost::asio::ip::make_address("10.0.0.1"), true}});
        dispatcher->RunAll();
        store->Shutdown();
        dispatcher->RunAll();
        outcome.held = store->GetStoredNodes().size();
    }
    const auto dispatcher = std::make_shared<storetest::ManualDispatcher>();
    const auto again = open(dispatcher);
    outcome.loaded = again->GetStoredNodes().size();
    again->Shutdown();
    dispatcher->RunAll();
    return outcome;
}

// An inventory entry: its header, then the members of its kind. Newest
// first, most reported, the newest ones not yet.
Json InventoryElement(std::uint32_t i, std::vector<std::pair<std::string, Json>> members)
{
    members.emplace_back("ID", Text(Uuid(0xa5, 1000000 - i)));
    members.emplace_back("CreatedAt", Text(NewestFirstTime(i)));
    members.emplace_back("ReportState", Number(i < 8 ? 0 : 1));
    return Object(std::move(members));
}

Json SystemElement(std::uint32_t i)
{
    return InventoryElement(i, {{"SystemName", Text("host-" + std::to_string(i))},
                                {"Domain", Text("corp.example.com")},
                                {"Model", Text("PowerEdge R640")},
                                {"OperatingSystem", Text("Debian GNU/Linux 12 (bookworm)")},
                                {"OSInstallDate", Text("20230611T142233")},
                                {"OSArchitecture", Text("x86_64")},
                                {"OSVersion", Text("6.1.0-18-amd64")},
                                {"Language", Text("en")},
                                {"Country", Text("US")},
                                {"CpuNames", Array({Text("Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz")})},
                                {"TotalMemoryBytes", Number(68719476736ull + i)},
                                {"InternalIpAddresses", Array({Text("192.0.2.10"), Text("fe80::1")})}});
}

Json HardwareElement(std::uint32_t i)
{
    const Json cpu = Object({{"Architecture", Number(9)},
                             {"Manufacturer", Text("Intel Corp.")},
                             {"MaxClockSpeed", Number(3900)},
                             {"Name", Text("Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz")},
                             {"NumCores", Number(20)},
                             {"NumLogicalProcessors", Number(40)},
                             {"L2CacheSize", Number(20480)},
                             {"L3CacheSize", Number(28160)}});
    std::vector<Json> adapters;
    std::vector<Json> disks;
    for (int n = 0; n < 4; ++n)
    {
        adapters.push_back(Object({{"Manufacturer", Text("Broadcom Inc. and subsidiaries")},
                                   {"Description", Text("NetXtreme BCM5720 Gigabit Ethernet PCIe")},
                                   {"Type", Text("ethernet")},
                                   {"MACAddress", Text("b0:26:28:4a:1c:3" + std::to_string(n))}}));
        disks.push_back(Object({{"Model", Text("PERC H730P Mini")},
                                {"SerialNumber", Text("00e4b1c2d3" + std::to_string(n))},
                                {"Size", Number(959656755200ull)}}));
    }
    return InventoryElement(
        i, {{"Cpus", Array({cpu, cpu})},
            {"BaseBoard", Object({{"Manufacturer", Text("Dell Inc.")},
                                  {"Product", Text("0H28RR")},
                                  {"SerialNumber", Text("/7XJ2Q53/CNCMK0003C00SA/")}})},
            {"PhysicalMemory", Number(68719476736ull + i)},
            {"VideoControllers", Array({Object({{"Memory", Number(16777216)},
                                                {"Description", Text("Integrated Matrox G200eW3 Graphics Controller")},
                                                {"DriverVersion", Text("mgag200")}})})},
            {"NetworkAdapters", Array(adapters)},
            {"Monitors", Array({Object({{"Name", Text("Default Monitor")}})})},
            {"DiskDrives", Array(disks)},
            {"Keyboards", Array({Text("Dell KB216 Wired Keyboard")})},
            {"Mice", Array({Text("Dell MS116 Wired Mouse")})}});
}

// A Debian machine's hand-installed packages, 2,400 of them.
Json SoftwareElement(std::uint32_t i)
{
    std::vector<Json> products;
    for (std::uint32_t n = 0; n < 2400; ++n)
    {
        std::vector<std::pair<std::string, Json>> product = {
            {"Name", Text("lib" + std::to_string(n) + "-common")},
            {"Vendor", Text("Debian Library Maintainers <debian-lib@lists.debian.org>")},
            {"Version", Text("1.2." + std::to_string(i) + "-1+deb12u1")},
            {"Id", Text(Uuid(0x5f, n))},
            {"UpdateType", Number(0)},
        };
        if (n % 5 == 0)
        {
            product.emplace_back("Date", Text("20240131T101500"));
        }
        products.push_back(Object(std::move(product)));
    }
    return InventoryElement(i, {{"Products", Array(std::move(products))}});
}

template <typename Entries>
Outcome RunInventory(const fs::path& folder, const char* fileName, std::size_t bound,
                     const std::function<Json(std::uint32_t)>& make, const Entries& entries)
{
    const Json root = Object({{"Data", Array({})}});
    const Planted planted = UpTo(bound, root, "Data", make);
    std::ofstream(fs::path(folder / fileName).string(), std::ios::binary) << planted.text;
    Outcome outcome;
    outcome.planted = planted.count;
    outcome.plantedText = planted.text;
    outcome.plantedNext = planted.next;
    {
        // Unregistered: nothing is reported meanwhile. Its stop saves.
        assettest::StoreRig rig(folder, false, pt::hours(24 * 30), pt::hours(24 * 100));
        EXPECT_EQ(entries(*rig.store), planted.count);
        rig.store->Shutdown();
        rig.dispatcher->RunAll();
        outcome.held = entries(*rig.store);
    }
    assettest::StoreRig again(folder, false, pt::hours(24 * 30), pt::hours(24 * 100));
    outcome.loaded = entries(*again.store);
    again.store->Shutdown();
    again.dispatcher->RunAll();
    return outcome;
}

const RewriteCase kRewriteCases[] = {
    {"CheckResults", mon::kCheckResultStorageFileName, mon::kCheckResultStoreMaxBytes, true,
     [](const fs::path& folder) { return RunCheckResults(folder, false); }},
    {"CheckResultsWithSequence", mon::kCheckResultStorageFileName, mon::kCheckResultStoreMaxBytes, false,
     [](const fs::path& folder) { return RunCheckResults(folder, true); }},
    {"NetworkNodes", mon::kNetworkNodesStorageFileName, mon::kNetworkNodeStoreMaxBytes, false, RunNodes},
    {"SystemInformation", kSystemInfoStorageFileName, kSystemStoreMaxBytes, true,
     [](const fs::path& folder) {
         return RunInventory(folder, kSystemInfoStorageFileName, kSystemStoreMaxBytes, SystemElement,
                             [](const AssetTrackingStorage& store) { return store.GetSystemEntries().size(); });
     }},
    {"HardwareInformation", kHardwareInfoStorageFileName, kHardwareStoreMaxBytes, true,
     [](const fs::path& folder) {
         return RunInventory(folder, kHardwareInfoStorageFileName, kHardwareStoreMaxBytes, HardwareElement,
                             [](const AssetTrackingStorage& store) { return store.GetHardwareEntries().size(); });
     }},
    {"SoftwareList", kSoftwareInfoStorageFileName, kSoftwareStoreMaxBytes, true,
     [](const fs::path& folder) {
         return RunInventory(folder, kSoftwareInfoStorageFileName, kSoftwareStoreMaxBytes, SoftwareElement,
                             [](const AssetTrackingStorage& store) { return store.GetSoftwareEntries().size(); });
     }},
};

void PrintTo(const RewriteCase& c, std::ostream* out)
{
    *out << c.name;
}

// One case per store: each writes and reads tens of megabytes.
class StoreRewriteTest : public ::testing::TestWithParam<RewriteCase>
{
};

TEST_P(StoreRewriteTest, AFileReadWholeIsWrittenAgainWhole)
{
    const RewriteCase& store = GetParam();
    storetest::TempFolder folder;
    const fs::path path = folder.Path() / store.fileName;
    qvtesting::CapturingLogSink log;
    const Outcome outcome = store.run(folder.Path());
    // Within one entry of the bound, as after weeks without the main daemon.
    EXPECT_GT(outcome.planted, 20u);
    EXPECT_GT(outcome.plantedText.size() + outcome.plantedNext, store.bound);
    ASSERT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(outcome.held, outcome.planted) << "left out by the save";
    EXPECT_EQ(outcome.loaded, outcome.planted) << "not read by the next start";
    EXPECT_FALSE(log.Contains(L"would exceed")) << log.Dump();
    EXPECT_LE(fs::file_size(path), outcome.plantedText.size()) << "written longer than read";
    if (store.same)
    {
        EXPECT_TRUE(storetest::ReadText(path) == outcome.plantedText) << "the rewrite changed the file";
    }
    EXPECT_LE(fs::file_size(path), store.bound);
    EXPECT_TRUE(storetest::SetAsideCopies(path).empty());
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreRewriteTest, ::testing::ValuesIn(kRewriteCases),
                         [](const ::testing::TestParamInfo<RewriteCase>& info) { return info.param.name; });

}  // namespace storerewrite
