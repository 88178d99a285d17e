// The own-session query as the service makes it: no session manager lives,
// so one GetOwnProcessSessionId builds the whole table (logind agent with
// its seats and sessions, observers, providers, threads, bus
// subscriptions), answers and tears everything down again. logind is the
// fake on a private bus with 200 text sessions besides the one of this
// process. Counted: the threads that ran during one query, the threads and
// the resident memory left afterwards.

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <benchmark/benchmark.h>

#include "foundation/qvencrypt/Crc32.h"
#include "ossession/qvossession/LogindObserver.h"
#include "ossession/qvossession/SysSessionInfoManager.h"
#include "ossession/testing/FakeLogind.h"

namespace
{

// logind's text sessions become terminal sessions, as the service makes
// them, so the table holds all of them.
class BenchTerminalSession : public qvossession::SysSession
{
public:
    explicit BenchTerminalSession(std::uint32_t id) : SysSession(id, qvossession::kSessionTypeTerminal, 1) {}
    void FillEnvironment(qvsystem::Environment&, const qvsystem::SysUser&) const override {}
};

std::set<int> Threads()
{
    std::set<int> threads;
    if (DIR* dir = ::opendir("/proc/self/task"))
    {
        while (const dirent* entry = ::readdir(dir))
        {
            if (entry->d_name[0] != '.')
            {
                threads.insert(std::atoi(entry->d_name));
            }
        }
        ::closedir(dir);
    }
    return threads;
}

long ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// Waits (bounded) until the threads of the last query have ended.
std::size_t SettledThreadCount(std::size_t baseline)
{
    for (int i = 0; i < 2000 && Threads().size() > baseline; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Threads().size();
}

void OwnSessionFromNothing(benchmark::State& state)
{
    qvossession::LogindSessionKinds kinds;
    kinds.terminal = [](const qvossession::LogindSessionInfo& information) {
        return std::make_shared<BenchTerminalSession>(information.GetInfoId());
    };
    qvossession::SetLogindSessionKinds(kinds);
    qvossessiontest::FakeLogind logind(200);
    logind.NewSession("own", "tty", static_cast<std::uint32_t>(::getpid()), 0, "pts/200", "", true);
    const int expected = static_cast<int>(qvencrypt::ComputeCrc32("own"));

    // A first query warms what lives on after it (the logger, the caches of
    // the allocator and of libdbus).
    if (qvossession::GetOwnProcessSessionId() != expected)
    {
        state.SkipWithError("the own session was not found");
        return;
    }
    // On a loaded machine one of the 200 property reads of the fake may
    // miss its 1-second time-out; such a query is counted, not fatal.
    int missed = 0;
    const std::set<int> baseline = Threads();
    const std::size_t baselineCount = SettledThreadCount(baseline.size());
    const long residentBefore = ResidentBytes();

    std::size_t started = 0;
    for (auto _ : state)
    {
        // Threads of one query, sampled while it runs.
        std::atomic<bool> running{true};
        std::set<int> seen;
        std::thread sampler([&]() {
            while (running)
            {
                for (const int thread : Threads())
                {
                    seen.insert(thread);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
        const int id = qvossession::GetOwnProcessSessionId();
        running = false;
        sampler.join();
        missed += id == expected ? 0 : 1;
        std::size_t fresh = 0;
        for (const int thread : seen)
        {
            fresh += baseline.count(thread) == 0 ? 1 : 0;
        }
        // The sampler is no thread of the query.
        started = std::max(started, fresh > 0 ? fresh - 1 : 0);
        state.PauseTiming();
        SettledThreadCount(baselineCount);
        state.ResumeTiming();
    }
    state.counters["sessions"] = 201;
    state.counters["missed"] = missed;
    state.counters["threads_started"] = static_cast<double>(started);
    state.counters["threads_left"] =
        static_cast<double>(SettledThreadCount(baselineCount)) - static_cast<double>(baselineCount);
    state.counters["rss_growth_KiB"] = static_cast<double>(ResidentBytes() - residentBefore) / 1024.0;
    qvossession::SetLogindSessionKinds({});
}
BENCHMARK(OwnSessionFromNothing)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
