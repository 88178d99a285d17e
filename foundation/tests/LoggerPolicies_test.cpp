#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "foundation/qvapplog/ApplicationLogPathsUnix.h"
#include "foundation/qvapplog/ApplicationLoggingSettingsFacade.h"
#include "foundation/qvapplog/LoggingImpl.h"
#include "foundation/qvlogging/Logging.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/testing/InMemorySettings.h"
#include "foundation/tests/LoggerTestSupport.h"

namespace
{

using qvapplog::LoggingImpl;
using qvloggertest::SplitLines;

class LoggerPolicyTest : public ::testing::Test
{
protected:
    LoggerPolicyTest()
    {
        logger_ = std::make_shared<LoggingImpl>(
            std::make_unique<qvloggertest::MemoryLogfile>(file_), std::make_unique<qvloggertest::FakeProduct>(),
            std::make_unique<qvloggertest::FakeProcess>(process_), std::make_unique<qvloggertest::FakeTime>(clock_));
        logger_->SetLogFileNames(qvapplog::kServiceLogFileName, qvapplog::kServiceSecondLogFileName,
                                 qvapplog::kServiceOldLogFileName);
        logger_->SetLogDirectory(L"/logs/");
        logger_->SetLoggingEnabled(true);
    }

    std::vector<std::wstring> Lines() { return SplitLines(file_->Content(L"/logs/PelmoraMonitoring_Logfile.log")); }

    void Advance(std::uint64_t ms)
    {
        std::lock_guard<std::mutex> lock(clock_->mutex);
        clock_->tick += ms;
    }

