// Throughput of posting small handlers to one strand: by number of posting
// threads (pool of 4 workers) and by number of pool workers (one poster).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/qvasyncwrapper/AsioStrand.h"
#include "foundation/qvasyncwrapper/IOService.h"

namespace
{

constexpr int kPostsPerIteration = 20000;

// Counts handlers down; the poster side waits for zero.
class Countdown
{
public:
    // Has to come before the first handler is posted: a Done that ran earlier would be overwritten
    // by the new count, and Wait would then never see zero.
    void Reset(int count)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_remaining = count;
    }
    void Done()
    {
        // fetch_sub returns the value before the subtraction, so 1 marks the last handler; the
        // others skip the mutex.
        if (m_remaining.fetch_sub(1) == 1)
        {
            // Without the lock, the notification could fall between the waiter's check of the
            // count and its going to sleep, and be lost.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_condition.notify_all();
        }
    }
    void Wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_condition.wait(lock, [&] { return m_remaining.load() == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::atomic<int> m_remaining{0};
};

void PostAll(qvasyncwrapper::AsioStrand& strand, Countdown& countdown, int posters)
{
    countdown.Reset(kPostsPerIteration);
    std::vector<std::thread> threads;
    for (int p = 0; p < posters; ++p)
    {
        threads.emplace_back([&, p] {
            // The first posters take one more each when the division leaves a remainder, so the
            // shares add up to the count set in Reset. With 3 posters: 6667, 6667 and 6666.
            const int count = kPostsPerIteration / posters + (p < kPostsPerIteration % posters ? 1 : 0);
            for (int i = 0; i < count; ++i)
            {
                strand.Post([&countdown] { countdown.Done(); });
            }
        });
    }
    for (auto& thread : threads)
    {
        thread.join();
    }
    // Joining only ends the posting; handlers may still be queued, and their running belongs to
    // the measured time.
    countdown.Wait();
}

void BM_StrandPostByPosters(benchmark::State& state)
{
    const int posters = static_cast<int>(state.range(0));
    auto pool = qvasyncwrapper::CreateIOService(4, {});
    {
        // The inner block destroys the strand before the pool is stopped and its context
        // destroyed.
        qvasyncwrapper::AsioStrand strand(*pool);
        Countdown countdown;
        for (auto _ : state)
        {
            PostAll(strand, countdown, posters);
        }
    }
    state.SetItemsProcessed(state.iterations() * kPostsPerIteration);
    pool->Stop();
    pool->DestroyIOContext();
}
// Wall time, because the work runs on poster and pool threads while the benchmark's own thread
// mostly waits.
BENCHMARK(BM_StrandPostByPosters)
    ->ArgName("posters")
    ->Arg(1)
    ->Arg(2)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_StrandPostByWorkers(benchmark::State& state)
{
    const auto workers = static_cast<std::uint64_t>(state.range(0));
    auto pool = qvasyncwrapper::CreateIOService(workers, {});
    {
        qvasyncwrapper::AsioStrand strand(*pool);
        Countdown countdown;
        for (auto _ : state)
        {
            PostAll(strand, countdown, 1);
        }
    }
    state.SetItemsProcessed(state.iterations() * kPostsPerIteration);
    pool->Stop();
    pool->DestroyIOContext();
}
BENCHMARK(BM_StrandPostByWorkers)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(2)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
