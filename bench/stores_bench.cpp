// The check-result store's cost, as ratios against one save of the final
// file (counter "ratio"):
// - StoreAndDrain: 10,000 results arrive in a burst and are reported, each
//   answer coming at once (answers and the store's posted saves share one
//   queue, as on one I/O service). The drain writes its outcomes every 500
//   answers. Goal: under 30 saves of the final 10,000-result file, i.e.
//   saves coalesce.
// - OutcomeSaveWithBacklog/N: one save of the outcomes of a drain with N
//   results stored, from the snapshot on the strand to the file synced
//   ("write_ms"; "file_mb" its size): what each save every 500 answers or
//   every 5 s of a drain costs.
// - SaveAfterStart/N: a start with N results waiting, then a new result:
//   the load, the first save after the start and the one after it.
// - LoadAndPrune/N: loading a file of N results and the first save's
//   pruning; the reported complexity should be linear (oN).
// - NewResultWithBacklog/N: one new result with N pending (the main daemon
//   away), its cost on the store's strand; FormerSaveWithBacklog/N: what a
//   save cost on the strand when each rewrote the file built whole.

#include <benchmark/benchmark.h>
#include <json/value.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>

#include "foundation/qvasyncwrapper/IDispatcher.h"
#include "foundation/qvlogging/Logging.h"
#include "ipc/qvpelmoracommon/IIPCCommandSender.h"
#include "monitoringdata/qvpelmoramonitoring/CheckResultStorage.h"
#include "monitoringdata/qvpelmoramonitoring/CheckResultStorageJson.h"
#include "monitoringdata/qvpelmoramonitoring/ReportCheckResultFactory.h"
#include "monitoringdata/qvpelmoramonitoring/StoreFile.h"
#include "settings/qvsettings/PropertyFlags.h"
#include "settings/qvsettings/Settings.h"

namespace
{

using namespace qvpelmoramonitoring;
namespace pt = boost::posix_time;
using qvproviderapi::MonitoringData::CheckResult;

constexpr int kDrainResults = 10000;

// One queue for the store's strand and the answers; the store's writer
// posts its completions from its own thread.
class Queue final : public qvasyncwrapper::IDispatcher
{
public:
    void Post(Handler&& handler) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(std::move(handler));
    }
    void Post(const Handler& handler) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(handler);
    }
    void Dispatch(Handler&& handler) override { handler(); }
    void Dispatch(const Handler& handler) override { handler(); }
    bool RunningInThisThread() const override { return true; }
    // Runs at most `limit` handlers; returns how many ran.
    std::size_t Run(std::size_t limit = static_cast<std::size_t>(-1))
    {
        std::size_t ran = 0;
        for (; ran < limit; ++ran)
        {
            Handler handler;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_queue.empty())
                {
                    break;
                }
                handler = std::move(m_queue.front());
                m_queue.pop_front();
            }
            handler();
        }
        return ran;
    }
    void RunAll() { Run(); }

private:
    std::mutex m_mutex;
    std::deque<Handler> m_queue;
};

// Runs the queue and lets the store's writes end until nothing is left: a
// drain that waits for a write goes on with its completion.
void RunUntilSettled(Queue& queue, CheckResultStorage& store)
{
    do
    {
        queue.RunAll();
        store.Flush();
    } while (queue.Run(1) > 0);
}

// Answers every command with success, as a posted handler.
class AnsweringSender final : public qvpelmoracommon::InterProcess::IIPCCommandSender
{
public:
    explicit AnsweringSender(std::shared_ptr<Queue> queue) : m_queue(std::move(queue)) {}
    void SendBCommandToProvider(const qvbrumletid::MagicBrumletID&, const qvbcommand::BCommand&,
                                const qvpelmoracommon::InterProcess::AnswerCallback& callback) override
    {
        m_queue->Post([callback] { callback({}, qvbcommand::BCommand()); });
    }

private:
    std::shared_ptr<Queue> m_queue;
};

std::shared_ptr<qvsettings::Settings> Registered(bool value)
{
    auto settings = std::make_shared<qvsettings::Settings>(L"1.0.0", qvsettings::PropertyFlag::ScopeMachine,
                                                           qvsettings::Settings::ConverterList{}, false, 0, nullptr);
    settings->RegisterProperty(kMonitoringServiceRegisteredKey, false,
                               qvsettings::PropertyFlag::TypeBool | qvsettings::PropertyFlag::ScopeMachine);
    settings->SetValue(kMonitoringServiceRegisteredKey, value);
    return settings;
}

