// The checks' cost: the CPU time of one full cycle of the five Linux checks
// on this machine's /proc against a plain loop that only reads the same
// files (reported as the counter "ratio", goal at most 3), the process
// check's walk over fake process trees of 1,000 to 5,000 processes (linear),
// and that walk against the floor of plain reads of the same files at 2,000
// processes and on this machine's /proc (counter "ratio", goal at most 1.1).

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/qvasyncwrapper/IRecurringTimerFactory.h"
#include "foundation/qvasyncwrapper/IStrand.h"
#include "monitoring/qvpelmoramonitoring/CPUCheck.h"
#include "monitoring/qvpelmoramonitoring/CPUDataProviderLin.h"
#include "monitoring/qvpelmoramonitoring/DiskSpaceCheck.h"
#include "monitoring/qvpelmoramonitoring/DiskSpaceDataProviderLin.h"
#include "monitoring/qvpelmoramonitoring/MachineOnlineCheck.h"
#include "monitoring/qvpelmoramonitoring/MemoryCheck.h"
#include "monitoring/qvpelmoramonitoring/MemoryDataProviderLin.h"
#include "monitoring/qvpelmoramonitoring/ProcessCheck.h"
#include "monitoring/qvpelmoramonitoring/ProcessDataProviderLin.h"

