#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/filesystem/operations.hpp>
#include <memory>
#include <string>

#include "foundation/qvapplog/ApplicationLogPathsUnix.h"
#include "foundation/qvapplog/Log.h"
#include "foundation/qvapplog/LogfilePosix.h"
#include "foundation/qvapplog/LoggingImpl.h"
#include "foundation/qvapplog/ProcessInformation.h"
#include "foundation/qvapplog/ProductInformation.h"
#include "foundation/qvapplog/TimeInfo.h"
#include "foundation/qvstd/StringConversion.h"

namespace
{

// The service's default maximum, so long runs rotate as the service does.
class BenchLogSettings : public qvapplog::ILogSettings
{
public:
    std::int32_t GetLogLevel() override { return 100; }
    std::int32_t GetDefaultLogLevel() override { return 100; }
    std::wstring GetLogLevelVerboseStarted() override { return {}; }
    std::wstring GetDefaultLogLevelVerboseStarted() override { return {}; }
    bool IsLoggingPaused() override { return false; }
    std::int32_t GetMaxLogFileSize() override { return 20; }
    void SetLogLevel(std::int32_t) override {}
    void SetLogLevelVerboseStarted(const std::wstring&) override {}
    void SetLoggingPaused(bool) override {}
};

class BenchStartupInfo : public qvlogging::IStartupInfo
{
public:
    void GetStartupInfo(Entries& entries) override { entries.emplace_back(L"Start:", L"bench"); }
};

// The process-wide logger on a real file in a temporary folder, configured
// as the service configures it (level 100, size rotation on).
class BenchLogger
{
public:
    BenchLogger()
    {
        char pattern[] = "/tmp/qv-logger-bench-XXXXXX";
        directory_ = ::mkdtemp(pattern) != nullptr ? pattern : "/tmp";
        logger_ = std::make_shared<qvapplog::LoggingImpl>(
            std::make_unique<qvapplog::LogfilePosix>(), std::make_unique<qvapplog::ProductInformation>(),
            std::make_unique<qvapplog::ProcessInformation>(), std::make_unique<qvapplog::TimeInfo>());
        qvapplog::LoggingImpl::MakeGlobal(logger_);
        logger_->SetLogSettings(std::make_shared<BenchLogSettings>());
        logger_->SetLogDirectory(qvstd::Utf8ToWide(directory_) + L"/");
        logger_->SetLogFileNames(qvapplog::kServiceLogFileName, qvapplog::kServiceSecondLogFileName,
                                 qvapplog::kServiceOldLogFileName);
        logger_->SetLogLevel(100);
        logger_->SetStartupInfo(std::make_shared<BenchStartupInfo>());
        logger_->SetLoggingEnabled(true);
    }
    ~BenchLogger()
    {
        logger_->Shutdown();
        logger_->SetLoggingEnabled(false);
        boost::system::error_code ignored;
        if (directory_ != "/tmp")
        {
            boost::filesystem::remove_all(directory_, ignored);
        }
    }

    qvapplog::LoggingImpl& Logger() { return *logger_; }

private:
    std::string directory_;
    std::shared_ptr<qvapplog::LoggingImpl> logger_;
};

BenchLogger& Bench()
{
    static BenchLogger bench;
    return bench;
}

// A line at the current level through the front end: format, escape and
// cap, lock, UTF-8, write and flush. Unlimited, so every line is written.
void BM_LineToFile(benchmark::State& state)
{
    Bench();
    const std::wstring path = L"/var/opt/quorvantis-rm/CheckResultStorage.json";
    std::int64_t i = 0;
    for (auto _ : state)
    {
        QV_LOG_UNLIMITED(qvapplog::LogLevel::Info, L"Bench::LineToFile(): wrote %1% entries to %2%", ++i, path);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LineToFile)->Threads(1)->Threads(8)->UseRealTime();

// The same line from a site under the default budget that floods: after
// its burst, what each left-out line costs (the level test, the budget
// under the site's lock and the logger's clock; no formatting).
void BM_LineOverBudget(benchmark::State& state)
{
    Bench();
    const std::wstring path = L"/var/opt/quorvantis-rm/CheckResultStorage.json";
    std::int64_t i = 0;
    for (auto _ : state)
    {
        QV_LOG(qvapplog::LogLevel::Info, L"Bench::LineOverBudget(): wrote %1% entries to %2%", ++i, path);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LineOverBudget)->Threads(1)->Threads(8)->UseRealTime();

// A line whose argument is a peer's text full of control bytes and too
// long, written: escaped and cut.
void BM_HostileLineToFile(benchmark::State& state)
{
    Bench();
    std::wstring text;
    for (int i = 0; i < 16; ++i) text += L"name\n\x1b[2J\r\n2099-01-01 forged ";
    text += std::wstring(4096, L'\n');
    for (auto _ : state)
    {
        QV_LOG_UNLIMITED(qvapplog::LogLevel::Info, L"Bench::Hostile(): %1%", text);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostileLineToFile)->Threads(1)->UseRealTime();

// A line below the current level through the front end: the cost every
// verbose line pays in production (no formatting, no lock).
void BM_LineBelowLevel(benchmark::State& state)
{
    Bench();
    const std::wstring path = L"/var/opt/quorvantis-rm/CheckResultStorage.json";
    for (auto _ : state)
    {
        QV_LOG(qvapplog::LogLevel::Debug, L"Bench::LineBelowLevel(): wrote %1% entries to %2%", 42, path);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LineBelowLevel)->Threads(1)->Threads(8)->UseRealTime();

// A ready text below the level handed to the logger directly (callers that
// skip the front end's level test).
void BM_WriteBelowLevel(benchmark::State& state)
{
    qvapplog::LoggingImpl& logger = Bench().Logger();
    const std::wstring text = L"Bench::WriteBelowLevel(): text";
    for (auto _ : state)
    {
        logger.Write(qvapplog::LogLevel::Debug, text, std::wstring(), false, 0);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteBelowLevel)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
