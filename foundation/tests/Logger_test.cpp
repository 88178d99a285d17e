#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/qvapplog/ApplicationLogPathsUnix.h"
#include "foundation/qvapplog/ApplicationLoggingSettingsFacade.h"
#include "foundation/qvapplog/Log.h"
#include "foundation/qvapplog/LogfilePosix.h"
#include "foundation/qvapplog/LoggingImpl.h"
#include "foundation/qvapplog/PrivateLogFolder.h"
#include "foundation/qvlogging/Logging.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/testing/InMemorySettings.h"
#include "foundation/tests/LoggerTestSupport.h"
#include "foundation/tests/OsTestSupport.h"

namespace
{

using qvapplog::LoggingImpl;
using qvloggertest::ClockState;
using qvloggertest::ManualTimerFactory;
using qvloggertest::MemoryFileState;
using qvloggertest::MemoryLogfile;
using qvloggertest::ProcessState;
using qvloggertest::ScriptedStartupInfo;
using qvloggertest::SplitLines;
namespace fs = boost::filesystem;

constexpr const wchar_t* kTime = L"2024/03/07 09:05:02.045";

// Puts the hook table back that was installed before the test made its
// logger the process-wide one.
class HookRestorer
{
public:
    HookRestorer() : previous_(qvlogging::GetLoggingHooks()) {}
    ~HookRestorer() { qvlogging::InstallLoggingHooks(previous_); }

private:
    qvlogging::LoggingHookTable previous_;
};

class LoggerTest : public ::testing::Test
{
protected:
    std::shared_ptr<LoggingImpl> MakeLogger(std::unique_ptr<qvapplog::ILogfile> file)
    {
        auto logger = std::make_shared<LoggingImpl>(std::move(file), std::make_unique<qvloggertest::FakeProduct>(),
                                                    std::make_unique<qvloggertest::FakeProcess>(process_),
                                                    std::make_unique<qvloggertest::FakeTime>(clock_));
        logger->SetLogFileNames(qvapplog::kServiceLogFileName, qvapplog::kServiceSecondLogFileName,
                                qvapplog::kServiceOldLogFileName);
        return logger;
    }

    // A logger on a real file in the temporary folder.
    std::shared_ptr<LoggingImpl> MakeFileLogger()
    {
        auto logger = MakeLogger(std::make_unique<qvapplog::LogfilePosix>());
        logger->SetLogDirectory(Dir());
        return logger;
    }

    // A logger on an in-memory file whose folder is "/logs/".
    std::shared_ptr<LoggingImpl> MakeMemoryLogger()
    {
        auto logger = MakeLogger(std::make_unique<MemoryLogfile>(memory_));
        logger->SetLogDirectory(L"/logs/");
        return logger;
    }

    std::wstring MemoryLog() { return memory_->Content(L"/logs/PelmoraMonitoring_Logfile.log"); }

    std::wstring Dir() const { return qvstd::Utf8ToWide(dir_.Path()) + L"/"; }
    std::string PathOf(const std::string& name) const { return dir_ / name; }
    std::wstring ReadLog(const std::string& name) const { return qvstd::Utf8ToWide(qvostest::ReadText(PathOf(name))); }

    void SetClockText(const std::wstring& text)
    {
        std::lock_guard<std::mutex> lock(clock_->mutex);
        clock_->text = text;
    }
    void AdvanceTicks(std::uint64_t ms)
    {
        std::lock_guard<std::mutex> lock(clock_->mutex);
        clock_->tick += ms;
    }

    qvostest::TempDir dir_;
    std::shared_ptr<ClockState> clock_ = std::make_shared<ClockState>();
    std::shared_ptr<ProcessState> process_ = std::make_shared<ProcessState>();
    std::shared_ptr<MemoryFileState> memory_ = std::make_shared<MemoryFileState>();
};

// ---- line format ------------------------------------------------------------

struct GoldenCase
{
    const char* name;
    int level;
    int errorNumber;
    wchar_t tag;
    std::uint32_t pid;
    std::uint64_t threadId;
    const wchar_t* expected;
};

TEST_F(LoggerTest, LinesFollowTheGoldenFormat)
{
    const GoldenCase cases[] = {
        {"critical", 400, 0, L' ', 4242, 123456, L"2024/03/07 09:05:02.045  4242     123456  !!!Cls::M(): text"},
        {"error", 300, 0, L' ', 4242, 123456, L"2024/03/07 09:05:02.045  4242     123456  !! Cls::M(): text"},
        {"warning", 200, 0, L' ', 4242, 123456, L"2024/03/07 09:05:02.045  4242     123456  !  Cls::M(): text"},
        {"info", 100, 0, L' ', 4242, 123456, L"2024/03/07 09:05:02.045  4242     123456     Cls::M(): text"},
        {"verbose", 70, 0, L' ', 4242, 123456, L"2024/03/07 09:05:02.045  4242     123456  +  Cls::M(): text"},
        {"debug", 50, 0, L' ', 4242, 123456, L"2024/03/07 09:05:02.045  4242     123456  ++ Cls::M(): text"},
        {"unnamed level", 250, 0, L' ', 4242, 123456, L"2024/03/07 09:05:02.045  4242     123456     Cls::M(): text"},
        {"log all", 0, 0, L' ', 4242, 123456, L"2024/03/07 09:05:02.045  4242     123456     Cls::M(): text"},
        {"error with errno", 300, 2, L' ', 4242, 123456,
         L"2024/03/07 09:05:02.045  4242     123456  !! Cls::M(): text, Errorcode=2"},
        {"critical with errno", 400, 13, L' ', 4242, 123456,
         L"2024/03/07 09:05:02.045  4242     123456  !!!Cls::M(): text, Errorcode=13"},
        {"negative errno as unsigned", 300, -1, L' ', 4242, 123456,
         L"2024/03/07 09:05:02.045  4242     123456  !! Cls::M(): text, Errorcode=4294967295"},
        {"warning ignores errno", 200, 2, L' ', 4242, 123456,
         L"2024/03/07 09:05:02.045  4242     123456  !  Cls::M(): text"},
        {"forked child tag", 100, 0, L'f', 4242, 123456,
         L"2024/03/07 09:05:02.045  4242     123456 f   Cls::M(): text"},
        {"wide ids are not cut", 100, 0, L' ', 1234567, 140737488355328,
         L"2024/03/07 09:05:02.045 1234567 140737488355328     Cls::M(): text"},
        {"short ids are padded", 100, 0, L' ', 7, 9, L"2024/03/07 09:05:02.045     7          9     Cls::M(): text"},
    };

    auto logger = MakeFileLogger();
    logger->SetLoggingEnabled(true);
    for (const GoldenCase& c : cases)
    {
        logger->SetProcessTag(c.tag);
        process_->pid = c.pid;
        process_->threadId = c.threadId;
        errno = c.errorNumber;
        logger->Write(c.level, L"Cls::M(): text", L"", false, 0);
    }
    errno = 0;

    const std::vector<std::wstring> lines = SplitLines(ReadLog("PelmoraMonitoring_Logfile.log"));
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i)
    {
        EXPECT_EQ(lines[i], cases[i].expected) << cases[i].name;
    }
}

TEST_F(LoggerTest, GivenTimeTextThreadIdAndPrefixAreWritten)
{
    auto logger = MakeFileLogger();
    logger->SetLoggingEnabled(true);
    logger->SetPrefix(L"[p] ");
    logger->Write(100, L"Cls::M(): given", L"2001/02/03 04:05:06.007", false, 77);
    EXPECT_EQ(ReadLog("PelmoraMonitoring_Logfile.log"),
              L"2001/02/03 04:05:06.007  4242         77  [p]    Cls::M(): given\n");
}

TEST_F(LoggerTest, FileIsUtf8)
{
    auto logger = MakeFileLogger();
    logger->SetLoggingEnabled(true);
    logger->Write(100, L"Cls::M(): \u00e4\u20ac\U0001F600", L"", false, 0);
    EXPECT_NE(qvostest::ReadText(PathOf("PelmoraMonitoring_Logfile.log")).find("\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80"),
              std::string::npos);
}

TEST_F(LoggerTest, FrontEndReachesTheProcessWideLoggerWithTheCallersErrno)
{
    HookRestorer restore;
    auto logger = MakeFileLogger();
    LoggingImpl::MakeGlobal(logger);
    EXPECT_EQ(LoggingImpl::GetGlobal(), logger.get());

    qvlogging::SetLogLevel(200);
    EXPECT_EQ(logger->GetLogLevel(), 200);
    EXPECT_EQ(qvlogging::GetLogLevel(), 200);
    qvlogging::SetProcessTag(L'f');
    qvlogging::SetLoggingEnabled(true);

    errno = 13;
    QV_LOG(qvapplog::LogLevel::Error, L"Cls::Open(): open of %1% failed", std::wstring(L"x"));
    EXPECT_EQ(errno, 13);
    QV_LOG(qvapplog::LogLevel::Info, L"Cls::M(): below the level");
    errno = 0;

    const std::wstring log = ReadLog("PelmoraMonitoring_Logfile.log");
    // "Logger started." was kept while logging was undecided and is below
    // the level set since.
    EXPECT_EQ(log, L"2024/03/07 09:05:02.045  4242     123456 f!! Cls::Open(): open of x failed, Errorcode=13\n");
    EXPECT_EQ(qvlogging::GetLogDirectory(), Dir());

    logger->SetLoggingEnabled(false);
}

TEST_F(LoggerTest, MakeGlobalKeepsLoggerStartedUntilLoggingIsDecided)
{
    HookRestorer restore;
    auto logger = MakeFileLogger();
    LoggingImpl::MakeGlobal(logger);
    logger->SetLogLevel(100);
    logger->SetLoggingEnabled(true);
    EXPECT_EQ(ReadLog("PelmoraMonitoring_Logfile.log"),
              L"2024/03/07 09:05:02.045  4242     123456     Logger started.\n");
    logger->SetLoggingEnabled(false);
}

TEST_F(LoggerTest, HeldDecisionKeepsEarlyLinesForTheFilesTheSetUpNames)
{
    HookRestorer restore;
    // As the factory makes it: the platform's general names.
    auto logger = MakeLogger(std::make_unique<qvapplog::LogfilePosix>());
    logger->SetLogFileNames(L"Pelmora_Logfile.log", L"Pelmora_Logfile2.log", L"Pelmora_Logfile_OLD.log");
    logger->SetLogDirectory(Dir());
    logger->SetDecisionHeld(true);
    LoggingImpl::MakeGlobal(logger);
    // The settings' observers switch logging on while the settings load,
    // before the service has named its files.
    qvlogging::SetLoggingEnabled(true);
    QV_LOG(qvapplog::LogLevel::Info, L"A::M(): before the set-up");
    EXPECT_FALSE(fs::exists(PathOf("Pelmora_Logfile.log")));

    logger->SetLogFileNames(qvapplog::kServiceLogFileName, qvapplog::kServiceSecondLogFileName,
                            qvapplog::kServiceOldLogFileName);
    logger->SetLogLevel(100);
    logger->SetDecisionHeld(false);
    QV_LOG(qvapplog::LogLevel::Info, L"A::M(): after the set-up");
    EXPECT_FALSE(fs::exists(PathOf("Pelmora_Logfile.log")));
    EXPECT_EQ(ReadLog("PelmoraMonitoring_Logfile.log"),
              L"2024/03/07 09:05:02.045  4242     123456     Logger started.\n"
              L"2024/03/07 09:05:02.045  4242     123456     A::M(): before the set-up\n"
              L"2024/03/07 09:05:02.045  4242     123456     A::M(): after the set-up\n");

    // Switched off during the hold: nothing is written when it ends.
    logger->SetDecisionHeld(true);
    qvlogging::SetLoggingEnabled(false);
    EXPECT_TRUE(logger->IsLoggingEnabled());
    logger->SetDecisionHeld(false);
    EXPECT_FALSE(logger->IsLoggingEnabled());
}

