// The check-result store's file as this and other writers lay it out (the
// format's own styled text, the "Sequence" member of the version before,
// UUIDs without braces or as 32 hex digits, three-digit fractions, compact
// JSON), written here by hand, at the store's bounds: at the write bound
// (what a peer writes at its bound), just under the read bound and just over
// it, measured as this writer lays the results out. Under the read bound the
// start keeps every result and its rewrite loses none; over it the newest
// that fit are kept and the rest counted in the log; and a drain at the
// bound counts exactly what it left out. The store runs with a small write
// bound (its constructor's), so that a row takes a moment.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "foundation/testing/CapturingLogSink.h"
#include "monitoringdata/qvpelmoramonitoring/CheckResultStorage.h"
#include "monitoringdata/qvpelmoramonitoring/ReportCheckResultFactory.h"
#include "monitoringdata/qvpelmoramonitoring/StoreFit.h"
#include "monitoringdata/tests/StoreTestSupport.h"

// Named: a batch of the unity build joins the anonymous namespaces of its
// files.
namespace storelayouts
{

using namespace qvpelmoramonitoring;
namespace fs = boost::filesystem;
namespace pt = boost::posix_time;

// Small, so that a file at it is some thousand results.
constexpr std::size_t kWriteBound = 256 * 1024;

enum class UuidForm
{
    Braced,
    Bare,
    Hex32,
};

struct Layout
{
    const char* name;
    UuidForm uuids;
    // Digits of a fraction of a second.
    int fractionDigits;
    bool compact;
    bool sequence;
};

// What this version writes.
const Layout kOwn{"Own", UuidForm::Braced, 6, false, false};

boost::uuids::uuid Id(unsigned char kind, std::uint32_t n)
{
    boost::uuids::uuid id{};
    id.data[0] = kind;
    id.data[6] = 0x4e;
    id.data[8] = 0x9a;
    id.data[12] = static_cast<unsigned char>(n >> 24);
    id.data[13] = static_cast<unsigned char>(n >> 16);
    id.data[14] = static_cast<unsigned char>(n >> 8);
    id.data[15] = static_cast<unsigned char>(n);
    return id;
}

std::string UuidText(const boost::uuids::uuid& id, UuidForm form)
{
    const std::string dashed = boost::uuids::to_string(id);
    switch (form)
    {
        case UuidForm::Braced:
            return "{" + dashed + "}";
        case UuidForm::Bare:
            return dashed;
        case UuidForm::Hex32:
            break;
    }
    std::string hex;
    for (const char c : dashed)
    {
        if (c != '-')
        {
            hex += c;
        }
    }
    return hex;
}

// Recent (nothing is old enough to be pruned), a quarter of a second apart,
// never on a whole second: every writer gives each a fraction.
const pt::ptime kBase = pt::second_clock::universal_time() - pt::hours(30);

pt::ptime Created(std::uint32_t n)
{
    return kBase + pt::milliseconds(250 * static_cast<std::int64_t>(n) + 7);
}

std::string TimeText(const pt::ptime& at, int fractionDigits)
{
    const auto date = at.date();
    const auto time = at.time_of_day();
    char text[64];
    std::snprintf(text, sizeof(text), "%04d%02d%02dT%02d%02d%02d", static_cast<int>(date.year()),
                  static_cast<int>(date.month()), static_cast<int>(date.day()), static_cast<int>(time.hours()),
                  static_cast<int>(time.minutes()), static_cast<int>(time.seconds()));
    std::string result = text;
    const long long micros = static_cast<long long>(time.fractional_seconds());
    if (fractionDigits == 6)
    {
        std::snprintf(text, sizeof(text), ".%06lld", micros);
    }
    else
    {
        std::snprintf(text, sizeof(text), ".%03lld", micros / 1000);
    }
    return result + text;
}

// A member of an object: styled as the styled writer lays it out three tabs
// in, or compact.
std::string Member(const Layout& layout, const std::string& name, const std::string& value)
{
    return layout.compact ? "\"" + name + "\":" + value : "\t\t\t\"" + name + "\" : " + value;
}

std::string Quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

// Result `n`: linked to the one before of its policy check from the 40th on,
// pending unless `reported`.
std::string ElementText(const Layout& layout, std::uint32_t n, bool reported)
{
    std::vector<std::string> members = {
        Member(layout, "CheckResultID", Quoted(UuidText(Id(0x1d, n), layout.uuids))),
        Member(layout, "CheckState", std::to_string(n % 3 + 1)),
        Member(layout, "CreatedAt", Quoted(TimeText(Created(n), layout.fractionDigits))),
        Member(layout, "PolicyCheckID", Quoted(UuidText(Id(0xc0, n % 40), layout.uuids))),
        Member(layout, "PolicyVersionID", Quoted(UuidText(Id(0x7e, 1), layout.uuids))),
    };
    if (n >= 40)
    {
        members.push_back(Member(layout, "PreviousResultID", Quoted(UuidText(Id(0x1d, n - 40), layout.uuids))));
    }
    members.push_back(Member(layout, "ReportState", reported ? "1" : "0"));
    if (layout.sequence)
    {
        members.push_back(Member(layout, "Sequence", std::to_string(n + 1)));
    }
    std::string text = layout.compact ? "{" : "\t\t{\n";
    for (std::size_t i = 0; i < members.size(); ++i)
    {
        text += members[i];
        if (i + 1 < members.size())
        {
            text += layout.compact ? "," : ",\n";
        }
    }
    return text + (layout.compact ? "}" : "\n\t\t}");
}

// The file of results `first` .. `first + count - 1`, the first `reported`
// of them reported.
std::string FileText(const Layout& layout, std::uint32_t first, std::uint32_t count, std::uint32_t reported)
{
    const std::string version = Quoted(UuidText(Id(0x7e, 1), layout.uuids));
    std::string text = layout.compact ? "{\"CheckResults\":[" : "{\n\t\"CheckResults\" : \n\t[\n";
    for (std::uint32_t i = 0; i < count; ++i)
    {
        if (i > 0)
        {
            text += layout.compact ? "," : ",\n";
        }
        text += ElementText(layout, first + i, i < reported);
    }
    if (layout.compact)
    {
        return text + "],\"LastPolicyData\":{\"PolicyChecks\":[],\"PolicyVersionID\":" + version + "}}";
    }
    return text +
           "\n\t],\n\t\"LastPolicyData\" : \n\t{\n\t\t\"PolicyChecks\" : [],\n\t\t\"PolicyVersionID\" : " + version +
           "\n\t}\n}\n";
}

// How many results starting at 0 a file of `layout` holds within `bytes`.
std::uint32_t CountWithin(const Layout& layout, std::size_t bytes)
{
    const std::size_t frame = FileText(layout, 0, 0, 0).size();
    const std::size_t separator = layout.compact ? 1 : 2;
    std::size_t size = frame;
    std::uint32_t count = 0;
    for (;;)
    {
        const std::size_t more = ElementText(layout, count, false).size() + (count > 0 ? separator : 0);
        if (size + more > bytes)
        {
            return count;
        }
        size += more;
        ++count;
    }
}

std::size_t Pending(const std::vector<StoredCheckResult>& results)
{
    return static_cast<std::size_t>(std::count_if(results.begin(), results.end(), [](const StoredCheckResult& r) {
        return r.reportState == CheckResultPending;
    }));
}

// A store on a folder with its strand, main daemon stand-in and timers, of
// the write bound above.
struct Station
{
    explicit Station(const fs::path& folder, bool registered = false)
    {
        settings = storetest::MakeRegistrationSettings(registered);
        auto factory =
            std::make_shared<ReportCheckResultFactory>(ReportRequestContext{sender, requestTimers, pt::minutes(3)});
        store = std::make_shared<CheckResultStorage>(dispatcher, factory, settings, folder.wstring(), timers,
                                                     pt::minutes(5), kDefaultBackgroundSaveFrom, OutcomeSaveBounds{},
                                                     nullptr, kWriteBound);
        dispatcher->Post([this] { store->Initialize(pt::hours(30 * 24), pt::hours(100 * 24)); });
        dispatcher->RunAll();
    }
    ~Station()
    {
        Stop();
        requestTimers->CancelAll();
        timers->CancelAll();
        sender->sent.clear();
    }
    void Stop()
    {
        if (!stopped)
        {
            stopped = true;
            store->Shutdown();
            dispatcher->RunAll();
        }
    }
    void Settle()
    {
        dispatcher->RunAll();
        store->Flush();
        dispatcher->RunAll();
    }

