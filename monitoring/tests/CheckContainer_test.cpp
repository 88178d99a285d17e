// The check container with a fake factory, fake timers, a fake uptime and a
// fake clock: the policy diff, NotMonitored results for vanished checks,
// the recorded policy data, hold-backs after boot, the delay override, check
// now, the timer's pause and restart, the Linux factory's check types, and
// a removed check's run that ends after its NotMonitored result.

#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>

#include <atomic>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/qvapplog/LogFormat.h"
#include "foundation/testing/CapturingLogSink.h"
#include "monitoring/qvpelmoramonitoring/CheckContainer.h"
#include "monitoring/qvpelmoramonitoring/ExecutableCheckFactoryLin.h"
#include "monitoring/qvpelmoramonitoring/ProcessCheck.h"
#include "monitoring/tests/CheckTestSupport.h"
#include "monitoringdata/qvmonitoringlayer/PolicyParser.h"

namespace
{

using namespace qvpelmoramonitoring;
using namespace checktest;
namespace MD = qvproviderapi::MonitoringData;

const char* const kV1Text = "5b7e0c3a-1111-4222-8333-944455556661";
const char* const kV2Text = "5b7e0c3a-1111-4222-8333-944455556662";
// The IDs differ in the last digit only and ascend from A to E, so a test can tell the order of
// results sorted by PolicyCheckID: B comes before D.
const char* const kCheckA = "00000000-0000-4000-8000-00000000000a";
const char* const kCheckB = "00000000-0000-4000-8000-00000000000b";
const char* const kCheckC = "00000000-0000-4000-8000-00000000000c";
const char* const kCheckD = "00000000-0000-4000-8000-00000000000d";
const char* const kCheckE = "00000000-0000-4000-8000-00000000000e";

// `configuration` and `more` are spliced in as they are, so both must be valid JSON fragments.
// `more` replaces the default rather than adding to it: a caller that passes other members has to
// repeat "Platform", and one that passes an empty text leaves it out, so the parser's own default
// applies.
std::string CheckJson(const char* id, int type, const std::string& configuration = "",
                      const std::string& more = R"("Platform":[3])")
{
    std::string text =
        std::string(R"({"CheckID":")") + id + R"(","CheckType":)" + std::to_string(type) + R"(,"EMailAccount":[])";
    if (!configuration.empty())
    {
        text += R"(,"Configuration":)" + configuration;
    }
    if (!more.empty())
    {
        text += "," + more;
    }
    return text + "}";
}

// The two numbers give a check with the same ID a different definition. Memory(kCheckC) followed
// by Memory(kCheckC, 100, 5) differs in DurationMin alone, 0 against 5, which is enough for the
// diff to call it modified. "Platform" is repeated because this text replaces CheckJson's default.
std::string Memory(const char* id, int minimum = 100, int durationMin = 0)
{
    return CheckJson(id, 9, R"({"MinimumAvailable":)" + std::to_string(minimum) + "}",
                     R"("Platform":[3],"DurationMin":)" + std::to_string(durationMin));
}
std::string Disk(const char* id)
{
    return CheckJson(id, 2, R"({"Drive":"/","Unit":"GB","Space":1})");
}
std::string Cpu(const char* id)
{
    return CheckJson(id, 5, R"({"AverageLoad":90})");
}
std::string Proc(const char* id)
{
    return CheckJson(id, 10, R"({"Process":"sshd","AlertOnRunning":false})");
}
std::string OnlineJson(const char* id)
{
    return CheckJson(id, 11, R"({"GracePeriodSeconds":60})");
}

// The version goes in with braces around it, while the checks are joined without a look at them.
// Tests use that to pass entries that are no checks at all, such as "1" or "[]".
std::string PolicyJson(const char* version, const std::vector<std::string>& checks)
{
    std::string text = std::string(R"({"PolicyVersionID":"{)") + version + R"(}","Checks":[)";
    for (std::size_t i = 0; i < checks.size(); ++i)
    {
        text += (i ? "," : "") + checks[i];
    }
    return text + "]}";
}

// Counts what the container does to it.
class FakeCheck : public ExecutableCheck
{
public:
    using ExecutableCheck::ExecutableCheck;
    // Does not call the base, so no run is queued and whether the check is due plays no part: the
    // count is exactly how often the container asked for a start.
    void Start() override { ++starts; }
    // Keeps the flag of each stop in order: true when the check left the policy, false when it was
    // modified or the container shut down. The base still runs, so its own state follows the stop.
    void Stop(bool removed) override
    {
        stops.push_back(removed);
        ExecutableCheck::Stop(removed);
    }
    void ExecuteInternal(const Run&) override {}
    void StopExecution(bool) override {}

    int starts = 0;
    std::vector<bool> stops;
    bool newCheck = false;
};

class FakeFactory : public IExecutableCheckFactory
{
public:
    std::shared_ptr<ExecutableCheck> Create(const std::shared_ptr<qvmonitoringlayer::Check>& definition,
                                            const boost::uuids::uuid& policyVersionId,
                                            const CheckResultCallback& resultCallback, const CheckClock& clock,
                                            bool newCheck) override
    {
        // Type 7 stands for a type that the factory has no class for. The container must cope with
        // the null pointer and go on with the policy's other checks.
        if (definition->CheckType == 7)
        {
            return nullptr;
        }
        auto check = std::make_shared<FakeCheck>(definition, policyVersionId, resultCallback, clock, newCheck,
                                                 std::make_shared<ManualDispatcher>());
        check->newCheck = newCheck;
        // The map holds a reference of its own, so a test can still read the stops of a check the
        // container has let go. A second creation with the same ID replaces the entry; a test that
        // compares across policies therefore takes its pointer before the second one.
        created[definition->CheckID] = check;
        return check;
    }
    std::map<boost::uuids::uuid, std::shared_ptr<FakeCheck>> created;
};

class CheckContainerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The recorder appends instead of overwriting, so the size of `policyData` tells how often
        // the container wrote and an unchanged policy shows up as no new entry. The filter takes a
        // check when any of its platforms is 3, the value CheckJson writes by default.
        container.Initialize(
            factory, results.Callback(), clock.Function(),
            [this](const BasicPolicyData& data) { policyData.push_back(data); },
            [](const std::shared_ptr<qvmonitoringlayer::Check>& check) {
                for (const auto platform : check->Platform)
                {
                    if (platform == 3)
                    {
                        return true;
                    }
                }
                return false;
            });
    }
    // Applies a policy as the controller does, with the store's data.
    void Apply(const std::string& text)
    {
        // The container is driven on its strand. It gets the data recorded last as the stored
        // data, which is what it compares the new policy with.
        strand->Inside([&]() { container.SetChecks(text, Stored()); });
        // As long as nothing was recorded, `stored` keeps what the test put there, so a test can
        // start from the data of an earlier process. Later calls carry over the newest record,
        // even when this policy added none.
        if (!policyData.empty())
        {
            stored = policyData.back();
        }
    }
    BasicPolicyData Stored() const { return stored; }
    // Ask only for IDs that an applied policy has made the factory build: operator[] answers any
    // other with a null pointer and leaves an empty entry in the map that ResetStarts walks.
    std::shared_ptr<FakeCheck> Check(const char* id) { return factory->created[Uuid(id)]; }
    // SetUp initializes the fixture's container before a test can make another, so the first timer
    // is its own.
    std::shared_ptr<ManualRecurringTimer> Timer() { return timers->timers.at(0); }
    // Clears the starts only; the recorded stops stay, so a test still sees each stop since the
    // check was made.
    void ResetStarts()
    {
        for (auto& [id, check] : factory->created)
        {
            check->starts = 0;
        }
    }

    std::shared_ptr<ManualStrand> strand = std::make_shared<ManualStrand>();
    std::shared_ptr<ManualRecurringTimerFactory> timers = std::make_shared<ManualRecurringTimerFactory>();
    std::shared_ptr<FakeUptime> uptime = std::make_shared<FakeUptime>();
    std::optional<std::int32_t> delayOverride;
    // Declared after the strand, the timers, the uptime and the override, which its constructor
    // takes or captures. The override is read through `this` at each call, so a test can change it
    // between two ticks without making a new container.
    CheckContainer container{strand, timers, uptime, [this]() { return delayOverride; }};
    std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
    FakeClock clock;
    ResultRecorder results;
    std::vector<BasicPolicyData> policyData;
    BasicPolicyData stored;
};

TEST_F(CheckContainerTest, InitializeMakesAPausedOneMinuteTimer)
{
    ASSERT_EQ(timers->timers.size(), 1u);
    EXPECT_EQ(Timer()->GetInterval(), boost::posix_time::minutes(1));
    EXPECT_TRUE(Timer()->Repeats());
    EXPECT_FALSE(Timer()->IsArmed());
    CheckContainer other(strand, timers, uptime);
    // Both callbacks are empty here, but it is the missing filter that throws: other tests
    // initialize without the policy data callback and apply policies all the same.
    EXPECT_THROW(other.Initialize(factory, results.Callback(), clock.Function(), nullptr, nullptr),
                 std::bad_function_call);
}

TEST_F(CheckContainerTest, FirstPolicyAddsStartsAndRecords)
{
    // Made before the policy is applied, because the sink sees only what is logged during its own
    // lifetime.
    qvtesting::CapturingLogSink log;
    Apply(PolicyJson(kV1Text, {Memory(kCheckA), OnlineJson(kCheckB)}));
    EXPECT_TRUE(log.Contains(100, L"deleting 0 checks, adding 2 checks, modifying 0 checks, 0 unmodified checks"))
        << log.Dump();
    EXPECT_EQ(container.GetCheckCount(), 2u);
    EXPECT_EQ(Check(kCheckA)->starts, 1);
    EXPECT_EQ(Check(kCheckB)->starts, 1);
    EXPECT_TRUE(Check(kCheckA)->newCheck);
    ASSERT_EQ(policyData.size(), 1u);
    EXPECT_EQ(policyData[0].PolicyVersionID, Uuid(kV1Text));
    EXPECT_EQ(policyData[0].PolicyChecks, (BasicPolicyCheckMap{{Uuid(kCheckA), 9}, {Uuid(kCheckB), 11}}));
    EXPECT_TRUE(Timer()->IsArmed());
    // No result may come from a first policy: the stored data was empty, so there was no check
    // that could have vanished.
    EXPECT_EQ(results.Size(), 0u);
    EXPECT_EQ(container.GetRunningCheckTypes(), (std::set<std::int32_t>{9, 11}));
}

// The second call passes the version the store already has, so no data is written. The container
// still calls Start on each check it kept, and leaves it to the check whether a run is due; the
// fake counts the call itself.
TEST_F(CheckContainerTest, SamePolicyAgainChangesNothingButStartsDueChecks)
{
    Apply(PolicyJson(kV1Text, {Memory(kCheckA), OnlineJson(kCheckB)}));
    ResetStarts();
    qvtesting::CapturingLogSink log;
    Apply(PolicyJson(kV1Text, {Memory(kCheckA), OnlineJson(kCheckB)}));
    EXPECT_TRUE(log.Contains(L"deleting 0 checks, adding 0 checks, modifying 0 checks, 2 unmodified checks"));
    EXPECT_EQ(policyData.size(), 1u);  // no new policy data
    EXPECT_EQ(Check(kCheckA)->starts, 1);
    EXPECT_TRUE(Check(kCheckA)->stops.empty());
}

TEST_F(CheckContainerTest, DiffDeletesAddsModifiesAndKeeps)
{
    Apply(PolicyJson(kV1Text, {Memory(kCheckA), Memory(kCheckB), Memory(kCheckC), OnlineJson(kCheckD)}));
    // Taken before the update to show which objects live on. The container changes C in place:
    // this pointer later has the new DurationMin and both starts, which a newly built check would
    // have kept to itself.
    auto a = Check(kCheckA);
    auto c = Check(kCheckC);
    auto d = Check(kCheckD);
    ResetStarts();
    qvtesting::CapturingLogSink log;
    // A unchanged, B gone, C with another DurationMin, D (machine online)
    // gone, E new.
    Apply(PolicyJson(kV2Text, {Memory(kCheckA), Memory(kCheckC, 100, 5), Disk(kCheckE)}));
    // The four old checks A, B, C, D meet the new A, C, E. B and D are missing, which makes 2
    // deleted; E is unknown, 1 added; C differs, 1 modified; A is equal, 1 unmodified. The count
    // goes from 4 to 4 - 2 + 1 = 3.
    EXPECT_TRUE(log.Contains(L"deleting 2 checks, adding 1 checks, modifying 1 checks, 1 unmodified checks"))
        << log.Dump();
    EXPECT_EQ(container.GetCheckCount(), 3u);
    // Deleted: stopped as removed.
    EXPECT_EQ(factory->created[Uuid(kCheckB)]->stops, std::vector<bool>{true});
    EXPECT_EQ(d->stops, std::vector<bool>{true});
    // Unmodified: only the version moves.
    EXPECT_TRUE(a->stops.empty());
    EXPECT_EQ(a->GetPolicyVersionID(), Uuid(kV2Text));
    EXPECT_FALSE(a->IsForced());
    // Modified: stopped (not removed), replaced, forced, started at once and
    // again by the StartChecks of the new policy.
    EXPECT_EQ(c->stops, std::vector<bool>{false});
    EXPECT_EQ(c->GetDefinition()->DurationMin, 5u);
    EXPECT_EQ(c->GetPolicyVersionID(), Uuid(kV2Text));
    EXPECT_TRUE(c->IsForced());
    EXPECT_EQ(c->starts, 2);
    // Added: E, known neither to the stored data.
    EXPECT_TRUE(Check(kCheckE)->newCheck);

    // NotMonitored results for the vanished checks, with the old version,
    // in PolicyCheckID order; options 1 only for machine online.
    const auto all = results.Results();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].result.GetPolicyCheckID(), Uuid(kCheckB));
    EXPECT_EQ(all[0].options, 0u);
    EXPECT_EQ(all[1].result.GetPolicyCheckID(), Uuid(kCheckD));
    EXPECT_EQ(all[1].options, MD::kReportOptionDoNotLinkPrevious);
    for (const auto& r : all)
    {
        EXPECT_EQ(r.result.GetState(), MD::CheckResultState::NotMonitored);
        // The results carry V1 although V2 is being applied: B and D belong to no other policy
        // than the one that still listed them.
        EXPECT_EQ(r.result.GetPolicyVersionID(), Uuid(kV1Text));
        EXPECT_TRUE(r.force);
        EXPECT_EQ(r.result.GetCreated(), clock.now);
        EXPECT_EQ(r.result.GetAdditionalData().size(), 0u);
    }
    ASSERT_EQ(policyData.size(), 2u);
    EXPECT_EQ(policyData[1].PolicyChecks,
              (BasicPolicyCheckMap{{Uuid(kCheckA), 9}, {Uuid(kCheckC), 9}, {Uuid(kCheckE), 2}}));
}