// ---- buffering --------------------------------------------------------------

TEST_F(LoggerTest, LinesBeforeLoggingIsDecidedKeepTheirArrivalFactsAndOrder)
{
    auto logger = MakeMemoryLogger();
    const struct
    {
        int level;
        const wchar_t* time;
        std::uint64_t thread;
        int error;
        const wchar_t* text;
    } early[] = {
        {100, L"2024/03/07 09:00:00.001", 11, 0, L"A::M(): first"},
        {50, L"2024/03/07 09:00:00.002", 12, 0, L"A::M(): debug, below the level set later"},
        {300, L"2024/03/07 09:00:00.003", 13, 2, L"A::M(): error"},
        {200, L"2024/03/07 09:00:00.004", 14, 0, L"A::M(): last"},
    };
    for (const auto& line : early)
    {
        SetClockText(line.time);
        process_->threadId = line.thread;
        errno = line.error;
        logger->Write(line.level, line.text, L"", false, 0);
    }
    // The flush runs on another "thread" with another errno.
    errno = 5;
    process_->threadId = 99;
    SetClockText(kTime);
    EXPECT_EQ(MemoryLog(), L"");

    logger->SetLogLevel(100);
    logger->SetLoggingEnabled(true);
    errno = 0;

    EXPECT_EQ(MemoryLog(),
              L"2024/03/07 09:00:00.001  4242         11     A::M(): first\n"
              L"2024/03/07 09:00:00.003  4242         13  !! A::M(): error, Errorcode=2\n"
              L"2024/03/07 09:00:00.004  4242         14  !  A::M(): last\n");
}

TEST_F(LoggerTest, DisablingDropsKeptLines)
{
    auto logger = MakeMemoryLogger();
    logger->Write(300, L"A::M(): kept, then dropped", L"", false, 0);
    logger->SetLoggingEnabled(false);
    logger->SetLoggingEnabled(true);
    logger->Write(300, L"A::M(): after", L"", false, 0);
    const std::wstring log = MemoryLog();
    EXPECT_EQ(log.find(L"dropped"), std::wstring::npos) << qvstd::WideToUtf8(log);
    EXPECT_NE(log.find(L"A::M(): after"), std::wstring::npos);
}

TEST_F(LoggerTest, KeptLinesAreBoundedAndTheFlushSaysHowManyWent)
{
    const std::wstring longText(200, L'y');
    const struct
    {
        const char* name;
        std::size_t maxLines;
        std::size_t maxBytes;
        std::vector<std::wstring> texts;
        std::vector<std::wstring> written;
        const wchar_t* notice;
    } cases[] = {
        {"under both bounds", 5, 1 << 20, {L"a", L"b", L"c"}, {L"a", L"b", L"c"}, nullptr},
        {"line bound", 3, 1 << 20, {L"a", L"b", L"c", L"d", L"e"}, {L"c", L"d", L"e"}, L" 2 earlier log lines"},
        // Each long line takes about 1 KiB of memory: two of them fit.
        {"byte bound",
         100,
         2500,
         {longText, longText + L"2", longText + L"3"},
         {longText + L"2", longText + L"3"},
         L" 1 earlier log lines"},
    };
    for (const auto& c : cases)
    {
        memory_ = std::make_shared<MemoryFileState>();
        auto logger = MakeMemoryLogger();
        logger->SetBufferLimits(c.maxLines, c.maxBytes);
        for (const std::wstring& text : c.texts)
        {
            logger->Write(100, text, L"", false, 0);
        }
        logger->SetLoggingEnabled(true);

        std::vector<std::wstring> lines = SplitLines(MemoryLog());
        if (c.notice != nullptr)
        {
            ASSERT_FALSE(lines.empty()) << c.name;
            EXPECT_NE(lines.front().find(c.notice), std::wstring::npos) << c.name;
            EXPECT_NE(lines.front().find(L"!  LoggingImpl::WriteBufferedLines(): "), std::wstring::npos) << c.name;
            lines.erase(lines.begin());
        }
        ASSERT_EQ(lines.size(), c.written.size()) << c.name;
        for (std::size_t i = 0; i < lines.size(); ++i)
        {
            EXPECT_EQ(lines[i].substr(lines[i].size() - c.written[i].size()), c.written[i]) << c.name << " line " << i;
        }
    }
}

TEST_F(LoggerTest, PausedLinesAreKeptAndWrittenOnResume)
{
    auto logger = MakeMemoryLogger();
    logger->SetLogLevel(100);
    logger->SetLoggingEnabled(true);
    logger->Write(100, L"A::M(): before", L"", false, 0);
    logger->SetPaused(true);
    EXPECT_TRUE(logger->IsPaused());
    EXPECT_FALSE(memory_->open);
    logger->Write(50, L"A::M(): debug while paused", L"", false, 0);
    logger->Write(100, L"A::M(): while paused", L"", false, 0);
    EXPECT_EQ(SplitLines(MemoryLog()).size(), 1u);

    logger->SetPaused(false);
    const std::vector<std::wstring> lines = SplitLines(MemoryLog());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find(L"A::M(): while paused"), std::wstring::npos);
}

// ---- files: fallbacks, retry, write failures --------------------------------

TEST_F(LoggerTest, SecondNameIsUsedWhenTheFirstCannotBeOpened)
{
    fs::create_directory(PathOf("PelmoraMonitoring_Logfile.log"));
    auto logger = MakeFileLogger();
    logger->SetLoggingEnabled(true);
    logger->Write(100, L"A::M(): into the second file", L"", false, 0);
    EXPECT_EQ(logger->GetCurrentLogFilePath(), Dir() + L"PelmoraMonitoring_Logfile2.log");
    EXPECT_NE(ReadLog("PelmoraMonitoring_Logfile2.log").find(L"into the second file"), std::wstring::npos);
}

TEST_F(LoggerTest, FallbackFolderIsUsedWhenNeitherNameOpensAndBecomesTheFolder)
{
    const qvostest::TempDir fallback;
    const std::wstring fallbackDir = qvstd::Utf8ToWide(fallback.Path()) + L"/";
    auto logger = MakeLogger(std::make_unique<qvapplog::LogfilePosix>());
    logger->SetFallbackDirectory(fallbackDir);
    logger->SetFallbackDirectory(L"/ignored/, the fallback is set once/");
    logger->SetLogDirectory(Dir() + L"missing/");
    logger->SetLoggingEnabled(true);
    logger->Write(100, L"A::M(): into the fallback", L"", false, 0);

    EXPECT_EQ(logger->GetCurrentLogFilePath(), fallbackDir + L"PelmoraMonitoring_Logfile.log");
    EXPECT_EQ(logger->GetSettings().directory, fallbackDir);
    EXPECT_NE(qvostest::ReadText(fallback / "PelmoraMonitoring_Logfile.log").find("into the fallback"),
              std::string::npos);
}

TEST_F(LoggerTest, UnopenableFilesAreRetriedEvery300000MsAndTheGapIsReported)
{
    memory_->unopenable = {L"/logs/PelmoraMonitoring_Logfile.log", L"/logs/PelmoraMonitoring_Logfile2.log"};
    auto logger = MakeMemoryLogger();
    logger->SetLogLevel(100);
    logger->SetLoggingEnabled(true);
    EXPECT_EQ(memory_->openAttempts.size(), 2u);
    EXPECT_EQ(logger->GetCurrentLogFilePath(), L"");

    logger->Write(100, L"A::M(): lost while no file opens", L"", false, 0);
    AdvanceTicks(299999);
    logger->Write(100, L"A::M(): still lost", L"", false, 0);
    EXPECT_EQ(memory_->openAttempts.size(), 2u) << "no attempt before 300000 ms";

    memory_->unopenable.clear();
    AdvanceTicks(1);
    logger->Write(100, L"A::M(): back", L"", false, 0);
    EXPECT_EQ(memory_->openAttempts.size(), 3u);
    const std::vector<std::wstring> lines = SplitLines(MemoryLog());
    ASSERT_EQ(lines.size(), 2u) << qvstd::WideToUtf8(MemoryLog());
    EXPECT_NE(lines[0].find(L"!  Couldn't access Log-File since startup"), std::wstring::npos);
    EXPECT_NE(lines[1].find(L"A::M(): back"), std::wstring::npos);
}

// With no file to be had, nothing of the run reaches a log, not even that:
// standard error says it once, with the paths tried, however often the
// opens are tried again.
TEST_F(LoggerTest, NoFileToOpenIsSaidOnStandardErrorOnce)
{
    const qvostest::ChildResult child = qvostest::RunInChild([&](int reportFd) {
        memory_->unopenable = {L"/logs/PelmoraMonitoring_Logfile.log", L"/logs/PelmoraMonitoring_Logfile2.log",
                               L"/fallback/PelmoraMonitoring_Logfile.log"};
        auto logger = MakeMemoryLogger();
        logger->SetFallbackDirectory(L"/fallback/");
        logger->SetLoggingEnabled(true);
        for (int attempt = 0; attempt < 3; ++attempt)
        {
            AdvanceTicks(LoggingImpl::kReopenRetryMs);
            logger->Write(100, L"A::M(): lost", L"", false, 0);
        }
        logger->SetLogLevel(200);
        // Three names at the start, at each of three retries and at the level's change.
        qvostest::Report(reportFd, std::to_string(memory_->openAttempts.size()) + " attempts");
        return 0;
    });
    ASSERT_TRUE(child.Exited(0)) << child.Describe();
    EXPECT_EQ("15 attempts", child.report);
    const std::string notice =
        std::string(program_invocation_short_name) +
        ": cannot open a log file (tried /logs/PelmoraMonitoring_Logfile.log, /logs/PelmoraMonitoring_Logfile2.log, "
        "/fallback/PelmoraMonitoring_Logfile.log); no log until one opens, tried again every 300 s\n";
    EXPECT_EQ(notice, child.standardError);
}

// A process that ends after a few lines (it did not start) promises no
// later attempts.
TEST_F(LoggerTest, NoFileToOpenInAProcessThatEndsSaysSoWithoutAPromise)
{
    const qvostest::ChildResult child = qvostest::RunInChild([&](int) {
        memory_->unopenable = {L"/logs/PelmoraMonitoring_Logfile.log", L"/logs/PelmoraMonitoring_Logfile2.log"};
        auto logger = MakeMemoryLogger();
        logger->SetEndingSoon();
        logger->SetLoggingEnabled(true);
        logger->Write(100, L"A::M(): why it ends", L"", false, 0);
        return 0;
    });
    ASSERT_TRUE(child.Exited(0)) << child.Describe();
    EXPECT_EQ(std::string(program_invocation_short_name) +
                  ": cannot open a log file (tried /logs/PelmoraMonitoring_Logfile.log, "
                  "/logs/PelmoraMonitoring_Logfile2.log); this process ends without one\n",
              child.standardError);
}

