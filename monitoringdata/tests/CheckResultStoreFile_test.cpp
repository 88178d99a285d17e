// The check-result store file: its exact form, reading it back, what happens
// to files that cannot be used, and pruning by age.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <fstream>
#include <set>
#include <sstream>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvfileutils/AtomicFileWriter.h"
#include "foundation/qvjson/JsonHelper.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/testing/CapturingLogSink.h"
#include "monitoringdata/qvpelmoramonitoring/CheckResultContainer.h"
#include "monitoringdata/qvpelmoramonitoring/CheckResultStorage.h"
#include "monitoringdata/qvpelmoramonitoring/CheckResultStorageJson.h"
#include "monitoringdata/tests/StoreTestSupport.h"

namespace
{

using namespace qvpelmoramonitoring;
using qvproviderapi::MonitoringData::CheckResult;
namespace pt = boost::posix_time;

// Builds a readable test id: `kind` goes into the first byte, `n` into the last, the rest stays
// zero. NumberedUuid(0x10, 0xab) prints as ab000000-0000-0000-0000-000000000010. Several tests
// read only the last byte back to tell results apart, so results within one test need different
// values of `n`.
boost::uuids::uuid NumberedUuid(unsigned char n, unsigned char kind = 0)
{
    // The braces zero the bytes that are not set below; equal arguments then give equal ids, and
    // the expected texts can spell an id out in full.
    boost::uuids::uuid id{};
    id.data[0] = kind;
    id.data[15] = n;
    return id;
}

// Falls on a whole second, which is written without a fraction as 20240131T101500. Tests that need
// a fraction add milliseconds to it.
const pt::ptime kDay(boost::gregorian::date(2024, 1, 31), pt::time_duration(10, 15, 0));

// Gathers what the reader hands to its callbacks, so that a test can look at one value. Results
// stand in the order in which the reader delivered them, and the order tests rely on that.
struct Loaded
{
    std::vector<StoredCheckResult> results;
    BasicPolicyData policy;
};

// Runs the reader on `text` with callbacks that fill one Loaded. The reader's return value says
// whether the file as a whole is usable, which is separate from how many results came through; a
// test that cares passes `parsed`, the others leave it null.
Loaded Load(const std::string& text, bool* parsed = nullptr)
{
    Loaded loaded;
    const bool ok = JsonToCheckResultStorage(
        text,
        [&](const CheckResult& result, CheckResultReportState state, std::uint32_t options) {
            loaded.results.push_back({result, state, options});
        },
        [&](const boost::uuids::uuid& id) { loaded.policy.PolicyVersionID = id; },
        [&](const std::pair<boost::uuids::uuid, std::int32_t>& check) { loaded.policy.PolicyChecks.insert(check); });
    if (parsed)
    {
        *parsed = ok;
    }
    return loaded;
}

// Compares both directions with one file on disk: the writer must produce it byte for byte, and
// the reader must rebuild the policy and results from it. A change of layout, member order or
// number format fails here even when reading back still works.
TEST(CheckResultStoreFileTest, GoldenFileIsWrittenExactlyAndReadsBack)
{
    BasicPolicyData policy;
    policy.PolicyVersionID = NumberedUuid(0x10, 0xab);
    // The higher id goes in first, so the exact comparison below also pins the order in which the
    // checks are written.
    policy.PolicyChecks[NumberedUuid(2, 0xcd)] = 9;
    policy.PolicyChecks[NumberedUuid(1, 0xcd)] = 5;
    // The first entry leaves the optional parts empty. The second has a link to the first, a
    // fraction of a second, an acknowledgement (kDay, by 7) and report options, so both shapes of
    // an element are covered.
    const std::vector<StoredCheckResult> entries{
        {CheckResult(NumberedUuid(1, 0x11), {}, 1, kDay, NumberedUuid(1, 0xcd), NumberedUuid(0x10, 0xab), pt::ptime(),
                     0, {}),
         CheckResultReported, 0},
        {CheckResult(NumberedUuid(2, 0x11), NumberedUuid(1, 0x11), 2, kDay + pt::milliseconds(250),
                     NumberedUuid(1, 0xcd), NumberedUuid(0x10, 0xab), kDay, 7, {}),
         CheckResultPending, 2},
    };
    const std::string golden = storetest::ReadText(std::string(QV_TEST_DATA_DIR) + "/CheckResultStorage.golden.json");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(CheckResultStorageToJson(entries, policy), golden);

    const Loaded loaded = Load(golden);
    EXPECT_EQ(loaded.policy, policy);
    // Stops the test when the count is wrong, because the lines below index both elements.
    ASSERT_EQ(loaded.results.size(), 2u);
    // A whole comparison works for this entry because it has no acknowledgement to lose. The
    // second one comes back without its own, so it is compared member by member.
    EXPECT_EQ(loaded.results[0].result, entries[0].result);
    // Acknowledgement fields are not kept in the file.
    EXPECT_EQ(loaded.results[1].result.GetCreated(), kDay + pt::milliseconds(250));
    EXPECT_EQ(loaded.results[1].result.GetPreviousResultID(), NumberedUuid(1, 0x11));
    EXPECT_TRUE(loaded.results[1].result.GetAcknowledgedAt().is_not_a_date_time());
    EXPECT_EQ(loaded.results[1].result.GetAcknowledgedBy(), 0u);
    EXPECT_EQ(loaded.results[1].reportState, CheckResultPending);
    EXPECT_EQ(loaded.results[1].reportOptions, 2u);
}

// Fixes what is written when there is little to write: an empty store still has its arrays and a
// nil version id, while a result leaves out the optional members it has no value for.
TEST(CheckResultStoreFileTest, EmptyStoreAndMinimalResultHaveTheirFixedMembers)
{
    Json::Value root;
    ASSERT_TRUE(JsonHelper::ReadFromString(CheckResultStorageToJson({}, {}), root));
    // A missing member would read as a null value, which is not equal to an empty array, so this
    // also proves that the member is present.
    EXPECT_EQ(root["CheckResults"], Json::Value(Json::arrayValue));
    EXPECT_EQ(root["LastPolicyData"]["PolicyVersionID"].asString(), "{00000000-0000-0000-0000-000000000000}");
    EXPECT_EQ(root["LastPolicyData"]["PolicyChecks"], Json::Value(Json::arrayValue));

    const StoredCheckResult minimal{
        CheckResult(NumberedUuid(1), {}, 1, kDay, NumberedUuid(2), NumberedUuid(3), pt::ptime(), 0, {}),
        CheckResultPending, 0};
    ASSERT_TRUE(JsonHelper::ReadFromString(CheckResultStorageToJson({minimal}, {}), root));
    const Json::Value& element = root["CheckResults"][0];
    // Names come back sorted and the whole list is compared, so an extra member such as an empty
    // PreviousResultID fails as surely as a missing one.
    EXPECT_EQ(element.getMemberNames(), (std::vector<std::string>{"CheckResultID", "CheckState", "CreatedAt",
                                                                  "PolicyCheckID", "PolicyVersionID", "ReportState"}));
    EXPECT_EQ(element["CreatedAt"].asString(), "20240131T101500");
}

// Tries each faulty element twice: beside a usable one, where it alone is dropped and the file
// still counts as read, and by itself, where the reader must report failure because nothing was
// loaded.
TEST(CheckResultStoreFileTest, ElementsMissingARequiredMemberAreSkipped)
{
    // Left without its closing brace on purpose: a case either closes it as it is or cuts it apart
    // first.
    const std::string full = R"({"CheckResultID":"{00000000-0000-0000-0000-000000000001}",)"
                             R"("PolicyCheckID":"{00000000-0000-0000-0000-000000000002}",)"
                             R"("PolicyVersionID":"{00000000-0000-0000-0000-000000000003}",)"
                             R"("CheckState":1,"CreatedAt":"20240131T101500.250000","ReportState":1)";
    struct Case
    {
        const char* name;
        std::string element;
        bool loads;
    };
    // Closes and parses the full element, drops one member and writes it out again. The text
    // starts with the opening brace, so insert(1, ...) in the cases below can put a replacement
    // member, with its trailing comma, right behind it.
    auto without = [&](const std::string& key) {
        Json::Value value;
        JsonHelper::ReadFromString(full + "}", value);
        value.removeMember(key);
        return JsonHelper::WriteToString(value);
    };
    // The later cases keep the member but give it a value that does not qualify. For the nil id,
    // everything before the first comma is replaced, which is exactly the CheckResultID member;
    // for the others the member is removed and put back with the bad value.
    const Case cases[] = {
        {"complete, no options", full + "}", true},
        {"no ReportState", without("ReportState"), false},
        {"no CreatedAt", without("CreatedAt"), false},
        {"no CheckState", without("CheckState"), false},
        {"nil CheckResultID",
         full.substr(0, 0) + R"({"CheckResultID":"{00000000-0000-0000-0000-000000000000}")" +
             full.substr(full.find(',')) + "}",
         false},
        {"special CreatedAt", without("CreatedAt").insert(1, R"("CreatedAt":"not-a-date-time",)"), false},
        {"negative CheckState", without("CheckState").insert(1, R"("CheckState":-1,)"), false},
        {"text ReportState", without("ReportState").insert(1, R"("ReportState":"1",)"), false},
    };
    // A usable result beside it, made later: the file is usable.
    const std::string other = R"({"CheckResultID":"{00000000-0000-0000-0000-000000000009}",)"
                              R"("PolicyCheckID":"{00000000-0000-0000-0000-000000000002}",)"
                              R"("PolicyVersionID":"{00000000-0000-0000-0000-000000000003}",)"
                              R"("CheckState":2,"CreatedAt":"20240131T111500","ReportState":1})";
    for (const auto& c : cases)
    {
        bool parsed = false;
        const Loaded loaded = Load(R"({"CheckResults":[)" + c.element + "," + other + "]}", &parsed);
        EXPECT_TRUE(parsed) << c.name;
        // The usable neighbour must load in every case, so the count is 2 with a good element and
        // 1 with a bad one.
        EXPECT_EQ(loaded.results.size(), c.loads ? 2u : 1u) << c.name;
        // Alone it makes a file of which nothing can be loaded: unusable.
        bool alone = false;
        Load(R"({"CheckResults":[)" + c.element + "]}", &alone);
        EXPECT_EQ(alone, c.loads) << c.name;
        // The expectations above do not stop the test, so the emptiness check guards the index.
        // The element under test is first in the file and therefore first in the results.
        if (c.loads && !loaded.results.empty())
        {
            EXPECT_EQ(loaded.results[0].reportOptions, 0u) << c.name;
            EXPECT_EQ(loaded.results[0].result.GetCreated(), kDay + pt::milliseconds(250)) << c.name;
        }
    }
}

// Starts a store on each kind of content and looks at the folder afterwards. What cannot be parsed
// must survive under a ".corrupt." name with its bytes unchanged; an empty file or an empty object
// is merely a store without results and stays where it is.
TEST(CheckResultStoreFileTest, UnusableFilesAreMovedAsideNeverOverwritten)
{
    struct Case
    {
        const char* name;
        std::string content;
        bool directory;
        bool movedAside;
    };
    // The "too deep" text is well-formed JSON, 150 arrays inside each other, and is refused for
    // its depth alone. The binary case passes its length of 3 because the text begins with a zero
    // byte; without the length it would be an empty string and repeat the empty file case.
    const Case cases[] = {
        {"not JSON", "{\"CheckResults\": [", false, true},
        {"array at the top", "[1, 2]", false, true},
        {"text after the value", "{} {}", false, true},
        {"too deep", std::string(150, '[') + std::string(150, ']'), false, true},
        {"binary", std::string("\0\xff\x01", 3), false, true},
        {"a folder in its place", "", true, true},
        {"empty file", "", false, false},
        {"valid but empty object", "{}", false, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        storetest::TempFolder folder;
        const auto path = folder.Path() / kCheckResultStorageFileName;
        if (c.directory)
        {
            // The folder gets a child, so it is not empty and could not be replaced by a plain
            // remove or rename over it.
            boost::filesystem::create_directories(path / "inside");
        }
        else
        {
            // The stream is a temporary that closes at the end of this statement, so the content
            // is on disk before the store opens the file.
            std::ofstream(path.string(), std::ios::binary) << c.content;
        }
        auto dispatcher = std::make_shared<storetest::ManualDispatcher>();
        auto store = std::make_shared<CheckResultStorage>(dispatcher, nullptr,
                                                          storetest::MakeRegistrationSettings(false), folder.WPath());
        // Must exist before Initialize, whose messages are checked further down.
        qvtesting::CapturingLogSink sink;
        store->Initialize(pt::hours(1), pt::hours(1));
        dispatcher->RunAll();
        EXPECT_TRUE(store->GetStoredResults().empty());

        const auto entries = folder.Entries();
        std::string aside;
        for (const auto& name : entries)
        {
            // Searching backwards from position 0 can match only at the start, so this is a test
            // for the prefix.
            if (name.rfind(std::string(kCheckResultStorageFileName) + ".corrupt.", 0) == 0)
            {
                aside = name;
            }
        }
        EXPECT_EQ(!aside.empty(), c.movedAside);
        if (!c.movedAside)
        {
            continue;
        }
        EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Error, L"is unusable"));
        if (!c.directory)
        {
            EXPECT_EQ(storetest::ReadText(folder.Path() / aside), c.content);
        }
        // The next change writes a fresh file beside the one moved aside.
        store->SetLastPolicyData(BasicPolicyData{NumberedUuid(1), {}});
        dispatcher->RunAll();
        EXPECT_NE(storetest::ReadText(path).find("LastPolicyData"), std::string::npos);
        // Exactly the fresh file and the one moved aside: the save left no temporary file behind,
        // and the second write did not move anything again.
        EXPECT_EQ(folder.Entries().size(), 2u);
    }
}

