/*
 * Measures settings in two forms, as a text file and as an object in memory. For the file,
 * generated tables are formatted, parsed, or saved through a backend that writes into a temporary
 * folder. For the object, one Settings instance, built on first use and kept until the process
 * ends, is read by several threads. In one of these runs thread 0 also starts an updater thread
 * that keeps replacing two policy domains, and it has to stop that thread before the next run may
 * start another.
 */
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <boost/filesystem/operations.hpp>
#include <boost/uuid/nil_generator.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "settings/qvsettings/CustomStorageTextfileConfiguration.h"
#include "settings/qvsettings/Settings.h"
#include "settings/qvsettings/SettingsDomainBase.h"
#include "settings/qvsettings/StorageTextfile.h"
#include "settings/qvsettings/StorageTextfileBackend.h"

namespace
{

using qvsettings::StorageTextfileBackend;
namespace Flag = qvsettings::PropertyFlag;

// A settings file of `entries` lines of mixed types, as the product writes
// them.
StorageTextfileBackend::Table MakeTable(int entries)
{
    StorageTextfileBackend::Table table;
    for (int i = 0; i < entries; ++i)
    {
        const std::wstring name = L"Monitoring\\Key" + std::to_wstring(i);
        // The four types take turns, so 10 entries hold 3 integers, 3 strings, 2 binaries and 2
        // doubles.
        switch (i % 4)
        {
            case 0:
                // The largest index to get here is 9996 of 10000, and 9996 * 7919 = 79158324 still
                // fits a 32-bit integer.
                table[name] = {std::to_string(i * 7919), Flag::TypeInt32};
                break;
            case 1:
                // The entry holds the text as it stands in the file, with its outer quotes and
                // with backslashes before the inner quotes and the backslash, so parsing has
                // escapes to deal with.
                table[name] = {"\"some text with \\\"quotes\\\" and a \\\\ backslash\"", Flag::TypeString};
                break;
            case 2:
                table[name] = {"00112233445566778899aabbccddeeff", Flag::TypeBinary};
                break;
            default:
                // 17 significant digits, enough to restore any double exactly; this is 0.1.
                table[name] = {"0.10000000000000001", Flag::TypeDouble};
                break;
        }
    }
    return table;
}

void BM_ParseTextfile(benchmark::State& state)
{
    const int entries = static_cast<int>(state.range(0));
    // Formatting and parsing are given the same 1 as their number argument, and the text is made
    // once, outside the timing.
    const std::string text = StorageTextfileBackend::FormatTextfile(1, MakeTable(entries));
    for (auto _ : state)
    {
        auto result = StorageTextfileBackend::ParseTextfile(text, 1, "bench");
        benchmark::DoNotOptimize(result.table.size());
    }
    state.SetItemsProcessed(state.iterations() * entries);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseTextfile)->Arg(10)->Arg(1000)->Arg(10000);

// The text of a whole file, without the file system.
void BM_FormatTextfile(benchmark::State& state)
{
    const int entries = static_cast<int>(state.range(0));
    const auto table = MakeTable(entries);
    for (auto _ : state)
    {
        auto text = StorageTextfileBackend::FormatTextfile(1, table);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_FormatTextfile)->Arg(10)->Arg(1000)->Arg(10000);

// Owns a fresh folder under /tmp and deletes it with all its content at the end of the scope.
class TempFolder
{
public:
    TempFolder()
    {
        // mkdtemp overwrites the six X in place, so the pattern has to be a writable array.
        char pattern[] = "/tmp/qvsettings-bench-XXXXXX";
        m_path = ::mkdtemp(pattern);
    }
    ~TempFolder()
    {
        // With an error code remove_all reports a failure without throwing, which a destructor
        // must not do.
        boost::system::error_code error;
        boost::filesystem::remove_all(m_path, error);
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// One changed value: the whole file is written again through the atomic
// writer (temporary file, fsync, rename, folder fsync).
void BM_SaveTextfile(benchmark::State& state)
{
    const int entries = static_cast<int>(state.range(0));
    // Declared before the backend and so destroyed after it; the folder goes away only once this
    // function has released its backend.
    TempFolder folder;
    const std::string path = folder.Path() + "/global.conf";
    auto backend = std::make_shared<StorageTextfileBackend>(path, 5);
    backend->Open();
    for (const auto& [name, entry] : MakeTable(entries))
    {
        backend->SetValue(name, entry.text, entry.type);
    }
    std::int64_t counter = 0;
    for (auto _ : state)
    {
        // Key0 is already in the table as an integer, so the number of entries stays the same. The
        // counter gives a new value each time, from 1 on, so that no write repeats the value
        // already stored.
        backend->SetValue(L"Monitoring\\Key0", std::to_string(++counter), Flag::TypeInt32);
    }
    state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_SaveTextfile)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Getters on many threads while another thread keeps replacing a policy:
// readers share the locks, so throughput should grow with the threads.
struct SharedSettings
{
    SharedSettings()
    {
        settings = std::make_unique<qvsettings::Settings>(L"bench", Flag::ScopeMachine,
                                                          qvsettings::Settings::ConverterList{}, false, 4, nullptr);
        for (int i = 0; i < 200; ++i)
        {
            settings->RegisterProperty(L"Bool" + std::to_wstring(i), false, Flag::TypeBool | Flag::ScopeMachine);
            settings->RegisterProperty(L"String" + std::to_wstring(i), L"default text value",
                                       Flag::TypeString | Flag::ScopeMachine);
        }
    }
    std::unique_ptr<qvsettings::Settings> settings;
};

// A local static is built exactly once even if several threads arrive together. It outlives each
// benchmark, so policies set by an updater are still in place when a later benchmark reads.
SharedSettings& Shared()
{
    static SharedSettings shared;
    return shared;
}

std::atomic<bool> g_stopUpdater{false};
std::atomic<std::int64_t> g_updates{0};
std::thread g_updater;

// Needs a StopUpdater before the next call: assigning to a std::thread that is still joinable
// terminates the process.
void StartUpdater()
{
    g_stopUpdater = false;
    g_updates = 0;
    g_updater = std::thread([] {
        boost::uuids::uuid uuid = boost::uuids::nil_uuid();
        uuid.data[15] = 1;
        int round = 0;
        while (!g_stopUpdater)
        {
            auto enforced =
                std::make_shared<qvsettings::SettingsDomainBase>(qvsettings::DomainTypeEnforced, "Policy", 1, uuid);
            auto defaults =
                std::make_shared<qvsettings::SettingsDomainBase>(qvsettings::DomainTypeDefaults, "Policy", 1, uuid);
            for (int i = 0; i < 20; ++i)
            {
                // The value flips with each round, true in even rounds and false in odd ones, so
                // every update changes what the readers see.
                enforced->SetProperty(L"Bool" + std::to_wstring(i), round % 2 == 0);
                defaults->SetProperty(L"String" + std::to_wstring(i), std::wstring(L"policy value"));
            }
            Shared().settings->UpdateDomains({enforced, defaults});
            ++g_updates;
            ++round;
        }
    });
}

void StopUpdater()
{
    // The flag is read between rounds, so join waits for a round in progress to finish. After it
    // g_updates no longer changes.
    g_stopUpdater = true;
    g_updater.join();
}

void ReadLoop(benchmark::State& state)
{
    auto& settings = *Shared().settings;
    // Each thread starts at its own index, so they don't all ask for the same names in step. Names
    // 0 to 39 are used; the updater sets 0 to 19, so half of the reads meet a policy and half a
    // registered default.
    int i = state.thread_index();
    for (auto _ : state)
    {
        const std::wstring index = std::to_wstring(i % 40);
        benchmark::DoNotOptimize(settings.GetBool(L"Bool" + index));
        auto text = settings.GetString(L"String" + index);
        benchmark::DoNotOptimize(text.data());
        ++i;
    }
    // Each iteration makes two reads, one bool and one string.
    state.SetItemsProcessed(state.iterations() * 2);
}

void BM_GettersWhileDomainsChange(benchmark::State& state)
{
    // The benchmark library lets all threads enter and leave the timed loop together. What thread
    // 0 does before its loop is therefore done before any thread reads, and what it does
    // afterwards happens when all have finished.
    if (state.thread_index() == 0)
    {
        Shared();
        StartUpdater();
    }
    ReadLoop(state);
    if (state.thread_index() == 0)
    {
        StopUpdater();
        state.counters["domainUpdates"] = benchmark::Counter(static_cast<double>(g_updates.load()));
    }
}
BENCHMARK(BM_GettersWhileDomainsChange)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

void BM_GettersOnly(benchmark::State& state)
{
    if (state.thread_index() == 0)
    {
        Shared();
    }
    ReadLoop(state);
}
// The same reads without an updater, for comparison at 1 and 8 threads.
BENCHMARK(BM_GettersOnly)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