TEST_F(LoggerTest, FailedWriteReopensAndWritesTheLineOnce)
{
    auto logger = MakeMemoryLogger();
    logger->SetLoggingEnabled(true);
    const std::size_t opensBefore = memory_->openAttempts.size();
    memory_->failWrites = 1;
    logger->Write(100, L"A::M(): survives one failed write", L"", false, 0);
    EXPECT_EQ(memory_->openAttempts.size(), opensBefore + 1);
    EXPECT_EQ(SplitLines(MemoryLog()).size(), 1u);
}

// A member of the log folder's group (or its foreign owner) plants a link at
// the log's name, pointing at a file only root may write: the lines must not
// end up there.
TEST_F(LoggerTest, LinkPlantedByAnotherUserInAFolderTheyMayWriteIsNotFollowed)
{
    if (!qvostest::IsRoot())
    {
        GTEST_SKIP() << "planting as another user needs root";
    }
    struct Case
    {
        const char* name;
        mode_t mode;
        uid_t owner;
        gid_t group;
    };
    const Case cases[] = {
        {"group may write", 0775, 0, 65534},
        {"others may write", 0757, 0, 0},
        {"another user's folder", 0755, 65534, 65534},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string folder =
            PathOf(std::string("logs-") + std::to_string(c.mode) + "-" + std::to_string(c.owner));
        const std::string victim =
            PathOf(std::string("root-only-") + std::to_string(c.mode) + "-" + std::to_string(c.owner));
        qvostest::WriteText(victim, "root's\n");
        ASSERT_EQ(0, ::chmod(victim.c_str(), 0600));
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
        ASSERT_EQ(0, ::chown(folder.c_str(), c.owner, c.group));
        ASSERT_EQ(0, ::chmod(folder.c_str(), c.mode));
        const std::string link = folder + "/PelmoraMonitoring_Logfile.log";
        const auto planted = qvostest::RunInChild([&](int) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            {
                return 2;
            }
            return ::symlink(victim.c_str(), link.c_str()) == 0 ? 0 : 3;
        });
        ASSERT_TRUE(planted.Exited(0)) << planted.Describe();

        auto logger = MakeLogger(std::make_unique<qvapplog::LogfilePosix>());
        logger->SetLogDirectory(qvstd::Utf8ToWide(folder) + L"/");
        logger->SetLoggingEnabled(true);
        logger->Write(100, L"A::M(): not for the planted link", L"", false, 0);

        EXPECT_EQ("root's\n", qvostest::ReadText(victim));
        EXPECT_EQ(logger->GetCurrentLogFilePath(), qvstd::Utf8ToWide(folder) + L"/PelmoraMonitoring_Logfile2.log");
        EXPECT_NE(qvostest::ReadText(folder + "/PelmoraMonitoring_Logfile2.log").find("not for the planted link"),
                  std::string::npos);
    }
}

// What another user may plant in a folder anyone may write (as /tmp is,
// where the log goes without its "logfiles/" folder), as that user.
bool PlantAsNobody(const std::function<int()>& plant)
{
    const auto planted = qvostest::RunInChild([&](int) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
        {
            return 2;
        }
        return plant();
    });
    return planted.Exited(0);
}

// Another user takes the log's fixed names first in a folder anyone may
// write (a file of theirs, a link to a file only root may write): the log
// goes to a folder of this user's own there, closed to others, from the
// first line on, and stays there (its rotation too). Where that folder's
// fixed name is taken as well (a folder or a link of theirs), the folder
// gets a name nobody could take first. Nothing planted is touched.
TEST_F(LoggerTest, NamesTakenFirstInAFolderAnyoneMayWriteLeadToAFolderOfItsOwn)
{
    if (!qvostest::IsRoot())
    {
        GTEST_SKIP() << "planting as another user needs root";
    }
    struct Case
    {
        const char* name;
        // What nobody puts at "<stem>.uid0": nothing, a folder, a link.
        const char* atFolderName;
    };
    const Case cases[] = {{"the names taken", ""}, {"the folder's name too", "folder"}, {"a link there", "link"}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string open = PathOf(std::string("tmp-") + c.name);
        const std::string victim = PathOf(std::string("root-only-") + c.name);
        const std::string nobodys = PathOf(std::string("nobodys-") + c.name);
        qvostest::WriteText(victim, "root's\n");
        ASSERT_EQ(0, ::chmod(victim.c_str(), 0600));
        ASSERT_EQ(0, ::mkdir(open.c_str(), 0700));
        ASSERT_EQ(0, ::chmod(open.c_str(), 01777));
        ASSERT_EQ(0, ::mkdir(nobodys.c_str(), 0700));
        ASSERT_EQ(0, ::chown(nobodys.c_str(), 65534, 65534));
        const std::string fixedFolder = open + "/PelmoraMonitoring_Logfile.uid" + std::to_string(::geteuid());
        ASSERT_TRUE(PlantAsNobody([&] {
            qvostest::WriteText(open + "/PelmoraMonitoring_Logfile.log", "nobody's\n");
            if (::symlink(victim.c_str(), (open + "/PelmoraMonitoring_Logfile2.log").c_str()) != 0)
            {
                return 3;
            }
            if (std::string(c.atFolderName) == "folder")
            {
                return ::mkdir(fixedFolder.c_str(), 0777) == 0 ? 0 : 4;
            }
            if (std::string(c.atFolderName) == "link")
            {
                return ::symlink(nobodys.c_str(), fixedFolder.c_str()) == 0 ? 0 : 5;
            }
            return 0;
        }));

        auto logger = MakeLogger(std::make_unique<qvapplog::LogfilePosix>());
        logger->SetFallbackDirectory(qvstd::Utf8ToWide(open) + L"/");
        logger->SetLogDirectory(qvstd::Utf8ToWide(open) + L"/");
        logger->SetLoggingEnabled(true);
        logger->Write(100, L"A::M(): in a folder of its own", L"", false, 0);

        const fs::path path(qvstd::WideToUtf8(logger->GetCurrentLogFilePath()));
        const std::string folder = path.parent_path().string();
        EXPECT_EQ(path.filename().string(), "PelmoraMonitoring_Logfile.log");
        if (c.atFolderName[0] == '\0')
        {
            EXPECT_EQ(folder, fixedFolder);
        }
        else
        {
            EXPECT_EQ(folder.rfind(fixedFolder + ".", 0), 0u) << folder;
            EXPECT_EQ(folder.size(), fixedFolder.size() + 7) << folder;
        }
        struct stat info
        {
        };
        ASSERT_EQ(0, ::lstat(folder.c_str(), &info));
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_uid, ::geteuid());
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        ASSERT_EQ(0, ::lstat(path.c_str(), &info));
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_NE(qvostest::ReadText(path.string()).find("in a folder of its own"), std::string::npos);
        EXPECT_EQ(logger->GetSettings().directory, qvstd::Utf8ToWide(folder) + L"/") << "its rotation goes elsewhere";
        EXPECT_EQ("root's\n", qvostest::ReadText(victim));
        EXPECT_EQ("nobody's\n", qvostest::ReadText(open + "/PelmoraMonitoring_Logfile.log"));
        EXPECT_TRUE(fs::is_empty(nobodys));

        // A second run finds the same folder while it is its own.
        auto again = MakeLogger(std::make_unique<qvapplog::LogfilePosix>());
        again->SetFallbackDirectory(qvstd::Utf8ToWide(open) + L"/");
        again->SetLogDirectory(qvstd::Utf8ToWide(open) + L"/");
        again->SetLoggingEnabled(true);
        again->Write(100, L"A::M(): the next run", L"", false, 0);
        if (c.atFolderName[0] == '\0')
        {
            EXPECT_EQ(again->GetCurrentLogFilePath(), logger->GetCurrentLogFilePath());
        }
        EXPECT_EQ(again->GetCurrentLogFilePath().find(qvstd::Utf8ToWide(fixedFolder)), 0u);
    }
}

// The log names users and sessions: only its owner reads it, wherever it
// is. A file left readable to all by an earlier version is closed to others
// at the next open; a group an administrator gave the file keeps it, but not
// in a folder anyone may write (as /tmp is), where the log is only ever the
// owner's.
TEST_F(LoggerTest, TheLogIsTheOwnersAloneWhereverItIs)
{
    struct Case
    {
        const char* name;
        mode_t folderMode;
        int before;  // -1: no file yet
        mode_t after;
    };
    const Case cases[] = {
        {"made here", 0755, -1, 0600},
        {"left readable to all", 0755, 0644, 0600},
        {"open to all", 0755, 0666, 0600},
        {"given to a group", 0755, 0640, 0640},
        {"made in a folder open to all", 01777, -1, 0600},
        {"left readable to all in a folder open to all", 01777, 0644, 0600},
        {"given to a group in a folder open to all", 01777, 0640, 0600},
        {"with the set-group-id bit in a folder open to all", 01777, 02600, 0600},
    };
    const mode_t previous = ::umask(0);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string folder = PathOf(std::string("logs-") + c.name);
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
        ASSERT_EQ(0, ::chmod(folder.c_str(), c.folderMode));
        const std::string path = folder + "/PelmoraMonitoring_Logfile.log";
        if (c.before >= 0)
        {
            qvostest::WriteText(path, "before\n");
            ASSERT_EQ(0, ::chmod(path.c_str(), static_cast<mode_t>(c.before)));
        }
        auto logger = MakeLogger(std::make_unique<qvapplog::LogfilePosix>());
        logger->SetLogDirectory(qvstd::Utf8ToWide(folder) + L"/");
        logger->SetLoggingEnabled(true);
        logger->Write(100, L"A::M(): a user and a session", L"", false, 0);
        struct stat info
        {
        };
        ASSERT_EQ(0, ::stat(path.c_str(), &info));
        EXPECT_EQ(info.st_mode & 07777, c.after);
        EXPECT_NE(qvostest::ReadText(path).find("a user and a session"), std::string::npos);
    }
    ::umask(previous);
}

// An administrator's link in a folder only root may write is honoured.
TEST_F(LoggerTest, LinkInAFolderOnlyThisUserMayWriteIsFollowed)
{
    const std::string folder = PathOf("own-logs");
    const std::string target = PathOf("elsewhere.log");
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
    ASSERT_EQ(0, ::symlink(target.c_str(), (folder + "/PelmoraMonitoring_Logfile.log").c_str()));
    auto logger = MakeLogger(std::make_unique<qvapplog::LogfilePosix>());
    logger->SetLogDirectory(qvstd::Utf8ToWide(folder) + L"/");
    logger->SetLoggingEnabled(true);
    logger->Write(100, L"A::M(): through the administrator's link", L"", false, 0);
    EXPECT_NE(qvostest::ReadText(target).find("through the administrator's link"), std::string::npos);
}

