// Asset tracking's cost:
// - CollectionRun: one full collection on this machine's real tools (system
//   information, lshw, apt-mark and dpkg-query). Counters: the daemon's own
//   CPU time per run (self_cpu_ms), the tools' CPU time (tools_cpu_ms, the
//   reaped children), the wall time, and overhead_pct = self / tools (goal:
//   under 20%: the daemon does little beyond waiting for its tools).
// - SoftwareChangeTest/N: is a collected list of N packages (another order)
//   the stored one; reported complexity should be N log N.
// - SoftwareUnchangedRun/N: the store's whole handling of an unchanged,
//   reported list of N packages (product ids, change test), as every 300 s.
// - SoftwareSave/N: one save of the software file holding a list of N
//   packages (text built, written through the atomic writer).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <random>

#include "assettracking/qvassettracking/AssetDataProviderLin.h"
#include "assettracking/qvassettracking/AssetTrackingStorage.h"
#include "foundation/qvasyncwrapper/IDispatcher.h"
#include "foundation/qvlogging/Logging.h"
#include "settings/qvsettings/PropertyFlags.h"
#include "settings/qvsettings/Settings.h"

namespace
{

using namespace qvassettracking;

// Runs each handler inside the call that posts it, on the caller's stack, so work the store posts
// is finished before Post or Dispatch returns and its cost falls within the timed call. Nothing is
// queued: a handler that posts another one nests it instead of running it later. With no thread of
// its own, it can answer true to RunningInThisThread for any caller.
class Inline final : public qvasyncwrapper::IDispatcher
{
public:
    void Post(Handler&& handler) override { handler(); }
    void Post(const Handler& handler) override { handler(); }
    void Dispatch(Handler&& handler) override { handler(); }
    void Dispatch(const Handler& handler) override { handler(); }
    bool RunningInThisThread() const override { return true; }
};

// The main daemon takes every report at once.
template <typename T>
class InstantReports final : public ReportAssetTrackingFactoryBase<T>
{
public:
    // The completion runs before Create returns, so the caller is re-entered with its own id while
    // it is still handing over the report. No report is left pending between two timed calls.
    void Create(const boost::uuids::uuid& id, const boost::posix_time::ptime&, const T&,
                AssetReportCompletion completion) override
    {
        completion(id, {});
    }
};

// Builds the same list for the same count, so runs can be compared. The low 16 bits of the index
// go into the first two id bytes, which keeps ids distinct up to 65536 packages: index 300 gives
// bytes 44 and 1. Index 0 keeps the all-zero id.
qvmonitoringlayer::SSoftwareProducts Packages(std::size_t count)
{
    qvmonitoringlayer::SSoftwareProducts products(count);
    for (std::size_t i = 0; i < count; ++i)
    {
        products[i].Name = "package-name-" + std::to_string(i);
        products[i].Vendor = "Debian Maintainers <maintainers@lists.debian.org>";
        products[i].Version = "1:2.3." + std::to_string(i) + "-1+deb12u1";
        products[i].Id = boost::uuids::uuid{};
        products[i].Id.data[0] = static_cast<std::uint8_t>(i);
        products[i].Id.data[1] = static_cast<std::uint8_t>(i >> 8);
    }
    return products;
}

// Adds user and system time and converts both parts to milliseconds: 1 s and 250000 us give 1000 +
// 250 = 1250. The two microsecond fields may add up to more than a second, which needs no carry
// here.
double CpuMs(const rusage& usage)
{
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// Brackets each collection with two pairs of getrusage readings and sums the differences, since
// the kernel's totals run from the start of the process. RUSAGE_CHILDREN counts a child only once
// it has ended and been waited for, so the second reading must come after the tools are reaped.
void CollectionRun(benchmark::State& state)
{
    qvlogging::SetLogLevel(-1);
    const auto provider = IAssetDataProvider::Factory();
    double self = 0;
    double tools = 0;
    std::size_t packages = 0;
    for (auto _ : state)
    {
        rusage selfBefore{};
        rusage childrenBefore{};
        getrusage(RUSAGE_SELF, &selfBefore);
        getrusage(RUSAGE_CHILDREN, &childrenBefore);
        // Comes after the first readings, so the cost of preparing counts as part of the run.
        provider->PrepareEnumeration();
        benchmark::DoNotOptimize(provider->GetSystemInformation());
        benchmark::DoNotOptimize(provider->GetHardwareInformation());
        // The count is assigned, not added, so the packages counter shows the last list received
        // and not a sum over the runs.
        provider->EnumerateSoftwareProducts(
            [&](const qvmonitoringlayer::SSoftwareProducts& list) { packages = list.size(); }, "/tmp");
        rusage selfAfter{};
        rusage childrenAfter{};
        getrusage(RUSAGE_SELF, &selfAfter);
        getrusage(RUSAGE_CHILDREN, &childrenAfter);
        self += CpuMs(selfAfter) - CpuMs(selfBefore);
        tools += CpuMs(childrenAfter) - CpuMs(childrenBefore);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["self_cpu_ms"] = self / runs;
    state.counters["tools_cpu_ms"] = tools / runs;
    // Self time of 30 ms against 200 ms of tools gives 15. When no tool time was measured the
    // result is 0 instead of a division by zero, so read a 0 here together with tools_cpu_ms.
    state.counters["overhead_pct"] = tools > 0 ? 100.0 * self / tools : 0;
    state.counters["packages"] = static_cast<double>(packages);
}
// Real time is used because the benchmark thread's own CPU time leaves out the wait for the tools.
BENCHMARK(CollectionRun)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void SoftwareChangeTest(benchmark::State& state)
{
    const auto stored = Packages(static_cast<std::size_t>(state.range(0)));
    auto collected = stored;
    // The fixed seed gives the same order in every run. Both lists hold equal entries, so the
    // comparison cannot stop early at a difference in length or content.
    std::shuffle(collected.begin(), collected.end(), std::mt19937(7));
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(qvmonitoringlayer::IsSameSoftwareList(stored, collected));
    }
    state.SetComplexityN(state.range(0));
}
// The multiplier has to be set before Range, which uses it at once. Between the two ends Range
// takes powers of 4, not multiples of 1250, so the sizes are 1250, 4096, 16384 and 20000.
BENCHMARK(SoftwareChangeTest)
    ->RangeMultiplier(4)
    ->Range(1250, 20000)
    ->Complexity(benchmark::oNLogN)
    ->Unit(benchmark::kMicrosecond);

// Opens a store on the given folder with the inline dispatcher and the instant reports, so
// handling, saving and reporting all happen in the calling thread. The folder must exist already;
// both callers create it first and remove it at the end.
std::shared_ptr<AssetTrackingStorage> OpenStore(const boost::filesystem::path& folder)
{
    auto settings = std::make_shared<qvsettings::Settings>(L"1.0.0", qvsettings::PropertyFlag::ScopeMachine,
                                                           qvsettings::Settings::ConverterList{}, false, 0, nullptr);
    // Registered before the store is built, under the same name that the store's constructor
    // receives; the two strings must stay equal.
    settings->RegisterProperty(L"MonitoringServiceRegistered", true,
                               qvsettings::PropertyFlag::TypeBool | qvsettings::PropertyFlag::ScopeMachine);
    auto store = std::make_shared<AssetTrackingStorage>(std::make_shared<Inline>(), settings, folder.wstring(),
                                                        L"MonitoringServiceRegistered");
    store->Initialize(std::make_shared<InstantReports<qvmonitoringlayer::SSystemInformation>>(),
                      std::make_shared<InstantReports<qvmonitoringlayer::SHardwareInformation>>(),
                      std::make_shared<InstantReports<SSoftwareProducts>>(), boost::posix_time::hours(24),
                      boost::posix_time::hours(24), [] { return boost::posix_time::microsec_clock::universal_time(); });
    return store;
}

void SoftwareUnchangedRun(benchmark::State& state)
{
    qvlogging::SetLogLevel(-1);
    const auto folder = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("qv-bench-%%%%");
    boost::filesystem::create_directories(folder);
    const auto store = OpenStore(folder);
    auto products = Packages(static_cast<std::size_t>(state.range(0)));
    for (auto& product : products)
    {
        // Clears the ids that Packages filled in, so the store is handed a list without ready-made
        // ids and its own id work is part of the measurement.
        product.Id = boost::uuids::uuid{};
    }
    // The untimed first call makes this list the stored one, so the loop measures the unchanged
    // case and not the first save.
    store->HandleSoftwareProducts(products);
    for (auto _ : state)
    {
        store->HandleSoftwareProducts(products);
    }
    state.SetComplexityN(state.range(0));
    boost::filesystem::remove_all(folder);
}
BENCHMARK(SoftwareUnchangedRun)->Arg(5000)->Unit(benchmark::kMillisecond);

void SoftwareSave(benchmark::State& state)
{
    qvlogging::SetLogLevel(-1);
    const auto folder = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("qv-bench-%%%%");
    boost::filesystem::create_directories(folder);
    const auto store = OpenStore(folder);
    // Gives the store its list once, outside the timing; the loop then calls the save directly,
    // without the change test that would find nothing new.
    store->HandleSoftwareProducts(Packages(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state)
    {
        store->SaveSoftwareProducts();
    }
    // Must be read before the folder is removed, as file_size throws for a missing file.
    state.counters["file_kib"] = static_cast<double>(boost::filesystem::file_size(store->GetSoftwareFilePath())) / 1024;
    boost::filesystem::remove_all(folder);
}
BENCHMARK(SoftwareSave)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
