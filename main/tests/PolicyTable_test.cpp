// The policy table as the main daemon drives it: policies added and
// updated, all of them sent again on every new link, at the bounds of the
// table (count and bytes), of one priority and of several, with checks that
// cannot be read. The service's own settings object, its policy bounds and
// its settings reception take the commands in their wire form; the answers
// are read back from what the IPC object was handed.
//
// A model of the main daemon knows the truth: which policies it was not
// told were refused (it believes them in force), in which order their
// changes were taken. After every command: each of them is held, the check
// list in force is that of the first of them by priority (the newest change
// first among equals), the check list changed only when that policy did,
// and every refusal was answered with its code and logged.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/uuid/uuid_io.hpp>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/qvstd/StringConversion.h"
#include "foundation/testing/CapturingLogSink.h"
#include "ipc/testing/RecordingInterProcess.h"
#include "main/qvpelmoramonitoring/ServiceCallbacks.h"
#include "settings/qvpelmoramonitoring/MonitoringSettings.h"
#include "settings/qvremotesettings/IpcRemoteSettingsHandler.h"
#include "settings/qvsettings/PropertyHandler.h"
#include "settings/tests/SettingsTestSupport.h"
#include "tests/support/StandinSettingsDelivery.h"

namespace
{

using qvbcommand::BCommand;

constexpr std::uint8_t kAdd = 82;
constexpr std::uint8_t kUpdate = 83;
constexpr std::int32_t kTableBound = 1;
constexpr std::int32_t kUnreadable = 4;

qvstandin::Uuid PolicyUuid(std::uint32_t id)
{
    qvstandin::Uuid uuid{};
    for (std::size_t i = 0; i < 4; ++i)
    {
        uuid[12 + i] = static_cast<std::uint8_t>(id >> (8 * i));
    }
    return uuid;
}

std::wstring UuidText(std::uint32_t id)
{
    const qvstandin::Uuid bytes = PolicyUuid(id);
    boost::uuids::uuid uuid;
    std::copy(bytes.begin(), bytes.end(), uuid.begin());
    return qvstd::Utf8ToWide(boost::uuids::to_string(uuid));
}

// What the main daemon sends: a policy of one "Checks" entry. `checks` is
// the entry's text as sent; a readable one holds a CPU check that names its
// policy in a member of its own ("Tag":"tag-..."). With `int32` the entry
// is sent as that number instead of text.
struct Policy
{
    Policy() = default;
    Policy(std::uint32_t id_, std::uint32_t priority_, std::string checks_, std::optional<std::int32_t> int32_ = {})
        : id(id_), priority(priority_), checks(std::move(checks_)), int32(int32_)
    {
    }