// The log's file system fills up while the daemon logs on: a line that does
// not fit whole is not written at all (a part of it would join the next
// line), the lines that did not go in are counted, and once there is room
// again the log says how many were lost.
TEST_F(LoggerTest, LinesLostOnAFullDiskAreWholeAndCounted)
{
    const std::string small = PathOf("small");
    ASSERT_EQ(0, ::mkdir(small.c_str(), 0755));
    constexpr int kWhileFull = 60;
    auto expected = [](int i) {
        return L"A::M(): line " + std::to_wstring(i) + L" " + std::wstring(static_cast<std::size_t>(i % 7) * 13, L'x');
    };
    const qvostest::ChildResult child = qvostest::RunInChild([&](int reportFd) {
        if (!qvostest::MountSmallFileSystem(small, 64 * 1024))
        {
            return qvostest::kNoMount;
        }
        auto logger = MakeLogger(std::make_unique<qvapplog::LogfilePosix>());
        logger->SetLogDirectory(qvstd::Utf8ToWide(small) + L"/");
        logger->SetLoggingEnabled(true);
        logger->Write(100, L"A::M(): before", L"", false, 0);
        const std::string filler = qvostest::FillFileSystem(small);
        if (filler.empty())
        {
            return 3;
        }
        for (int i = 0; i < kWhileFull; ++i)
        {
            logger->Write(100, expected(i), L"", false, 0);
        }
        ::unlink(filler.c_str());
        logger->Write(100, L"A::M(): after", L"", false, 0);
        qvostest::Report(reportFd, qvostest::ReadText(small + "/PelmoraMonitoring_Logfile.log"));
        return 0;
    });
    if (child.Exited(qvostest::kNoMount))
    {
        GTEST_SKIP() << "no mount namespace for a small file system";
    }
    ASSERT_TRUE(child.Exited(0)) << child.Describe();

    const std::vector<std::wstring> lines = SplitLines(qvstd::Utf8ToWide(child.report));
    int written = 0;
    // A short notice may fit where the line before it did not: every notice
    // counts the lines lost since the one before.
    int lost = 0;
    for (std::size_t n = 0; n < lines.size(); ++n)
    {
        const std::wstring& line = lines[n];
        if (const auto at = line.find(L"A::M(): line "); at != std::wstring::npos)
        {
            const int i = std::stoi(line.substr(at + 13));
            EXPECT_EQ(qvstd::WideToUtf8(line.substr(at)), qvstd::WideToUtf8(expected(i))) << "line " << n << " is torn";
            ++written;
        }
        else if (const auto notice = line.find(L" lines lost"); notice != std::wstring::npos)
        {
            const auto number = line.rfind(L' ', notice - 1);
            lost += std::stoi(line.substr(number + 1, notice - number - 1));
        }
        else
        {
            EXPECT_TRUE(line.find(L"A::M(): before") != std::wstring::npos ||
                        line.find(L"A::M(): after") != std::wstring::npos)
                << qvstd::WideToUtf8(line);
        }
    }
    EXPECT_GT(lost, 0) << child.report;
    EXPECT_EQ(written + lost, kWhileFull) << child.report;
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[lines.size() - 2].find(L" lines lost"), std::wstring::npos);
    EXPECT_NE(lines.back().find(L"A::M(): after"), std::wstring::npos);
}

// Crash files go to the log's folder when only this user may write it, else
// to the log's own folder below it (the same one the log falls back to),
// never where someone else can put a file or link first.
TEST(PrivateLogFolderTest, CrashFilesGoWhereOnlyThisUserMayWrite)
{
    const std::string uid = std::to_string(::geteuid());
    struct Case
    {
        const char* name;
        mode_t mode;
        const char* logFile;
        bool takenByOthers;
        std::string expected;  // below the folder; "." for the folder itself
    };
    const Case cases[] = {
        {"a folder of this user's alone", 0755, "PelmoraMonitoring_Logfile.log", false, "."},
        {"open to all, as /tmp", 01777, "PelmoraMonitoring_Logfile.log", false, "PelmoraMonitoring_Logfile.uid" + uid},
        {"open to all, no log file", 01777, "", false, "PelmoraMonitoring_Logfile.uid" + uid},
        {"open to all, the log in its second file", 01777, "PelmoraMonitoring_Logfile2.log", false,
         "PelmoraMonitoring_Logfile2.uid" + uid},
        {"open to all, the own folder's name taken", 01777, "PelmoraMonitoring_Logfile.log", true,
         "PelmoraMonitoring_Logfile.uid" + uid + ".*"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const qvostest::TempDir dir;
        ASSERT_EQ(::chmod(dir.Path().c_str(), c.mode), 0);
        if (c.takenByOthers)
        {
            const std::string taken = dir / ("PelmoraMonitoring_Logfile.uid" + uid);
            fs::create_directory(taken);
            ASSERT_EQ(::chmod(taken.c_str(), 0777), 0);
        }
        const std::string logFile = *c.logFile == '\0' ? std::string() : dir / c.logFile;
        const std::string folder = qvapplog::CrashFolderFor(dir.Path(), logFile);
        if (c.expected == ".")
        {
            EXPECT_EQ(folder, dir.Path());
            continue;
        }
        const std::string prefix = dir / c.expected.substr(0, c.expected.find('*'));
        EXPECT_EQ(folder.rfind(prefix, 0), 0u) << folder;
        if (c.expected.back() != '*')
        {
            EXPECT_EQ(folder, prefix);
        }
        struct stat info
        {
        };
        ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_uid, ::geteuid());
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
    EXPECT_EQ(qvapplog::CrashFolderFor("", "x.log"), "");

    // Asked again (at every start-up step), with the fixed name still
    // taken: the folder made the first time, not another one.
    const qvostest::TempDir dir;
    ASSERT_EQ(::chmod(dir.Path().c_str(), 01777), 0);
    const std::string taken = dir / ("PelmoraMonitoring_Logfile.uid" + uid);
    fs::create_directory(taken);
    ASSERT_EQ(::chmod(taken.c_str(), 0777), 0);
    const std::string first = qvapplog::CrashFolderFor(dir.Path(), "");
    EXPECT_NE(first, taken);
    EXPECT_EQ(qvapplog::CrashFolderFor(dir.Path(), "", first), first);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 2);
}

// The log's folder open to all and the own folder's fixed name another
// user's: every start asks for the crash folder at each of its steps (the
// log folder named with a trailing slash, as the logger names it), and the
// rotation and the log's fallback ask for the own folder too. All get the
// one folder with a random name made the first time, start after start.
TEST(PrivateLogFolderTest, OneFolderOfItsOwnPerUserWhateverAsksAndHowOften)
{
    const std::string uid = std::to_string(::geteuid());
    const qvostest::TempDir dir;
    ASSERT_EQ(::chmod(dir.Path().c_str(), 01777), 0);
    const std::string taken = dir / ("PelmoraMonitoring_Logfile.uid" + uid);
    fs::create_directory(taken);
    ASSERT_EQ(::chmod(taken.c_str(), 0777), 0);
    // Someone else's folders that look like ours are not taken up.
    const std::string lookalike = taken + ".AAAAAA";
    fs::create_directory(lookalike);
    ASSERT_EQ(::chmod(lookalike.c_str(), 0700), 0);
    if (::geteuid() == 0)
    {
        ASSERT_EQ(::chown(lookalike.c_str(), 65534, 65534), 0);
    }
    else
    {
        ASSERT_EQ(::chmod(lookalike.c_str(), 0777), 0);
    }
    const std::string logFolder = dir.Path() + "/";
    const std::string logFile = dir / "PelmoraMonitoring_Logfile.log";

    std::string first;
    for (int start = 0; start < 4; ++start)
    {
        SCOPED_TRACE("start " + std::to_string(start + 1));
        // The three steps of a start, each handing on the answer before.
        std::string previous;
        for (int step = 0; step < 3; ++step)
        {
            previous = qvapplog::CrashFolderFor(logFolder, step == 0 ? std::string() : logFile, previous);
            if (first.empty())
            {
                first = previous;
            }
            EXPECT_EQ(previous, first);
        }
        EXPECT_EQ(qvapplog::MakePrivateLogFolder(logFolder, "PelmoraMonitoring_Logfile"), first);
        EXPECT_EQ(qvapplog::MakePrivateLogFolder(dir.Path(), "PelmoraMonitoring_Logfile"), first);
    }
    EXPECT_NE(first, taken);
    EXPECT_NE(first, lookalike);
    EXPECT_EQ(first.rfind(taken + ".", 0), 0u) << first;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 3)
        << "a folder more than the one of its own";
}

// ---- rotation ---------------------------------------------------------------