    std::shared_ptr<qvloggertest::ClockState> clock_ = std::make_shared<qvloggertest::ClockState>();
    std::shared_ptr<qvloggertest::ProcessState> process_ = std::make_shared<qvloggertest::ProcessState>();
    std::shared_ptr<qvloggertest::MemoryFileState> file_ = std::make_shared<qvloggertest::MemoryFileState>();
    std::shared_ptr<LoggingImpl> logger_;
};

// ---- rate limit -------------------------------------------------------------

struct RateStep
{
    std::uint64_t advanceMs;
    int key;
    const wchar_t* text;
    // What reaches the file; null when the line is left out.
    const wchar_t* written;
};

struct RateCase
{
    const char* name;
    std::vector<RateStep> steps;
};

TEST_F(LoggerPolicyTest, RateLimitWritesABurstThenReportsWhatItLeftOut)
{
    const wchar_t* kNext = L"m -- next log entries will be omitted --";
    const std::vector<RateCase> cases = {
        {"eight lines in the window, then one after a silence",
         {{0, 0, L"m", L"m"},
          {0, 0, L"m", L"m"},
          {10, 0, L"m", L"m"},
          {10, 0, L"m", L"m"},
          {10, 0, L"m", L"m"},
          {10, 0, L"m", kNext},
          {10, 0, L"m", nullptr},
          {10, 0, L"m", nullptr},
          {5001, 0, L"n", L"n -- 2 previous log entries omitted --"},
          {0, 0, L"o", L"o"}}},
        {"a burst that stopped at six lines reports nothing",
         {{0, 0, L"m", L"m"},
          {0, 0, L"m", L"m"},
          {0, 0, L"m", L"m"},
          {0, 0, L"m", L"m"},
          {0, 0, L"m", L"m"},
          {0, 0, L"m", kNext},
          {5001, 0, L"n", L"n"}}},
        {"the silence is measured from the last written line and must exceed the window",
         {{0, 0, L"m", L"m"},
          {0, 0, L"m", L"m"},
          {0, 0, L"m", L"m"},
          {0, 0, L"m", L"m"},
          {0, 0, L"m", L"m"},
          {0, 0, L"m", kNext},
          {4000, 0, L"m", nullptr},
          {1000, 0, L"m", nullptr},
          {1, 0, L"n", L"n -- 2 previous log entries omitted --"}}},
        {"two keys never limit each other",
         {{0, 0, L"m", L"m"},
          {0, 1, L"k", L"k"},
          {0, 0, L"m", L"m"},
          {0, 1, L"k", L"k"},
          {0, 0, L"m", L"m"},
          {0, 1, L"k", L"k"},
          {0, 0, L"m", L"m"},
          {0, 1, L"k", L"k"},
          {0, 0, L"m", L"m"},
          {0, 1, L"k", L"k"},
          {0, 0, L"m", kNext},
          {0, 1, L"k", L"k -- next log entries will be omitted --"},
          {0, 0, L"m", nullptr},
          {0, 1, L"k", nullptr}}},
    };

    for (const RateCase& c : cases)
    {
        file_->contents.clear();
        const qvlogging::RateLimitKey keys[] = {qvlogging::NewRateLimitKey(), qvlogging::NewRateLimitKey()};
        std::size_t expectedLines = 0;
        for (std::size_t i = 0; i < c.steps.size(); ++i)
        {
            const RateStep& step = c.steps[i];
            Advance(step.advanceMs);
            errno = 0;
            logger_->WriteRateLimited(300, keys[step.key], step.text);
            const std::vector<std::wstring> lines = Lines();
            if (step.written == nullptr)
            {
                EXPECT_EQ(lines.size(), expectedLines) << c.name << ", step " << i << " should be left out";
                continue;
            }
            ++expectedLines;
            ASSERT_EQ(lines.size(), expectedLines) << c.name << ", step " << i;
            EXPECT_EQ(lines.back(), std::wstring(L"2024/03/07 09:05:02.045  4242     123456  !! ") + step.written)
                << c.name << ", step " << i;
        }
    }
}

TEST_F(LoggerPolicyTest, RateLimitedLinesBelowTheLevelAreCountedButNotWritten)
{
    logger_->SetLogLevel(200);
    const qvlogging::RateLimitKey key = qvlogging::NewRateLimitKey();
    for (int i = 0; i < 7; ++i)
    {
        logger_->WriteRateLimited(100, key, L"quiet");
    }
    EXPECT_TRUE(Lines().empty());
    Advance(5001);
    logger_->SetLogLevel(100);
    logger_->WriteRateLimited(100, key, L"loud");
    ASSERT_EQ(Lines().size(), 1u);
    EXPECT_NE(Lines()[0].find(L"loud -- 1 previous log entries omitted --"), std::wstring::npos);
}

TEST_F(LoggerPolicyTest, RateLimitedLinesReportTheCallersErrno)
{
    const qvlogging::RateLimitKey key = qvlogging::NewRateLimitKey();
    for (int i = 0; i < 6; ++i)
    {
        errno = 2;
        logger_->WriteRateLimited(300, key, L"m");
    }
    errno = 0;
    ASSERT_EQ(Lines().size(), 6u);
    EXPECT_EQ(Lines()[5],
              L"2024/03/07 09:05:02.045  4242     123456  !! m -- next log entries will be omitted --, "
              L"Errorcode=2");
}

// ---- reset of a raised level ------------------------------------------------

struct ResetCase
{
    const char* name;
    int level;
    const wchar_t* started;
    const wchar_t* startedAfter;
    int levelAfter;
    std::vector<std::wstring> lines;
};

TEST_F(LoggerPolicyTest, RaisedLevelIsResetSevenDaysAfterItWasFirstSeen)
{
    // The clock reads 2024/03/07 09:05:02.
    const std::wstring reset70 = L"LogLevelReset::ResetLogLevel(): Resetting log level from 70 to 100 after ";
    const std::vector<ResetCase> cases = {
        {"raised, not started yet", 70, L"", L"2024/03/07 09:05:02.000", 70, {}},
        {"raised for eight days", 70, L"2024/02/28 09:05:02.000", L"", 100, {reset70 + L"192 hours"}},
        {"raised for exactly seven days", 70, L"2024/02/29 09:05:02.000", L"", 100, {reset70 + L"168 hours"}},
        {"raised for a second less than seven days",
         70,
         L"2024/02/29 09:05:03.000",
         L"2024/02/29 09:05:03.000",
         70,
         {}},
        {"raised for six days", 50, L"2024/03/01 09:05:02.000", L"2024/03/01 09:05:02.000", 50, {}},
        {"stored text is no date",
         70,
         L"garbage",
         L"",
         100,
         {L"LogLevelReset::Initialize(1): Unknown OldDate \"garbage\"", reset70 + L"0 hours"}},
        {"stored date out of range",
         70,
         L"2024/13/01 00:00:00.000",
         L"",
         100,
         {L"LogLevelReset::Initialize(2): Unknown OldDate \"2024/13/01 00:00:00.000\"", reset70 + L"0 hours"}},
        {"level back at the default, start time left over", 100, L"2024/03/06 09:05:02.000", L"", 100, {}},
        {"level above the default, start time left over", 200, L"2024/03/06 09:05:02.000", L"", 200, {}},
    };

    for (const ResetCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        file_->contents.clear();
        auto settings = qvtesting::InMemorySettings::WithLoggingDefaults();
        settings->Preset(qvapplog::kLogLevelKey, std::int32_t{c.level});
        settings->Preset(qvapplog::kLogLevelVerboseStartedKey, std::wstring(c.started));
        // As the settings object's observer does.
        settings->Observe(qvapplog::kLogLevelKey, [this](const qvsettingsapi::SettingValue& value) {
            logger_->SetLogLevel(std::get<std::int32_t>(value));
        });
        logger_->SetLogSettings(std::shared_ptr<qvapplog::ILogSettings>(
            qvapplog::MakeApplicationLoggingSettingsFacade(settings, qvapplog::kMaxServiceLogFileSizeKey)));
        logger_->SetStartupInfo(std::make_shared<qvloggertest::ScriptedStartupInfo>());
        logger_->SetLogLevel(c.level);

        logger_->WriteStartupInfo();

        EXPECT_EQ(settings->GetString(qvapplog::kLogLevelVerboseStartedKey), c.startedAfter);
        EXPECT_EQ(settings->GetInt(qvapplog::kLogLevelKey), c.levelAfter);
        EXPECT_EQ(logger_->GetLogLevel(), c.levelAfter);
        std::vector<std::wstring> texts;
        for (const std::wstring& line : Lines())
        {
            const auto pos = line.find(L"LogLevelReset::");
            if (pos != std::wstring::npos)
            {
                texts.push_back(line.substr(pos));
            }
        }
        EXPECT_EQ(texts, c.lines);
    }
}

TEST_F(LoggerPolicyTest, LevelResetDoesNothingOnceTheSettingsAreGone)
{
    auto settings = qvtesting::InMemorySettings::WithLoggingDefaults();
    settings->Preset(qvapplog::kLogLevelVerboseStartedKey, std::wstring(L"2020/01/01 00:00:00.000"));
    logger_->SetLogSettings(std::shared_ptr<qvapplog::ILogSettings>(
        qvapplog::MakeApplicationLoggingSettingsFacade(settings, qvapplog::kMaxServiceLogFileSizeKey)));
    logger_->SetStartupInfo(std::make_shared<qvloggertest::ScriptedStartupInfo>());
    logger_->SetLogLevel(70);
    settings.reset();

    logger_->WriteStartupInfo();
    EXPECT_EQ(logger_->GetLogLevel(), 70);
    ASSERT_FALSE(Lines().empty());
    EXPECT_EQ(Lines()[1].rfind(L"Start:", 0), 0u);
}

TEST(LogLevelResetText, StartTimeRoundTrips)
{
    const auto time = boost::posix_time::time_from_string("2024-03-07 09:05:02.789");
    const std::wstring text = qvapplog::LogLevelReset::FormatStartTime(time);
    EXPECT_EQ(text, L"2024/03/07 09:05:02.000");
    qvapplog::LogLevelReset::ParseError error{};
    const auto parsed = qvapplog::LogLevelReset::ParseStartTime(text, error);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, boost::posix_time::time_from_string("2024-03-07 09:05:02"));

    const struct
    {
        const wchar_t* text;
        qvapplog::LogLevelReset::ParseError error;
    } bad[] = {
        {L"", qvapplog::LogLevelReset::ParseError::Syntax},
        {L"2024-03-07 09:05:02.000", qvapplog::LogLevelReset::ParseError::Syntax},
        {L"2024/03/07 09:05:02.000 trailing", qvapplog::LogLevelReset::ParseError::Syntax},
        {L"2024/02/30 09:05:02.000", qvapplog::LogLevelReset::ParseError::OutOfRange},
        {L"2024/03/07 24:00:00.000", qvapplog::LogLevelReset::ParseError::OutOfRange},
    };
    for (const auto& b : bad)
    {
        EXPECT_FALSE(qvapplog::LogLevelReset::ParseStartTime(b.text, error).has_value()) << qvstd::WideToUtf8(b.text);
        EXPECT_EQ(error, b.error) << qvstd::WideToUtf8(b.text);
    }
}

}  // namespace