// kill -9 in the middle of a save leaves the writer's temporary file, as big
// as the store; the next start of the store removes it. A temporary file of
// a writer that still runs stays.
TEST(CheckResultStoreFileTest, TemporaryFileOfAWriteKilledMidWayIsRemovedAtStart)
{
    storetest::TempFolder folder;
    const auto path = folder.Path() / kCheckResultStorageFileName;
    // A usable store file, so the start has no reason to move it aside and the temporary files are
    // the only thing to deal with.
    std::ofstream(path.string(), std::ios::binary) << "{}";
    // Each child sends one byte once its temporary file is fully written. The parent waits for it,
    // so neither the kill nor the store's start can come before the file exists.
    int progress[2];
    ASSERT_EQ(0, ::pipe(progress));
    std::vector<pid_t> writers;
    // The order matters: writers[0] is the killed process and writers[1] the one still running,
    // and the prefixes below are built from these positions.
    for (const bool killIt : {true, false})
    {
        const pid_t writer = ::fork();
        ASSERT_GE(writer, 0);
        if (writer == 0)
        {
            // The path is made inside the child because the name carries the process id of the
            // writer. O_EXCL makes the open fail if that name is already taken.
            const int fd =
                ::open(qvfileutils::AtomicFileWriter::TemporaryPath(path).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            const std::string part(1 << 20, ' ');
            if (fd < 0 || ::write(fd, part.data(), part.size()) != static_cast<ssize_t>(part.size()) ||
                ::write(progress[1], "w", 1) != 1)
            {
                ::_exit(2);
            }
            ::pause();
            ::_exit(0);
        }
        char byte = 0;
        ASSERT_EQ(1, ::read(progress[0], &byte, 1));
        if (killIt)
        {
            ::kill(writer, SIGKILL);
            // A killed child keeps its process id until it is waited for. Without this the id
            // would still exist when the store starts, and the writer could pass for a running
            // one.
            ASSERT_EQ(writer, ::waitpid(writer, nullptr, 0));
        }
        writers.push_back(writer);
    }
    ::close(progress[0]);
    ::close(progress[1]);
    const std::string killedPrefix = std::string(kCheckResultStorageFileName) + ".tmp." + std::to_string(writers[0]);
    const std::string runningPrefix = std::string(kCheckResultStorageFileName) + ".tmp." + std::to_string(writers[1]);
    // The dot after the process id is part of the match; without it, the prefix for process 123
    // would also count files of process 1234.
    auto countWithPrefix = [&](const std::string& prefix) {
        const auto entries = folder.Entries();
        return std::count_if(entries.begin(), entries.end(),
                             [&](const std::string& name) { return name.rfind(prefix + ".", 0) == 0; });
    };
    // Without this check, the later count of zero would also pass if the file had never been
    // there.
    ASSERT_EQ(1, countWithPrefix(killedPrefix));

    auto dispatcher = std::make_shared<storetest::ManualDispatcher>();
    auto store = std::make_shared<CheckResultStorage>(dispatcher, nullptr, storetest::MakeRegistrationSettings(false),
                                                      folder.WPath());
    qvtesting::CapturingLogSink sink;
    store->Initialize(pt::hours(1), pt::hours(1));
    dispatcher->RunAll();

    EXPECT_EQ(0, countWithPrefix(killedPrefix));
    EXPECT_EQ(1, countWithPrefix(runningPrefix));
    EXPECT_TRUE(sink.Contains(qvstd::Utf8ToWide(killedPrefix))) << sink.Dump();
    ::kill(writers[1], SIGKILL);
    ::waitpid(writers[1], nullptr, 0);
}

// Each case fills a container, prunes it at a fixed `now` and compares the surviving ids. Age
// alone does not remove an entry: it must be settled, past the lifetime of its own state, and not
// the newest of its check in that state.
TEST(CheckResultStoreFileTest, PruningKeepsTheNewestOfEachCheckAndStateAndNeverPending)
{
    // 200 days after kDay is 2024-08-18 10:15:00. An entry aged 35 days was then created on
    // 2024-07-14 10:15:00, the date that the first case expects in the log.
    const pt::ptime now = kDay + pt::hours(24 * 200);
    struct Entry
    {
        unsigned char id;
        unsigned char check;
        CheckResultReportState state;
        int ageDays;
    };
    struct Case
    {
        const char* name;
        std::vector<Entry> entries;
        int reportedDays;
        int failedDays;
        std::set<unsigned char> survivors;
        // Null where the case makes no claim about the log.
        const wchar_t* logged;
    };
    // In the case of separate lifetimes, the failed entries of 60 and 50 days are within their 100
    // and both stay. The reported ones are both past 30: number 3 goes, and number 4 stays as the
    // newest of check 2. Where either lifetime is zero, the whole pruning is refused, so entries
    // past the other lifetime stay too.
    const Case cases[] = {
        {"three old reported of one check: the newest stays",
         {{1, 1, CheckResultReported, 50}, {2, 1, CheckResultReported, 40}, {3, 1, CheckResultReported, 35}},
         30,
         100,
         {3},
         L"Skip removing last old item. Created at 2024-Jul-14 10:15:00, PolicyCheckID "
         L"{00000000-0000-0000-0000-000000000001}"},
        {"old and young reported: the old one goes",
         {{1, 1, CheckResultReported, 40}, {2, 1, CheckResultReported, 1}},
         30,
         100,
         {2},
         L"Removing old item."},
        {"a lone old failed entry stays beside a reported one",
         {{1, 1, CheckResultFailed, 150}, {2, 1, CheckResultReported, 150}},
         30,
         100,
         {1, 2},
         nullptr},
        {"pending entries are never pruned",
         {{1, 1, CheckResultPending, 190}, {2, 1, CheckResultPending, 180}},
         30,
         100,
         {1, 2},
         nullptr},
        {"failed entries use their own lifetime",
         {{1, 1, CheckResultFailed, 60},
          {2, 1, CheckResultFailed, 50},
          {3, 2, CheckResultReported, 60},
          {4, 2, CheckResultReported, 50}},
         30,
         100,
         {1, 2, 4},
         nullptr},
        {"a reported lifetime of zero removes nothing",
         {{1, 1, CheckResultReported, 50}, {2, 1, CheckResultReported, 40}},
         0,
         100,
         {1, 2},
         L"wrong reportedEntryLifetime specified 00:00:00"},
        {"a failed lifetime of zero removes nothing",
         {{1, 1, CheckResultReported, 50}, {2, 1, CheckResultReported, 40}},
         30,
         0,
         {1, 2},
         L"wrong failedEntryLifetime specified"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CheckResultContainer container;
        for (const auto& e : c.entries)
        {
            // Result ids use kind 1 and check ids kind 0, so equal numbers do not clash. Within a
            // check and state, entries go in oldest first, so the newest by date is also the last
            // one entered.
            ASSERT_TRUE(container.Insert(CheckResult(NumberedUuid(e.id, 1), {}, 1, now - pt::hours(24 * e.ageDays),
                                                     NumberedUuid(e.check), NumberedUuid(9), pt::ptime(), 0, {}),
                                         e.state, 0));
        }
        qvtesting::CapturingLogSink sink;
        container.RemoveOldEntries(pt::hours(24 * c.reportedDays), pt::hours(24 * c.failedDays), now);
        std::set<unsigned char> survivors;
        for (const auto& entry : container.GetAll())
        {
            survivors.insert(entry.result.GetCheckResultID().data[15]);
        }
        EXPECT_EQ(survivors, c.survivors);
        if (c.logged)
        {
            EXPECT_TRUE(sink.Contains(c.logged));
        }
    }
}

// Results 2, 1 and 3 go in, in that order, while 1 has the earliest date. The lookups, the list of
// all results and the sequence numbers must follow the entry order.
TEST(CheckResultStoreFileTest, ContainerOrdersAndRefusesDuplicates)
{
    CheckResultContainer container;
    ASSERT_TRUE(container.Insert(
        CheckResult(NumberedUuid(2), {}, 1, kDay + pt::hours(2), NumberedUuid(7), NumberedUuid(9), {}, 0, {}),
        CheckResultPending, 0));
    ASSERT_TRUE(container.Insert(
        CheckResult(NumberedUuid(1), {}, 2, kDay + pt::hours(1), NumberedUuid(7), NumberedUuid(9), {}, 0, {}),
        CheckResultPending, 0));
    ASSERT_TRUE(container.Insert(
        CheckResult(NumberedUuid(3), {}, 1, kDay + pt::hours(3), NumberedUuid(8), NumberedUuid(9), {}, 0, {}),
        CheckResultReported, 0));
    {
        qvtesting::CapturingLogSink sink;
        // Differs from the stored result 1 in state and date; the id alone makes it a duplicate.
        // The refusal leaves the container as it was, as the size of 3 below shows.
        EXPECT_FALSE(
            container.Insert(CheckResult(NumberedUuid(1), {}, 3, kDay, NumberedUuid(7), NumberedUuid(9), {}, 0, {}),
                             CheckResultPending, 0));
        EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Error, L"could not emplace CheckResult"));
        // An unknown id changes nothing and returns false. 42 is 2a in the logged id, and the
        // reported state is logged as 1.
        EXPECT_FALSE(container.UpdateReportState(NumberedUuid(42), CheckResultReported));
        EXPECT_TRUE(sink.Contains(L"could not update ReportState of 00000000-0000-0000-0000-00000000002a to 1"));
    }
    EXPECT_EQ(container.Size(), 3u);
    // By the order of entry, not by date.
    EXPECT_EQ(container.GetLatestForPolicyCheck(NumberedUuid(7))->GetCheckResultID(), NumberedUuid(1));
    EXPECT_FALSE(container.GetLatestForPolicyCheck(NumberedUuid(5)));
    // Result 1 has the earlier date, but 2 was entered first and is therefore the oldest. Once 2
    // is marked failed it no longer counts as pending, and 1 takes its place.
    EXPECT_EQ(container.GetOldestPending()->result.GetCheckResultID(), NumberedUuid(2));
    ASSERT_TRUE(container.UpdateReportState(NumberedUuid(2), CheckResultFailed));
    EXPECT_EQ(container.GetOldestPending()->result.GetCheckResultID(), NumberedUuid(1));
    const auto all = container.GetAll();
    ASSERT_EQ(all.size(), 3u);
    // The change of state did not move result 2: it keeps its first place.
    EXPECT_EQ(all[0].result.GetCheckResultID(), NumberedUuid(2));
    EXPECT_EQ(all[1].result.GetCheckResultID(), NumberedUuid(1));
    EXPECT_EQ(all[2].result.GetCheckResultID(), NumberedUuid(3));
    EXPECT_LT(all[0].sequence, all[1].sequence);
    EXPECT_LT(all[1].sequence, all[2].sequence);
}