// A rename over the old log's name in a folder anyone may write (as /tmp
// is) replaces only what this user may lose; what another user put there
// stays as it is, whatever it is.
TEST(RenameOverOwnFileTest, ReplacesOnlyAFileOfThisUsersWhereOthersMayWrite)
{
    if (!qvostest::IsRoot())
    {
        GTEST_SKIP() << "planting as another user needs root";
    }
    struct Case
    {
        const char* name;
        mode_t folderMode;
        // What stands at the name: "", "own", "own-linked" (a second link of
        // this user's file), "file", "link", "fifo", "folder" (the last four
        // nobody's).
        std::string before;
        bool renamed;
    };
    const Case cases[] = {
        {"nothing there", 01777, "", true},
        {"an earlier file of this user's", 01777, "own", true},
        {"this user's file with a second link", 01777, "own-linked", false},
        {"another user's file", 01777, "file", false},
        {"another user's link to a file only root may write", 01777, "link", false},
        {"another user's FIFO", 01777, "fifo", false},
        {"another user's folder", 01777, "folder", false},
        {"nothing there, a folder open to all without the sticky bit", 0777, "", false},
        {"nothing there, a folder only this user may write", 0755, "", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const qvostest::TempDir dir;
        ASSERT_EQ(0, ::chmod(dir.Path().c_str(), 0755));
        const std::string folder = dir / "open";
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
        ASSERT_EQ(0, ::chmod(folder.c_str(), c.folderMode));
        const std::string from = folder + "/PelmoraMonitoring_Logfile.log";
        const std::string to = folder + "/PelmoraMonitoring_Logfile_old.log";
        const std::string victim = dir / "root-only";
        qvostest::WriteText(victim, "root's\n");
        ASSERT_EQ(0, ::chmod(victim.c_str(), 0600));
        qvostest::WriteText(from, "the log\n");
        if (c.before == "own" || c.before == "own-linked")
        {
            qvostest::WriteText(to, "earlier\n");
            if (c.before == "own-linked")
            {
                ASSERT_EQ(0, ::link(to.c_str(), (dir / "second-link").c_str()));
            }
        }
        else if (!c.before.empty())
        {
            ASSERT_TRUE(PlantAsNobody([&] {
                if (c.before == "file")
                {
                    qvostest::WriteText(to, "nobody's\n");
                    return 0;
                }
                if (c.before == "link")
                {
                    return ::symlink(victim.c_str(), to.c_str()) == 0 ? 0 : 3;
                }
                if (c.before == "fifo")
                {
                    return ::mkfifo(to.c_str(), 0666) == 0 ? 0 : 3;
                }
                return ::mkdir(to.c_str(), 0777) == 0 ? 0 : 3;
            }));
        }
        struct stat before
        {
        };
        const bool existed = ::lstat(to.c_str(), &before) == 0;

        errno = 0;
        EXPECT_EQ(qvapplog::RenameOverOwnFile(from, to), c.renamed) << std::strerror(errno);
        if (c.renamed)
        {
            EXPECT_EQ(qvostest::ReadText(to), "the log\n");
            EXPECT_FALSE(fs::exists(fs::symlink_status(from)));
            continue;
        }
        EXPECT_EQ(qvostest::ReadText(from), "the log\n") << "the log moved";
        EXPECT_EQ(qvostest::ReadText(victim), "root's\n");
        struct stat after
        {
        };
        ASSERT_EQ(::lstat(to.c_str(), &after) == 0, existed);
        if (existed)
        {
            EXPECT_EQ(after.st_ino, before.st_ino) << "what stood at the name was replaced";
            EXPECT_EQ(after.st_uid, before.st_uid);
        }
    }
}

class LoggerRotationTest : public LoggerTest
{
protected:
    void SetUp() override
    {
        settings_ = qvtesting::InMemorySettings::WithLoggingDefaults();
        settings_->Preset(qvapplog::kMaxServiceLogFileSizeKey, std::int32_t{0});  // counts as 1 MiB
        facade_ = std::shared_ptr<qvapplog::ILogSettings>(
            qvapplog::MakeApplicationLoggingSettingsFacade(settings_, qvapplog::kMaxServiceLogFileSizeKey));
        startup_ = std::make_shared<ScriptedStartupInfo>();
    }

    void Configure(LoggingImpl& logger)
    {
        logger.SetTimerFactory(timers_);
        logger.SetLogSettings(facade_);
        logger.SetStartupInfo(startup_);
        logger.SetLogLevel(100);
        logger.SetLoggingEnabled(true);
    }

    // Writes numbered lines of about 1 KiB from `first` on until a size
    // check is pending (at most `count` lines); returns the next number.
    int FillPastOneMiB(LoggingImpl& logger, int first = 0, int count = 1100)
    {
        const std::wstring filler(1000, L'x');
        const std::size_t timersBefore = timers_->timers.size();
        int i = first;
        for (; i < first + count && timers_->timers.size() == timersBefore; ++i)
        {
            logger.Write(100, L"Fill::Line(): " + std::to_wstring(i) + L" " + filler, L"", false, 0);
        }
        return i;
    }

    std::shared_ptr<qvtesting::InMemorySettings> settings_;
    std::shared_ptr<qvapplog::ILogSettings> facade_;
    std::shared_ptr<ScriptedStartupInfo> startup_;
    std::shared_ptr<ManualTimerFactory> timers_ = std::make_shared<ManualTimerFactory>();
};

// A log past 22.5 MB (the default maximum and its slack) under a larger
// configured maximum: nothing rotates it on a guess before the pool has read
// the maximum, and a process that ends without starting (a refused second
// instance, which opens the running one's log) never rotates, renames or
// cuts it, whatever the pool does.
TEST_F(LoggerRotationTest, NoRotationOnAnAssumedMaximumNorInAProcessThatEnds)
{
    struct Case
    {
        const char* name;
        bool endingSoon;
        std::int32_t maxMegabytes;
        // After the pool has run (the maximum read): the file is rotated.
        bool rotatedOnceRead;
    };
    const Case cases[] = {
        {"a starting process, maximum 100 MB", false, 100, false},
        {"a process that ends, maximum 100 MB", true, 100, false},
        {"a process that ends, maximum 1 MB", true, 1, false},
        {"a starting process, maximum 1 MB", false, 1, true},
    };
    constexpr off_t kEarlier = 24 * 1048576;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const qvostest::TempDir dir;
        const std::string currentPath = dir / "PelmoraMonitoring_Logfile.log";
        const std::string oldPath = dir / "PelmoraMonitoring_Logfile_old.log";
        qvostest::WriteText(oldPath, "the earlier rotated log\n");
        qvostest::WriteText(currentPath, "the running instance's first line\n");
        // Sparse: the size is what counts.
        ASSERT_EQ(::truncate(currentPath.c_str(), kEarlier), 0);
        struct stat before
        {
        };
        ASSERT_EQ(::stat(currentPath.c_str(), &before), 0);
        settings_->Preset(qvapplog::kMaxServiceLogFileSizeKey, c.maxMegabytes);

        timers_ = std::make_shared<ManualTimerFactory>();
        auto logger = MakeLogger(std::make_unique<qvapplog::LogfilePosix>());
        if (c.endingSoon)
        {
            logger->SetEndingSoon();
        }
        logger->SetLogDirectory(qvstd::Utf8ToWide(dir.Path()) + L"/");
        Configure(*logger);
        logger->WriteStartupInfo();
        for (int i = 0; i < 20; ++i)
        {
            logger->Write(100, L"Ending::Line(): " + std::to_wstring(i), L"", false, 0);
        }
        struct stat now
        {
        };
        ASSERT_EQ(::stat(currentPath.c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, before.st_ino) << "rotated before the maximum was read";
        EXPECT_GT(now.st_size, kEarlier) << "the lines went elsewhere, or the file was cut";
        // Compared, not printed: a rotated file holds 24 MB.
        EXPECT_TRUE(qvostest::ReadText(oldPath) == "the earlier rotated log\n") << "the old file was replaced";
        EXPECT_EQ(timers_->timers.empty(), c.endingSoon) << "the pool is asked to read the maximum";

        const auto fireAll = [this] {
            // Firing may ask for the next check.
            for (std::size_t i = 0; i < timers_->timers.size(); ++i)
            {
                timers_->timers[i]->Fire();
            }
        };
        fireAll();
        logger->Write(100, L"Ending::Line(): after the pool", L"", false, 0);
        fireAll();
        logger->Shutdown();
        const bool rotated = qvostest::ReadText(oldPath) != "the earlier rotated log\n";
        EXPECT_EQ(rotated, c.rotatedOnceRead);
        ASSERT_EQ(::stat(currentPath.c_str(), &now), 0);
        EXPECT_EQ(now.st_ino == before.st_ino, !c.rotatedOnceRead);
    }
}

TEST_F(LoggerRotationTest, RotatesPastTheMaximumIntoTheOldFileInTheSameFolder)
{
    for (const bool trailingSlash : {true, false})
    {
        SCOPED_TRACE(trailingSlash ? "folder with trailing /" : "folder without trailing /");
        const qvostest::TempDir dir;
        const std::string oldPath = dir / "PelmoraMonitoring_Logfile_old.log";
        const std::string currentPath = dir / "PelmoraMonitoring_Logfile.log";
        const std::string besideFolder = dir.Path() + "PelmoraMonitoring_Logfile_old.log";
        qvostest::WriteText(oldPath, "stale old file\n");

        timers_ = std::make_shared<ManualTimerFactory>();
        auto logger = MakeLogger(std::make_unique<qvapplog::LogfilePosix>());
        logger->SetLogDirectory(qvstd::Utf8ToWide(dir.Path()) + (trailingSlash ? L"/" : L""));
        Configure(*logger);
        int written = FillPastOneMiB(*logger);
        ASSERT_EQ(timers_->timers.size(), 1u) << "a size check was asked for";
        EXPECT_EQ(timers_->Last()->duration, boost::posix_time::milliseconds(0));
        EXPECT_EQ(qvostest::ReadText(oldPath), "stale old file\n") << "nothing is renamed on the writing thread";
        // Lines go on into the current file until the check runs.
        written = FillPastOneMiB(*logger, written, 3);
        ASSERT_TRUE(timers_->Last()->Fire());

        const bool strayOldFile = fs::exists(besideFolder);
        fs::remove(besideFolder);
        ASSERT_FALSE(strayOldFile) << "the old file went beside the folder";
        const std::string oldText = qvostest::ReadText(oldPath);
        EXPECT_EQ(oldText.find("stale old file"), std::string::npos) << "the previous old file is replaced";
        // The line that took it past 1 MiB asked for the check; three more
        // followed before the check ran.
        std::vector<std::size_t> ends;
        for (std::size_t pos = oldText.find('\n'); pos != std::string::npos; pos = oldText.find('\n', pos + 1))
        {
            ends.push_back(pos + 1);
        }
        ASSERT_GE(ends.size(), 5u);
        const std::size_t crossing = ends.size() - 4;
        EXPECT_LE(ends[crossing - 1], 1048576u);
        EXPECT_GT(ends[crossing], 1048576u);

        const std::vector<std::wstring> fresh = SplitLines(qvstd::Utf8ToWide(qvostest::ReadText(currentPath)));
        ASSERT_GE(fresh.size(), 4u);
        EXPECT_EQ(fresh[0], L"2024/03/07 09:05:02.045  4242     123456     ");
        EXPECT_EQ(fresh[1], L"Start:              2024/03/07 09:05:02.045 (UTC+1:00)");
        EXPECT_EQ(fresh[2], L"Version:            1.0.9001");
        EXPECT_EQ(fresh[3], L"");

        // No line was lost across the rotation, and lines after it go to the
        // new file.
        const std::vector<std::wstring> old = SplitLines(qvstd::Utf8ToWide(oldText));
        EXPECT_EQ(old.size(), static_cast<std::size_t>(written));
        EXPECT_EQ(fresh.size(), 4u);
        logger->Write(100, L"After::Rotation(): next", L"", false, 0);
        EXPECT_NE(qvostest::ReadText(currentPath).find("After::Rotation(): next"), std::string::npos);
        EXPECT_EQ(logger->GetCurrentLogFilePath(), qvstd::Utf8ToWide(currentPath));
        EXPECT_FALSE(logger->IsPaused());
        logger->Shutdown();
    }
}

// The log file itself, with a tap on the size reads: the next read runs
// `onSize` after the size is taken, as another thread would right after.
class TappedLogfile : public qvapplog::ILogfile
{
public:
    bool Open(const std::wstring& path, bool flag) override { return inner_.Open(path, flag); }
    void Close() override { inner_.Close(); }
    bool WriteLine(const std::wstring& text) override { return inner_.WriteLine(text); }
    std::int64_t GetSize() override
    {
        const std::int64_t size = inner_.GetSize();
        if (const std::function<void()> tap = std::exchange(onSize, nullptr))
        {
            tap();
        }
        return size;
    }
    std::wstring GetPath() override { return inner_.GetPath(); }
    void OnOpened() override { inner_.OnOpened(); }

    std::function<void()> onSize;

private:
    qvapplog::LogfilePosix inner_;
};

// The pool has read the size that asks for a rotation when a writer passes
// the hard bound and rotates on its own thread first. The pool's rotation
// that follows must not rename the new, short file over the old one the
// writer made: the lines before the rotation stay in the old file.
TEST_F(LoggerRotationTest, APoolRotationAfterTheWritersOwnLeavesTheOldFileAlone)
{
    const qvostest::TempDir dir;
    const std::string oldPath = dir / "PelmoraMonitoring_Logfile_old.log";
    const std::string currentPath = dir / "PelmoraMonitoring_Logfile.log";
    auto file = std::make_unique<TappedLogfile>();
    TappedLogfile& tapped = *file;
    auto logger = MakeLogger(std::move(file));
    logger->SetLogDirectory(qvstd::Utf8ToWide(dir.Path()));
    Configure(*logger);
    int written = FillPastOneMiB(*logger);
    ASSERT_EQ(timers_->timers.size(), 1u) << "a size check was asked for";

    bool writerRotated = false;
    tapped.onSize = [&] {
        const std::wstring filler(1000, L'w');
        for (int i = 0; i < 4000 && !fs::exists(oldPath); ++i)
        {
            logger->Write(100, L"Fill::Line(): " + std::to_wstring(written++) + L" " + filler, L"", false, 0);
        }
        writerRotated = fs::exists(oldPath);
    };
    ASSERT_TRUE(timers_->Last()->Fire());
    ASSERT_TRUE(writerRotated) << "the writer did not rotate past the hard bound";

    const std::string oldText = qvostest::ReadText(oldPath);
    EXPECT_NE(oldText.find("Fill::Line(): 0 "), std::string::npos)
        << "the old file lost the lines before the rotation: " << oldText.substr(0, 300);
    EXPECT_GT(oldText.size(), 1048576u);
    const std::string currentText = qvostest::ReadText(currentPath);
    EXPECT_NE(currentText.find("rotated at once"), std::string::npos) << currentText.substr(0, 300);
    EXPECT_LT(currentText.size(), 1048576u);
    // The writer left the start-up block to the pool, which found its own
    // rotation done already: the block still follows, once the pool has
    // done what it was asked.
    for (std::size_t checked = 0; checked < timers_->timers.size() && checked < 10; ++checked)
    {
        timers_->timers[checked]->Fire();
    }
    logger->Write(100, L"After::Rotation(): next", L"", false, 0);
    const std::string after = qvostest::ReadText(currentPath);
    const std::size_t block = after.find("Version:            1.0.9001");
    EXPECT_NE(block, std::string::npos) << "the new file has no start-up block: " << after.substr(0, 600);
    EXPECT_LT(block, after.find("After::Rotation(): next"));
    EXPECT_NE(after.find("After::Rotation(): next"), std::string::npos);
    EXPECT_FALSE(logger->IsPaused());
    logger->Shutdown();
}

// A writer past the hard bound while the pool is starved, and the file at
// the log's name is not the one it writes any more: the name is within the
// bound, so nothing is renamed, but the lines go on at the name; the file
// it wrote stops at its bound.
TEST_F(LoggerRotationTest, AWriterPastTheBoundGoesOnAtTheLogsNameWhenTheFileThereChanged)
{
    struct Case
    {
        const char* name;
        // Something else took the file away from the log's name: moved
        // aside, with a new empty file made (as a log-rotating tool does),
        // or removed.
        bool madeAnew;
    };
    const Case cases[] = {
        {"moved aside, a new file made at the name", true},
        {"removed", false},
    };
    constexpr std::int64_t kBound = 1048576 + LoggingImpl::kMinRotationSlackBytes;
    const std::wstring filler(1000, L'm');
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const qvostest::TempDir dir;
        const std::string current = dir / "PelmoraMonitoring_Logfile.log";
        const std::string aside = dir / "PelmoraMonitoring_Logfile.log.1";
        timers_ = std::make_shared<ManualTimerFactory>();
        auto logger = MakeLogger(std::make_unique<qvapplog::LogfilePosix>());
        logger->SetLogDirectory(qvstd::Utf8ToWide(dir.Path()));
        Configure(*logger);
        // The pool reads the maximum once; its later checks never run.
        FillPastOneMiB(*logger);
        ASSERT_TRUE(timers_->Last()->Fire());
        for (int i = 0; i < 1300; ++i)
        {
            logger->Write(100, L"Before::Line(): " + std::to_wstring(i) + L" " + filler, L"", false, 0);
        }
        ASSERT_GT(fs::file_size(current), 1048576u);
        ASSERT_LT(static_cast<std::int64_t>(fs::file_size(current)), kBound);

        if (c.madeAnew)
        {
            fs::rename(current, aside);
            qvostest::WriteText(current, "");
        }
        else
        {
            fs::create_hard_link(current, aside);
            fs::remove(current);
        }
        for (int i = 0; i < 2500; ++i)
        {
            logger->Write(100, L"Moved::Line(): " + std::to_wstring(i) + L" " + filler, L"", false, 0);
        }
        logger->Write(100, L"Moved::Last(): done", L"", false, 0);
        EXPECT_LE(static_cast<std::int64_t>(fs::file_size(aside)), kBound + 4096) << "the file aside grew on";
        const std::string atName = qvostest::ReadText(current);
        EXPECT_NE(atName.find("Moved::Last(): done"), std::string::npos) << "the last line is not at the name";
        EXPECT_EQ(atName.find("lines lost"), std::string::npos) << atName.substr(0, 300);
        for (const auto& entry : fs::directory_iterator(dir.Path()))
        {
            EXPECT_FALSE(fs::is_directory(entry.path())) << "a folder was made: " << entry.path();
        }
        logger->Shutdown();
    }
}