    std::shared_ptr<storetest::ManualDispatcher> dispatcher = std::make_shared<storetest::ManualDispatcher>();
    std::shared_ptr<storetest::CapturingSender> sender = std::make_shared<storetest::CapturingSender>();
    std::shared_ptr<storetest::FakeTimerFactory> requestTimers = std::make_shared<storetest::FakeTimerFactory>();
    std::shared_ptr<storetest::FakeTimerFactory> timers = std::make_shared<storetest::FakeTimerFactory>();
    std::shared_ptr<qvsettings::Settings> settings;
    std::shared_ptr<CheckResultStorage> store;
    bool stopped = false;
};

const Layout kLayouts[] = {
    kOwn,
    {"Sequence", UuidForm::Braced, 6, false, true},
    {"BracelessUuids", UuidForm::Bare, 6, false, false},
    {"HexUuids", UuidForm::Hex32, 6, false, false},
    {"ThreeDigitFractions", UuidForm::Braced, 3, false, false},
    {"Compact", UuidForm::Braced, 6, true, false},
    // All of it at once: the densest layout a writer could choose.
    {"CompactHexThreeDigits", UuidForm::Hex32, 3, true, false},
};

enum class Size
{
    // The file a writer of this layout makes at the write bound.
    AtWriteBound,
    // Results that this writer lays out in just under the read bound.
    UnderReadBound,
    // Five results more.
    OverReadBound,
};

struct LayoutCase
{
    Layout layout;
    Size size;
};

std::string CaseName(const testing::TestParamInfo<LayoutCase>& info)
{
    const char* size = info.param.size == Size::AtWriteBound     ? "AtWriteBound"
                       : info.param.size == Size::UnderReadBound ? "UnderReadBound"
                                                                 : "OverReadBound";
    return std::string(info.param.layout.name) + size;
}

std::vector<LayoutCase> AllCases()
{
    std::vector<LayoutCase> cases;
    for (const auto& layout : kLayouts)
    {
        for (const Size size : {Size::AtWriteBound, Size::UnderReadBound, Size::OverReadBound})
        {
            cases.push_back({layout, size});
        }
    }
    return cases;
}

void PrintTo(const LayoutCase& c, std::ostream* out)
{
    *out << c.layout.name << "/" << static_cast<int>(c.size);
}

class CheckResultStoreLayoutTest : public testing::TestWithParam<LayoutCase>
{
};

// Every result pending, as after weeks without the main daemon. The start
// keeps what fits the read bound (the newest), the policy arrives again (a
// save of what was read), the stop saves, a restart reads the file whole.
TEST_P(CheckResultStoreLayoutTest, NoPendingResultIsLostByARewriteOfWhatWasRead)
{
    const LayoutCase& c = GetParam();
    const std::size_t readBound = StoreReadBound(kWriteBound);
    ASSERT_GT(readBound, kWriteBound);
    // Measured as this writer lays the results out.
    const std::uint32_t underRead = CountWithin(kOwn, readBound);
    const std::uint32_t count = c.size == Size::AtWriteBound     ? CountWithin(c.layout, kWriteBound)
                                : c.size == Size::UnderReadBound ? underRead
                                                                 : underRead + 5;
    storetest::TempFolder folder;
    const fs::path path = folder.Path() / kCheckResultStorageFileName;
    const std::string text = FileText(c.layout, 0, count, 0);
    std::ofstream(path.string(), std::ios::binary) << text;
    // A peer's file at the write bound, in any layout, is read whole.
    ASSERT_LE(FileText(kOwn, 0, CountWithin(c.layout, kWriteBound), 0).size(), readBound)
        << "a layout denser than the read bound allows for";

    qvtesting::CapturingLogSink log;
    std::vector<StoredCheckResult> kept;
    {
        Station station(folder.Path());
        kept = station.store->GetStoredResults();
        if (c.size == Size::OverReadBound)
        {
            // The newest that fit, the rest counted.
            const std::size_t left = count - kept.size();
            EXPECT_GE(left, 5u);
            EXPECT_LE(left, 6u);
            EXPECT_TRUE(log.Contains(qvapplog::LogLevel::Error, L"left out 0 reported and 0 failed results and " +
                                                                    std::to_wstring(left) + L" pending results"))
                << log.Dump();
            ASSERT_FALSE(kept.empty());
            EXPECT_EQ(kept.front().result.GetCheckResultID(), Id(0x1d, static_cast<std::uint32_t>(left)));
        }
        else
        {
            ASSERT_EQ(kept.size(), count) << log.Dump();
            EXPECT_FALSE(log.Contains(L"left out")) << log.Dump();
        }
        EXPECT_EQ(kept.back().result.GetCheckResultID(), Id(0x1d, count - 1));
        // In the order they were made.
        for (std::size_t i = 1; i < kept.size(); ++i)
        {
            ASSERT_LT(kept[i - 1].result.GetCreated(), kept[i].result.GetCreated());
        }
        // The policy the file names arrives again, as at every start.
        station.store->SetLastPolicyData(station.store->GetLastPolicyData());
        station.Settle();
        station.Stop();
        EXPECT_EQ(station.store->GetStoredResults().size(), kept.size());
    }
    EXPECT_FALSE(log.Contains(L"would exceed")) << log.Dump();
    EXPECT_LE(fs::file_size(path), readBound);
    Station again(folder.Path());
    const auto loaded = again.store->GetStoredResults();
    EXPECT_EQ(loaded.size(), kept.size());
    EXPECT_EQ(Pending(loaded), kept.size());
    EXPECT_TRUE(storetest::SetAsideCopies(path).empty());
}

INSTANTIATE_TEST_SUITE_P(Layouts, CheckResultStoreLayoutTest, testing::ValuesIn(AllCases()), CaseName);

// A peer's file at the write bound, its oldest quarter reported, and new
// results: they grow the file within the write bound, or push out reported
// results first, so no pending one is lost; the next start reads it whole.
TEST(CheckResultStoreLayoutGrowthTest, NewResultsPushOutReportedOnesFirst)
{
    for (const auto& layout : kLayouts)
    {
        SCOPED_TRACE(layout.name);
        const std::uint32_t count = CountWithin(layout, kWriteBound);
        storetest::TempFolder folder;
        const fs::path path = folder.Path() / kCheckResultStorageFileName;
        std::ofstream(path.string(), std::ios::binary) << FileText(layout, 0, count, count / 4);
        const std::size_t pending = count - count / 4;
        constexpr std::uint32_t kAdded = 30;
        qvtesting::CapturingLogSink log;
        std::size_t held = 0;
        {
            Station station(folder.Path());
            ASSERT_EQ(station.store->GetStoredResults().size(), count);
            for (std::uint32_t i = 0; i < kAdded; ++i)
            {
                station.store->HandleCheckResult(qvproviderapi::MonitoringData::CheckResult(
                                                     Id(0x1d, count + i), {}, 3, Created(count + i), Id(0xc0, 100 + i),
                                                     Id(0x7e, 1), pt::ptime(), 0, qvstd::ByteArray()),
                                                 false, 0);
            }
            station.Settle();
            station.Stop();
            const auto all = station.store->GetStoredResults();
            held = all.size();
            EXPECT_EQ(Pending(all), pending + kAdded) << log.Dump();
        }
        EXPECT_TRUE(!log.Contains(L"would exceed") || log.Contains(L"and 0 pending results")) << log.Dump();
        EXPECT_LE(fs::file_size(path), StoreReadBound(kWriteBound));
        Station again(folder.Path());
        EXPECT_EQ(again.store->GetStoredResults().size(), held);
        EXPECT_EQ(Pending(again.store->GetStoredResults()), pending + kAdded);
    }
}

// A drain at the bound: the file at the write bound, all pending, the main
// daemon answering. While the oldest result's report is in flight, new
// results push the oldest pending ones out: the one in flight stays (its
// answer is on its way), the count in the log is exactly what the store no
// longer holds, and its answer finds it.
TEST(CheckResultStoreLayoutDrainTest, TheResultInFlightIsNeitherLeftOutNorCounted)
{
    const std::uint32_t count = CountWithin(kOwn, kWriteBound);
    storetest::TempFolder folder;
    const fs::path path = folder.Path() / kCheckResultStorageFileName;
    std::ofstream(path.string(), std::ios::binary) << FileText(kOwn, 0, count, 0);
    constexpr std::uint32_t kAdded = 3;
    qvtesting::CapturingLogSink log;
    Station station(folder.Path(), true);
    ASSERT_EQ(station.store->GetStoredResults().size(), count);
    ASSERT_EQ(station.sender->Unanswered(), 1u);
    for (std::uint32_t i = 0; i < kAdded; ++i)
    {
        station.store->HandleCheckResult(qvproviderapi::MonitoringData::CheckResult(
                                             Id(0x1d, count + i), {}, 3, Created(count + i), Id(0xc0, 100 + i),
                                             Id(0x7e, 1), pt::ptime(), 0, qvstd::ByteArray()),
                                         false, 0);
    }
    station.Settle();
    std::set<boost::uuids::uuid> held;
    for (const auto& entry : station.store->GetStoredResults())
    {
        held.insert(entry.result.GetCheckResultID());
    }
    std::size_t missing = 0;
    for (std::uint32_t n = 0; n < count + kAdded; ++n)
    {
        missing += held.count(Id(0x1d, n)) == 0 ? 1 : 0;
    }
    EXPECT_GT(missing, 0u) << "nothing had to go";
    EXPECT_EQ(held.count(Id(0x1d, 0)), 1u) << "the result in flight was left out";
    EXPECT_TRUE(log.Contains(qvapplog::LogLevel::Error, L"left out 0 reported and 0 failed results and " +
                                                            std::to_wstring(missing) + L" pending results"))
        << log.Dump();
    // Its answer comes: it is reported, not "could not update".
    station.sender->AnswerNext({});
    station.Settle();
    EXPECT_FALSE(log.Contains(L"could not update")) << log.Dump();
    bool reported = false;
    for (const auto& entry : station.store->GetStoredResults())
    {
        if (entry.result.GetCheckResultID() == Id(0x1d, 0))
        {
            reported = entry.reportState == CheckResultReported;
        }
    }
    EXPECT_TRUE(reported);
}

}  // namespace storelayouts