    std::uint32_t id = 0;
    std::uint32_t priority = 0;
    std::string checks;
    std::optional<std::int32_t> int32;
};

const char* const kCheckID = "5b0c2d7e-3f41-4a8c-9e21-0d6f7a8b9c10";

std::string Check(const std::string& tag, std::size_t padding = 0)
{
    return std::string(R"({"CheckID":")") + kCheckID +
           R"(","CheckType":5,"Configuration":{"AverageLoad":80},"EMailAccount":[],"Tag":")" + tag + "-" +
           std::string(padding, 'x') + "\"}";
}

std::string Checks(const std::string& tag, std::size_t padding = 0)
{
    return "[" + Check(tag, padding) + "]";
}

// The tag of the first check in a check list as sent or as held; empty
// when it names none.
std::string TagOf(const std::string& list)
{
    const std::string member = "\"Tag\":\"";
    const auto start = list.find(member);
    if (start == std::string::npos)
    {
        return {};
    }
    const auto begin = start + member.size();
    return list.substr(begin, list.find('-', begin) - begin);
}

BCommand MakeCommand(std::uint8_t type, const Policy& policy)
{
    qvstandin::SettingsContainer container;
    container.id = PolicyUuid(policy.id);
    container.priority = policy.priority;
    container.name = "P" + std::to_string(policy.id);
    if (policy.int32)
    {
        container.entries.push_back({u"Checks", qvstandin::Int32Bytes(*policy.int32), qvstandin::kFlagInt32, true});
    }
    else
    {
        container.entries.push_back({u"Checks",
                                     qvstandin::Utf16Bytes(std::u16string(policy.checks.begin(), policy.checks.end())),
                                     qvstandin::kFlagString, true});
    }
    return qvstandin::MakeSettingsCommand(type, qvstandin::SerializeContainer(container));
}

// One command of a row and what it must come to: taken (0) or refused with
// a code.
struct Step
{
    std::uint8_t type = kUpdate;
    Policy policy;
    std::int32_t refusal = 0;
};

// What the main daemon believes in force, in the order the table must
// hold it.
class MainDaemonModel
{
public:
    void Taken(const Policy& policy)
    {
        const auto held =
            std::find_if(m_inForce.begin(), m_inForce.end(), [&](const Policy& p) { return p.id == policy.id; });
        if (held != m_inForce.end())
        {
            if (held->checks == policy.checks && held->priority == policy.priority)
            {
                // Sent again unchanged: nothing moves.
                return;
            }
            m_inForce.erase(held);
        }
        // The newest change first among its priority.
        m_inForce.insert(m_inForce.begin(), policy);
        std::stable_sort(m_inForce.begin(), m_inForce.end(),
                         [](const Policy& a, const Policy& b) { return a.priority > b.priority; });
    }
    const std::vector<Policy>& InForce() const { return m_inForce; }
    // The tag of the check list in force; empty without a policy.
    std::string Applied() const { return m_inForce.empty() ? std::string() : TagOf(m_inForce.front().checks); }

private:
    std::vector<Policy> m_inForce;
};

class PolicyTableTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ::mkdir((m_dir / "config").c_str(), 0755);
        m_settings = qvpelmoramonitoring::CreateMonitoringSettings(L"1.0.0", false, m_dir.Path());
        const std::shared_ptr<qvsettings::Settings> base = m_settings->as_nullable();
        qvpelmoramonitoring::InstallPolicyValueBounds(*base);
        m_handler = qvhelper::CreateSettingsReception(qvstd::nn_shared_ptr<qvsettings::Settings>(base), m_ipc);
        m_observation = (*m_settings)
                            ->RegisterSimpleObserverForProperty(
                                L"MonitoringCheckList", [this] { ++m_checkListChanges; }, qvsettings::TriggerOnChange);
    }

    // The tag of the check list the settings hold in force.
    std::string Applied() { return TagOf(qvstd::WideToUtf8((*m_settings)->GetString(L"MonitoringCheckList"))); }

    bool Held(std::uint32_t id)
    {
        const qvstandin::Uuid bytes = PolicyUuid(id);
        boost::uuids::uuid uuid;
        std::copy(bytes.begin(), bytes.end(), uuid.begin());
        return (*m_settings)->GetPropertyHandler().IsPolicyHeld(uuid);
    }

    // Delivers the step and checks every invariant against the model.
    void Run(const Step& step)
    {
        SCOPED_TRACE("policy " + std::to_string(step.policy.id) + " by " + std::to_string(step.type));
        const std::size_t answersBefore = m_ipc->SentCommands().size();
        const std::wstring refusalLine = L"refused the policy " + UuidText(step.policy.id);
        const std::size_t refusalsLogged = m_log.Count(refusalLine);
        const std::string appliedBefore = m_model.Applied();
        const std::size_t changesBefore = m_checkListChanges;

        auto handler = std::dynamic_pointer_cast<qvremotesettings::IpcRemoteSettingsHandler>(m_handler);
        ASSERT_TRUE(handler->HandleIpcCommand(std::make_shared<BCommand>(MakeCommand(step.type, step.policy))));
        if (step.refusal == 0)
        {
            m_model.Taken(step.policy);
        }

        // Answered as the outcome was: a taken update with 97 alone, a
        // taken addition not at all, a refusal with the policy and why.
        const auto sent = m_ipc->SentCommands();
        const std::vector<qvtesting::RecordingInterProcess::Sent> answers(
            sent.begin() + static_cast<std::ptrdiff_t>(answersBefore), sent.end());
        if (step.refusal == 0 && step.type == kAdd)
        {
            EXPECT_TRUE(answers.empty());
        }
        else
        {
            ASSERT_EQ(answers.size(), 1u);
            const BCommand& answer = answers[0].command;
            EXPECT_EQ(answer.GetCommandType(), 97);
            EXPECT_EQ(answer.GetParamUInt8(1).second, step.type);
            if (step.refusal == 0)
            {
                EXPECT_FALSE(answer.HasParam(3)) << "a taken policy answered as refused";
            }
            else
            {
                EXPECT_EQ(answer.GetParamInt32(3).second, step.refusal) << "answered as taken or refused otherwise";
                const auto [size, uuid] = answer.GetParamUuid(2);
                const qvstandin::Uuid expected = PolicyUuid(step.policy.id);
                EXPECT_EQ(size, 16u);
                EXPECT_TRUE(std::equal(expected.begin(), expected.end(), uuid.begin()));
                EXPECT_EQ(m_log.Count(refusalLine), refusalsLogged + 1) << "the refusal was not logged";
            }
        }

        for (const Policy& policy : m_model.InForce())
        {
            EXPECT_TRUE(Held(policy.id)) << "policy " << policy.id << " was in force and is gone";
        }
        EXPECT_EQ(Applied(), m_model.Applied());
        // The checks restart only when the list in force changes.
        EXPECT_EQ(m_checkListChanges - changesBefore, appliedBefore == m_model.Applied() ? 0u : 1u);
    }

    // A new link: the main daemon sends again every policy it ever sent,
    // in its own order, each with what it came to before.
    void Relink(const std::vector<Step>& sentBefore)
    {
        SCOPED_TRACE("relink " + std::to_string(++m_links));
        for (Step step : sentBefore)
        {
            step.type = kUpdate;
            Run(step);
        }
    }

    qvtesting::CapturingLogSink m_log;
    qvsettingstest::TempDir m_dir;
    std::shared_ptr<qvtesting::RecordingInterProcess> m_ipc = std::make_shared<qvtesting::RecordingInterProcess>();
    std::optional<qvstd::nn_shared_ptr<qvpelmoramonitoring::MonitoringSettings>> m_settings;
    std::shared_ptr<qvremotesettings::IIpcRemoteSettingsHandler> m_handler;
    qvsettings::ObserverConnection m_observation;
    std::size_t m_checkListChanges = 0;
    MainDaemonModel m_model;
    std::size_t m_links = 0;
};