namespace
{

using namespace qvpelmoramonitoring;
namespace fs = std::filesystem;

// CPU time of the whole process, summed over its threads, so work that a check does on a thread of
// its own is counted along with the calling thread's. Time spent blocked doesn't count. Only
// differences between two calls are used.
double ProcessCpuSeconds()
{
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    // Seconds and nanoseconds become one number: 2 s and 500,000,000 ns give 2.5.
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs posted work when drained, on the calling thread.
class QueueDispatcher : public qvasyncwrapper::IDispatcher
{
public:
    void Post(Handler&& h) override { m_queue.push_back(std::move(h)); }
    void Post(const Handler& h) override { m_queue.push_back(h); }
    // Dispatch queues just like Post and never runs the handler inline, which agrees with
    // RunningInThisThread returning false. Starting a check can therefore only leave work here
    // until RunAll is called.
    void Dispatch(Handler&& h) override { m_queue.push_back(std::move(h)); }
    void Dispatch(const Handler& h) override { m_queue.push_back(h); }
    bool RunningInThisThread() const override { return false; }
    void RunAll()
    {
        // The queue is tested again after each handler, so work posted by a handler still runs
        // within the same call.
        while (!m_queue.empty())
        {
            // The handler is moved out and popped before it runs. If it posts more work or drains
            // the queue again, it finds a queue that no longer holds itself.
            Handler next = std::move(m_queue.front());
            m_queue.pop_front();
            next();
        }
    }

private:
    std::deque<Handler> m_queue;
};

// A strand that is always "inside": everything runs inline.
class InlineStrand : public qvasyncwrapper::IStrand
{
public:
    // The handler has finished by the time Post returns, so a handler that posts another one nests
    // the calls instead of queueing them.
    void Post(Handler&& h) override { h(); }
    void Post(const Handler& h) override { h(); }
    void Dispatch(Handler&& h) override { h(); }
    void Dispatch(const Handler& h) override { h(); }
    bool RunningInThisThread() const override { return true; }
    boost::asio::io_context& GetIOContext() override { return m_context; }

private:
    // Nothing here runs this context; it exists so that GetIOContext has an object to return a
    // reference to.
    boost::asio::io_context m_context;
};

// The CPU check's 10-second waits, fired by the benchmark at once.
class FiredTimer : public qvasyncwrapper::IRecurringTimer
{
public:
    explicit FiredTimer(std::function<void()> callback) : m_callback(std::move(callback)) {}
    // Starting only arms the timer. No clock is involved: expiry happens when Fire is called.
    void Start() override { armed = true; }
    void Stop() override
    {
        // Stop drops the callback as well as disarming, which releases whatever the callback
        // captured. A later Start arms the timer again, but Fire still returns false. Pause keeps
        // the callback, so Start can bring that timer back.
        armed = false;
        m_callback = nullptr;
    }
    void Pause() override { armed = false; }
    void SetInterval(const boost::posix_time::time_duration&) override {}
    boost::posix_time::time_duration GetInterval() const override { return boost::posix_time::seconds(10); }
    void SetStopHandler(std::function<void()>) override {}
    bool Fire()
    {
        if (!armed || !m_callback)
        {
            return false;
        }
        // Disarmed before the callback runs, because the callback may call Start to ask for
        // another round. Clearing the flag afterwards would wipe out that request and end the
        // firing loop after one step.
        armed = false;
        // The callback is copied first because it may call Stop, which empties m_callback. Without
        // the copy the function would be destroyed while it is still running.
        auto callback = m_callback;
        callback();
        return true;
    }
    bool armed = false;

private:
    std::function<void()> m_callback;
};

class FiredTimerFactory : public qvasyncwrapper::IRecurringTimerFactory
{
public:
    std::unique_ptr<qvasyncwrapper::IRecurringTimerFactory> Clone() const override
    {
        // The clone starts with an empty "last" of its own, so timers created through it can't be
        // reached through this factory.
        return std::make_unique<FiredTimerFactory>();
    }
    // The interval and the three flags are ignored, as the timer fires on demand and not after a
    // time.
    qvstd::nn_shared_ptr<qvasyncwrapper::IRecurringTimer> CreateRecurringTimer(const std::function<void()>& callback,
                                                                               const boost::posix_time::time_duration&,
                                                                               bool, bool, bool) override
    {
        // The timer is shared between the caller and this factory, and only the newest one is
        // remembered. The benchmark has no other way to reach a timer that a check created for
        // itself.
        last = std::make_shared<FiredTimer>(callback);
        return qvstd::nn_shared_ptr<qvasyncwrapper::IRecurringTimer>(
            std::shared_ptr<qvasyncwrapper::IRecurringTimer>(last));
    }
    std::shared_ptr<FiredTimer> last;
};

// A link that is never connected. Registration commands are dropped and their callback is never
// called.
class NoLink : public IKeepaliveLink
{
public:
    bool HasKeepaliveConnection() override { return false; }
    void SendRegistrationCommand(qvbcommand::BCommand&, qvclientbase::BCommandCallback::Function) override {}
};

// Timers that never expire: AsyncWait drops its handler, and both Cancel forms report zero
// cancelled waits.
class NoTimers : public qvasyncwrapper::IDeadlineTimerFactory
{
public:
    class Timer : public qvasyncwrapper::IDeadlineTimer
    {
    public:
        boost::posix_time::time_duration ExpiresFromNow() const override { return {}; }
        std::uint64_t ExpiresFromNow(const boost::posix_time::time_duration&) override { return 0; }
        boost::posix_time::ptime ExpiresAt() const override { return {}; }
        std::uint64_t ExpiresAt(const boost::posix_time::ptime&) override { return 0; }
        void AsyncWait(WaitHandler) override {}
        std::uint64_t Cancel(boost::system::error_code&) override { return 0; }
        std::uint64_t Cancel() override { return 0; }
    };
    std::unique_ptr<IDeadlineTimerFactory> Clone() const override { return std::make_unique<NoTimers>(); }
    std::shared_ptr<qvasyncwrapper::IDeadlineTimer> CreateSharedTimer() override { return std::make_shared<Timer>(); }
    std::unique_ptr<qvasyncwrapper::IDeadlineTimer> CreateTimer() override { return std::make_unique<Timer>(); }
};

// A name that no process should match, so a search can't stop early at a hit and has to go through
// every process.
const char* const kAbsentProcess = "qv-bench-no-such-process";

// The same reads without any check around them.
void PlainReads(const std::string& fstab)
{
    std::string line;
    for (int i = 0; i < 6; ++i)
    {
        // Opened anew in each round, so the cost of opening and closing the file is paid six
        // times, as is the kernel's work of producing its text.
        std::ifstream stat("/proc/stat");
        std::getline(stat, line);
        benchmark::DoNotOptimize(line);
    }
    {
        std::ifstream meminfo("/proc/meminfo");
        // The count is tested before the read, so the loop stops after three lines without
        // fetching a fourth.
        for (int i = 0; i < 3 && std::getline(meminfo, line); ++i)
        {
            benchmark::DoNotOptimize(line);
        }
    }
    {
        std::ifstream table(fstab);
        while (std::getline(table, line))
        {
            benchmark::DoNotOptimize(line);
        }
        // The word "struct" is needed because statvfs is also the name of the function called
        // below.
        struct statvfs st
        {
        };
        benchmark::DoNotOptimize(::statvfs("/", &st));
    }
    DIR* proc = ::opendir("/proc");
    char buffer[256];
    while (const dirent* entry = ::readdir(proc))
    {
        // Process folders have numeric names: "1234" goes on, while "self", "meminfo" and ".." are
        // skipped.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
        {
            continue;
        }
        const std::string dir = std::string("/proc/") + entry->d_name;
        // Only the returned length is used, since readlink doesn't terminate the text. For a
        // process whose link can't be read the call fails, and the cost of that failed call is
        // still part of the floor.
        benchmark::DoNotOptimize(::readlink((dir + "/exe").c_str(), buffer, sizeof(buffer)));
        const int fd = ::open((dir + "/cmdline").c_str(), O_RDONLY);
        // A process can end between the listing and this open, and then its entry is passed over.
        if (fd >= 0)
        {
            benchmark::DoNotOptimize(::read(fd, buffer, 128));
            ::close(fd);
        }
    }
    ::closedir(proc);
}

void BM_FullCycleAgainstPlainReads(benchmark::State& state)
{
    // The process id in the name keeps the folders of benchmarks running at the same time apart.
    const fs::path dir = fs::temp_directory_path() / ("qv_bench_checks_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string fstab = (dir / "fstab").string();
    // A table with the root file system as its one entry gives the disk check the same input on
    // each machine. The temporary stream closes at the end of the statement, so the file is
    // complete before anything reads it.
    std::ofstream(fstab) << "rootfs / auto defaults 0 1\n";

    const auto executor = std::make_shared<QueueDispatcher>();
    const auto strand = std::make_shared<InlineStrand>();
    const auto timers = std::make_shared<FiredTimerFactory>();
    std::size_t delivered = 0;
    // The content of a result doesn't matter here; the count tells the loop below when the checks
    // are done.
    const CheckResultCallback callback = [&delivered](const auto&, bool, std::uint32_t) { ++delivered; };
    const CheckClock clock = []() { return boost::posix_time::microsec_clock::universal_time(); };

    auto cpuDefinition = std::make_shared<qvmonitoringlayer::CPUCheckDefinition>();
    cpuDefinition->CheckType = 5;
    cpuDefinition->AverageLoad = 101;
    auto diskDefinition = std::make_shared<qvmonitoringlayer::DiskspaceCheckDefinition>();
    diskDefinition->CheckType = 2;
    diskDefinition->Drive = "/";
    diskDefinition->Unit = "%";
    auto memoryDefinition = std::make_shared<qvmonitoringlayer::MemoryCheckDefinition>();
    memoryDefinition->CheckType = 9;
    auto processDefinition = std::make_shared<qvmonitoringlayer::ProcessCheckDefinition>();
    processDefinition->CheckType = 10;
    processDefinition->Process = kAbsentProcess;
    auto onlineDefinition = std::make_shared<qvmonitoringlayer::MachineOnlineCheckDefinition>();
    onlineDefinition->CheckType = 11;

    const boost::uuids::uuid version{};
    // This check alone gets the timer factory. The timer it creates there shows up in
    // timers->last, where the loop below fires it instead of waiting.
    auto cpu = std::make_shared<CPUCheck>(cpuDefinition, version, callback, clock, false,
                                          std::make_shared<CPUDataProviderLin>(), strand, timers, executor);
    auto disk = std::make_shared<DiskSpaceCheck>(diskDefinition, version, callback, clock, false,
                                                 std::make_shared<DiskSpaceDataProviderLin>(fstab), executor);
    auto memory = std::make_shared<MemoryCheck>(memoryDefinition, version, callback, clock, false,
                                                std::make_shared<MemoryDataProviderLin>(), executor);
    auto process = std::make_shared<ProcessCheck>(processDefinition, version, callback, clock, false,
                                                  std::make_shared<ProcessDataProviderLin>(), executor);
    // The registration sits on a link that is never connected and on timers that never expire, so
    // the online check's start is paid for but no result is expected. This is why the loop waits
    // for four results from five checks.
    auto registration = std::make_shared<MachineOnlineRegistration>(strand, 1, std::make_shared<NoLink>(),
                                                                    std::make_unique<NoTimers>());
    auto online =
        std::make_shared<MachineOnlineCheck>(onlineDefinition, version, callback, clock, false, registration, executor);
    const std::vector<std::shared_ptr<ExecutableCheck>> checks = {cpu, disk, memory, process, online};

    double cycleSeconds = 0;
    double plainSeconds = 0;
    for (auto _ : state)
    {
        const double start = ProcessCpuSeconds();
        // The count keeps growing over the iterations, so the wait must be relative to it. In the
        // third iteration it starts at 8 and the wait ends at 12.
        const std::size_t before = delivered;
        for (const auto& check : checks)
        {
            check->Start();
        }
        // Queued work runs before the timers are looked at, so a timer created or armed by that
        // work is there to be fired.
        executor->RunAll();
        // Each successful Fire runs one timer step inline. The loop ends when a step leaves the
        // timer disarmed, and "last" is read again each time so that a newly created timer is
        // picked up.
        while (timers->last && timers->last->Fire())
        {
        }
        // The disk reading runs on a thread of its own; its result is in once
        // the four result-giving checks delivered.
        while (delivered < before + 4)
        {
            std::this_thread::yield();
        }
        // Taken after the wait, so the reading done on the disk check's thread falls into the
        // cycle's share and not into that of the plain reads.
        const double middle = ProcessCpuSeconds();
        // The plain reads follow in the same iteration, so both sides see nearly the same set of
        // processes and the same load.
        PlainReads(fstab);
        const double end = ProcessCpuSeconds();
        cycleSeconds += middle - start;
        plainSeconds += end - middle;
    }
    // The average per iteration in microseconds: 0.02 s over 100 iterations gives 200.
    state.counters["cycle_cpu_us"] = benchmark::Counter(cycleSeconds * 1e6 / state.iterations());
    state.counters["plain_cpu_us"] = benchmark::Counter(plainSeconds * 1e6 / state.iterations());
    // The ratio of the two sums, so longer iterations weigh more than in a mean of ratios. It is 0
    // if no plain time was measured, which avoids a division by zero.
    state.counters["ratio"] = benchmark::Counter(plainSeconds > 0 ? cycleSeconds / plainSeconds : 0);
    fs::remove_all(dir);
}
// Process-wide CPU time makes the CPU column include the disk check's thread; by default only the
// main thread would be measured.
BENCHMARK(BM_FullCycleAgainstPlainReads)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

// A fake /proc of n processes, each with an exe link and a cmdline file.
fs::path FakeProc(int n)
{
    const fs::path root =
        fs::temp_directory_path() / ("qv_bench_proc_" + std::to_string(::getpid()) + "_" + std::to_string(n));
    // A tree that is already there is returned as it is, without a look at its contents, so
    // callers remove it when they are done.
    if (fs::exists(root))
    {
        return root;
    }
    for (int pid = 1; pid <= n; ++pid)
    {
        const fs::path dir = root / std::to_string(pid);
        fs::create_directories(dir);
        // The target doesn't have to exist, because reading a link returns just its text: process
        // 7 gets "/usr/bin/program-7".
        fs::create_symlink("/usr/bin/program-" + std::to_string(pid), dir / "exe");
        // Each argument ends in a zero byte, as in a real cmdline. The zeros are written as single
        // characters because a string literal would be cut off at the first one. Process 7 gets 19
        // + 7 + 24 = 50 bytes.
        std::ofstream(dir / "cmdline", std::ios::binary)
            << "/usr/bin/program-" << pid << '\0' << "--flag" << '\0' << "/var/lib/program/data-" << pid << '\0';
    }
    return root;
}

void BM_ProcessWalk(benchmark::State& state)
{
    const auto n = static_cast<int>(state.range(0));
    // The tree is built before the timed loop, so creating thousands of files isn't measured.
    const fs::path root = FakeProc(n);
    ProcessDataProviderLin provider(root);
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(provider.IsProcessRunning(kAbsentProcess));
    }
    // Passes the tree size to the linear fit requested at the registration below.
    state.SetComplexityN(n);
    // The flags multiply n by the iterations, divide by the time and invert the result, giving
    // seconds per process. With 1,000 processes and 10 iterations in 0.05 s that is 200,000 per
    // second, shown as 5 microseconds. A linear walk keeps this figure about level across the
    // sizes.
    state.counters["per_process"] = benchmark::Counter(
        static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    fs::remove_all(root);
}
BENCHMARK(BM_ProcessWalk)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(3000)
    ->Arg(4000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// The least any walk does: list the folder, read each "exe" link, open, read
// and close each "cmdline".
void PlainProcessReads(const fs::path& root)
{
    DIR* proc = ::opendir(root.c_str());
    char buffer[512];
    while (const dirent* entry = ::readdir(proc))
    {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
        {
            continue;
        }
        const std::string dir = root.string() + "/" + entry->d_name;
        benchmark::DoNotOptimize(::readlink((dir + "/exe").c_str(), buffer, sizeof(buffer)));
        const int fd = ::open((dir + "/cmdline").c_str(), O_RDONLY);
        if (fd >= 0)
        {
            // One read is enough for the fake trees, whose command lines are far shorter than the
            // buffer; a longer real one is read only up to 512 bytes.
            benchmark::DoNotOptimize(::read(fd, buffer, sizeof(buffer)));
            ::close(fd);
        }
    }
    ::closedir(proc);
}

// Argument 0: this machine's /proc; otherwise a fake tree of that many.
void BM_ProcessWalkAgainstPlainReads(benchmark::State& state)
{
    const auto n = static_cast<int>(state.range(0));
    const fs::path root = n == 0 ? fs::path("/proc") : FakeProc(n);
    ProcessDataProviderLin provider(root);
    double walkSeconds = 0;
    double plainSeconds = 0;
    for (auto _ : state)
    {
        const double start = ProcessCpuSeconds();
        benchmark::DoNotOptimize(provider.IsProcessRunning(kAbsentProcess));
        const double middle = ProcessCpuSeconds();
        // Run on the same root right after the walk, so both sides read the same tree with its
        // entries already in the kernel's caches.
        PlainProcessReads(root);
        const double end = ProcessCpuSeconds();
        walkSeconds += middle - start;
        plainSeconds += end - middle;
    }
    state.counters["walk_cpu_us"] = benchmark::Counter(walkSeconds * 1e6 / state.iterations());
    state.counters["plain_cpu_us"] = benchmark::Counter(plainSeconds * 1e6 / state.iterations());
    state.counters["ratio"] = benchmark::Counter(plainSeconds > 0 ? walkSeconds / plainSeconds : 0);
    // With argument 0 the root is the real /proc, which must never be handed to remove_all. Only a
    // tree built by FakeProc is deleted.
    if (n != 0)
    {
        fs::remove_all(root);
    }
}
BENCHMARK(BM_ProcessWalkAgainstPlainReads)->Arg(2000)->Arg(0)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