TEST_F(CheckContainerTest, ChecksKnownToTheStoreAreNotNew)
{
    // The situation after a restart: the store knows A, but the container is empty. A is added
    // like B and yet not new, since newness is judged by the stored data and not by what the
    // container holds. A is still in the policy, so no NotMonitored result is due.
    stored.PolicyVersionID = Uuid(kV1Text);
    stored.PolicyChecks = {{Uuid(kCheckA), 9}};
    Apply(PolicyJson(kV2Text, {Memory(kCheckA), Memory(kCheckB)}));
    EXPECT_FALSE(Check(kCheckA)->newCheck);
    EXPECT_TRUE(Check(kCheckB)->newCheck);
    EXPECT_EQ(results.Size(), 0u);
}

TEST_F(CheckContainerTest, InvalidPolicyDropsEverything)
{
    Apply(PolicyJson(kV1Text, {Memory(kCheckA), OnlineJson(kCheckB)}));
    for (const std::string& text : {std::string("not json"), std::string()})
    {
        SCOPED_TRACE(text);
        // Needed for the second text, as the first one has emptied the container and the stored
        // data. In the first round it repeats the policy in force and changes nothing.
        Apply(PolicyJson(kV1Text, {Memory(kCheckA), OnlineJson(kCheckB)}));
        // Drops the two results of the previous round, so the 2 expected below are those of A and
        // B from this text alone.
        results.Clear();
        Apply(text);
        EXPECT_EQ(container.GetCheckCount(), 0u);
        EXPECT_EQ(results.Size(), 2u);
        // An unreadable policy is recorded as a nil version without checks. The vanished checks
        // are thus reported once, and the next valid policy is compared with an empty store.
        EXPECT_EQ(stored.PolicyVersionID, boost::uuids::uuid{});
        EXPECT_TRUE(stored.PolicyChecks.empty());
        EXPECT_FALSE(Timer()->IsArmed());
    }
}