// Level "Info", lines dropped: what formatting costs in the service.
void QuietLogging()
{
    qvlogging::LoggingHookTable hooks;
    hooks.getLogLevel = [] { return 100; };
    hooks.writeLine = [](const std::wstring&, int) {};
    qvlogging::InstallLoggingHooks(hooks);
}

boost::filesystem::path Folder(const char* name)
{
    auto path = boost::filesystem::temp_directory_path() /
                boost::filesystem::unique_path(std::string("qv-stores-bench-") + name + "-%%%%%%");
    boost::filesystem::create_directories(path);
    return path;
}

CheckResult MakeResult(int i, const pt::ptime& created)
{
    boost::uuids::uuid id{};
    std::memcpy(id.data, &i, sizeof(i));
    id.data[15] = 0x5a;
    boost::uuids::uuid check{};
    const int checkNumber = i % 50;
    std::memcpy(check.data, &checkNumber, sizeof(checkNumber));
    check.data[15] = 0xc0;
    return CheckResult(id, {}, static_cast<std::uint32_t>(i % 3 + 1), created, check, check, pt::ptime(), 0, {});
}

double SecondsOf(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void StoreAndDrain(benchmark::State& state)
{
    QuietLogging();
    const auto folder = Folder("drain");
    const pt::ptime now = pt::second_clock::universal_time();
    double drainSeconds = 0;
    double saveSeconds = 0;
    std::size_t writes = 0;
    for (auto _ : state)
    {
        boost::filesystem::remove(folder / kCheckResultStorageFileName);
        auto queue = std::make_shared<Queue>();
        auto factory = std::make_shared<ReportCheckResultFactory>(
            ReportRequestContext{std::make_shared<AnsweringSender>(queue), nullptr, {}});
        auto store = std::make_shared<CheckResultStorage>(queue, factory, Registered(true), folder.wstring());
        store->Initialize(pt::hours(24 * 30), pt::hours(24 * 100));
        queue->RunAll();

        drainSeconds += SecondsOf([&] {
            for (int i = 0; i < kDrainResults; ++i)
            {
                store->HandleCheckResult(MakeResult(i, now - pt::seconds(kDrainResults - i)), true, 0);
            }
            RunUntilSettled(*queue, *store);
        });
        std::size_t reported = 0;
        for (const auto& entry : store->GetStoredResults())
        {
            reported += entry.reportState == CheckResultReported;
        }
        if (reported != kDrainResults)
        {
            state.SkipWithError("not every result was reported");
            return;
        }
        // One save of the final file built whole, for the ratio: without
        // the texts the store made as the results entered.
        auto final = store->GetStoredResults();
        for (auto& entry : final)
        {
            entry.elementHead = nullptr;
        }
        saveSeconds += SecondsOf(
            [&] { StoreFile::Write(folder / kCheckResultStorageFileName, CheckResultStorageToJson(final, {})); });
        store->Shutdown();
        ++writes;
    }
    state.counters["ratio"] = drainSeconds / saveSeconds;
    state.counters["save_ms"] = 1000 * saveSeconds / static_cast<double>(writes);
    boost::filesystem::remove_all(folder);
}
BENCHMARK(StoreAndDrain)->Unit(benchmark::kMillisecond)->Iterations(3);

// A backlog of N pending results drained, the main daemon answering each
// report at once (the answers and the store's posted saves share one
// queue): results reported a second ("per_s"), saves and outcome record
// included, from the registration to the last outcome in the file.
void DrainRate(benchmark::State& state)
{
    const int backlog = static_cast<int>(state.range(0));
    const auto folder = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("qv-drain-%%%%-%%%%");
    const auto now = pt::microsec_clock::universal_time();
    double seconds = 0;
    for (auto _ : state)
    {
        boost::filesystem::remove_all(folder);
        boost::filesystem::create_directories(folder);
        auto queue = std::make_shared<Queue>();
        auto factory = std::make_shared<ReportCheckResultFactory>(
            ReportRequestContext{std::make_shared<AnsweringSender>(queue), nullptr, {}});
        const auto settings = Registered(false);
        auto store = std::make_shared<CheckResultStorage>(queue, factory, settings, folder.wstring());
        store->Initialize(pt::hours(24 * 30), pt::hours(24 * 100));
        for (int i = 0; i < backlog; ++i)
        {
            store->HandleCheckResult(MakeResult(i, now - pt::seconds(backlog - i)), true, 0);
        }
        RunUntilSettled(*queue, *store);
        seconds += SecondsOf([&] {
            settings->SetValue(kMonitoringServiceRegisteredKey, true);
            RunUntilSettled(*queue, *store);
        });
        std::size_t reported = 0;
        for (const auto& entry : store->GetStoredResults())
        {
            reported += entry.reportState == CheckResultReported;
        }
        store->Shutdown();
        if (reported != static_cast<std::size_t>(backlog))
        {
            state.SkipWithError("not every result was reported");
            break;
        }
    }
    state.counters["per_s"] = static_cast<double>(backlog) * static_cast<double>(state.iterations()) / seconds;
    boost::filesystem::remove_all(folder);
}
BENCHMARK(DrainRate)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(3);

void LoadAndPrune(benchmark::State& state)
{
    QuietLogging();
    const auto folder = Folder("load");
    const int count = static_cast<int>(state.range(0));
    const pt::ptime now = pt::second_clock::universal_time();
    {
        // Half old enough to prune, the rest young; every state present.
        std::vector<StoredCheckResult> entries;
        entries.reserve(count);
        for (int i = 0; i < count; ++i)
        {
            const bool old = i < count / 2;
            const auto created = old ? now - pt::hours(24 * 200) + pt::seconds(i) : now - pt::seconds(count - i);
            entries.push_back({MakeResult(i, created),
                               static_cast<CheckResultReportState>(i % 5 == 0 ? 0 : (i % 5 == 1 ? 2 : 1)), 0});
        }
        std::ofstream(folder / kCheckResultStorageFileName) << CheckResultStorageToJson(entries, {});
    }
    auto settings = Registered(false);
    std::size_t kept = 0;
    for (auto _ : state)
    {
        auto queue = std::make_shared<Queue>();
        auto store = std::make_shared<CheckResultStorage>(queue, nullptr, settings, folder.wstring());
        store->Initialize(pt::hours(24 * 30), pt::hours(24 * 100));
        store->Save();  // prunes; writes nothing (nothing else changed)
        state.PauseTiming();
        kept = store->GetStoredResults().size();
        store.reset();
        state.ResumeTiming();
    }
    state.counters["kept"] = static_cast<double>(kept);
    state.SetComplexityN(count);
    boost::filesystem::remove_all(folder);
}
BENCHMARK(LoadAndPrune)
    ->RangeMultiplier(2)
    ->Range(12500, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// One new result while the main daemon is away and N results wait: the
// time it takes on the store's strand (storing it and the posted save).
// Goal: under 100 ms at 43,200 pending (a check changing state every minute
// for 30 days). The write that follows off the strand is waited for outside
// the timing and shown as "write_ms".
void NewResultWithBacklog(benchmark::State& state)
{
    QuietLogging();
    const auto folder = Folder("backlog");
    const int count = static_cast<int>(state.range(0));
    const pt::ptime now = pt::second_clock::universal_time();
    {
        std::vector<StoredCheckResult> entries;
        entries.reserve(count);
        for (int i = 0; i < count; ++i)
        {
            entries.push_back({MakeResult(i, now - pt::minutes(count - i)), CheckResultPending, 0});
        }
        std::ofstream(folder / kCheckResultStorageFileName) << CheckResultStorageToJson(entries, {});
    }
    auto queue = std::make_shared<Queue>();
    auto store = std::make_shared<CheckResultStorage>(queue, nullptr, Registered(false), folder.wstring());
    store->Initialize(pt::hours(24 * 30), pt::hours(24 * 100));
    queue->RunAll();
    int next = count;
    const auto newResult = [&] {
        // A state no stored result of its check has: never dropped.
        const CheckResult base = MakeResult(next, now);
        ++next;
        store->HandleCheckResult(CheckResult(base.GetCheckResultID(), {}, 10 + static_cast<std::uint32_t>(next), now,
                                             base.GetPolicyCheckID(), base.GetPolicyVersionID(), pt::ptime(), 0, {}),
                                 false, 0);
        queue->RunAll();
    };
    // Outside the timing: the first save after a start (SaveAfterStart).
    newResult();
    store->Flush();
    double writeSeconds = 0;
    std::size_t writes = 0;
    for (auto _ : state)
    {
        newResult();
        state.PauseTiming();
        writeSeconds += SecondsOf([&] { store->Flush(); });
        ++writes;
        state.ResumeTiming();
    }
    state.counters["write_ms"] = 1000 * writeSeconds / static_cast<double>(writes);
    if (store->GetStoredResults().size() != static_cast<std::size_t>(next))
    {
        state.SkipWithError("a result was dropped");
    }
    store->Shutdown();
    boost::filesystem::remove_all(folder);
}
BENCHMARK(NewResultWithBacklog)->Arg(100)->Arg(43200)->Unit(benchmark::kMillisecond)->Iterations(10);

// A drain with N results stored, the main daemon answering: one answer, then
// the save that writes its outcome (the store's own, as its save timer runs
// it), waited for until the file is synced.
void OutcomeSaveWithBacklog(benchmark::State& state)
{
    QuietLogging();
    const auto folder = Folder("outcomes");
    const int count = static_cast<int>(state.range(0));
    const pt::ptime now = pt::second_clock::universal_time();
    {
        std::vector<StoredCheckResult> entries;
        entries.reserve(count);
        for (int i = 0; i < count; ++i)
        {
            entries.push_back({MakeResult(i, now - pt::minutes(count - i)), CheckResultPending, 0});
        }
        std::ofstream(folder / kCheckResultStorageFileName) << CheckResultStorageToJson(entries, {});
    }
    auto queue = std::make_shared<Queue>();
    auto factory = std::make_shared<ReportCheckResultFactory>(
        ReportRequestContext{std::make_shared<AnsweringSender>(queue), nullptr, {}});
    auto store = std::make_shared<CheckResultStorage>(queue, factory, Registered(true), folder.wstring());
    store->Initialize(pt::hours(24 * 30), pt::hours(24 * 100));
    // The first report goes out; its answer waits in the queue.
    queue->Run(1);
    // Outside the timing: the first save after a start (SaveAfterStart).
    store->Save();
    store->Flush();
    double saveSeconds = 0;
    std::size_t saves = 0;
    for (auto _ : state)
    {
        if (queue->Run(1) == 0)
        {
            state.SkipWithError("the drain stopped");
            break;
        }
        saveSeconds += SecondsOf([&] {
            store->Save();
            store->Flush();
        });
        ++saves;
    }
    state.counters["write_ms"] = 1000 * saveSeconds / static_cast<double>(std::max<std::size_t>(saves, 1));
    state.counters["file_mb"] =
        static_cast<double>(boost::filesystem::file_size(folder / kCheckResultStorageFileName)) / (1024.0 * 1024.0);
    store->Shutdown();
    boost::filesystem::remove_all(folder);
}
BENCHMARK(OutcomeSaveWithBacklog)
    ->Arg(3000)
    ->Arg(20000)
    ->Arg(43200)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->UseRealTime();

// A start with N results waiting (a restart during a drain, or after the
// main daemon was away), then the first new result: the load of the file
// ("load_ms"), the new result's save from the result to the file synced,
// the first after the start ("first_save_ms", where a write of the whole
// backlog falls) and the one after it ("next_save_ms"), and the time the
// store's strand spends on each save ("strand_ms"). A result made while a
// save is under way reaches the file with the next one: the two saves
// together are how long a result may wait for the file after a restart.
void SaveAfterStart(benchmark::State& state)
{
    QuietLogging();
    const auto folder = Folder("start");
    const int count = static_cast<int>(state.range(0));
    const pt::ptime now = pt::second_clock::universal_time();
    const auto path = folder / kCheckResultStorageFileName;
    std::string file;
    {
        std::vector<StoredCheckResult> entries;
        entries.reserve(count);
        for (int i = 0; i < count; ++i)
        {
            entries.push_back(
                {MakeResult(i, now - pt::minutes(count - i)), CheckResultPending, 0, std::uint64_t(i) + 1});
        }
        file = CheckResultStorageToJson(entries, {});
    }
    auto settings = Registered(false);
    double loadSeconds = 0;
    double firstSeconds = 0;
    double nextSeconds = 0;
    double strandSeconds = 0;
    std::size_t starts = 0;
    int next = count;
    for (auto _ : state)
    {
        std::ofstream(path.string(), std::ios::binary | std::ios::trunc) << file;
        auto queue = std::make_shared<Queue>();
        auto store = std::make_shared<CheckResultStorage>(queue, nullptr, settings, folder.wstring());
        loadSeconds += SecondsOf([&] {
            store->Initialize(pt::hours(24 * 30), pt::hours(24 * 100));
            queue->RunAll();
        });
        const auto save = [&] {
            // A state no stored result of its check has: never dropped.
            const CheckResult base = MakeResult(next, now);
            ++next;
            return SecondsOf([&] {
                strandSeconds += SecondsOf([&] {
                    store->HandleCheckResult(
                        CheckResult(base.GetCheckResultID(), {}, 10 + static_cast<std::uint32_t>(next), now,
                                    base.GetPolicyCheckID(), base.GetPolicyVersionID(), pt::ptime(), 0, {}),
                        false, 0);
                    queue->RunAll();
                });
                store->Flush();
                queue->RunAll();
            });
        };
        firstSeconds += save();
        nextSeconds += save();
        ++starts;
        state.PauseTiming();
        if (store->GetStoredResults().size() != static_cast<std::size_t>(count) + 2)
        {
            state.SkipWithError("a result was dropped");
        }
        store->Shutdown();
        store.reset();
        state.ResumeTiming();
    }
    const double n = static_cast<double>(std::max<std::size_t>(starts, 1));
    state.counters["load_ms"] = 1000 * loadSeconds / n;
    state.counters["first_save_ms"] = 1000 * firstSeconds / n;
    state.counters["next_save_ms"] = 1000 * nextSeconds / n;
    state.counters["strand_ms"] = 1000 * strandSeconds / (2 * n);
    boost::filesystem::remove_all(folder);
}
BENCHMARK(SaveAfterStart)->Arg(3000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// For comparison, what each new result cost before: the whole document built
// with jsoncpp and written, on the strand.
std::string WholeDocument(const std::vector<StoredCheckResult>& entries)
{
    Json::Value root(Json::objectValue);
    Json::Value& policy = root["LastPolicyData"] = Json::Value(Json::objectValue);
    policy["PolicyVersionID"] = "{00000000-0000-0000-0000-000000000000}";
    policy["PolicyChecks"] = Json::Value(Json::arrayValue);
    Json::Value& results = root["CheckResults"] = Json::Value(Json::arrayValue);
    for (const auto& entry : entries)
    {
        Json::Value element(Json::objectValue);
        const auto uuid = [](const boost::uuids::uuid& id) { return "{" + boost::uuids::to_string(id) + "}"; };
        element["CheckResultID"] = uuid(entry.result.GetCheckResultID());
        element["PolicyCheckID"] = uuid(entry.result.GetPolicyCheckID());
        element["PolicyVersionID"] = uuid(entry.result.GetPolicyVersionID());
        element["CheckState"] = Json::UInt(entry.result.GetState());
        element["CreatedAt"] = pt::to_iso_string(entry.result.GetCreated());
        element["ReportState"] = Json::UInt(entry.reportState);
        results.append(std::move(element));
    }
    return StoreFile::ToText(std::move(root));
}

void FormerSaveWithBacklog(benchmark::State& state)
{
    QuietLogging();
    const auto folder = Folder("former");
    const int count = static_cast<int>(state.range(0));
    const pt::ptime now = pt::second_clock::universal_time();
    std::vector<StoredCheckResult> entries;
    for (int i = 0; i < count; ++i)
    {
        entries.push_back({MakeResult(i, now - pt::minutes(count - i)), CheckResultPending, 0});
    }
    for (auto _ : state)
    {
        const std::vector<StoredCheckResult> snapshot = entries;
        StoreFile::Write(folder / kCheckResultStorageFileName, WholeDocument(snapshot));
    }
    boost::filesystem::remove_all(folder);
}
BENCHMARK(FormerSaveWithBacklog)->Arg(100)->Arg(43200)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
