// Time from a fatal signal to the end of the process, for a process with
// 50 MiB of its own data, with the core written plain and through the
// compressor. Each iteration forks a child that prepares the crash handler,
// fills its memory, notes the time and raises SIGSEGV; the parent takes the
// time when it has reaped the child.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/qvsystem/CrashHandler.h"
#include "foundation/qvsystem/SignalHandler.h"

namespace
{

constexpr std::size_t kProcessData = 50u << 20;

double Now()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Half of every page pseudo-random, half zero: neither the best nor the
// worst case for a compressor.
void FillLikeAHeap(unsigned char* data, std::size_t size)
{
    std::uint32_t state = 12345;
    for (std::size_t page = 0; page < size; page += 4096)
    {
        for (std::size_t i = 0; i < 2048; ++i)
        {
            state = state * 1103515245u + 12345u;
            data[page + i] = static_cast<unsigned char>(state >> 16);
        }
    }
}

void BM_SignalToProcessEnd(benchmark::State& state)
{
    const bool compress = state.range(0) != 0;
    char pattern[] = "/tmp/qv-crash-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
    {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::string folder = std::string(pattern) + "/crash";
    auto* raisedAt =
        static_cast<double*>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    std::uint64_t coreBytes = 0;
    for (auto _ : state)
    {
        const pid_t child = ::fork();
        if (child == 0)
        {
            const rlimit noCore{0, 0};
            ::setrlimit(RLIMIT_CORE, &noCore);
            qvsystem::CrashHandler::Settings settings;
            settings.folder = folder;
            settings.programName = "CrashBench";
            settings.compress = compress;
            if (!qvsystem::CrashHandler::Prepare(settings))
            {
                ::_exit(90);
            }
            qvsystem::SignalHandler::Install(&qvsystem::CrashHandler::OnFatalSignal);
            auto* data = static_cast<unsigned char*>(::malloc(kProcessData));
            FillLikeAHeap(data, kProcessData);
            benchmark::DoNotOptimize(data);
            *raisedAt = Now();
            ::raise(SIGSEGV);
            ::_exit(91);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        const double end = Now();
        if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGSEGV)
        {
            state.SkipWithError("the child did not end by SIGSEGV");
            break;
        }
        state.SetIterationTime(end - *raisedAt);
        coreBytes = 0;
        for (const auto& entry : boost::filesystem::directory_iterator(folder))
        {
            if (entry.path().string().find(".core") != std::string::npos)
            {
                coreBytes = boost::filesystem::file_size(entry.path());
            }
        }
        boost::system::error_code ignored;
        boost::filesystem::remove_all(folder, ignored);
    }
    state.counters["core_MiB"] = static_cast<double>(coreBytes) / (1 << 20);
    ::munmap(raisedAt, 4096);
    boost::system::error_code ignored;
    boost::filesystem::remove_all(pattern, ignored);
}

BENCHMARK(BM_SignalToProcessEnd)
    ->ArgName("compressed")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
