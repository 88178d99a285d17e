#include "monitoring/qvpelmoramonitoring/PelmoraUpdate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "foundation/testing/CapturingLogSink.h"
#include "foundation/tests/OsTestSupport.h"
#include "settings/qvpelmoramonitoring/MonitoringSettings.h"

namespace
{

using qvpelmoramonitoring::PelmoraUpdate;

constexpr std::int64_t kNow = 1765700000;  // 2025-12-14 08:13:20 UTC

// One timer tick of the update check in a new process whose settings the
// daemon's way builds from a settings file holding `lines` (a process reads
// its settings file once): "due" or "held", then " triggered" when the
// trigger line was logged and " error" when reading the setting failed.
std::string TickWithSettingsFile(const std::string& lines, std::int64_t now)
{
    qvostest::TempDir dir;
    ::mkdir((dir / "config").c_str(), 0755);
    qvostest::WriteText(dir / "config/global.conf",
                        "Quorvantis Global Settings\n# It is not recommended to edit this file manually\n\n\n" + lines);
    const qvostest::ChildResult child = qvostest::RunInChild([&](int reportFd) {
        const std::shared_ptr<qvsettings::ISettings> settings =
            qvpelmoramonitoring::CreateMonitoringSettings(L"15.2.7", false, dir.Path()).as_nullable();
        qvtesting::CapturingLogSink log;
        const auto update = std::make_shared<PelmoraUpdate>(settings, [now] { return now; });
        std::string report = update->HandleTimerCallback(qvversion::BuildVersion()) ? "due" : "held";
        report += log.Contains(L"Triggering update check for monitoring") ? " triggered" : "";
        report += log.Contains(L"failed for MonitoringLastUpdateCheck") ? " error" : "";
        qvostest::Report(reportFd, report);
        return 0;
    });
    return child.Exited(0) ? child.report : child.Describe();
}

TEST(PelmoraUpdateTest, LastCheckFromTheSettingsFileHoldsTheNextOneBackForADay)
{
    struct Case
    {
        const char* name;
        const char* lines;
        const char* expected;
    };
    const Case cases[] = {
        {"never checked", "", "due triggered"},
        {"an hour ago", "[int32] Monitoring\\MonitoringLastUpdateCheck = 1765696400\n", "held"},
        {"a day ago to the second", "[int32] Monitoring\\MonitoringLastUpdateCheck = 1765613600\n", "held"},
        {"a day and a second ago", "[int32] Monitoring\\MonitoringLastUpdateCheck = 1765613599\n", "due triggered"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(TickWithSettingsFile(c.lines, kNow), c.expected) << c.name;
    }
}

}  // namespace