// The order of the file is the order the results were made in, whatever
// their dates: this version writes them so, and earlier writers in
// ascending creation time. Files of the version before give each its place
// ("Sequence"), which decides when every result has one.
TEST(CheckResultStoreFileTest, ResultsLoadInTheOrderTheyWereMade)
{
    CheckResultContainer container;
    // Made in the order 1, 2, 3; 2 dated a day ahead, 3 an hour back.
    ASSERT_TRUE(container.Insert(CheckResult(NumberedUuid(1), {}, 1, kDay, NumberedUuid(7), NumberedUuid(9), {}, 0, {}),
                                 CheckResultPending, 0));
    ASSERT_TRUE(container.Insert(
        CheckResult(NumberedUuid(2), {}, 2, kDay + pt::hours(24), NumberedUuid(7), NumberedUuid(9), {}, 0, {}),
        CheckResultPending, 0));
    ASSERT_TRUE(container.Insert(
        CheckResult(NumberedUuid(3), {}, 1, kDay - pt::hours(1), NumberedUuid(7), NumberedUuid(9), {}, 0, {}),
        CheckResultPending, 0));
    // The last one entered wins, although its date is the earliest of the three; by date, result 2
    // would be the latest and 3 the oldest pending.
    EXPECT_EQ(container.GetLatestForPolicyCheck(NumberedUuid(7))->GetCheckResultID(), NumberedUuid(3));
    EXPECT_EQ(container.GetOldestPending()->result.GetCheckResultID(), NumberedUuid(1));
    const std::string text = CheckResultStorageToJson(container.GetAll(), {});

    const auto ids = [](const Loaded& loaded) {
        std::vector<unsigned char> order;
        for (const auto& entry : loaded.results)
        {
            order.push_back(entry.result.GetCheckResultID().data[15]);
        }
        return order;
    };
    EXPECT_EQ(ids(Load(text)), (std::vector<unsigned char>{1, 2, 3}));

    // Numbered by the version before, in another order: "Sequence" decides.
    Json::Value root;
    ASSERT_TRUE(JsonHelper::ReadFromString(text, root));
    // A reference into `root`, so each edit below shows in the next text written from it.
    Json::Value& results = root["CheckResults"];
    ASSERT_EQ(results.size(), 3u);
    for (Json::ArrayIndex i = 0; i < 3; ++i)
    {
        results[i]["Sequence"] = Json::UInt64(i + 1);
    }
    // Whole elements change places and take their numbers along: the file now lists 3, 2, 1 with
    // sequences 3, 2, 1, and sorting by them gives 1, 2, 3 again.
    std::swap(results[0], results[2]);
    Json::StreamWriterBuilder builder;
    EXPECT_EQ(ids(Load(Json::writeString(builder, root))), (std::vector<unsigned char>{1, 2, 3}));

    // One element without it: the order of the file.
    results[1].removeMember("Sequence");
    // Results 3 and 1 still have their numbers, but a partial numbering is ignored as a whole
    // rather than mixed with file positions.
    EXPECT_EQ(ids(Load(Json::writeString(builder, root))), (std::vector<unsigned char>{3, 2, 1}));

    // An earlier writer's file, in ascending creation time with ties: the
    // same order as the file's.
    for (auto& element : results)
    {
        element.removeMember("Sequence");
    }
    // The file order is still 3, 2, 1. Result 3 gets the earliest time, and 2 and 1 share the
    // later one, so the tie must leave 2 before 1; breaking it by id would swap them.
    results[0]["CreatedAt"] = "20240131T090000";
    results[1]["CreatedAt"] = "20240131T101500";
    results[2]["CreatedAt"] = "20240131T101500";
    EXPECT_EQ(ids(Load(Json::writeString(builder, root))), (std::vector<unsigned char>{3, 2, 1}));
}

}  // namespace