const qvsettings::PolicyDomainBounds kBounds;
const auto kMaxPolicies = static_cast<std::uint32_t>(kBounds.maxPolicies);

// Row 1: P of priority 1000 holds the checks, 63 policies of priority 1
// fill the table, one more arrives: it is refused and P stays in force, on
// this link and on each of 25 more that send all 65 again, P first (more
// refusals than a log site's burst: every one is logged).
TEST_F(PolicyTableTest, AtTheCountBoundTheNewcomerIsRefusedAndThePolicyInForceStays)
{
    std::vector<Step> steps{{kAdd, {1000, 1000, Checks("P")}, 0}};
    for (std::uint32_t id = 1; id < kMaxPolicies; ++id)
    {
        steps.push_back({kAdd, {id, 1, Checks("F" + std::to_string(id))}, 0});
    }
    steps.push_back({kUpdate, {kMaxPolicies, 1, Checks("N")}, kTableBound});
    // Of a higher priority than every held one: refused all the same.
    steps.push_back({kAdd, {5000, 5000, Checks("H")}, kTableBound});
    for (const Step& step : steps)
    {
        Run(step);
    }
    for (int link = 0; link < 25; ++link)
    {
        Relink(steps);
    }
    EXPECT_EQ(Applied(), "P");
    EXPECT_EQ(m_log.Count(L"refused the policy " + UuidText(kMaxPolicies)), 26u);
}

// Row 2: by bytes. P of priority 1000 and policies of priority 1, each a
// fifth of the bound: the fifth does not fit and is refused, P and every
// filler stay; a relink sends all again; a held policy grown past the bound
// is refused and its earlier form stays.
TEST_F(PolicyTableTest, AtTheBytesBoundTheNewcomerIsRefusedAndThePolicyInForceStays)
{
    // Held as wide text, 4 bytes a character.
    const std::size_t fifth = kBounds.maxBytes / sizeof(wchar_t) / 5;
    std::vector<Step> steps{{kAdd, {1000, 1000, Checks("P", fifth)}, 0}};
    for (std::uint32_t id = 1; id <= 3; ++id)
    {
        steps.push_back({kUpdate, {id, 1, Checks("F" + std::to_string(id), fifth)}, 0});
    }
    steps.push_back({kUpdate, {4, 1, Checks("F4", fifth)}, kTableBound});
    for (const Step& step : steps)
    {
        Run(step);
    }
    Relink(steps);
    Run({kUpdate, {1, 1, Checks("F1", 2 * fifth)}, kTableBound});
    Run({kUpdate, {1000, 1000, Checks("P", 2 * fifth)}, kTableBound});
    EXPECT_EQ(Applied(), "P");
}

