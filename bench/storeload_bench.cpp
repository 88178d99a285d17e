// What a store file within its byte bound costs to read at start: the peak
// resident memory of one parse (VmHWM after it, less VmRSS before it, the
// peak reset through /proc/self/clear_refs), for a file of the bound less
// one byte that holds nothing but empty entries (`{"CheckResults":[{},{},
// ...]}`), and for a file of real entries as the store writes it. "whole
// tree" is the parse every store did before (jsoncpp's tree of the whole
// file); "store" is the store's own parse as it is now. Run in MinSizeRel
// (scripts/bench); each case once, as the figure is the peak.

#include <benchmark/benchmark.h>
#include <json/value.h>

#include <boost/uuid/uuid.hpp>
#include <fstream>
#include <string>
#include <vector>

#include "assettracking/qvassettracking/AssetTrackingStorageParser.h"
#include "foundation/qvjson/JsonHelper.h"
#include "monitoringdata/qvpelmoramonitoring/CheckResultStorageJson.h"
#include "monitoringdata/qvpelmoramonitoring/NetworkNodeStorageJson.h"

namespace
{

using namespace qvpelmoramonitoring;
namespace pt = boost::posix_time;

long StatusKiB(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
    {
        if (line.compare(0, prefix.size(), prefix) == 0)
        {
            return std::stol(line.substr(prefix.size()));
        }
    }
    return -1;
}

// Resets the peak resident size to the current one.
void ResetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

std::string EmptyEntries(const std::string& member, std::size_t bytes)
{
    std::string text = "{\"" + member + "\":[";
    while (text.size() + 4 < bytes)
    {
        text += "{},";
    }
    text.back() = ']';
    text += '}';
    return text;
}

std::string RealResults(std::size_t bytes)
{
    std::vector<StoredCheckResult> entries;
    std::string text;
    const auto make = [](std::uint32_t n) {
        boost::uuids::uuid id{};
        id.data[12] = static_cast<unsigned char>(n >> 24);
        id.data[13] = static_cast<unsigned char>(n >> 16);
        id.data[14] = static_cast<unsigned char>(n >> 8);
        id.data[15] = static_cast<unsigned char>(n);
        boost::uuids::uuid check = id;
        check.data[0] = 0xc0;
        return StoredCheckResult{
            qvproviderapi::MonitoringData::CheckResult(id, {}, 2, pt::second_clock::universal_time(), check,
                                                       boost::uuids::uuid{{7}}, pt::ptime(), 0, qvstd::ByteArray()),
            CheckResultPending, 0, n + 1};
    };
    for (std::uint32_t n = 0; n < 64; ++n)
    {
        entries.push_back(make(n));
    }
    const std::size_t each = CheckResultStorageToJson(entries, {}).size() / entries.size();
    for (std::uint32_t n = 64; n < bytes / each; ++n)
    {
        entries.push_back(make(n));
    }
    return CheckResultStorageToJson(entries, {});
}

void Measure(benchmark::State& state, const std::string& text, const std::function<bool(const std::string&)>& parse)
{
    for (auto _ : state)
    {
        ResetPeak();
        const long before = StatusKiB("VmRSS");
        const bool read = parse(text);
        const long peak = StatusKiB("VmHWM");
        state.counters["peak_MiB"] = static_cast<double>(peak - before) / 1024.0;
        state.counters["usable"] = read ? 1 : 0;
    }
    state.counters["file_MiB"] = static_cast<double>(text.size()) / (1 << 20);
}

bool WholeTree(const std::string& text)
{
    Json::Value root;
    return JsonHelper::ReadFromString(text, root);
}

bool StoreResults(const std::string& text)
{
    std::size_t count = 0;
    return JsonToCheckResultStorage(
               text, [&count](const auto&, auto, auto) { ++count; }, [](const auto&) {}, [](const auto&) {}) &&
           count > 0;
}

bool StoreNodes(const std::string& text)
{
    return JsonToNetworkNodeStorage(
        text, [](const auto&, auto) {}, [](auto) {});
}

bool StoreSoftware(const std::string& text)
{
    return qvassettracking::AssetTrackingStorageParser::ReadSoftwareProducts(text, [](const auto&) {});
}

const std::string& HostileResults()
{
    static const std::string text = EmptyEntries("CheckResults", kCheckResultStoreMaxBytes - 1);
    return text;
}
const std::string& HostileNodes()
{
    static const std::string text = EmptyEntries("NetworkNodes", kNetworkNodeStoreMaxBytes - 1);
    return text;
}
const std::string& HostileSoftware()
{
    static const std::string text = EmptyEntries("Data", qvassettracking::kSoftwareStoreMaxBytes - 1);
    return text;
}
const std::string& RealResultsAtBound()
{
    static const std::string text = RealResults(kCheckResultStoreMaxBytes - 1024 * 1024);
    return text;
}

void BM_EmptyResults_WholeTree(benchmark::State& state)
{
    Measure(state, HostileResults(), WholeTree);
}
void BM_EmptyResults_Store(benchmark::State& state)
{
    Measure(state, HostileResults(), StoreResults);
}
void BM_EmptyNodes_WholeTree(benchmark::State& state)
{
    Measure(state, HostileNodes(), WholeTree);
}
void BM_EmptyNodes_Store(benchmark::State& state)
{
    Measure(state, HostileNodes(), StoreNodes);
}
void BM_EmptySoftware_WholeTree(benchmark::State& state)
{
    Measure(state, HostileSoftware(), WholeTree);
}
void BM_EmptySoftware_Store(benchmark::State& state)
{
    Measure(state, HostileSoftware(), StoreSoftware);
}
void BM_RealResults_WholeTree(benchmark::State& state)
{
    Measure(state, RealResultsAtBound(), WholeTree);
}
void BM_RealResults_Store(benchmark::State& state)
{
    Measure(state, RealResultsAtBound(), StoreResults);
}

// The store's parse first: its peak is not hidden by pages the whole tree
// left mapped.
BENCHMARK(BM_EmptyResults_Store)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptyResults_WholeTree)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptyNodes_Store)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptyNodes_WholeTree)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptySoftware_Store)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptySoftware_WholeTree)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealResults_Store)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealResults_WholeTree)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