// Counts the calls that reach the settings.
class CountingLogSettings : public qvapplog::ILogSettings
{
public:
    explicit CountingLogSettings(std::shared_ptr<qvapplog::ILogSettings> inner) : inner_(std::move(inner)) {}
    std::int32_t GetLogLevel() override { return ++calls, inner_->GetLogLevel(); }
    std::int32_t GetDefaultLogLevel() override { return ++calls, inner_->GetDefaultLogLevel(); }
    std::wstring GetLogLevelVerboseStarted() override { return ++calls, inner_->GetLogLevelVerboseStarted(); }
    std::wstring GetDefaultLogLevelVerboseStarted() override
    {
        return ++calls, inner_->GetDefaultLogLevelVerboseStarted();
    }
    bool IsLoggingPaused() override { return ++calls, inner_->IsLoggingPaused(); }
    std::int32_t GetMaxLogFileSize() override { return ++calls, inner_->GetMaxLogFileSize(); }
    void SetLogLevel(std::int32_t level) override { ++calls, inner_->SetLogLevel(level); }
    void SetLogLevelVerboseStarted(const std::wstring& text) override
    {
        ++calls, inner_->SetLogLevelVerboseStarted(text);
    }
    void SetLoggingPaused(bool paused) override { ++calls, inner_->SetLoggingPaused(paused); }

    std::atomic<int> calls{0};

private:
    std::shared_ptr<qvapplog::ILogSettings> inner_;
};

TEST_F(LoggerRotationTest, WritingThreadsNeverCallTheSettings)
{
    auto counting = std::make_shared<CountingLogSettings>(facade_);
    facade_ = counting;
    settings_->Preset(qvapplog::kMaxServiceLogFileSizeKey, std::int32_t{2});
    auto logger = MakeFileLogger();
    Configure(*logger);

    // Past 1 MiB a check is asked for; it finds the file below 2 MiB.
    int next = FillPastOneMiB(*logger);
    EXPECT_EQ(counting->calls.load(), 0);
    ASSERT_TRUE(timers_->Last()->Fire());
    EXPECT_EQ(counting->calls.load(), 1);
    EXPECT_FALSE(fs::exists(PathOf("PelmoraMonitoring_Logfile_old.log")));

    // The maximum read is kept for a minute: no further checks until the
    // file passes it.
    next = FillPastOneMiB(*logger, next, 1200);
    ASSERT_EQ(timers_->timers.size(), 2u);
    EXPECT_GT(fs::file_size(PathOf("PelmoraMonitoring_Logfile.log")), 2u * 1048576u);
    EXPECT_EQ(counting->calls.load(), 1);
    ASSERT_TRUE(timers_->Last()->Fire());
    EXPECT_TRUE(fs::exists(PathOf("PelmoraMonitoring_Logfile_old.log")));

    // After a minute the maximum is read again.
    settings_->Preset(qvapplog::kMaxServiceLogFileSizeKey, std::int32_t{0});
    AdvanceTicks(LoggingImpl::kMaxSizeRereadMs);
    FillPastOneMiB(*logger, next, 1100);
    ASSERT_EQ(timers_->timers.size(), 3u);
    logger->Shutdown();
}

TEST_F(LoggerRotationTest, NoRotationWithoutTheSizeCheck)
{
    auto logger = MakeFileLogger();
    logger->SetLogSettings(facade_);
    logger->SetLogLevel(100);
    logger->SetLoggingEnabled(true);
    FillPastOneMiB(*logger);
    EXPECT_FALSE(fs::exists(PathOf("PelmoraMonitoring_Logfile_old.log")));
}

// A folder at the old name that holds a file cannot be replaced, neither
// in the log's folder nor in the log's own folder below it, where the old
// file goes when something stands at the old name: no rotation can be had.
void BlockEveryOldName(const std::string& folder)
{
    const std::string own = folder + "/PelmoraMonitoring_Logfile.uid" + std::to_string(::geteuid());
    fs::create_directory(own);
    fs::permissions(own, fs::owner_all);
    for (const std::string& where : {folder, own})
    {
        // An old file of an earlier rotation makes way.
        fs::remove(where + "/PelmoraMonitoring_Logfile_old.log");
        fs::create_directory(where + "/PelmoraMonitoring_Logfile_old.log");
        qvostest::WriteText(where + "/PelmoraMonitoring_Logfile_old.log/blocker", "x");
    }
}

void UnblockEveryOldName(const std::string& folder)
{
    fs::remove_all(folder + "/PelmoraMonitoring_Logfile_old.log");
    fs::remove_all(folder + "/PelmoraMonitoring_Logfile.uid" + std::to_string(::geteuid()));
}

TEST_F(LoggerRotationTest, FailedRotationKeepsLoggingAndRetriesWithBackOff)
{
    BlockEveryOldName(dir_.Path());

    auto logger = MakeFileLogger();
    Configure(*logger);
    const int next = FillPastOneMiB(*logger);
    FillPastOneMiB(*logger, next, 20);
    ASSERT_EQ(timers_->timers.size(), 1u) << "one pending check, however many lines passed the maximum";
    ASSERT_TRUE(timers_->Last()->Fire());

    ASSERT_EQ(timers_->timers.size(), 2u);
    EXPECT_EQ(timers_->Last()->duration, boost::posix_time::milliseconds(100));
    EXPECT_FALSE(logger->IsPaused());
    logger->Write(100, L"A::M(): after the failure", L"", false, 0);
    const std::wstring current = ReadLog("PelmoraMonitoring_Logfile.log");
    EXPECT_NE(current.find(L"!! LoggingImpl::RotateLogFile(): rotating the log file failed: "), std::wstring::npos);
    EXPECT_NE(current.find(L"next try in 100 ms"), std::wstring::npos);
    EXPECT_NE(current.find(L"A::M(): after the failure"), std::wstring::npos);

    const long expected[] = {200, 400, 800};
    for (const long delay : expected)
    {
        ASSERT_TRUE(timers_->Last()->Fire());
        EXPECT_EQ(timers_->Last()->duration, boost::posix_time::milliseconds(delay));
    }
    EXPECT_EQ(timers_->timers.size(), 5u);

    UnblockEveryOldName(dir_.Path());
    ASSERT_TRUE(timers_->Last()->Fire());
    EXPECT_EQ(timers_->timers.size(), 5u) << "no retry after success";
    EXPECT_TRUE(fs::is_regular_file(PathOf("PelmoraMonitoring_Logfile_old.log")));
    EXPECT_EQ(SplitLines(ReadLog("PelmoraMonitoring_Logfile.log"))[1].rfind(L"Start:", 0), 0u);
    EXPECT_FALSE(logger->IsPaused());
    logger->Shutdown();
}

TEST_F(LoggerRotationTest, StopRotationCancelsThePendingRetry)
{
    BlockEveryOldName(dir_.Path());
    auto logger = MakeFileLogger();
    Configure(*logger);
    const int next = FillPastOneMiB(*logger);
    ASSERT_TRUE(timers_->Last()->Fire());
    ASSERT_EQ(timers_->timers.size(), 2u);

    logger->StopRotation();
    EXPECT_TRUE(timers_->Last()->cancelled);
    EXPECT_FALSE(timers_->Last()->Fire());
    FillPastOneMiB(*logger, next, 10);
    EXPECT_EQ(timers_->timers.size(), 2u) << "the size check is off";
}

