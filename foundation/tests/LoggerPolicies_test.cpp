/*
 * Checks what the logger writes under its rules for escaping, length, repetition and the reset of
 * a raised level. The fixture builds a LoggingImpl on fakes and keeps shared pointers to their
 * state, so a test reads the written lines from file_ and moves clock_ by hand. The first test
 * makes the logger process-wide and sends one call site per form and level through the same steps.
 * The reset tests install settings and startup info first and then call WriteStartupInfo, which
 * sets off the reset check. The last test calls the date functions directly, without a logger.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/qvapplog/ApplicationLogPathsUnix.h"
#include "foundation/qvapplog/ApplicationLoggingSettingsFacade.h"
#include "foundation/qvapplog/Log.h"
#include "foundation/qvapplog/LogText.h"
#include "foundation/qvapplog/LoggingImpl.h"
#include "foundation/qvlogging/Logging.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/testing/InMemorySettings.h"
#include "foundation/tests/LoggerTestSupport.h"

namespace
{

using qvapplog::LoggingImpl;
using qvloggertest::SplitLines;

// Each test gets a new fixture and with it an empty file and a clock at its starting value. The
// call sites behind the logging macros are not part of it and keep their state from one test run
// to the next.
class LoggerPolicyTest : public ::testing::Test
{
protected:
    LoggerPolicyTest()
    {
        // The logger owns the fakes, but each fake made from a state object shares that state with
        // the fixture, which is how a test can look inside after handing them over.
        logger_ = std::make_shared<LoggingImpl>(
            std::make_unique<qvloggertest::MemoryLogfile>(file_), std::make_unique<qvloggertest::FakeProduct>(),
            std::make_unique<qvloggertest::FakeProcess>(process_), std::make_unique<qvloggertest::FakeTime>(clock_));
        logger_->SetLogFileNames(qvapplog::kServiceLogFileName, qvapplog::kServiceSecondLogFileName,
                                 qvapplog::kServiceOldLogFileName);
        logger_->SetLogDirectory(L"/logs/");
        logger_->SetLoggingEnabled(true);
    }

    // The path is spelt out, so it has to follow the directory and the log file name set in the
    // constructor.
    std::vector<std::wstring> Lines() { return SplitLines(file_->Content(L"/logs/PelmoraMonitoring_Logfile.log")); }

    // Moves the tick count by the given milliseconds; the tests use it to let a site's budget
    // interval run out without waiting.
    void Advance(std::uint64_t ms)
    {
        std::lock_guard<std::mutex> lock(clock_->mutex);
        clock_->tick += ms;
    }

    // The three state objects are created by their initializers, before the constructor body
    // passes them to the fakes. logger_ is declared last and so is released first.
    std::shared_ptr<qvloggertest::ClockState> clock_ = std::make_shared<qvloggertest::ClockState>();
    std::shared_ptr<qvloggertest::ProcessState> process_ = std::make_shared<qvloggertest::ProcessState>();
    std::shared_ptr<qvloggertest::MemoryFileState> file_ = std::make_shared<qvloggertest::MemoryFileState>();
    std::shared_ptr<LoggingImpl> logger_;
};

// ---- every site: escaped, capped, within its budget --------------------------

// Puts the hook table back that was installed before the test made its
// logger the process-wide one.
class FrontEndRestorer
{
public:
    FrontEndRestorer() : previous_(qvlogging::GetLoggingHooks()) {}
    // Runs as well when an ASSERT leaves the test early, so a failure does not leave this test's
    // logger installed for the tests after it.
    ~FrontEndRestorer() { qvlogging::InstallLoggingHooks(previous_); }

private:
    qvlogging::LoggingHookTable previous_;
};

// The first part of a value selects how the function name gets into the line, the ending selects
// the budget. It is a template argument of Site because each macro has to be compiled in as a site
// of its own.
enum class Form
{
    Log,
    LogRetry,
    LogUnlimited,
    Fn,
    FnRetry,
    FnUnlimited,
    Bare,
    BareRetry,
    BareUnlimited,
    Exception,
    ExceptionRetry,
    ExceptionUnlimited,
    LogOutcome,
    FnOutcome,
    BareOutcome,
};

// One call site per form and level. The text goes in as an argument, five
// times, so that a long one makes the whole line too long as well; the
// exception forms take it as the context and as the message.
template <Form F, int Level>
void Site(const std::wstring& text)
{
    // Carries no function name: the expected texts show "Site(): " put before it by the Fn forms
    // and "Site: " by the Bare forms. The Log forms take their prefix from the pattern itself.
    constexpr const wchar_t* kPattern = L"said %1% %1% %1% %1% %1%";
    // The branches not chosen are discarded at compile time, so an instantiation contains a single
    // macro call. That gives each pair of form and level its own budget, and a flood in one case
    // does not use up another's.
    if constexpr (F == Form::Log)
        QV_LOG(Level, L"T::Site(): said %1% %1% %1% %1% %1%", text);
    else if constexpr (F == Form::LogRetry)
        QV_LOG_RETRY(Level, L"T::Site(): said %1% %1% %1% %1% %1%", text);
    else if constexpr (F == Form::LogUnlimited)
        QV_LOG_UNLIMITED(Level, L"T::Site(): said %1% %1% %1% %1% %1%", text);
    else if constexpr (F == Form::Fn)
        QV_LOG_FN(Level, kPattern, text);
    else if constexpr (F == Form::FnRetry)
        QV_LOG_FN_RETRY(Level, kPattern, text);
    else if constexpr (F == Form::FnUnlimited)
        QV_LOG_FN_UNLIMITED(Level, kPattern, text);
    else if constexpr (F == Form::Bare)
        QV_LOG_FN_BARE(Level, kPattern, text);
    else if constexpr (F == Form::BareRetry)
        QV_LOG_FN_BARE_RETRY(Level, kPattern, text);
    else if constexpr (F == Form::BareUnlimited)
        QV_LOG_FN_BARE_UNLIMITED(Level, kPattern, text);
    else if constexpr (F == Form::LogOutcome)
        QV_LOG_OUTCOME(Level, L"T::Site(): said %1% %1% %1% %1% %1%", text);
    else if constexpr (F == Form::FnOutcome)
        QV_LOG_FN_OUTCOME(Level, kPattern, text);
    else if constexpr (F == Form::BareOutcome)
        QV_LOG_FN_BARE_OUTCOME(Level, kPattern, text);
    else
    {
        // An exception message is narrow text, hence the conversion. The same text also goes into
        // the context below, so both parts of the line are tested for escaping.
        const std::runtime_error error(qvstd::WideToUtf8(text));
        if constexpr (F == Form::Exception)
            QV_LOG_EXCEPTION(L"T::Site(" + text + L")", error);
        else if constexpr (F == Form::ExceptionRetry)
            QV_LOG_EXCEPTION_RETRY(L"T::Site(" + text + L")", error);
        else
            QV_LOG_EXCEPTION_UNLIMITED(L"T::Site(" + text + L")", error);
    }
}

// One call site and what is expected of it. The function pointer hides the template arguments, so
// a plain loop can run over all instantiations.
struct SiteCase
{
    const char* form;
    int level;
    void (*log)(const std::wstring&);
    // The written text for the argument "a\nb".
    const wchar_t* escaped;
    // The budget the macro is expected to apply. The test takes its waiting times and line counts
    // from here, so a macro given another budget has to be changed in AddCases as well.
    qvlogging::LogBudget budget;
    // Set for the forms that join the text into the context instead of passing it as a format
    // argument; the limit for a single argument is not checked for them.
    bool exception;
};

template <Form F, int Level>
SiteCase Case(const char* form, const wchar_t* escaped, qvlogging::LogBudget budget)
{
    const bool exception = F == Form::Exception || F == Form::ExceptionRetry || F == Form::ExceptionUnlimited;
    // The exception macros take no level, so their lines are expected at Error whatever Level is.
    // Level still matters for them: Case<Form::Exception, Debug> expects the Error marker but
    // points to a different site than Case<Form::Exception, Info>.
    return SiteCase{form, exception ? qvapplog::LogLevel::Error : Level, &Site<F, Level>, escaped, budget, exception};
}

// Adds 15 rows for one level, which makes 90 over the six calls in the test. A new form needs a
// value in Form, a branch in Site and a row here.
template <int Level>
void AddCases(std::vector<SiteCase>& cases)
{
    // The line end in "a\nb" is written as a backslash, "x0a" and then the letter b. The backslash
    // is doubled here because C++ would otherwise read the b as another hex digit. The five copies
    // match the five places in the pattern.
    const wchar_t* kPlain = L"T::Site(): said a\\x0ab a\\x0ab a\\x0ab a\\x0ab a\\x0ab";
    const wchar_t* kFn = L"Site(): said a\\x0ab a\\x0ab a\\x0ab a\\x0ab a\\x0ab";
    const wchar_t* kBare = L"Site: said a\\x0ab a\\x0ab a\\x0ab a\\x0ab a\\x0ab";
    const wchar_t* kException = L"T::Site(a\\x0ab) exception: a\\x0ab";
    const qvlogging::LogBudget d = qvlogging::kDefaultLogBudget;
    const qvlogging::LogBudget r = qvlogging::kRetryLogBudget;
    const qvlogging::LogBudget u = qvlogging::kUnlimitedLogBudget;
    cases.push_back(Case<Form::Log, Level>("QV_LOG", kPlain, d));
    cases.push_back(Case<Form::LogRetry, Level>("QV_LOG_RETRY", kPlain, r));
    cases.push_back(Case<Form::LogUnlimited, Level>("QV_LOG_UNLIMITED", kPlain, u));
    cases.push_back(Case<Form::Fn, Level>("QV_LOG_FN", kFn, d));
    cases.push_back(Case<Form::FnRetry, Level>("QV_LOG_FN_RETRY", kFn, r));
    cases.push_back(Case<Form::FnUnlimited, Level>("QV_LOG_FN_UNLIMITED", kFn, u));
    cases.push_back(Case<Form::Bare, Level>("QV_LOG_FN_BARE", kBare, d));
    cases.push_back(Case<Form::BareRetry, Level>("QV_LOG_FN_BARE_RETRY", kBare, r));
    cases.push_back(Case<Form::BareUnlimited, Level>("QV_LOG_FN_BARE_UNLIMITED", kBare, u));
    cases.push_back(Case<Form::Exception, Level>("QV_LOG_EXCEPTION", kException, d));
    cases.push_back(Case<Form::ExceptionRetry, Level>("QV_LOG_EXCEPTION_RETRY", kException, r));
    cases.push_back(Case<Form::ExceptionUnlimited, Level>("QV_LOG_EXCEPTION_UNLIMITED", kException, u));
    // What became of a user's data: never left out, whatever the flood.
    const qvlogging::LogBudget o = qvlogging::kOutcomeLogBudget;
    cases.push_back(Case<Form::LogOutcome, Level>("QV_LOG_OUTCOME", kPlain, o));
    cases.push_back(Case<Form::FnOutcome, Level>("QV_LOG_FN_OUTCOME", kFn, o));
    cases.push_back(Case<Form::BareOutcome, Level>("QV_LOG_FN_BARE_OUTCOME", kBare, o));
}

// What follows the fixed columns and the level marker.
std::wstring TextOf(const std::wstring& line)
{
    // Only the length of the sample counts: 42 characters of columns and 3 for the marker and its
    // space, 45 in all. A change to the column layout has to be made here and in the marker check
    // of the test below. On a line shorter than that, substr throws and the test fails.
    return line.substr(std::wstring(L"2024/03/07 09:05:02.045  4242     123456  !! ").size());
}

TEST_F(LoggerPolicyTest, EverySiteOfEveryFormAndLevelIsEscapedCappedAndWithinItsBudget)
{
    std::vector<SiteCase> cases;
    // The level is a template argument and must be a constant, hence one call per level instead of
    // a loop.
    AddCases<qvapplog::LogLevel::Critical>(cases);
    AddCases<qvapplog::LogLevel::Error>(cases);
    AddCases<qvapplog::LogLevel::Warning>(cases);
    AddCases<qvapplog::LogLevel::Info>(cases);
    AddCases<qvapplog::LogLevel::Verbose>(cases);
    AddCases<qvapplog::LogLevel::Debug>(cases);

    // Has to come before MakeGlobal, because its constructor saves the hook table that is in place
    // at that moment.
    FrontEndRestorer restore;
    LoggingImpl::MakeGlobal(logger_);
    // Lets all six levels through; a level filtered out would give no lines and look like a
    // failure of its site.
    logger_->SetLogLevel(qvapplog::LogLevel::LogAll);
    // The sites live as long as the process: a repeated run starts past any
    // budget the last one spent.
    static std::uint64_t run = 0;
    // The fixture's clock starts over in each run while the sites remember their last ticks. The
    // first run therefore starts 100000000 ms after the clock's initial value, the second
    // 200000000 ms after it.
    Advance(++run * 100000000);

    const std::wstring longText(100000, L'y');
    // The ending "... (100000 characters in all)" is itself 30 characters long, so the cut
    // argument together with its ending fills kMaxLogArgumentCharacters exactly.
    const std::wstring argumentCut =
        std::wstring(qvapplog::kMaxLogArgumentCharacters - 30, L'y') + L"... (100000 characters in all)";
    // Must be larger than every limited burst, or the flood would not reach the limit and the
    // expected count would be wrong.
    constexpr std::size_t kFlood = 300;
    for (const SiteCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.form << " at level " << c.level);
        // No error code behind the lines.
        errno = 0;

        // A line end and a forged line in the text stay inside one line.
        file_->contents.clear();
        // A full interval passes before each step, so the site has its whole burst again. Together
        // with the emptied file this keeps the lines of one step out of the counts of the next.
        Advance(c.budget.intervalMs);
        c.log(L"a\nb");
        std::vector<std::wstring> lines = Lines();
        // An unescaped line end would show up here as a second line. ASSERT is needed because the
        // first line is read next.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(TextOf(lines[0]), c.escaped);
        // Looks at the three characters in front of the part TextOf returns, which are the end of
        // the 45 skipped ones.
        EXPECT_EQ(lines[0].substr(42, 3), qvapplog::LogLevelMarker(c.level));

        // A long argument is cut, and so is the whole line.
        file_->contents.clear();
        Advance(c.budget.intervalMs);
        c.log(longText);
        lines = Lines();
        ASSERT_EQ(lines.size(), 1u);
        const std::wstring text = TextOf(lines[0]);
        EXPECT_LE(text.size(), qvapplog::kMaxLogLineCharacters);
        if (!c.exception)
        {
            // Finds at least the expected number of y's followed directly by the ending with the
            // full length, so cutting too early fails as well as not cutting.
            EXPECT_NE(text.find(argumentCut), std::wstring::npos);
        }
        // These 19 characters end the note on the full length. The number before them is left out
        // of the check, as it differs with the text around the argument.
        EXPECT_EQ(text.substr(text.size() - 19), L" characters in all)");

        // A flood from the site: its burst, then nothing until the next
        // interval, whose line counts what was left out.
        file_->contents.clear();
        Advance(c.budget.intervalMs);
        for (std::size_t i = 0; i < kFlood; ++i)
        {
            c.log(L"flood");
        }
        // A burst of 0 stands for no limit, so all 300 lines are expected.
        const std::size_t written = c.budget.burst == 0 ? kFlood : c.budget.burst;
        EXPECT_EQ(Lines().size(), written);
        Advance(c.budget.intervalMs);
        c.log(L"flood");
        lines = Lines();
        // The file was not emptied after the flood, so the one new line comes on top of those
        // already written.
        ASSERT_EQ(lines.size(), written + 1);
        // With a burst of 20, for example, 300 - 20 = 280 entries would be reported. The note is
        // expected at the very end of the line, and not at all if nothing was left out.
        const std::wstring omitted = L" -- " + std::to_wstring(kFlood - written) + L" previous log entries omitted --";
        if (written < kFlood)
        {
            EXPECT_EQ(lines.back().substr(lines.back().size() - omitted.size()), omitted);
        }
        else
        {
            EXPECT_EQ(lines.back().find(L"omitted"), std::wstring::npos);
        }
    }
    logger_->SetLoggingEnabled(false);
}

// ---- reset of a raised level ------------------------------------------------

struct ResetCase
{
    const char* name;
    // Lower numbers log more: 100 is the default, so 70 and 50 count as raised and 200 does not.
    int level;
    const wchar_t* started;
    // An empty text means that the stored start time has been cleared.
    const wchar_t* startedAfter;
    int levelAfter;
    std::vector<std::wstring> lines;
};

TEST_F(LoggerPolicyTest, RaisedLevelIsResetSevenDaysAfterItWasFirstSeen)
{
    // The clock reads 2024/03/07 09:05:02.
    const std::wstring reset70 = L"LogLevelReset::ResetLogLevel(): Resetting log level from 70 to 100 after ";
    // February 2024 has 29 days, so from 02/29 to 03/07 is exactly 7 days or 168 hours, which is
    // already enough for a reset; one second less is not. A start time that cannot be read leads
    // to an immediate reset, reported as 0 hours. At or above the default only the leftover start
    // time is cleared, without a line.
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
            // Passes a level written to the settings on to the logger, so the checks below can
            // compare both with the same expected value.
            logger_->SetLogLevel(std::get<std::int32_t>(value));
        });
        logger_->SetLogSettings(std::shared_ptr<qvapplog::ILogSettings>(
            qvapplog::MakeApplicationLoggingSettingsFacade(settings, qvapplog::kMaxServiceLogFileSizeKey)));
        logger_->SetStartupInfo(std::make_shared<qvloggertest::ScriptedStartupInfo>());
        // The logger is shared by all rows and would otherwise still have the level the previous
        // row ended with.
        logger_->SetLogLevel(c.level);

        logger_->WriteStartupInfo();

        EXPECT_EQ(settings->GetString(qvapplog::kLogLevelVerboseStartedKey), c.startedAfter);
        EXPECT_EQ(settings->GetInt(qvapplog::kLogLevelKey), c.levelAfter);
        EXPECT_EQ(logger_->GetLogLevel(), c.levelAfter);
        std::vector<std::wstring> texts;
        for (const std::wstring& line : Lines())
        {
            // Drops the columns and skips the other startup lines, so that only the reset's own
            // messages are compared, in their order. A row with no expected lines fails if there
            // is even one.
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
    // Far more than seven days before the test clock's date, so a reset would be due if the
    // settings could still be read.
    settings->Preset(qvapplog::kLogLevelVerboseStartedKey, std::wstring(L"2020/01/01 00:00:00.000"));
    logger_->SetLogSettings(std::shared_ptr<qvapplog::ILogSettings>(
        qvapplog::MakeApplicationLoggingSettingsFacade(settings, qvapplog::kMaxServiceLogFileSizeKey)));
    logger_->SetStartupInfo(std::make_shared<qvloggertest::ScriptedStartupInfo>());
    logger_->SetLogLevel(70);
    // Gives up the test's own reference only after the facade has gone to the logger, so the
    // settings disappear between setup and startup.
    settings.reset();

    logger_->WriteStartupInfo();
    EXPECT_EQ(logger_->GetLogLevel(), 70);
    ASSERT_FALSE(Lines().empty());
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check: the startup text is written even without settings.
    EXPECT_EQ(Lines()[1].rfind(L"Start:", 0), 0u);
}

TEST(LogLevelResetText, StartTimeRoundTrips)
{
    const auto time = boost::posix_time::time_from_string("2024-03-07 09:05:02.789");
    const std::wstring text = qvapplog::LogLevelReset::FormatStartTime(time);
    // The fraction is dropped, not rounded: 02.789 becomes 02.000 and not 03.000. The round trip
    // is therefore exact only to the second.
    EXPECT_EQ(text, L"2024/03/07 09:05:02.000");
    qvapplog::LogLevelReset::ParseError error{};
    const auto parsed = qvapplog::LogLevelReset::ParseStartTime(text, error);
    // ASSERT, because the value is dereferenced in the next check.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, boost::posix_time::time_from_string("2024-03-07 09:05:02"));

    // Text of the wrong shape, such as hyphens in the date or anything after it, is a Syntax
    // error. Text of the right shape that names no real time, such as February 30 or hour 24, is
    // OutOfRange.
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
        // The same variable is passed to each call, so this also shows that a failed parse sets
        // the error anew where the kind changes between rows.
        EXPECT_EQ(error, b.error) << qvstd::WideToUtf8(b.text);
    }
}

}  // namespace
