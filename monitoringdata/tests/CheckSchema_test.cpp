#include "monitoringdata/qvmonitoringlayer/CheckSchema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/qvapplog/LogFormat.h"
#include "foundation/qvjson/JsonHelper.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/testing/CapturingLogSink.h"
#include "monitoringdata/qvmonitoringlayer/Check.h"
#include "monitoringdata/qvmonitoringlayer/CheckSchemaTable.h"
#include "monitoringdata/qvmonitoringlayer/PolicyParser.h"

// Every setting of every check type, in the policy form the main daemon
// sends: a policy that changes only that setting counts as a changed check
// (the check container applies it), and for the types ToJson writes, its
// "CheckConfig" read back as the "Configuration" of a policy keeps it.
// Each type's rows must name exactly the settings its table entry lists, so
// a setting added to the table needs a row here.

// Named: the test sources are compiled in batches, whose anonymous
// namespaces are one.
namespace checkschematest
{

using namespace qvmonitoringlayer;

const char* const kId = "0c9a6c1e-7a8b-4c5d-9e0f-112233445566";

// A JSON value of any type (the reader takes arrays and objects only).
Json::Value ParseJson(const std::string& text)
{
    Json::Value value;
    EXPECT_TRUE(JsonHelper::ReadFromString("[" + text + "]", value)) << text;
    return value[0];
}

const char* const kEnvelope = R"("EMailAccount":[{"AccountID":7,"Email":"ops@example.org"}],"Platform":[3],)"
                              R"("DurationMin":5)";

// One check object of a policy with `configuration` (a JSON object) and the
// base fields of `envelope`.
std::string CheckText(std::int32_t type, const Json::Value& configuration, const std::string& envelope = kEnvelope)
{
    return std::string(R"({"CheckID":")") + kId + R"(","CheckType":)" + std::to_string(type) + "," + envelope +
           R"(,"Configuration":)" + JsonHelper::WriteToString(configuration) + "}";
}

// The check of a policy that holds it alone, as the main daemon sends it.
std::shared_ptr<Check> ParseInPolicy(const std::string& checkText)
{
    boost::uuids::uuid version{};
    const CheckMap checks = ParseChecks(
        R"({"PolicyVersionID":"{5B7E0C3A-1111-4222-8333-944455556666}","Checks":[)" + checkText + "]}", version, false);
    return checks.size() == 1 ? checks.begin()->second : nullptr;
}

struct SettingChange
{
    const char* key;
    // Another valid value for it.
    const char* other;
};

struct TypeCase
{
    std::int32_t type;
    // Every setting given.
    const char* configuration;
    std::vector<SettingChange> changes;
    // Whether ToJson writes the settings.
    bool written;
};

const TypeCase kTypes[] = {
    {0, "{}", {}, false},
    {1, "{}", {}, false},
    {6, "{}", {}, false},
    {2,
     R"({"Drive":"/","Unit":"GB","Space":10})",
     {{"Drive", R"("/home")"}, {"Unit", R"("MB")"}, {"Space", "11"}},
     true},
    {3, R"({"AlertSetting":1})", {{"AlertSetting", "2"}}, true},
    {5, R"({"AverageLoad":80})", {{"AverageLoad", "81"}}, true},
    {7,
     R"({"EventLogName":"System","EventLog":1,"EventType":[1,2],"EventSource":"sshd","EventIDs":[4625]})",
     {{"EventLogName", R"("Security")"},
      {"EventLog", "2"},
      {"EventType", "[1]"},
      {"EventSource", R"("cron")"},
      {"EventIDs", "[4624]"}},
     true},
    {8, R"({"Service":"cron","FailCount":2})", {{"Service", R"("ssh")"}, {"FailCount", "3"}}, true},
    {9, R"({"MinimumAvailable":8589934592})", {{"MinimumAvailable", "8589934593"}}, true},
    {10,
     R"({"Process":"nginx","AlertOnRunning":true})",
     {{"Process", R"("apache2")"}, {"AlertOnRunning", "false"}},
     true},
    {11, R"({"GracePeriodSeconds":90})", {{"GracePeriodSeconds", "91"}}, false},
    {18,
     R"({"Direction":1,"MinimumUnit":"KB","MinimumValue":1,"MaximumUnit":"MB","MaximumValue":9})",
     {{"Direction", "2"},
      {"MinimumUnit", R"("B")"},
      {"MinimumValue", "2"},
      {"MaximumUnit", R"("GB")"},
      {"MaximumValue", "10"}},
     false},
    {19,
     R"({"IPAddresses":["10.0.0.1"],"RetryCount":3,"ResponseTimeout":1500})",
     {{"IPAddresses", R"(["10.0.0.2"])"}, {"RetryCount", "4"}, {"ResponseTimeout", "1501"}},
     false},
    {20, R"({"Level":20,"IPAddresses":["10.0.0.2"]})", {{"Level", "21"}, {"IPAddresses", R"(["10.0.0.3"])"}}, false},
    {21, R"({"IPAddresses":["10.0.0.6","fe80::1"]})", {{"IPAddresses", R"(["fe80::1","10.0.0.6"])"}}, false},
    {22,
     R"({"Unit":"GB","Space":5,"IPAddresses":["10.0.0.3"]})",
     {{"Unit", R"("TB")"}, {"Space", "6"}, {"IPAddresses", R"(["10.0.0.4"])"}},
     false},
    {23, R"({"IPAddresses":["10.0.0.7"]})", {{"IPAddresses", R"([])"}}, false},
    {24, R"({"IPAddresses":["10.0.0.8"]})", {{"IPAddresses", R"(["10.0.0.8","10.0.0.9"])"}}, false},
    {25, R"({"Capacity":50,"IPAddresses":["10.0.0.4"]})", {{"Capacity", "51"}, {"IPAddresses", R"(["::1"])"}}, false},
    {26,
     R"({"RemainingMinutes":15,"IPAddresses":["10.0.0.5"]})",
     {{"RemainingMinutes", "16"}, {"IPAddresses", R"(["10.0.0.1"])"}},
     false},
};

// The check ToJson gives, read back: its "CheckConfig" as the
// "Configuration" of a policy with the same base fields.
std::shared_ptr<Check> RoundTrip(const Check& check)
{
    Json::Value out(Json::objectValue);
    check.ToJson(out);
    EXPECT_EQ(out["CheckType"].asInt(), check.CheckType);
    return ParseInPolicy(CheckText(check.CheckType, out["CheckConfig"]));
}

TEST(CheckSchemaTest, EverySettingOfEveryTypeIsReadComparedAndWritten)
{
    std::set<std::int32_t> covered;
    for (const TypeCase& c : kTypes)
    {
        SCOPED_TRACE("check type " + std::to_string(c.type));
        covered.insert(c.type);
        const CheckSchema* schema = FindCheckSchema(c.type);
        ASSERT_NE(schema, nullptr);
        std::vector<std::string> keys = schema->keys();
        std::vector<std::string> rows;
        for (const SettingChange& change : c.changes)
        {
            rows.push_back(change.key);
        }
        std::sort(keys.begin(), keys.end());
        std::sort(rows.begin(), rows.end());
        EXPECT_EQ(keys, rows) << "the rows here and the type's table entry name other settings";

        const Json::Value configuration = ParseJson(c.configuration);
        const std::shared_ptr<Check> base = ParseInPolicy(CheckText(c.type, configuration));
        ASSERT_NE(base, nullptr) << c.configuration;
        EXPECT_TRUE(IsEqual(base, ParseInPolicy(CheckText(c.type, configuration))));

        Json::Value written(Json::objectValue);
        base->ToJson(written);
        std::vector<std::string> writtenKeys = written["CheckConfig"].getMemberNames();
        std::sort(writtenKeys.begin(), writtenKeys.end());
        EXPECT_EQ(writtenKeys, c.written ? keys : std::vector<std::string>{}) << JsonHelper::WriteToString(written);
        if (c.written)
        {
            EXPECT_TRUE(IsEqual(base, RoundTrip(*base))) << JsonHelper::WriteToString(written);
        }

        for (const SettingChange& change : c.changes)
        {
            SCOPED_TRACE(std::string("only ") + change.key + " changed, to " + change.other);
            Json::Value changedConfiguration = configuration;
            changedConfiguration[change.key] = ParseJson(change.other);
            const std::shared_ptr<Check> changed = ParseInPolicy(CheckText(c.type, changedConfiguration));
            ASSERT_NE(changed, nullptr);
            EXPECT_FALSE(IsEqual(base, changed)) << "a policy changing only this setting counts as unmodified";
            EXPECT_FALSE(IsEqual(changed, base));
            if (c.written)
            {
                const std::shared_ptr<Check> back = RoundTrip(*changed);
                EXPECT_TRUE(IsEqual(changed, back)) << "ToJson and the parser lose the setting";
                EXPECT_FALSE(IsEqual(base, back));
            }
        }
    }
    // Every type with a definition class has its rows.
    for (std::int32_t type = -1; type <= 40; ++type)
    {
        EXPECT_EQ(FindCheckSchema(type) != nullptr, covered.count(type) == 1) << "check type " << type;
    }
}

// The base fields the check container compares, in the same form; the
// contact settings and the platforms take no part.
TEST(CheckSchemaTest, BaseFieldsAChangedPolicyMayChange)
{
    struct Case
    {
        const char* name;
        const char* envelope;
        bool modified;
    };
    const Case cases[] = {
        {"DurationMin", R"("EMailAccount":[{"AccountID":7,"Email":"ops@example.org"}],"Platform":[3],"DurationMin":6)",
         true},
        {"UseAverageValue",
         R"("EMailAccount":[{"AccountID":7,"Email":"ops@example.org"}],"Platform":[3],"DurationMin":5,)"
         R"("UseAverageValue":true)",
         true},
        {"another e-mail account",
         R"("EMailAccount":[{"AccountID":8,"Email":"ops@example.org"}],"Platform":[3],"DurationMin":5)", true},
        {"contact settings",
         R"("EMailAccount":[{"AccountID":7,"Email":"ops@example.org"}],"Platform":[3],"DurationMin":5,)"
         R"("ContactNotificationSettings":[{"ContactID":"00112233-4455-6677-8899-aabbccddeeff",)"
         R"("NotificationTypes":[1]}])",
         false},
        {"platforms",
         R"("EMailAccount":[{"AccountID":7,"Email":"ops@example.org"}],"Platform":[1,2,3],"DurationMin":5)", false},
    };
    const Json::Value configuration = ParseJson(R"({"AverageLoad":80})");
    const std::shared_ptr<Check> base = ParseInPolicy(CheckText(5, configuration));
    ASSERT_NE(base, nullptr);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::shared_ptr<Check> changed = ParseInPolicy(CheckText(5, configuration, c.envelope));
        ASSERT_NE(changed, nullptr);
        EXPECT_EQ(!IsEqual(base, changed), c.modified);
    }
}

// A type of check whose entry gained a setting after policies were written:
// listed with OptionalSetting, a policy that does not carry it keeps the
// check with the default; one that carries it in a form the kind refuses
// loses the check, as does one without a setting that must be there. The
// parser says which setting a refused check failed on.
struct GrownMemoryCheck : Check
{
    std::uint64_t MinimumAvailable = 0;
    std::uint32_t MaximumUsedPercent = 0;
};
constexpr std::tuple kGrownMemory{
    schema::Setting<schema::UInt64Kind>("MinimumAvailable", &GrownMemoryCheck::MinimumAvailable),
    schema::OptionalSetting<schema::UInt32Kind>("MaximumUsedPercent", &GrownMemoryCheck::MaximumUsedPercent,
                                                std::uint32_t{100}),
};
using GrownEntry = schema::Entry<GrownMemoryCheck, schema::Configuration::Object, true, kGrownMemory>;

TEST(CheckSchemaTest, ASettingAddedLaterIsOptionalWithItsDefault)
{
    struct Case
    {
        const char* name;
        // The "Configuration" (JSON), or nullptr for none.
        const char* configuration;
        bool kept;
        std::uint32_t maximumUsedPercent;
        // What the reason names when the check is left out.
        const char* why;
    };
    const Case cases[] = {
        {"both settings", R"({"MinimumAvailable":512,"MaximumUsedPercent":90})", true, 90, ""},
        {"the newer setting left out", R"({"MinimumAvailable":512})", true, 100, ""},
        {"the newer setting null", R"({"MinimumAvailable":512,"MaximumUsedPercent":null})", true, 100, ""},
        {"the newer setting not a number", R"({"MinimumAvailable":512,"MaximumUsedPercent":"x"})", false, 0,
         "\"MaximumUsedPercent\""},
        {"the older setting left out", R"({"MaximumUsedPercent":90})", false, 0, "\"MinimumAvailable\""},
        {"a configuration that is no object", "[1]", false, 0, "\"Configuration\""},
        {"no configuration", nullptr, false, 0, "\"Configuration\""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Json::Value configuration = c.configuration != nullptr ? ParseJson(c.configuration) : Json::Value();
        std::string why;
        const std::shared_ptr<Check> check =
            GrownEntry::kSchema.parse(c.configuration != nullptr ? &configuration : nullptr, &why);
        ASSERT_EQ(check != nullptr, c.kept) << why;
        if (c.kept)
        {
            const auto& grown = dynamic_cast<const GrownMemoryCheck&>(*check);
            EXPECT_EQ(grown.MinimumAvailable, 512u);
            EXPECT_EQ(grown.MaximumUsedPercent, c.maximumUsedPercent);
            EXPECT_TRUE(why.empty()) << why;
        }
        else
        {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
    }
    std::vector<std::string> keys = GrownEntry::kSchema.keys();
    EXPECT_EQ(keys, (std::vector<std::string>{"MinimumAvailable", "MaximumUsedPercent"}));
}

// Every check a policy names that the parser does not take is logged at the
// Verbose level with its id and why, beside the checks it takes.
TEST(CheckSchemaTest, ACheckLeftOutOfAPolicyIsLoggedWithTheReason)
{
    struct Case
    {
        const char* name;
        std::string check;
        const wchar_t* reason;
    };
    const Case cases[] = {
        {"a setting missing", CheckText(9, ParseJson(R"({"MaximumUsedPercent":90})")),
         L"its setting \"MinimumAvailable\" is missing or not valid"},
        {"a setting of the wrong kind", CheckText(10, ParseJson(R"({"Process":"nginx","AlertOnRunning":1})")),
         L"its setting \"AlertOnRunning\" is missing or not valid"},
        {"no configuration object", CheckText(2, ParseJson("[]")), L"its \"Configuration\" is no object"},
        {"no e-mail accounts",
         std::string(R"({"CheckID":")") + kId + R"(","CheckType":5,"Configuration":{"AverageLoad":80}})",
         L"\"EMailAccount\" array"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        qvtesting::CapturingLogSink log(qvapplog::LogLevel::Verbose);
        boost::uuids::uuid version{};
        const CheckMap checks =
            ParseChecks(R"({"PolicyVersionID":"{5B7E0C3A-1111-4222-8333-944455556666}","Checks":[)" +
                            CheckText(5, ParseJson(R"({"AverageLoad":80})")) + "," + c.check + "]}",
                        version, false);
        EXPECT_EQ(checks.size(), 1u) << "the valid check is taken, the other left out";
        const auto line = log.Find(L"left out of the policy");
        ASSERT_TRUE(line.has_value()) << log.Dump();
        EXPECT_EQ(line->level, qvapplog::LogLevel::Verbose);
        EXPECT_NE(line->text.find(std::wstring(L"check ") + qvstd::Utf8ToWide(kId)), std::wstring::npos) << log.Dump();
        EXPECT_NE(line->text.find(c.reason), std::wstring::npos) << log.Dump();
        EXPECT_EQ(log.Count(L"left out of the policy"), 1u) << log.Dump();
    }
}

// A main daemon that does not send a setting this daemon requires loses
// every check of that type: shown at the Warning level (which the default
// log level keeps), once per type and reason of one policy with how many
// checks it took, never per check; checks refused for their envelope stay
// at the Verbose level alone.
TEST(CheckSchemaTest, ChecksLeftOutForTheirSettingsAreWarnedOncePerTypeAndReason)
{
    auto withId = [](std::string text, int n) {
        const std::string id = "0c9a6c1e-7a8b-4c5d-9e0f-1122334455" + std::to_string(10 + n);
        return text.replace(text.find(kId), std::string(kId).size(), id);
    };
    const Json::Value noMinimum = ParseJson(R"({"MaximumUsedPercent":90})");
    const std::string checks =
        withId(CheckText(5, ParseJson(R"({"AverageLoad":80})")), 0) + "," + withId(CheckText(9, noMinimum), 1) + "," +
        withId(CheckText(9, noMinimum), 2) + "," + withId(CheckText(9, noMinimum), 3) + "," +
        withId(CheckText(10, ParseJson(R"({"Process":"nginx","AlertOnRunning":1})")), 4) + "," +
        withId(CheckText(2, ParseJson("[]")), 5) + "," +
        withId(std::string(R"({"CheckID":")") + kId + R"(","CheckType":5,"Configuration":{"AverageLoad":80}})", 6);
    qvtesting::CapturingLogSink log(qvapplog::LogLevel::Warning);
    boost::uuids::uuid version{};
    const CheckMap parsed = ParseChecks(
        R"({"PolicyVersionID":"{5B7E0C3A-1111-4222-8333-944455556666}","Checks":[)" + checks + "]}", version, false);
    EXPECT_EQ(parsed.size(), 1u);
    struct Row
    {
        const wchar_t* count;
        const wchar_t* reason;
    };
    const Row rows[] = {
        {L"3 check(s) of type 9 ", L"its setting \"MinimumAvailable\" is missing or not valid"},
        {L"1 check(s) of type 10 ", L"its setting \"AlertOnRunning\" is missing or not valid"},
        {L"1 check(s) of type 2 ", L"its \"Configuration\" is no object"},
    };
    for (const Row& row : rows)
    {
        EXPECT_EQ(log.Count(row.count), 1u) << log.Dump();
        const auto line = log.Find(row.count);
        ASSERT_TRUE(line.has_value()) << log.Dump();
        EXPECT_EQ(line->level, qvapplog::LogLevel::Warning);
        EXPECT_NE(line->text.find(row.reason), std::wstring::npos) << log.Dump();
        EXPECT_NE(line->text.find(L"5B7E0C3A-1111-4222-8333-944455556666"), std::wstring::npos) << log.Dump();
    }
    EXPECT_EQ(log.Size(), 3u) << "one line per type and reason, none for the envelope: " << log.Dump();
}

}  // namespace checkschematest
