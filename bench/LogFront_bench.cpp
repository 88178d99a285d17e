#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvlogging/Logging.h"

namespace
{

int g_level = 100;
int GetLevel()
{
    return g_level;
}
void Drop(const std::wstring& text, int)
{
    benchmark::DoNotOptimize(text.data());
}

void DropSiteLine(int, const qvlogging::LogSite&, std::uint64_t, const std::wstring& text)
{
    benchmark::DoNotOptimize(text.data());
}
std::uint64_t g_now = 0;
bool TakeAtFixedTime(qvlogging::LogSite& site, std::uint64_t& leftOut)
{
    return site.Take(g_now, leftOut);
}

void InstallBenchLogger(int level, bool budget = false)
{
    g_level = level;
    qvlogging::LoggingHookTable table;
    table.getLogLevel = &GetLevel;
    table.writeLine = &Drop;
    table.writeSiteLine = &DropSiteLine;
    if (budget)
    {
        table.takeLogBudget = &TakeAtFixedTime;
    }
    qvlogging::InstallLoggingHooks(table);
}

// A site below the current level: the cost every verbose line pays in
// production.
void BM_LogBelowLevel(benchmark::State& state)
{
    InstallBenchLogger(100);
    const std::wstring name = L"/var/some/path";
    for (auto _ : state)
    {
        QV_LOG(qvapplog::LogLevel::Debug, L"Bench::Run(): %1% %2%", name, 42);
    }
}
BENCHMARK(BM_LogBelowLevel);

// A site that formats and hands its text on.
void BM_LogAtLevel(benchmark::State& state)
{
    InstallBenchLogger(100);
    const std::wstring name = L"/var/some/path";
    for (auto _ : state)
    {
        QV_LOG(qvapplog::LogLevel::Info, L"Bench::Run(): %1% %2%", name, 42);
    }
}
BENCHMARK(BM_LogAtLevel);

// A site past its budget (the clock stands still): what a flooding site
// costs per left-out line.
void BM_LogOverBudget(benchmark::State& state)
{
    InstallBenchLogger(100, true);
    const std::wstring name = L"/var/some/path";
    for (auto _ : state)
    {
        QV_LOG(qvapplog::LogLevel::Info, L"Bench::Run(): %1% %2%", name, 42);
    }
}
BENCHMARK(BM_LogOverBudget);

}  // namespace
