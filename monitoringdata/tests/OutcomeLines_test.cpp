// What the log tells of a user's data, under the real logger and its
// budgets, at the default level: at its bound with a steady flow, a store's
// lines count every entry it lost (each kind its own); a drain of thousands
// of results says of each that it was reported.

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/qvapplog/ApplicationLogPathsUnix.h"
#include "foundation/qvapplog/Log.h"
#include "foundation/qvapplog/LoggingImpl.h"
#include "foundation/qvlogging/Logging.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/tests/LoggerTestSupport.h"
#include "monitoringdata/qvmonitoringlayer/ErrorCategory.h"
#include "monitoringdata/qvpelmoramonitoring/CheckResultStorage.h"
#include "monitoringdata/qvpelmoramonitoring/ReportCheckResultFactory.h"
#include "monitoringdata/qvpelmoramonitoring/StoreFit.h"
#include "monitoringdata/tests/StoreTestSupport.h"

// Named: a batch of the unity build joins the anonymous namespaces of its
// files.
namespace outcomelines
{

using namespace qvpelmoramonitoring;
using qvproviderapi::MonitoringData::CheckResult;
namespace pt = boost::posix_time;

// The service's logger on a file in memory, at the default level, on a clock
// the test moves; the process-wide logger while it lives.
class ServiceLog
{
public:
    ServiceLog() : previous_(qvlogging::GetLoggingHooks())
    {
        logger_ = std::make_shared<qvapplog::LoggingImpl>(
            std::make_unique<qvloggertest::MemoryLogfile>(file_), std::make_unique<qvloggertest::FakeProduct>(),
            std::make_unique<qvloggertest::FakeProcess>(process_), std::make_unique<qvloggertest::FakeTime>(clock_));
        logger_->SetLogFileNames(qvapplog::kServiceLogFileName, qvapplog::kServiceSecondLogFileName,
                                 qvapplog::kServiceOldLogFileName);
        logger_->SetLogDirectory(L"/logs/");
        logger_->SetLoggingEnabled(true);
        qvapplog::LoggingImpl::MakeGlobal(logger_);
        logger_->SetLogLevel(qvapplog::LogLevel::Info);
        // A site keeps its budget for the life of the process: past whatever
        // an earlier test spent of it.
        static std::uint64_t run = 0;
        Advance(++run * 100000000);
    }
    ~ServiceLog()
    {
        logger_->SetLoggingEnabled(false);
        qvlogging::InstallLoggingHooks(previous_);
    }
    ServiceLog(const ServiceLog&) = delete;
    ServiceLog& operator=(const ServiceLog&) = delete;

    void Advance(std::uint64_t ms)
    {
        std::lock_guard<std::mutex> lock(clock_->mutex);
        clock_->tick += ms;
    }