// The checks of one policy are bounded: a check list of one more than the
// bound (from whatever source: a stored list, a setting) is refused as a
// whole and what ran goes on, untouched; one at the bound is taken.
TEST_F(CheckContainerTest, ACheckListBeyondTheBoundIsRefusedAndWhatRanGoesOn)
{
    Apply(PolicyJson(kV1Text, {Memory(kCheckA)}));
    const auto listOf = [](std::size_t count) {
        std::vector<std::string> checks;
        for (std::size_t i = 0; i < count; ++i)
        {
            char id[40];
            // Counting starts at 0x100 to stay clear of kCheckA to kCheckE, which end in 0xa to
            // 0xe. The first ID ends in 000000000100; with 36 characters and the terminator it
            // fits the buffer.
            std::snprintf(id, sizeof(id), "00000000-0000-4000-8000-%012zx", i + 0x100);
            checks.push_back(Proc(id));
        }
        return PolicyJson(kV2Text, checks);
    };
    {
        qvtesting::CapturingLogSink log;
        // The refusal has to come before any effect: no check built by the factory, no stop of A,
        // no result and no policy data. Were the new version recorded, A would count as vanished
        // while it still runs.
        Apply(listOf(qvmonitoringlayer::kMaxChecksPerPolicy + 1));
        EXPECT_TRUE(log.Contains(qvapplog::LogLevel::Error, L"refused a check list of more than")) << log.Dump();
        EXPECT_EQ(container.GetCheckCount(), 1u);
        EXPECT_TRUE(Check(kCheckA)->stops.empty());
        EXPECT_EQ(policyData.size(), 1u);
        EXPECT_EQ(factory->created.size(), 1u);
        EXPECT_EQ(results.Size(), 0u);
    }
    // A is not in this list, so it is deleted and the container ends with exactly the bound, not
    // one more.
    Apply(listOf(qvmonitoringlayer::kMaxChecksPerPolicy));
    EXPECT_EQ(container.GetCheckCount(), qvmonitoringlayer::kMaxChecksPerPolicy);
}