// Lines flood in from many threads while the pool that rotates is busy with
// other work (its timers do not fire) or runs as usual, and something of
// another user's may stand at the old name in a folder open to all (as
// /tmp is): the live file never passes its bound (the maximum and a slack),
// the rotation never fails, and whatever was planted stays as it is.
TEST_F(LoggerRotationTest, TheLogStaysWithinItsBoundUnderAFloodWhateverStandsAtTheOldName)
{
    struct Case
    {
        const char* name;
        bool poolStarved;
        bool planted;
        // The own folder's fixed name is taken as well: a folder with a
        // random name is made, once, however many rotations follow.
        bool ownTaken;
    };
    const Case cases[] = {
        {"the pool starved, nothing at the old name", true, false, false},
        {"the pool starved, another user's folder at the old name", true, true, false},
        {"the pool running, another user's folder at the old name", false, true, false},
        {"the pool starved, the own folder's name taken too", true, true, true},
    };
    constexpr std::int64_t kMax = 1048576;
    constexpr std::int64_t kBound = kMax + LoggingImpl::kMinRotationSlackBytes;
    constexpr int kThreads = 8;
    // Some 6 MiB a case, three times the bound.
    constexpr int kLines = 800;
    const std::wstring filler(1000, L'f');
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const qvostest::TempDir dir;
        const std::string current = dir / "PelmoraMonitoring_Logfile.log";
        const std::string planted = dir / "PelmoraMonitoring_Logfile_old.log";
        const std::string own = dir / ("PelmoraMonitoring_Logfile.uid" + std::to_string(::geteuid()));
        if (c.planted)
        {
            ASSERT_EQ(::chmod(dir.Path().c_str(), 01777), 0);
            fs::create_directory(planted);
            qvostest::WriteText(planted + "/theirs", "nobody's");
            if (::geteuid() == 0)
            {
                ASSERT_EQ(::chown((planted + "/theirs").c_str(), 65534, 65534), 0);
                ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
            }
        }
        if (c.ownTaken)
        {
            fs::create_directory(own);
            ASSERT_EQ(::chmod(own.c_str(), 0777), 0);
        }
        timers_ = std::make_shared<ManualTimerFactory>();
        auto logger = MakeLogger(std::make_unique<qvapplog::LogfilePosix>());
        logger->SetLogDirectory(qvstd::Utf8ToWide(dir.Path()) + L"/");
        // The pool got to read the maximum once (and rotate), as a running
        // pool has long done when a flood comes: until it has, the bound is
        // the assumed maximum's. Starved, it never gets to it again; else
        // the real pool checks the size from then on.
        Configure(*logger);
        FillPastOneMiB(*logger);
        ASSERT_TRUE(timers_->Last()->Fire());
        if (!c.poolStarved)
        {
            logger->SetTimerFactory(nullptr);
        }

        std::atomic<std::int64_t> largest{0};
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t)
        {
            writers.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i)
                {
                    logger->Write(100,
                                  L"Flood::Line(): " + std::to_wstring(t) + L" " + std::to_wstring(i) + L" " + filler,
                                  L"", false, 0);
                    boost::system::error_code ec;
                    const auto size = static_cast<std::int64_t>(fs::file_size(current, ec));
                    std::int64_t seen = largest.load();
                    while (!ec && size > seen && !largest.compare_exchange_weak(seen, size))
                    {
                    }
                }
            });
        }
        for (std::thread& writer : writers)
        {
            writer.join();
        }
        logger->Shutdown();

        // A line of each thread may land between the last check and the
        // rename.
        EXPECT_LE(largest.load(), kBound + kThreads * 4096) << "the live file passed its bound";
        EXPECT_GT(largest.load(), kMax / 2) << "the flood did not flood";
        std::vector<std::string> madeFolders;
        for (const auto& entry : fs::directory_iterator(dir.Path()))
        {
            if (entry.path().filename().string().rfind("PelmoraMonitoring_Logfile.uid", 0) == 0 &&
                entry.path().string() != own)
            {
                madeFolders.push_back(entry.path().string());
            }
        }
        ASSERT_EQ(madeFolders.size(), c.ownTaken ? 1u : 0u) << "one own folder for all rotations";
        const std::string ownUsed = c.ownTaken ? madeFolders.front() : own;
        const std::string oldFile = c.planted ? ownUsed + "/PelmoraMonitoring_Logfile_old.log" : planted;
        ASSERT_TRUE(fs::is_regular_file(oldFile)) << "no rotation";
        EXPECT_LE(static_cast<std::int64_t>(fs::file_size(oldFile)), kBound + kThreads * 4096);
        const std::wstring live = qvstd::Utf8ToWide(qvostest::ReadText(current));
        EXPECT_EQ(live.find(L"rotating the log file failed"), std::wstring::npos);
        if (c.planted)
        {
            EXPECT_EQ(qvostest::ReadText(planted + "/theirs"), "nobody's") << "the planted folder was touched";
            struct stat info
            {
            };
            ASSERT_EQ(::stat(ownUsed.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0700u) << "the old file is where others may reach it";
        }
    }
}

