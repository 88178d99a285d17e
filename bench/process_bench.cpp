// A full scan of this machine's processes through the process queries
// against a plain loop that reads the same proc files (per process), and the
// start, wait and reaping of /bin/true through the process object against
// posix_spawn and waitpid.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/qvasyncwrapper/IRecurringTimerFactory.h"
#include "foundation/qvsystem/Environment.h"
#include "foundation/qvsystem/ProcessObserver.h"
#include "foundation/qvsystem/ProcessQueries.h"
#include "foundation/qvsystem/ProcessUnix.h"
#include "foundation/qvsystem/SignalHandler.h"

// Declared at global scope because inside the unnamed namespace it would name a different variable
// with internal linkage, not the one of the C library.
extern char** environ;

namespace
{

// What a session scan asks of each process: does it run, its executable, command line, environment and owner.
void BM_ProcessScanQueries(benchmark::State& state)
{
    // Processes come and go between iterations, so the scanned ones are counted instead of
    // multiplying the iterations by a fixed number.
    std::int64_t processes = 0;
    for (auto _ : state)
    {
        for (const std::int32_t pid : qvsystem::GetProcessList())
        {
            // A process may have ended since the list was taken; it is skipped and not counted.
            if (!qvsystem::IsProcessRunning(pid))
            {
                continue;
            }
            benchmark::DoNotOptimize(qvsystem::GetProcessExecutablePath(pid));
            benchmark::DoNotOptimize(qvsystem::GetProcessCommandLine(pid));
            benchmark::DoNotOptimize(qvsystem::Environment(static_cast<pid_t>(pid)));
            struct stat owner
            {
            };
            benchmark::DoNotOptimize(qvsystem::GetProcessOwnerStat(owner, pid));
            ++processes;
        }
    }
    state.SetItemsProcessed(processes);
}
BENCHMARK(BM_ProcessScanQueries)->Unit(benchmark::kMillisecond);

// Files in /proc report a size of 0, so the content is read piece by piece until read returns 0. A
// file that can't be opened, for instance because its process has ended, gives an empty string,
// and a failing read ends the loop with the text collected so far.
std::string ReadAll(const std::string& path)
{
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return text;
    }
    char buffer[65536];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof(buffer))) > 0)
    {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// The same files, read into plain strings without parsing.
void BM_ProcessScanPlainLoop(benchmark::State& state)
{
    std::int64_t processes = 0;
    for (auto _ : state)
    {
        DIR* folder = ::opendir("/proc");
        while (const dirent* entry = ::readdir(folder))
        {
            // Only folders named by a number are processes; entries such as self or meminfo are
            // passed over.
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            {
                continue;
            }
            const std::string base = std::string("/proc/") + entry->d_name;
            const pid_t pid = std::stoi(entry->d_name);
            const std::string stat = ReadAll(base + "/stat");
            // The command name stands in parentheses and may itself hold blanks or a closing
            // parenthesis, so the last one is searched. In "7 (a b) Z 1" it is at position 6, and
            // the state letter follows two places on, at 8.
            const auto close = stat.rfind(')');
            // An empty text from a vanished process has no parenthesis and must be caught before
            // close + 2 is used as an index. Signal 0 delivers nothing and just tests the target;
            // the call also fails for a process this user may not signal, which is then skipped.
            if (close == std::string::npos || stat[close + 2] == 'Z' || ::kill(pid, 0) != 0)
            {
                continue;
            }
            char link[4096];
            // readlink adds no terminating null; this does not matter here, as link is never read
            // as a string.
            benchmark::DoNotOptimize(::readlink((base + "/exe").c_str(), link, sizeof(link)));
            benchmark::DoNotOptimize(ReadAll(base + "/cmdline"));
            benchmark::DoNotOptimize(ReadAll(base + "/environ"));
            struct stat owner
            {
            };
            benchmark::DoNotOptimize(::stat(base.c_str(), &owner));
            ++processes;
        }
        ::closedir(folder);
    }
    state.SetItemsProcessed(processes);
}
BENCHMARK(BM_ProcessScanPlainLoop)->Unit(benchmark::kMillisecond);

class IdleTimer : public qvasyncwrapper::IRecurringTimer
{
public:
    void Start() override {}
    void Stop() override {}
    void Pause() override {}
    void SetInterval(const boost::posix_time::time_duration&) override {}
    boost::posix_time::time_duration GetInterval() const override { return {}; }
    void SetStopHandler(std::function<void()>) override {}
};

// The benchmark delivers exits itself; the observer's tick stays idle.
class IdleTimerFactory : public qvasyncwrapper::IRecurringTimerFactory
{
public:
    std::unique_ptr<IRecurringTimerFactory> Clone() const override { return std::make_unique<IdleTimerFactory>(); }
    qvstd::nn_shared_ptr<qvasyncwrapper::IRecurringTimer> CreateRecurringTimer(const std::function<void()>&,
                                                                               const boost::posix_time::time_duration&,
                                                                               bool, bool, bool) override
    {
        // The handler passed in is dropped, so nothing can ever call it.
        return qvstd::nn_make_shared<IdleTimer>();
    }
};

void BM_ProcessObjectTrue(benchmark::State& state)
{
    // One observer serves all iterations, while each process object lives for a single one.
    auto observer = std::make_shared<qvsystem::ProcessObserver>(std::make_unique<IdleTimerFactory>());
    for (auto _ : state)
    {
        qvsystem::ProcessUnix process(0, observer);
        if (process.CreateProcess("/bin/true", {"true"}) <= 0)
        {
            // SkipWithError does not leave the loop by itself, hence the break.
            state.SkipWithError("start failed");
            break;
        }
        process.WaitForExit(10000, 1000);
        // With idle timers no tick does this, so it is called once per round, after the wait and
        // while the process object still exists.
        qvsystem::SignalHandler::DeliverChildExits();
    }
}
BENCHMARK(BM_ProcessObjectTrue)->Unit(benchmark::kMicrosecond);

void BM_PosixSpawnTrue(benchmark::State& state)
{
    // argv needs pointers to non-const characters, which a string literal does not give, so the
    // path is kept in an array.
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    for (auto _ : state)
    {
        pid_t pid = -1;
        // posix_spawn returns the error number itself, not -1, so anything but 0 is a failure.
        if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0)
        {
            state.SkipWithError("spawn failed");
            break;
        }
        // Waiting also reaps the child; without it every iteration would leave a zombie behind.
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}
BENCHMARK(BM_PosixSpawnTrue)->Unit(benchmark::kMicrosecond);

}  // namespace