// What a check list holds as the bound counts it: every entry of its
// "Checks" array; a text that is no policy has no count and is not refused
// by the bound (the parser drops it).
TEST(PolicyCheckBound, CountsTheEntriesOfTheChecksArray)
{
    struct Case
    {
        const char* name;
        std::string text;
        std::optional<std::size_t> count;
        bool within;
    };
    // The entries are empty objects that no parser would take as checks. The count still reaches
    // the bound plus one, which shows that the bound works on raw entries, before any of them is
    // parsed.
    const std::string many =
        PolicyJson(kV1Text, std::vector<std::string>(qvmonitoringlayer::kMaxChecksPerPolicy + 1, "{}"));
    const std::vector<Case> cases = {
        {"empty", "", std::nullopt, true},
        {"not JSON", "{\"Checks\":[", std::nullopt, true},
        {"no array", R"({"PolicyVersionID":"x","Checks":{}})", std::nullopt, true},
        {"an array that is the root", "[1,2,3]", std::nullopt, true},
        {"three entries of any kind", R"({"Checks":[1,{},"x"]})", 3, true},
        {"one beyond the bound", many, qvmonitoringlayer::kMaxChecksPerPolicy + 1, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qvmonitoringlayer::CountChecks(c.text), c.count);
        EXPECT_EQ(qvmonitoringlayer::WithinCheckBound(c.text), c.within);
    }
}