// The old log goes into the log's own folder by a descriptor of that folder,
// checked once open: in a folder anyone may write without the sticky bit
// (a "logfiles/" left 0777), another user may have swapped the folder for a
// link to a folder of theirs, or for a folder of their own, meanwhile.
TEST(RenameOverOwnFileTest, IntoTheOwnFolderOnlyWhileItIsThisUsersAndClosed)
{
    if (!qvostest::IsRoot())
    {
        GTEST_SKIP() << "planting as another user needs root";
    }
    struct Case
    {
        const char* name;
        // At the own folder's name: "own" (this user's, 0700), "open" (this
        // user's, 0755), nobody's "link" to their folder, nobody's "folder".
        std::string at;
        bool renamed;
    };
    const Case cases[] = {
        {"this user's closed folder", "own", true},
        {"this user's folder others may read", "open", false},
        {"another user's link to their folder", "link", false},
        {"another user's folder", "folder", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const qvostest::TempDir dir;
        ASSERT_EQ(0, ::chmod(dir.Path().c_str(), 0755));
        const std::string open = dir / "open";
        ASSERT_EQ(0, ::mkdir(open.c_str(), 0700));
        ASSERT_EQ(0, ::chmod(open.c_str(), 0777));
        const std::string from = open + "/PelmoraMonitoring_Logfile.log";
        const std::string own = open + "/PelmoraMonitoring_Logfile.uid0";
        const std::string theirs = open + "/theirs";
        qvostest::WriteText(from, "the log\n");
        ASSERT_TRUE(PlantAsNobody([&] { return ::mkdir(theirs.c_str(), 0777) == 0 ? 0 : 3; }));
        if (c.at == "own" || c.at == "open")
        {
            ASSERT_EQ(0, ::mkdir(own.c_str(), c.at == "own" ? 0700 : 0755));
        }
        else
        {
            ASSERT_TRUE(PlantAsNobody([&] {
                return (c.at == "link" ? ::symlink(theirs.c_str(), own.c_str()) : ::mkdir(own.c_str(), 0777)) == 0 ? 0
                                                                                                                   : 3;
            }));
        }
        EXPECT_EQ(qvapplog::RenameIntoOwnClosedFolder(from, own, "PelmoraMonitoring_Logfile_old.log"), c.renamed);
        EXPECT_EQ(fs::exists(fs::symlink_status(from)), !c.renamed);
        EXPECT_TRUE(fs::is_empty(theirs)) << "the log went into another user's folder";
        if (c.renamed)
        {
            EXPECT_EQ(qvostest::ReadText(own + "/PelmoraMonitoring_Logfile_old.log"), "the log\n");
        }
        else if (c.at == "folder")
        {
            EXPECT_TRUE(fs::is_empty(own)) << "the log went into another user's folder";
        }
    }
}

// The log in a folder anyone may write (as /tmp is) passes its maximum
// while another user has put something at the old log's name: the rotation
// leaves it as it is and moves the log to the log's own folder there,
// closed to others; an earlier old file of this user's is replaced where it
// is. The log found readable to all is the owner's alone from its open on,
// and so is the old file it becomes.
TEST_F(LoggerRotationTest, RotationWhereOthersMayWriteReplacesOnlyAnOldFileOfItsOwn)
{
    if (!qvostest::IsRoot())
    {
        GTEST_SKIP() << "planting as another user needs root";
    }
    struct Case
    {
        const char* name;
        // "", "own", or nobody's "file", "link", "fifo".
        std::string before;
        bool inOwnFolder;
    };
    const Case cases[] = {
        {"nothing at the old name", "", false},
        {"an earlier old file of this user's", "own", false},
        {"another user's file at the old name", "file", true},
        {"another user's link at the old name", "link", true},
        {"another user's FIFO at the old name", "fifo", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const qvostest::TempDir dir;
        ASSERT_EQ(0, ::chmod(dir.Path().c_str(), 0755));
        const std::string folder = dir / "open";
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
        ASSERT_EQ(0, ::chmod(folder.c_str(), 01777));
        const std::string current = folder + "/PelmoraMonitoring_Logfile.log";
        const std::string planted = folder + "/PelmoraMonitoring_Logfile_old.log";
        const std::string victim = dir / "root-only";
        qvostest::WriteText(victim, "root's\n");
        ASSERT_EQ(0, ::chmod(victim.c_str(), 0600));
        qvostest::WriteText(current, "an earlier run's line\n");
        ASSERT_EQ(0, ::chmod(current.c_str(), 0644));
        if (c.before == "own")
        {
            qvostest::WriteText(planted, "the earlier old file\n");
        }
        else if (!c.before.empty())
        {
            ASSERT_TRUE(PlantAsNobody([&] {
                if (c.before == "file")
                {
                    qvostest::WriteText(planted, "nobody's\n");
                    return ::chmod(planted.c_str(), 0666) == 0 ? 0 : 3;
                }
                if (c.before == "link")
                {
                    return ::symlink(victim.c_str(), planted.c_str()) == 0 ? 0 : 3;
                }
                return ::mkfifo(planted.c_str(), 0666) == 0 ? 0 : 3;
            }));
        }
        timers_ = std::make_shared<ManualTimerFactory>();
        auto logger = MakeLogger(std::make_unique<qvapplog::LogfilePosix>());
        logger->SetLogDirectory(qvstd::Utf8ToWide(folder) + L"/");
        Configure(*logger);
        FillPastOneMiB(*logger);
        ASSERT_TRUE(timers_->Last()->Fire());
        logger->Write(100, L"After::Rotation(): next", L"", false, 0);
        logger->Shutdown();

        const std::string own = folder + "/PelmoraMonitoring_Logfile.uid" + std::to_string(::geteuid());
        const std::string oldFile = c.inOwnFolder ? own + "/PelmoraMonitoring_Logfile_old.log" : planted;
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(oldFile))) << "no rotation to " << oldFile;
        EXPECT_NE(qvostest::ReadText(oldFile).find("an earlier run's line"), std::string::npos);
        struct stat info
        {
        };
        ASSERT_EQ(::lstat(oldFile.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, ::geteuid());
        EXPECT_EQ(info.st_mode & 07777, 0600u) << "the old file is readable to others";
        ASSERT_EQ(::lstat(current.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u) << "the new log is readable to others";
        EXPECT_NE(qvostest::ReadText(current).find("After::Rotation(): next"), std::string::npos);
        EXPECT_EQ(qvostest::ReadText(victim), "root's\n");
        if (c.before == "file")
        {
            EXPECT_EQ(qvostest::ReadText(planted), "nobody's\n");
            ASSERT_EQ(::lstat(planted.c_str(), &info), 0);
            EXPECT_EQ(info.st_uid, 65534u);
        }
        else if (c.before == "link")
        {
            EXPECT_TRUE(fs::is_symlink(planted));
        }
        else if (c.before == "fifo")
        {
            ASSERT_EQ(::lstat(planted.c_str(), &info), 0);
            EXPECT_TRUE(S_ISFIFO(info.st_mode));
        }
        if (c.inOwnFolder)
        {
            ASSERT_EQ(::lstat(own.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0700u);
        }
    }
}

// Where others may write, the live log's name can come to hold another
// user's entry (the log removed by a cleaner, or moved away, and a file or
// FIFO put there): the rotation renames only the file the log wrote, never
// that entry over the old log, which stays the daemon's own.
TEST_F(LoggerRotationTest, RotationNeverRenamesAnotherUsersEntryAtTheLogsName)
{
    if (!qvostest::IsRoot())
    {
        GTEST_SKIP() << "planting as another user needs root";
    }
    for (const std::string kind : {"file", "fifo"})
    {
        SCOPED_TRACE(kind);
        const qvostest::TempDir dir;
        ASSERT_EQ(0, ::chmod(dir.Path().c_str(), 0755));
        const std::string folder = dir / "open";
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
        ASSERT_EQ(0, ::chmod(folder.c_str(), 01777));
        const std::string current = folder + "/PelmoraMonitoring_Logfile.log";
        const std::string old = folder + "/PelmoraMonitoring_Logfile_old.log";
        qvostest::WriteText(old, "the daemon's old log\n");
        ASSERT_EQ(0, ::chmod(old.c_str(), 0600));
        timers_ = std::make_shared<ManualTimerFactory>();
        auto logger = MakeLogger(std::make_unique<qvapplog::LogfilePosix>());
        logger->SetLogDirectory(qvstd::Utf8ToWide(folder) + L"/");
        Configure(*logger);
        logger->Write(100, L"Before::Plant(): a line", L"", false, 0);
        ASSERT_TRUE(fs::is_regular_file(current));

        // A cleaner removes the live log; nobody puts their own entry there,
        // larger than the bound.
        ASSERT_EQ(0, ::unlink(current.c_str()));
        ASSERT_TRUE(PlantAsNobody([&] {
            if (kind == "fifo")
            {
                return ::mkfifo(current.c_str(), 0666) == 0 ? 0 : 3;
            }
            qvostest::WriteText(current, std::string(2 * 1024 * 1024, 'n'));
            return ::chmod(current.c_str(), 0666) == 0 ? 0 : 3;
        }));
        FillPastOneMiB(*logger);
        if (!timers_->timers.empty())
        {
            timers_->Last()->Fire();
        }
        logger->Write(100, L"After::Plant(): next", L"", false, 0);
        logger->Shutdown();

        struct stat info
        {
        };
        ASSERT_EQ(::lstat(old.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode)) << "another user's entry took the old log's place";
        EXPECT_EQ(info.st_uid, ::geteuid()) << "another user's file took the old log's place";
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        ASSERT_EQ(::lstat(current.c_str(), &info), 0) << "the planted entry was moved";
        EXPECT_EQ(info.st_uid, 65534u);
        if (kind == "file")
        {
            EXPECT_EQ(info.st_size, 2 * 1024 * 1024);
        }
        else
        {
            EXPECT_TRUE(S_ISFIFO(info.st_mode));
        }
    }
}

// With no rotation to be had at all (every old name blocked) and the pool
// starved, the file stops at its bound: the lines past it are counted, not
// written, and said once a rotation succeeds; the writing thread tries
// again at most once a second.
TEST_F(LoggerRotationTest, PastTheBoundWithNoRotationToBeHadLinesAreCountedNotWritten)
{
    auto logger = MakeFileLogger();
    Configure(*logger);
    const int next = FillPastOneMiB(*logger);
    ASSERT_TRUE(timers_->Last()->Fire());  // the maximum is read: 1 MiB
    BlockEveryOldName(dir_.Path());
    const std::string current = PathOf("PelmoraMonitoring_Logfile.log");
    constexpr std::int64_t kBound = 1048576 + LoggingImpl::kMinRotationSlackBytes;
    const std::wstring filler(1000, L'x');
    for (int i = 0; i < 3000; ++i)
    {
        logger->Write(100, L"Fill::Line(): " + std::to_wstring(next + i) + L" " + filler, L"", false, 0);
    }
    const auto stuckAt = static_cast<std::int64_t>(fs::file_size(current));
    EXPECT_LE(stuckAt, kBound + 4096);
    EXPECT_GT(stuckAt, kBound - 4096);

    // Within the second no further attempt, and nothing is written.
    UnblockEveryOldName(dir_.Path());
    logger->Write(100, L"Held::Back(): within the second", L"", false, 0);
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(current)), stuckAt);
    AdvanceTicks(LoggingImpl::kInlineRotationRetryMs);
    logger->Write(100, L"Goes::In(): after the second", L"", false, 0);
    EXPECT_TRUE(fs::is_regular_file(PathOf("PelmoraMonitoring_Logfile_old.log")));
    const std::wstring fresh = ReadLog("PelmoraMonitoring_Logfile.log");
    EXPECT_NE(fresh.find(L"rotated at once, the start-up block follows"), std::wstring::npos);
    const std::size_t lost = fresh.find(L"lines lost");
    ASSERT_NE(lost, std::wstring::npos) << fresh;
    EXPECT_LT(lost, fresh.find(L"Goes::In(): after the second"));
    EXPECT_EQ(fresh.find(L"Held::Back()"), std::wstring::npos);
    // The pool, once it runs, puts the start-up block in the new file.
    ASSERT_TRUE(timers_->Last()->Fire());
    EXPECT_NE(ReadLog("PelmoraMonitoring_Logfile.log").find(L"\nStart:"), std::wstring::npos);
    logger->Shutdown();
}

TEST_F(LoggerRotationTest, ProcessWideLoggerReportsThePauseOutsideItsLineLock)
{
    HookRestorer restore;
    auto logger = MakeFileLogger();
    LoggingImpl::MakeGlobal(logger);

    // As the settings object does: the observer forwards the value to the
    // front end. Meanwhile another thread logs; it must not wait for the
    // rotating thread.
    std::vector<bool> reported;
    int otherThreadDone = 0;
    settings_->Observe(qvapplog::kLoggingIsPausedKey, [&](const qvsettingsapi::SettingValue& value) {
        reported.push_back(std::get<bool>(value));
        qvlogging::SetLoggingPaused(std::get<bool>(value));
        std::promise<void> done;
        std::future<void> finished = done.get_future();
        std::thread([logger, done = std::move(done)]() mutable {
            logger->Write(100, L"Other::Thread(): during the rotation", L"", false, 0);
            done.set_value();
        }).detach();
        if (finished.wait_for(std::chrono::seconds(60)) == std::future_status::ready)
        {
            ++otherThreadDone;
        }
    });
    Configure(*logger);
    FillPastOneMiB(*logger);
    EXPECT_TRUE(reported.empty()) << "the writing thread does not rotate";
    ASSERT_TRUE(timers_->Last()->Fire());

    EXPECT_EQ(reported, (std::vector<bool>{true, false}));
    EXPECT_EQ(otherThreadDone, 2);
    EXPECT_FALSE(logger->IsPaused());
    EXPECT_FALSE(settings_->GetBool(qvapplog::kLoggingIsPausedKey));
    EXPECT_TRUE(fs::exists(PathOf("PelmoraMonitoring_Logfile_old.log")));
    // The line kept during the rotation follows the new file's start-up
    // block.
    const std::wstring fresh = ReadLog("PelmoraMonitoring_Logfile.log");
    ASSERT_NE(fresh.find(L"Other::Thread(): during the rotation"), std::wstring::npos);
    EXPECT_LT(fresh.find(L"\nStart:"), fresh.find(L"Other::Thread(): during the rotation"));
    logger->Shutdown();
    logger->SetLoggingEnabled(false);
}

TEST_F(LoggerRotationTest, ManyThreadsWriteWhileTheFileRotatesOnThePool)
{
    auto logger = MakeFileLogger();
    logger->SetLogSettings(facade_);
    logger->SetStartupInfo(startup_);
    logger->SetLogLevel(100);
    logger->SetLoggingEnabled(true);

    constexpr int kThreads = 8;
    constexpr int kLines = 800;
    const std::wstring filler(400, L'z');
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
    {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i)
            {
                logger->Write(100, L"W::L(): " + std::to_wstring(t) + L" " + std::to_wstring(i) + L" " + filler, L"",
                              false, 0);
                if (i % 200 == 0)
                {
                    logger->SetPaused(true);
                    logger->SetPaused(false);
                }
            }
        });
    }
    for (std::thread& writer : writers)
    {
        writer.join();
    }
    logger->Shutdown();

    // Whatever the pool managed meanwhile, each file holds whole lines and
    // each writer's lines in order.
    for (const char* name : {"PelmoraMonitoring_Logfile.log", "PelmoraMonitoring_Logfile_old.log"})
    {
        std::vector<int> last(kThreads, -1);
        for (const std::wstring& line : SplitLines(ReadLog(name)))
        {
            const auto pos = line.find(L"W::L(): ");
            if (pos == std::wstring::npos)
            {
                continue;
            }
            int t = 0;
            int i = 0;
            ASSERT_EQ(std::swscanf(line.c_str() + pos, L"W::L(): %d %d", &t, &i), 2) << qvstd::WideToUtf8(line);
            ASSERT_TRUE(t >= 0 && t < kThreads);
            EXPECT_GT(i, last[t]) << name;
            last[t] = i;
            EXPECT_EQ(line.size(), pos + 8 + std::to_wstring(t).size() + 1 + std::to_wstring(i).size() + 1 + 400);
        }
    }
}

// ---- start-up block ---------------------------------------------------------

TEST_F(LoggerTest, StartupBlockIsWrittenPastTheLevelWithoutChangingIt)
{
    auto logger = MakeMemoryLogger();
    auto startup = std::make_shared<ScriptedStartupInfo>();
    logger->SetStartupInfo(startup);
    logger->SetLogLevel(300);
    int levelDuringBlock = -1;
    logger->SetLineFilter([&](const std::wstring& text) {
        if (text.find(L"Start:") != std::wstring::npos)
        {
            levelDuringBlock = logger->GetLogLevel();
        }
        return false;
    });

    // Kept while undecided, and still written once the level is 300.
    logger->WriteStartupInfo();
    logger->SetLoggingEnabled(true);
    logger->WriteStartupInfo();

    EXPECT_EQ(levelDuringBlock, 300);
    EXPECT_EQ(logger->GetLogLevel(), 300);
    const std::wstring block =
        L"2024/03/07 09:05:02.045  4242     123456     \n"
        L"Start:              2024/03/07 09:05:02.045 (UTC+1:00)\n"
        L"Version:            1.0.9001\n"
        L"\n";
    EXPECT_EQ(MemoryLog(), block + block);
}

TEST_F(LoggerTest, LongKeysAreNotCut)
{
    auto logger = MakeMemoryLogger();
    auto startup = std::make_shared<ScriptedStartupInfo>();
    startup->entries = {{L"A key of twenty-one:", L"v"}};
    logger->SetStartupInfo(startup);
    logger->SetLoggingEnabled(true);
    logger->WriteStartupInfo();
    EXPECT_NE(MemoryLog().find(L"\nA key of twenty-one:v\n"), std::wstring::npos);
}

}  // namespace