    std::vector<std::wstring> Lines()
    {
        return qvloggertest::SplitLines(file_->Content(L"/logs/PelmoraMonitoring_Logfile.log"));
    }

private:
    const qvlogging::LoggingHookTable previous_;
    std::shared_ptr<qvloggertest::ClockState> clock_ = std::make_shared<qvloggertest::ClockState>();
    std::shared_ptr<qvloggertest::ProcessState> process_ = std::make_shared<qvloggertest::ProcessState>();
    std::shared_ptr<qvloggertest::MemoryFileState> file_ = std::make_shared<qvloggertest::MemoryFileState>();
    std::shared_ptr<qvapplog::LoggingImpl> logger_;
};

// The number that follows `before` in `line`, up to the next blank.
std::uint64_t NumberAfter(const std::wstring& line, const std::wstring& before)
{
    const std::size_t at = line.find(before);
    EXPECT_NE(at, std::wstring::npos) << qvstd::WideToUtf8(line);
    if (at == std::wstring::npos)
    {
        return 0;
    }
    return std::stoull(line.substr(at + before.size()));
}

boost::uuids::uuid Id(std::uint32_t n, unsigned char kind)
{
    boost::uuids::uuid id{};
    id.data[0] = kind;
    id.data[6] = 0x40;
    id.data[8] = 0x80;
    id.data[12] = static_cast<unsigned char>(n >> 24);
    id.data[13] = static_cast<unsigned char>(n >> 16);
    id.data[14] = static_cast<unsigned char>(n >> 8);
    id.data[15] = static_cast<unsigned char>(n);
    return id;
}

const pt::ptime kStart = pt::second_clock::universal_time() - pt::hours(2);

CheckResult Result(std::uint32_t n)
{
    return CheckResult(Id(n, 1), {}, n % 3 + 1, kStart + pt::seconds(n), Id(n % 200, 2), Id(1, 3), pt::ptime(), 0,
                       qvstd::ByteArray());
}

// Every store at its bound with a steady flow: a new entry every tenth of a
// second, each save leaving out the oldest. The check-result store as the
// service builds it, and the fit every other store passes for three kinds
// at once (the inventory kinds and the node store share it). What the lines
// say was lost adds up, kind by kind, to what the files lost.
TEST(OutcomeLinesTest, AtTheBoundWithASteadyFlowTheLostCountsAddUpToWhatTheFilesLost)
{
    constexpr std::uint32_t kRounds = 600;
    {
        SCOPED_TRACE("check results");
        storetest::TempFolder folder;
        ServiceLog log;
        const auto dispatcher = std::make_shared<storetest::ManualDispatcher>();
        constexpr std::size_t kBound = 64 * 1024;
        const auto store = std::make_shared<CheckResultStorage>(
            dispatcher, nullptr, storetest::MakeRegistrationSettings(false), folder.WPath(), nullptr,
            kDefaultStoreRetryInterval, kDefaultBackgroundSaveFrom, OutcomeSaveBounds{}, nullptr, kBound);
        dispatcher->Post([store] { store->Initialize(pt::hours(24), pt::hours(48)); });
        dispatcher->RunAll();
        for (std::uint32_t n = 0; n < kRounds; ++n)
        {
            store->HandleCheckResult(Result(n), true, 0);
            dispatcher->RunAll();
            log.Advance(100);
        }
        store->Shutdown();
        dispatcher->RunAll();
        const std::size_t lost = kRounds - store->GetStoredResults().size();
        ASSERT_GT(lost, kRounds / 2) << "not at the bound";

        std::uint64_t counted = 0;
        std::size_t lines = 0;
        std::size_t omitting = 0;
        for (const auto& line : log.Lines())
        {
            if (line.find(L"would exceed") != std::wstring::npos)
            {
                ++lines;
                counted += NumberAfter(line, L"failed results and ");
                omitting += line.find(L"omitted") != std::wstring::npos ? 1 : 0;
            }
        }
        EXPECT_EQ(counted, lost) << lines << " lines";
        EXPECT_EQ(omitting, 0u) << "lines that say others were left out";
    }
    {
        SCOPED_TRACE("the fit of the other stores, three kinds at once");
        storetest::TempFolder folder;
        ServiceLog log;
        struct Kind
        {
            boost::filesystem::path path;
            std::vector<std::uint32_t> entries;
            std::size_t lost = 0;
        };
        std::vector<Kind> kinds;
        for (const char* name : {"AssetTrackingSystemInfoStorage.json", "AssetTrackingHardwareInfoStorage.json",
                                 "NetworkNodesStorage.json"})
        {
            kinds.push_back(Kind{folder.Path() / name, {}, 0});
        }
        // An entry of a few dozen bytes, as a styled writer would put it.
        const auto write = [](const std::vector<std::uint32_t>& entries) {
            std::string text = "{\n\t\"Data\" : \n\t[";
            for (std::size_t i = 0; i < entries.size(); ++i)
            {
                text += (i == 0 ? "\n\t\t{\n\t\t\t\"ID\" : " : ",\n\t\t{\n\t\t\t\"ID\" : ") +
                        std::to_string(entries[i]) + "\n\t\t}";
            }
            return text + "\n\t]\n}\n";
        };
        constexpr std::size_t kBound = 4096;
        for (std::uint32_t n = 0; n < kRounds; ++n)
        {
            for (auto& kind : kinds)
            {
                kind.entries.push_back(1000000 + n);
                std::vector<std::uint32_t> removed;
                const std::string text = WriteWithinBound(
                    kind.path, kBound, kind.entries, write,
                    [](std::uint32_t entry) {
                        return FitRank{FitGroup::Unreported, entry};
                    },
                    removed);
                EXPECT_LE(text.size(), kBound);
                kind.lost += removed.size();
            }
            log.Advance(100);
        }
        const auto lines = log.Lines();
        for (const auto& kind : kinds)
        {
            SCOPED_TRACE(kind.path.filename().string());
            ASSERT_GT(kind.lost, kRounds / 2) << "not at the bound";
            std::uint64_t counted = 0;
            std::size_t omitting = 0;
            for (const auto& line : lines)
            {
                if (line.find(kind.path.wstring() + L" would exceed") != std::wstring::npos)
                {
                    counted += NumberAfter(line, L"failed and ");
                    omitting += line.find(L"omitted") != std::wstring::npos ? 1 : 0;
                }
            }
            EXPECT_EQ(counted, kind.lost);
            EXPECT_EQ(omitting, 0u) << "lines that say others were left out";
        }
    }
}

// A backlog of thousands drained as fast as the main daemon answers: one
// line per result at the default level says it was reported, and one per
// refused result says so.
TEST(OutcomeLinesTest, ADrainOfThousandsSaysOfEveryResultThatItWasReported)
{
    constexpr std::uint32_t kResults = 3000;
    storetest::TempFolder folder;
    ServiceLog log;
    const auto dispatcher = std::make_shared<storetest::ManualDispatcher>();
    const auto sender = std::make_shared<storetest::CapturingSender>();
    const auto requestTimers = std::make_shared<storetest::FakeTimerFactory>();
    const auto timers = std::make_shared<storetest::FakeTimerFactory>();
    const auto settings = storetest::MakeRegistrationSettings(false);
    const auto factory =
        std::make_shared<ReportCheckResultFactory>(ReportRequestContext{sender, requestTimers, pt::minutes(3)});
    const auto store = std::make_shared<CheckResultStorage>(dispatcher, factory, settings, folder.WPath(), timers,
                                                            pt::minutes(5), kDefaultBackgroundSaveFrom);
    dispatcher->Post([store] { store->Initialize(pt::hours(30 * 24), pt::hours(100 * 24)); });
    dispatcher->RunAll();
    for (std::uint32_t n = 0; n < kResults; ++n)
    {
        store->HandleCheckResult(Result(n), true, 0);
    }
    dispatcher->RunAll();
    store->Flush();
    dispatcher->RunAll();

    settings->SetValue(kMonitoringServiceRegisteredKey, true);
    dispatcher->RunAll();
    std::size_t answered = 0;
    std::size_t refused = 0;
    for (std::size_t guard = 0; guard < 4 * kResults; ++guard)
    {
        if (sender->Unanswered() == 0)
        {
            // A drain that waits for a write of its outcomes goes on when it
            // ended.
            dispatcher->RunAll();
            store->Flush();
            dispatcher->RunAll();
            if (sender->Unanswered() == 0)
            {
                break;
            }
        }
        // Every hundredth is turned down by the main daemon.
        if (answered % 100 == 99)
        {
            sender->AnswerNext(boost::system::error_code(5, qvmonitoringlayer::GetErrorCategory()));
            ++refused;
        }
        else
        {
            sender->AnswerNext({});
        }
        ++answered;
        dispatcher->RunAll();
    }
    EXPECT_EQ(answered, kResults);
    store->Shutdown();
    dispatcher->RunAll();
    requestTimers->CancelAll();
    timers->CancelAll();
    sender->sent.clear();

    std::set<std::wstring> reported;
    std::size_t failed = 0;
    std::size_t omitting = 0;
    for (const auto& line : log.Lines())
    {
        const std::size_t at = line.find(L"CheckResult ");
        if (line.find(L" successfully reported.") != std::wstring::npos && at != std::wstring::npos)
        {
            reported.insert(line.substr(at + 12, 36));
        }
        if (line.find(L"Reporting CheckResult ") != std::wstring::npos)
        {
            ++failed;
        }
        omitting += line.find(L"previous log entries omitted") != std::wstring::npos ? 1 : 0;
    }
    EXPECT_EQ(reported.size(), kResults - refused);
    EXPECT_EQ(failed, refused);
    EXPECT_EQ(omitting, 0u) << "lines that say others were left out";
}

}  // namespace outcomelines