// What a check list comes to as a whole: a list whose entries hold no
// check the parser takes is told apart from an empty one, and one readable
// check among others that are not is enough. Judging logs nothing.
TEST(PolicyCheckBound, JudgesWhetherTheListHoldsACheckThatCanBeRead)
{
    using V = qvmonitoringlayer::CheckListVerdict;
    struct Case
    {
        const char* name;
        std::string text;
        V verdict;
    };
    // A check that is readable by itself, wrapped in 20 arrays. The entry the list holds is then
    // an array, and the check inside must not be searched for.
    std::string nested = Memory(kCheckA);
    for (int depth = 0; depth < 20; ++depth)
    {
        nested = "[" + nested + "]";
    }
    // The verdicts depend on more than the entries. Without a version an empty list is still
    // kEmpty, but a list with a good check becomes kNoneReadable. The bound is looked at before
    // readability: the last case consists of readable checks only and is kBeyondBound.
    const std::vector<Case> cases = {
        {"not JSON", "{\"Checks\":[", V::kNotAPolicy},
        {"no array", R"({"PolicyVersionID":"x","Checks":{}})", V::kNotAPolicy},
        {"empty", PolicyJson(kV1Text, {}), V::kEmpty},
        {"empty without a version", R"({"Checks":[]})", V::kEmpty},
        {"one readable", PolicyJson(kV1Text, {Memory(kCheckA)}), V::kReadable},
        {"one readable among others", PolicyJson(kV1Text, {"1", "{}", "[]", OnlineJson(kCheckB)}), V::kReadable},
        {"numbers", PolicyJson(kV1Text, {"1", "2", "3"}), V::kNoneReadable},
        {"an empty object", PolicyJson(kV1Text, {"{}"}), V::kNoneReadable},
        {"without a CheckID", PolicyJson(kV1Text, {R"({"CheckType":9,"EMailAccount":[]})"}), V::kNoneReadable},
        {"a nil CheckID", PolicyJson(kV1Text, {Memory("00000000-0000-0000-0000-000000000000")}), V::kNoneReadable},
        {"a type without a class", PolicyJson(kV1Text, {CheckJson(kCheckA, 4, "{}")}), V::kNoneReadable},
        {"a check nested in arrays", PolicyJson(kV1Text, {nested}), V::kNoneReadable},
        {"readable but no version", R"({"Checks":[)" + Memory(kCheckA) + "]}", V::kNoneReadable},
        {"one beyond the bound",
         PolicyJson(kV1Text, std::vector<std::string>(qvmonitoringlayer::kMaxChecksPerPolicy + 1, Memory(kCheckA))),
         V::kBeyondBound},
    };
    // Spans all the cases, so a single parser line for any rejected entry fails the check after
    // the loop.
    qvtesting::CapturingLogSink log;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qvmonitoringlayer::JudgeCheckList(c.text), c.verdict);
    }
    EXPECT_FALSE(log.Contains(L"ParseCheck()")) << log.Dump();
}

TEST_F(CheckContainerTest, MissingStoredTypeIsLoggedAndSkipped)
{
    qvtesting::CapturingLogSink log;
    BasicPolicyData data;
    data.PolicyVersionID = Uuid(kV1Text);
    data.PolicyChecks = {{Uuid(kCheckA), 9}};
    // Called without a SetChecks before it, so the container holds no check and the stored A
    // counts as vanished: one NotMonitored result and one write of policy data. The second call
    // names the stored version and must add neither, although A is still missing.
    strand->Inside([&]() { container.UpdatePolicyDataInStorage(Uuid(kV2Text), data); });
    EXPECT_EQ(results.Size(), 1u);
    // A version equal to the stored one does nothing at all.
    strand->Inside([&]() { container.UpdatePolicyDataInStorage(Uuid(kV1Text), data); });
    EXPECT_EQ(results.Size(), 1u);
    EXPECT_EQ(policyData.size(), 1u);
}

TEST_F(CheckContainerTest, FilterAndUnsupportedTypes)
{
    qvtesting::CapturingLogSink log;
    // Type 7 with platform 3 passes the filter but the factory makes none;
    // type 10 with its default platform {1} is filtered out.
    Apply(PolicyJson(kV1Text,
                     {CheckJson(kCheckA, 7, R"({"EventLogName":"x","EventLog":1,"EventType":[1],"EventSource":""})"),
                      CheckJson(kCheckB, 10, R"({"Process":"x","AlertOnRunning":false})", ""), Memory(kCheckC)}));
    EXPECT_EQ(container.GetCheckCount(), 1u);
    EXPECT_EQ(container.GetRunningCheckTypes(), (std::set<std::int32_t>{9}));
    // What is recorded is what the container holds, not what the policy lists. If A and B were
    // recorded too, they would be compared with the container's checks at the next version and
    // reported as NotMonitored without ever having run.
    EXPECT_EQ(stored.PolicyChecks, (BasicPolicyCheckMap{{Uuid(kCheckC), 9}}));
}

// One tick at a given uptime. An override counts from 1 to 20 minutes and is ignored outside that
// range. A null `logged` means that no line about a recent start may appear.
struct HoldBackCase
{
    const char* name;
    std::uint64_t uptimeSeconds;
    std::optional<std::int32_t> delayOverride;
    std::set<int> started;  // check types started on a tick
    const wchar_t* logged;
};

