/*
 * Unit tests for the setup side of logging: the settings facade, the choice of log folder and file
 * names, process and time facts, and the logger the factory builds. The facade tests seed an
 * in-memory settings store, act through the facade, then look at the store directly to see what
 * was written. The folder test works in temporary directories, while the process, time and factory
 * tests query the running process. Each test builds its own objects, so none needs another to run
 * first.
 */
#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <memory>
#include <string>
#include <variant>

#include "foundation/qvapplog/ApplicationLogPathsUnix.h"
#include "foundation/qvapplog/ApplicationLoggingSettingsFacade.h"
#include "foundation/qvapplog/LogFormat.h"
#include "foundation/qvapplog/LoggingFactory.h"
#include "foundation/qvapplog/LoggingImpl.h"
#include "foundation/qvapplog/ProcessInformation.h"
#include "foundation/qvapplog/ProductNames.h"
#include "foundation/qvapplog/TimeInfo.h"
#include "foundation/qvstd/CException.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/testing/InMemorySettings.h"
#include "foundation/tests/OsTestSupport.h"

namespace
{

using qvapplog::ApplicationLoggingSettingsFacade;

TEST(LoggingSettingsFacade, ReadsAndWritesTheLoggingSettings)
{
    auto settings = qvtesting::InMemorySettings::WithLoggingDefaults();
    settings->Preset(L"Log_Level", std::int32_t{70});
    settings->Preset(L"LogLevelVerboseStarted", std::wstring(L"2024/03/07 09:05:02.000"));
    settings->Preset(L"MaxPelmoraLogfileSize", std::int32_t{7});
    ApplicationLoggingSettingsFacade facade(settings, qvapplog::kMaxServiceLogFileSizeKey);

    EXPECT_EQ(facade.GetLogLevel(), 70);
    // Preset changes only the current value: the level reads 70 while the declared default stays
    // 100.
    EXPECT_EQ(facade.GetDefaultLogLevel(), 100);
    EXPECT_EQ(facade.GetLogLevelVerboseStarted(), L"2024/03/07 09:05:02.000");
    EXPECT_EQ(facade.GetDefaultLogLevelVerboseStarted(), L"");
    EXPECT_FALSE(facade.IsLoggingPaused());
    EXPECT_EQ(facade.GetMaxLogFileSize(), 7);
    // The key given to the constructor selects which size limit is read. Over the same store, the
    // service key yields the preset 7 and the other key yields 10.
    EXPECT_EQ(ApplicationLoggingSettingsFacade(settings, qvapplog::kMaxLogFileSizeKey).GetMaxLogFileSize(), 10);

    facade.SetLogLevel(300);
    facade.SetLogLevelVerboseStarted(L"x");
    facade.SetLoggingPaused(true);
    // Read from the store, not through the facade, so a value merely cached in the facade would
    // not pass.
    EXPECT_EQ(settings->GetInt(L"Log_Level"), 300);
    EXPECT_EQ(settings->GetString(L"LogLevelVerboseStarted"), L"x");
    EXPECT_TRUE(facade.IsLoggingPaused());
}

TEST(LoggingSettingsFacade, NothingOnceTheSettingsAreGone)
{
    auto settings = qvtesting::InMemorySettings::WithLoggingDefaults();
    settings->Preset(L"Log_Level", std::int32_t{70});
    settings->Preset(L"Logging_Is_Paused", true);
    ApplicationLoggingSettingsFacade facade(settings, qvapplog::kMaxServiceLogFileSizeKey);
    // The facade must not keep the settings alive. If it held a strong reference, the weak pointer
    // would not expire after the reset and the assertion would end the test before the checks that
    // depend on it.
    std::weak_ptr<qvtesting::InMemorySettings> weak = settings;
    settings.reset();
    ASSERT_TRUE(weak.expired());

    // The presets make these results telling: a stored 70 must now read as 0, the default of 100
    // also as 0, and a stored true as false.
    EXPECT_EQ(facade.GetLogLevel(), 0);
    EXPECT_EQ(facade.GetDefaultLogLevel(), 0);
    EXPECT_EQ(facade.GetLogLevelVerboseStarted(), L"");
    EXPECT_FALSE(facade.IsLoggingPaused());
    EXPECT_EQ(facade.GetMaxLogFileSize(), 0);
    // With no store left, the setters have nothing to change; the test fails here only if they
    // throw or crash.
    facade.SetLogLevel(1);
    facade.SetLoggingPaused(false);
}

TEST(LoggingSettingsFacade, APauseSetFromInsideAnotherDoesNothing)
{
    auto settings = qvtesting::InMemorySettings::WithLoggingDefaults();
    ApplicationLoggingSettingsFacade facade(settings, qvapplog::kMaxServiceLogFileSizeKey);
    // The observer calls back into the facade while the outer SetLoggingPaused is still writing.
    // That nested call must be dropped, otherwise it would overwrite true with false and add a
    // second write.
    settings->Observe(L"Logging_Is_Paused",
                      [&](const qvsettingsapi::SettingValue&) { facade.SetLoggingPaused(false); });
    facade.SetLoggingPaused(true);
    EXPECT_EQ(settings->SetCount(L"Logging_Is_Paused"), 1);
    EXPECT_TRUE(settings->GetBool(L"Logging_Is_Paused"));
    // Shows that the block on nested calls ends with the outer call: this one writes, and its own
    // nested call is dropped again, so the count goes from 1 to exactly 2.
    facade.SetLoggingPaused(false);
    EXPECT_EQ(settings->SetCount(L"Logging_Is_Paused"), 2);
}

TEST(LoggingSettingsFacade, DefaultLevelThatIsNoIntegerThrows)
{
    auto settings = std::make_shared<qvtesting::InMemorySettings>();
    // The default is the text "100", not an int32. It is not converted, so reading it as an
    // integer throws.
    settings->DeclareProperty(L"Log_Level", std::wstring(L"100"), 0);
    ApplicationLoggingSettingsFacade facade(settings, qvapplog::kMaxServiceLogFileSizeKey);
    EXPECT_THROW(facade.GetDefaultLogLevel(), std::bad_variant_access);
}

TEST(ApplicationLogPaths, FolderByUserAndPresence)
{
    const qvostest::TempDir install;
    const qvostest::TempDir temp;
    const std::wstring exeDir = qvstd::Utf8ToWide(install.Path()) + L"/";
    const std::wstring tempDir = qvstd::Utf8ToWide(temp.Path()) + L"/";
    const struct
    {
        const char* name;
        bool root;
        bool present;
        std::wstring expected;
    } cases[] = {
        {"root, folder present", true, true, exeDir + L"logfiles/"},
        {"root, folder missing", true, false, tempDir},
        {"user, folder present", false, true, exeDir + L"logfiles/"},
        {"user, folder missing", false, false, tempDir},
    };
    for (const auto& c : cases)
    {
        // Clears the folder left by the previous case. Removing a missing path is not an error, so
        // the first pass works too.
        boost::filesystem::remove(install / "logfiles");
        if (c.present)
        {
            boost::filesystem::create_directory(install / "logfiles");
        }
        // Built after the folder has been created or removed, since its presence decides the
        // result; root and ordinary users get the same answer.
        qvapplog::ApplicationLogPathsUnix paths(exeDir, c.root, tempDir);
        EXPECT_EQ(paths.GetLogDirectory(), c.expected) << c.name;
    }

    qvapplog::ApplicationLogPathsUnix paths(exeDir, true);
    EXPECT_EQ(paths.GetCurrentLogFileName(), L"Pelmora_Logfile.log");
    EXPECT_EQ(paths.GetSecondLogFileName(), L"Pelmora_Logfile2.log");
    EXPECT_EQ(paths.GetOldLogFileName(), L"Pelmora_Logfile_OLD.log");
    EXPECT_EQ(paths.GetFixedLogDirectory(), L"");
    // With neither an executable folder nor a temporary folder given, the result falls back to the
    // system one.
    EXPECT_EQ(qvapplog::ApplicationLogPathsUnix(L"", true).GetLogDirectory(), L"/tmp/");
}

TEST(ProductNames, ServiceNames)
{
    EXPECT_EQ(qvapplog::ProductNames::GetServiceName(), L"PelmoraMonitoringService");
    EXPECT_EQ(qvapplog::ProductNames::GetServiceDisplayName(), L"Quorvantis Monitoring & Asset Management service");
}

TEST(ProcessInformation, SessionIdAndThreadFacts)
{
    // Three outcomes: -1 without a session callback, the callback's own value when it returns, and
    // 0 when it throws a CException.
    EXPECT_EQ(qvapplog::ProcessInformation().GetSessionId(), -1);
    EXPECT_EQ(qvapplog::ProcessInformation([] { return 7; }).GetSessionId(), 7);
    EXPECT_EQ(
        qvapplog::ProcessInformation([]() -> std::int32_t { throw qvstd::CException("no manager"); }).GetSessionId(),
        0);

    qvapplog::ProcessInformation process;
    EXPECT_EQ(process.GetCurrentThreadId(), static_cast<std::uint64_t>(pthread_self()));
    EXPECT_EQ(process.GetProcessId(), static_cast<std::uint32_t>(getpid()));
    // errno is set right before the call so that no other library call can change it, and cleared
    // afterwards so the value doesn't linger.
    errno = 17;
    EXPECT_EQ(process.GetLastError(), 17);
    errno = 0;
}

TEST(TimeInfo, LocalTimeText)
{
    qvapplog::TimeInfo time;
    const std::wstring text = time.GetLocalTimeText();
    // Expects the shape of "2024/03/07 09:05:02.000": 10 characters of date, a space and 12 of
    // time make 23. An assertion, because the indexing below needs that length.
    ASSERT_EQ(text.size(), 23u) << qvstd::WideToUtf8(text);
    EXPECT_EQ(text[4], L'/');
    EXPECT_EQ(text[10], L' ');
    EXPECT_EQ(text[19], L'.');
    EXPECT_GT(time.GetTickCountMs(), 0u);
}

TEST(LoggingFactory, BuildsAnUndecidedLoggerOnTheInstallationFolder)
{
    std::shared_ptr<qvapplog::ILoggingImpl> logger = qvapplog::LoggingFactory::CreateLoggingInterfaceInstance();
    const qvapplog::LogSettingsBlock settings = logger->GetSettings();
    EXPECT_EQ(settings.currentFileName, L"Pelmora_Logfile.log");
    EXPECT_EQ(settings.secondFileName, L"Pelmora_Logfile2.log");
    EXPECT_EQ(settings.oldFileName, L"Pelmora_Logfile_OLD.log");
    EXPECT_FALSE(settings.directory.empty());
    // Until configured, the log folder and its fallback are the same path.
    EXPECT_EQ(settings.directory, settings.fallbackDirectory);
    EXPECT_EQ(settings.directory.back(), L'/');
    EXPECT_FALSE(settings.executablePath.empty());
    EXPECT_EQ(settings.processTag, L' ');
    EXPECT_EQ(logger->GetLogLevel(), 0);
    EXPECT_FALSE(logger->IsLoggingEnabled());
    EXPECT_FALSE(logger->IsPaused());
    EXPECT_EQ(logger->GetCurrentLogFilePath(), L"");
    // Undecided: nothing is written anywhere until configured.
    logger->Write(400, L"Test::M(): kept", L"", false, 0);
    EXPECT_EQ(logger->GetCurrentLogFilePath(), L"");
    // The shared pointer made from the factory's result lets timers hold
    // the logger weakly.
    EXPECT_FALSE(logger->weak_from_this().expired());
}

}  // namespace