// Row 3: A and B of one priority, B sent last, is in force; every link
// sends A, then B, unchanged: nothing changes, no check restarts. A changed
// is the newest change and is in force; sent again, it stays so.
TEST_F(PolicyTableTest, PoliciesSentAgainUnchangedChangeNothing)
{
    const std::vector<Step> steps{
        {kUpdate, {1, 7, Checks("A")}, 0},
        {kUpdate, {2, 7, Checks("B")}, 0},
        {kAdd, {3, 3, Checks("C")}, 0},
    };
    for (const Step& step : steps)
    {
        Run(step);
    }
    const std::size_t changes = m_checkListChanges;
    for (int link = 0; link < 4; ++link)
    {
        Relink(steps);
    }
    EXPECT_EQ(Applied(), "B");
    EXPECT_EQ(m_checkListChanges, changes);
    const std::vector<Step> changed{
        {kUpdate, {1, 7, Checks("A2")}, 0},
        {kUpdate, {2, 7, Checks("B")}, 0},
        {kUpdate, {3, 3, Checks("C")}, 0},
    };
    Run(changed[0]);
    Relink(changed);
    EXPECT_EQ(Applied(), "A2");
}

// Row 4: checks that cannot be read are refused (code 4) by addition as by
// update, and the checks in force go on.
TEST_F(PolicyTableTest, ChecksThatCannotBeReadAreRefusedAndTheChecksInForceGoOn)
{
    Run({kUpdate, {1, 5, Checks("P")}, 0});
    std::string deep = Check("D");
    for (int depth = 0; depth < 20; ++depth)
    {
        deep = "[" + deep + "]";
    }
    std::string deeper = "1";
    for (int depth = 0; depth < 5000; ++depth)
    {
        deeper = "[" + deeper + "]";
    }
    const std::string withoutID =
        R"([{"CheckType":5,"Configuration":{"AverageLoad":80},"EMailAccount":[],"Tag":"W-"}])";
    const struct
    {
        const char* name;
        Policy policy;
    } rows[] = {
        {"not json", {0, 0, "not json", {}}},
        {"empty text", {0, 0, "", {}}},
        {"cut short", {0, 0, "[" + Check("C"), {}}},
        {"an object, not an array", {0, 0, "{\"a\":1}", {}}},
        {"a number instead of text", {0, 0, "", 7}},
        {"numbers", {0, 0, "[1,2,3]", {}}},
        {"an empty object", {0, 0, "[{}]", {}}},
        {"checks without a CheckID", {0, 0, withoutID, {}}},
        {"a check nested in arrays", {0, 0, deep, {}}},
        {"nested past what the reader takes", {0, 0, deeper, {}}},
        {"texts", {0, 0, "[\"P-x\"]", {}}},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        Policy update = row.policy;
        update.id = 1;
        update.priority = 5;
        Run({kUpdate, update, kUnreadable});
        Policy addition = row.policy;
        addition.id = 2;
        addition.priority = 9;
        Run({kAdd, addition, kUnreadable});
        EXPECT_FALSE(Held(2));
    }
    EXPECT_EQ(Applied(), "P");
}

// Row 5: what a policy may hold and still be taken: readable checks beside
// entries that are not (the readable ones are in force), an empty list (no
// checks run, as the main daemon asked).
TEST_F(PolicyTableTest, ChecksPartlyReadableAreTakenAndAnEmptyListEndsTheChecks)
{
    Run({kUpdate, {1, 5, Checks("P")}, 0});
    Run({kUpdate, {1, 5, "[1,{}," + Check("Q") + ",[]]"}, 0});
    EXPECT_EQ(Applied(), "Q");
    Run({kUpdate, {1, 5, "[]"}, 0});
    EXPECT_EQ(Applied(), "");
    EXPECT_EQ((*m_settings)->GetString(L"MonitoringCheckList"),
              L"{\"Checks\":[],\"PolicyVersionID\":\"00000000-0000-0000-0000-000000000000\"}");
}

}  // namespace