// The short delay holds back types 2, 5, 9 and 10, while machine online, 11, starts in each case.
// The long delay is logged at 300 and 600 seconds but holds none of the five types used here. A
// valid override takes the place of the short delay: with 20 minutes the limit is 1200 seconds, so
// at 1000 the four types still wait.
TEST_F(CheckContainerTest, HoldBacksAfterBoot)
{
    Apply(PolicyJson(kV1Text, {Disk(kCheckA), Cpu(kCheckB), Memory(kCheckC), Proc(kCheckD), OnlineJson(kCheckE)}));
    const std::map<const char*, int> types = {{kCheckA, 2}, {kCheckB, 5}, {kCheckC, 9}, {kCheckD, 10}, {kCheckE, 11}};
    const HoldBackCase cases[] = {
        {"40 s after boot", 40, std::nullopt, {11}, L"Short delaying execution of some checks"},
        {"exactly 3 minutes", 180, std::nullopt, {11}, L"(180 seconds ago)"},
        {"5 minutes after boot", 300, std::nullopt, {2, 5, 9, 10, 11}, L"Long delaying"},
        {"10 minutes after boot", 600, std::nullopt, {2, 5, 9, 10, 11}, L"Long delaying"},
        {"an hour after boot", 3600, std::nullopt, {2, 5, 9, 10, 11}, nullptr},
        {"override 1 minute, 61 s", 61, 1, {2, 5, 9, 10, 11}, L"overriden to 1 minutes"},
        {"override 1 minute, 60 s", 60, 1, {11}, L"Short delaying"},
        {"override 0 is ignored", 61, 0, {11}, L"Short delaying"},
        {"override 21 is ignored", 300, 21, {2, 5, 9, 10, 11}, L"Long delaying"},
        {"override 20 is taken", 1000, 20, {11}, L"overriden to 20 minutes"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The 999 ms show that whole seconds are compared and that the limit itself still counts
        // as held. With an override of 1 minute, 60.999 s is taken as 60 and delays the checks,
        // while 61.999 s is taken as 61 and does not.
        uptime->ms = c.uptimeSeconds * 1000 + 999;
        delayOverride = c.delayOverride;
        ResetStarts();
        // A new sink for each case, since a delay line left from the one before would satisfy or
        // break the expectations of this one.
        qvtesting::CapturingLogSink log;
        // The timer fires off the strand; the tick moves to the strand.
        ASSERT_TRUE(Timer()->Fire());
        strand->RunAll();
        std::set<int> started;
        for (const auto& [id, type] : types)
        {
            // A tick may start a check once at most; a second start would also drop the type from
            // the set compared below.
            EXPECT_LE(Check(id)->starts, 1);
            if (Check(id)->starts == 1)
            {
                started.insert(type);
            }
        }
        EXPECT_EQ(started, c.started);
        if (c.logged)
        {
            EXPECT_TRUE(log.Contains(c.logged)) << log.Dump();
        }
        else
        {
            EXPECT_FALSE(log.Contains(L"recently started")) << log.Dump();
        }
        const bool overridden = c.delayOverride && *c.delayOverride >= 1 && *c.delayOverride <= 20;
        EXPECT_EQ(log.Contains(70, L"Initial check execution delay overriden to"), overridden) << log.Dump();
        // Check now skips the delays.
        ResetStarts();
        // The uptime and the override are still those of the case, so in the cases that held
        // checks back their start here can only come from skipping the delay.
        strand->Inside([&]() { container.ExecuteAllChecks(); });
        for (const auto& [id, type] : types)
        {
            EXPECT_EQ(Check(id)->starts, 1) << type;
        }
    }
}

TEST_F(CheckContainerTest, TimerPausesWithoutChecksAndRestarts)
{
    Apply(PolicyJson(kV1Text, {Memory(kCheckA)}));
    EXPECT_TRUE(Timer()->IsArmed());
    Apply(PolicyJson(kV2Text, {}));
    EXPECT_FALSE(Timer()->IsArmed());
    // The timer is made unarmed without a pause being counted, so the single pause belongs to the
    // policy without checks. The two starts are those of the first policy and of the one that
    // brings B.
    EXPECT_EQ(Timer()->pauses, 1);
    Apply(PolicyJson(kV1Text, {Memory(kCheckB)}));
    EXPECT_TRUE(Timer()->IsArmed());
    EXPECT_EQ(Timer()->starts, 2);
}

TEST_F(CheckContainerTest, ShutdownStopsEverything)
{
    Apply(PolicyJson(kV1Text, {Memory(kCheckA), OnlineJson(kCheckB)}));
    auto a = Check(kCheckA);
    auto timer = Timer();
    strand->Inside([&]() { container.Shutdown(); });
    EXPECT_TRUE(timer->stopped);
    // The flag is false: a shutdown ends the check's work but does not take it out of the policy.
    EXPECT_EQ(a->stops, std::vector<bool>{false});
    EXPECT_EQ(container.GetCheckCount(), 0u);
    EXPECT_TRUE(container.GetRunningCheckTypes().empty());
    // Cleared to show that both ways of starting checks do nothing after the shutdown, even when
    // they still reach the container.
    a->starts = 0;
    strand->Inside([&]() {
        container.StartChecks();
        container.ExecuteAllChecks();
    });
    EXPECT_EQ(a->starts, 0);
}

TEST(CheckContainerLifetime, TickQueuedAfterDestructionDoesNothing)
{
    auto strand = std::make_shared<ManualStrand>();
    auto timers = std::make_shared<ManualRecurringTimerFactory>();
    ResultRecorder results;
    FakeClock clock;
    {
        CheckContainer container(strand, timers, std::make_shared<FakeUptime>());
        container.Initialize(std::make_shared<FakeFactory>(), results.Callback(), clock.Function(), nullptr,
                             [](const auto&) { return true; });
        strand->Inside([&]() { container.SetChecks(PolicyJson(kV1Text, {Memory(kCheckA)}), {}); });
        // Fired while the container is alive, but only queued on the strand. The block then ends
        // and destroys the container with the tick still waiting.
        timers->timers[0]->Fire();
    }
    // The one task is that tick. It runs after its container is gone, so it must notice this by
    // itself and must not reach into the freed object.
    EXPECT_EQ(strand->RunAll(), 1u);
}

// Process checks whose first reading is held at a gate.
class GatedProcessFactory : public IExecutableCheckFactory
{
public:
    struct Provider : IProcessDataProvider
    {
        // Holds the first reading only: exchange returns the old value, so exactly one caller
        // finds false and stops at the gate, even if two come at once. Later readings pass
        // straight through, which lets a run started by a policy update finish without a second
        // opening.
        std::optional<bool> IsProcessRunning(const std::string&) override
        {
            if (!held.exchange(true))
            {
                gate.Arrive();
            }
            return true;
        }
        Gate gate;
        std::atomic<bool> held{false};
    };

    std::shared_ptr<ExecutableCheck> Create(const std::shared_ptr<qvmonitoringlayer::Check>& definition,
                                            const boost::uuids::uuid& policyVersionId,
                                            const CheckResultCallback& resultCallback, const CheckClock& clock,
                                            bool newCheck) override
    {
        // A real ProcessCheck, unlike FakeCheck, because these tests are about how a run in
        // progress reacts to being stopped or given a new version.
        return std::make_shared<ProcessCheck>(definition, policyVersionId, resultCallback, clock, newCheck, provider,
                                              executor);
    }
    // One provider and one executor serve all checks of the factory, so the gate holds one reading
    // in total and not one per check.
    std::shared_ptr<Provider> provider = std::make_shared<Provider>();
    std::shared_ptr<ManualDispatcher> executor = std::make_shared<ManualDispatcher>();
};

// A container whose one process check (kCheckA, policy kV1Text) is held reading at
// its provider's gate on a thread of its own.
struct HeldProcessRun
{
    std::shared_ptr<ManualStrand> strand = std::make_shared<ManualStrand>();
    std::shared_ptr<GatedProcessFactory> factory = std::make_shared<GatedProcessFactory>();
    ResultRecorder results;
    FakeClock clock;
    BasicPolicyData stored;
    CheckContainer container{strand, std::make_shared<ManualRecurringTimerFactory>(), std::make_shared<FakeUptime>()};
    std::thread run;

    // Returns when the run waits at the gate.
    bool Start()
    {
        container.Initialize(
            factory, results.Callback(), clock.Function(), [this](const BasicPolicyData& data) { stored = data; },
            [](const auto&) { return true; });
        // Applying the policy starts the check, which only queues its run on the manual executor.
        // The run begins when the thread below drains the queue, and that leaves the test's thread
        // free to change the policy meanwhile.
        strand->Inside([&]() { container.SetChecks(PolicyJson(kV1Text, {Proc(kCheckA)}), stored); });
        run = std::thread([this]() { factory->executor->RunAll(); });
        return factory->provider->gate.WaitForArrival();
    }
    void Finish()
    {
        // The gate must open before the join, or the join would wait for a run that cannot go on.
        // After the join the run has ended, so the recorded results can be compared without
        // waiting.
        factory->provider->gate.Open();
        run.join();
    }
    // A test that stopped early still lets the run end.
    ~HeldProcessRun()
    {
        // Destroying a std::thread that is still joinable terminates the process, so a failed
        // ASSERT must not leave the run at the gate. After Finish the thread is no longer joinable
        // and nothing is left to do.
        if (run.joinable())
        {
            Finish();
        }
    }
};

// A process check is still reading when the next policy drops it: the
// container records its NotMonitored result, and the run that ends after
// that must not follow it (the store would link the measurement to the
// NotMonitored result and report the removed check as monitored again).
TEST(CheckContainerRuns, ARemovedCheckWhoseRunEndsLaterReportsNothing)
{
    HeldProcessRun held;
    ASSERT_TRUE(held.Start());
    auto& strand = held.strand;
    auto& results = held.results;
    auto& stored = held.stored;
    auto& container = held.container;

    strand->Inside([&]() { container.SetChecks(PolicyJson(kV2Text, {}), stored); });
    // Checked while the run is still at the gate, so this result can only be the container's own.
    // The same count after Finish then shows that the run's measurement was dropped.
    ASSERT_EQ(results.Size(), 1u);
    held.Finish();

    const auto all = results.Results();
    ASSERT_EQ(all.size(), 1u) << "a result followed the NotMonitored one";
    EXPECT_EQ(all[0].result.GetState(), MD::CheckResultState::NotMonitored);
    EXPECT_EQ(all[0].result.GetPolicyCheckID(), Uuid(kCheckA));
    EXPECT_EQ(all[0].result.GetPolicyVersionID(), Uuid(kV1Text));
    strand->Inside([&]() { container.Shutdown(); });
}

// A policy update that keeps a process check arrives while the check is
// reading: the measurement is the same check's, so it is delivered, and it
// speaks for the policy now in force.
TEST(CheckContainerRuns, AKeptCheckWhoseRunEndsAfterTheUpdateReportsTheNewVersion)
{
    HeldProcessRun held;
    ASSERT_TRUE(held.Start());
    auto& strand = held.strand;
    auto& results = held.results;
    auto& stored = held.stored;
    auto& container = held.container;

    qvtesting::CapturingLogSink log;
    // The definition is the same and only the version differs, so the check stays and its version
    // moves from V1 to V2 during the reading. The update also starts it again, which queues a
    // second run behind the held one.
    strand->Inside([&]() { container.SetChecks(PolicyJson(kV2Text, {Proc(kCheckA)}), stored); });
    EXPECT_TRUE(log.Contains(L"deleting 0 checks, adding 0 checks, modifying 0 checks, 1 unmodified checks"))
        << log.Dump();
    // The thread goes on draining the executor after the held run, so the join covers the second
    // run as well and both results are there afterwards.
    held.Finish();

    // The held run's result, then the run the update started.
    const auto all = results.Results();
    ASSERT_EQ(all.size(), 2u);
    for (const auto& r : all)
    {
        EXPECT_EQ(r.result.GetPolicyCheckID(), Uuid(kCheckA));
        // The first run began under V1 and still reports V2: the version is taken when the result
        // is made, not when the run starts.
        EXPECT_EQ(r.result.GetPolicyVersionID(), Uuid(kV2Text));
        EXPECT_FALSE(r.force);
    }
    EXPECT_EQ(stored.PolicyVersionID, Uuid(kV2Text));
    strand->Inside([&]() { container.Shutdown(); });
}

// ---- with the Linux factory --------------------------------------------------------------------

TEST(CheckContainerLinux, HoldsOnlyTheLinuxCheckTypes)
{
    auto strand = std::make_shared<ManualStrand>();
    auto timers = std::make_shared<ManualRecurringTimerFactory>();
    auto executor = std::make_shared<ManualDispatcher>();
    LinuxCheckEnvironment env;
    env.executor = executor;
    std::vector<std::shared_ptr<ManualStrand>> cpuStrands;
    // Hands out manual strands and remembers each, so the test can count them and run their work
    // itself. The vector is captured by reference and has to outlive the factory's use of it.
    env.strandFactory = [&cpuStrands]() {
        cpuStrands.push_back(std::make_shared<ManualStrand>());
        return cpuStrands.back();
    };
    env.recurringTimerFactory = timers;
    auto factory =
        std::make_shared<ExecutableCheckFactoryLin>(nullptr, std::weak_ptr<MachineOnlineRegistration>(), env);
    ResultRecorder results;
    FakeClock clock;
    CheckContainer container(strand, timers, std::make_shared<FakeUptime>());
    // The filter lets everything through, so type 3 does reach the factory and its being left out
    // is the factory's decision.
    container.Initialize(factory, results.Callback(), clock.Function(), nullptr, [](const auto&) { return true; });
    qvtesting::CapturingLogSink log;
    strand->Inside([&]() {
        container.SetChecks(
            PolicyJson(kV1Text, {Disk(kCheckA), Cpu(kCheckB), Memory(kCheckC), Proc(kCheckD), OnlineJson(kCheckE),
                                 CheckJson("00000000-0000-4000-8000-0000000000ff", 3, R"({"AlertSetting":1})")}),
            {});
    });
    EXPECT_EQ(container.GetRunningCheckTypes(), (std::set<std::int32_t>{2, 5, 9, 10, 11}));
    EXPECT_TRUE(log.Contains(300, L"ExecutableCheckFactoryLin::Create(): CheckType 3 is unhandled.")) << log.Dump();
    // Every check was started once: one queued run each, the CPU check's on
    // its own strand.
    EXPECT_EQ(executor->Pending(), 4u);
    ASSERT_EQ(cpuStrands.size(), 1u);
    EXPECT_EQ(cpuStrands[0]->Pending(), 1u);
    strand->Inside([&]() { container.Shutdown(); });
    // The queued runs are discarded instead of run, so the test takes no real readings from the
    // machine it runs on.
    executor->Clear();
    for (const auto& cpuStrand : cpuStrands)
    {
        cpuStrand->RunAll();  // the CPU check's run, then its stop
    }
}

}  // namespace
