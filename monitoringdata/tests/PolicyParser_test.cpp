/*
 * Runs JSON policy texts through ParseChecks() and compares the checks, the version and the log
 * lines that come out. Small builders nest the text from the inside: a configuration goes into a
 * check object, and that into a policy with a fixed version. ParseOne() parses such a policy and
 * returns its single check, or null if it was dropped. The table from Cases() is driven through
 * one loop, which sets up a log sink before each parse so that a row sees its own lines. The
 * remaining tests cover the envelope, repeated ids, map order and default platforms.
 */
#include "monitoringdata/qvmonitoringlayer/PolicyParser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <functional>
#include <string>
#include <vector>

#include "foundation/qvapplog/LogFormat.h"
#include "foundation/testing/CapturingLogSink.h"

namespace
{

using namespace qvmonitoringlayer;
using boost::asio::ip::make_address;
using qvtesting::CapturingLogSink;

// Braces and upper case here, plain lower case in kVersion below: comparing the two after a parse
// also proves that the version is read in either spelling.
const char* const kVersionText = "{5B7E0C3A-1111-4222-8333-944455556666}";
const boost::uuids::uuid kVersion = boost::uuids::string_generator()("5b7e0c3a-1111-4222-8333-944455556666");
const char* const kIdText = "0c9a6c1e-7a8b-4c5d-9e0f-112233445566";
const boost::uuids::uuid kId = boost::uuids::string_generator()(kIdText);
// Put into the version argument before a parse. It differs from kVersion, so a test can tell a
// version that was set from one that was left alone.
const boost::uuids::uuid kUnchanged = boost::uuids::string_generator()("eeeeeeee-eeee-eeee-eeee-eeeeeeeeeeee");

// The checks are pasted in as raw JSON. The caller puts the commas between several of them, and an
// empty string gives an empty Checks array.
std::string Policy(const std::string& checks)
{
    return std::string(R"({"PolicyVersionID":")") + kVersionText + R"(","Checks":[)" + checks + "]}";
}

// A check object with the required envelope; `members` go after it.
std::string CheckObject(const std::string& type, const std::string& members = "", const char* id = kIdText)
{
    // The type is raw JSON too, without quotes added, so a case can pass 1.5 or a quoted "1".
    // EMailAccount is written every time because a check without that array is dropped, which
    // would hide what the case is about. The comma before the members is added here, so callers
    // must not start with one.
    return std::string(R"({"CheckID":")") + id + R"(","CheckType":)" + type + R"(,"EMailAccount":[])" +
           (members.empty() ? "" : "," + members) + "}";
}

// The configuration is raw JSON of any kind, which lets cases pass null, an array or a bare number
// where an object is expected. Further members go after it, again without a leading comma.
std::string WithConfig(const std::string& type, const std::string& configuration, const std::string& more = "")
{
    return CheckObject(type, R"("Configuration":)" + configuration + (more.empty() ? "" : "," + more));
}

// Parses one check inside a full policy.
std::shared_ptr<Check> ParseOne(const std::string& checkObject, bool ignoreEMailAccounts = false)
{
    // Starting from the marker value shows that the version is set even when the one check in the
    // policy is dropped: a bad check must not fail the policy.
    boost::uuids::uuid version = kUnchanged;
    const CheckMap checks = ParseChecks(Policy(checkObject), version, ignoreEMailAccounts);
    EXPECT_EQ(version, kVersion);
    EXPECT_LE(checks.size(), 1u);
    // The map dies with this function; the returned shared pointer keeps the check alive for the
    // caller.
    return checks.empty() ? nullptr : checks.begin()->second;
}

// Wraps a verifier for one check class so that it fits the common signature in the table. The cast
// to T is part of the test: a check with the right values but the wrong class fails.
template <class T>
std::function<void(const Check&)> As(std::function<void(const T&)> verify)
{
    return [verify](const Check& check) {
        const T* typed = dynamic_cast<const T*>(&check);
        // A fatal assertion leaves only this lambda. That is enough to keep the dereference below
        // from running on null, while the loop over the table goes on with the next row.
        ASSERT_NE(typed, nullptr) << "wrong class for type " << check.CheckType;
        verify(*typed);
    };
}

// One row of the table: the JSON of a single check and what must become of it. The last two
// members are independent, as a check can be kept and still log an error, for example when one of
// its addresses is bad.
struct ParseCase
{
    const char* name;
    std::string check;
    // Empty when the check must be dropped.
    std::function<void(const Check&)> verify;
    // A fragment of an error line that must be logged (nullptr: no error line).
    const wchar_t* errorLine = nullptr;
};

// An empty function converts to false, and the loop in ChecksByEdgeCase takes that as "must be
// dropped".
const std::function<void(const Check&)> kDropped;
const std::function<void(const Check&)> kKept = [](const Check&) {};

std::vector<ParseCase> Cases()
{
    // Numbers are not all read alike, and the rows pin down the differences. CheckType must be
    // whole: 1.0 is read as 1, while 1.5 drops the check. DurationMin is converted instead: 12.9
    // gives 12, true gives 1 and null gives 0, but -1, 4294967296 and a text drop the check. Rows
    // with kDropped and no fragment also require that the drop logs no error, so adding an error
    // line to such a path breaks them.
    return {
        // ---- envelope ---------------------------------------------------------------------
        {"plain check of type 0", CheckObject("0"),
         [](const Check& c) {
             EXPECT_EQ(c.CheckID, kId);
             EXPECT_EQ(c.CheckType, 0);
             // typeid compares the exact dynamic class. A dynamic_cast to Check would also succeed
             // for a derived class and so prove nothing here.
             EXPECT_EQ(typeid(c), typeid(Check));
             EXPECT_EQ(c.DurationMin, 0u);
             // An absent member leaves the optional empty. This differs from an explicit null,
             // which a later row expects to be read as false.
             EXPECT_FALSE(c.UseAverageValue.has_value());
         }},
        {"without EMailAccount", R"({"CheckID":")" + std::string(kIdText) + R"(","CheckType":0})", kDropped},
        {"EMailAccount not an array",
         R"({"CheckID":")" + std::string(kIdText) + R"(","CheckType":0,"EMailAccount":{}})", kDropped},
        {"without CheckID", R"({"CheckType":0,"EMailAccount":[]})", kDropped},
        {"CheckID a number", R"({"CheckID":5,"CheckType":0,"EMailAccount":[]})", kDropped},
        {"CheckType as real without fraction", CheckObject("1.0"), [](const Check& c) { EXPECT_EQ(c.CheckType, 1); }},
        {"CheckType with fraction", CheckObject("1.5"), kDropped},
        {"CheckType as text", CheckObject(R"("1")"), kDropped},
        {"CheckType beyond 32 bits", CheckObject("2147483648"), kDropped},
        {"CheckType missing", R"({"CheckID":")" + std::string(kIdText) + R"(","EMailAccount":[]})", kDropped},
        {"ContactNotificationSettings not an array", CheckObject("0", R"("ContactNotificationSettings":{})"), kDropped},
        {"not an object", R"("check")", kDropped},
        // ---- check types without class ------------------------------------------------------
        {"type 4", CheckObject("4"), kDropped, L"ParseCheck(): Check of type 4 has unexpected configuration"},
        {"type 12", CheckObject("12"), kDropped, L"ParseCheck(): Check of type 12 has unexpected configuration"},
        {"type 17", CheckObject("17"), kDropped, L"ParseCheck(): Check of type 17 has unexpected configuration"},
        {"type 27", CheckObject("27"), kDropped, L"ParseCheck(): Check of type 27 has unexpected configuration"},
        {"type -1", CheckObject("-1"), kDropped, L"ParseCheck(): Check of type -1 has unexpected configuration"},
        // ---- CheckID text -------------------------------------------------------------------------
        {"CheckID nil", CheckObject("0", "", "00000000000000000000000000000000"), kDropped,
         L"ParseCheck(): CheckID is nil"},
        {"CheckID nil in braces", CheckObject("0", "", "{00000000-0000-0000-0000-000000000000}"), kDropped,
         L"ParseCheck(): CheckID is nil"},
        {"CheckID upper case without dashes", CheckObject("0", "", "0C9A6C1E7A8B4C5D9E0F112233445566"),
         [](const Check& c) { EXPECT_EQ(c.CheckID, kId); }},
        {"CheckID in braces", CheckObject("0", "", "{0c9a6c1e-7a8b-4c5d-9e0f-112233445566}"),
         [](const Check& c) { EXPECT_EQ(c.CheckID, kId); }},
        {"CheckID not a UUID", CheckObject("0", "", "disk-check-1"), kDropped,
         L"ParseCheck(): CheckID disk-check-1 is not a valid UUID"},
        {"CheckID dashes misplaced", CheckObject("0", "", "0c9a6c1e7-a8b-4c5d-9e0f-112233445566"), kDropped,
         L"is not a valid UUID"},
        {"CheckID with one brace", CheckObject("0", "", "{0c9a6c1e-7a8b-4c5d-9e0f-112233445566"), kDropped,
         L"is not a valid UUID"},
        // ---- DurationMin and UseAverageValue --------------------------------------------------------
        {"DurationMin real", CheckObject("0", R"("DurationMin":12.9)"),
         [](const Check& c) { EXPECT_EQ(c.DurationMin, 12u); }},
        {"DurationMin true", CheckObject("0", R"("DurationMin":true)"),
         [](const Check& c) { EXPECT_EQ(c.DurationMin, 1u); }},
        {"DurationMin null", CheckObject("0", R"("DurationMin":null)"),
         [](const Check& c) { EXPECT_EQ(c.DurationMin, 0u); }},
        {"DurationMin negative", CheckObject("0", R"("DurationMin":-1)"), kDropped},
        {"DurationMin too large", CheckObject("0", R"("DurationMin":4294967296)"), kDropped},
        {"DurationMin text", CheckObject("0", R"("DurationMin":"5")"), kDropped},
        {"UseAverageValue true", CheckObject("0", R"("UseAverageValue":true)"),
         [](const Check& c) { EXPECT_EQ(c.UseAverageValue, std::optional<bool>(true)); }},
        {"UseAverageValue 2", CheckObject("0", R"("UseAverageValue":2)"),
         [](const Check& c) { EXPECT_EQ(c.UseAverageValue, std::optional<bool>(true)); }},
        {"UseAverageValue 0.0", CheckObject("0", R"("UseAverageValue":0.0)"),
         [](const Check& c) { EXPECT_EQ(c.UseAverageValue, std::optional<bool>(false)); }},
        {"UseAverageValue null", CheckObject("0", R"("UseAverageValue":null)"),
         [](const Check& c) { EXPECT_EQ(c.UseAverageValue, std::optional<bool>(false)); }},
        {"UseAverageValue text", CheckObject("0", R"("UseAverageValue":"yes")"), kDropped,
         L"ParseCheck(): UseAverageValue of check 0c9a6c1e-7a8b-4c5d-9e0f-112233445566 is not a bool"},
        {"UseAverageValue array", CheckObject("0", R"("UseAverageValue":[])"), kDropped, L"UseAverageValue of check"},
        // ---- Platform ---------------------------------------------------------------------------------
        {"Platform empty", CheckObject("0", R"("Platform":[])"),
         [](const Check& c) { EXPECT_TRUE(c.Platform.empty()); }},
        {"Platform not an array", CheckObject("0", R"("Platform":"x")"),
         [](const Check& c) { EXPECT_EQ(c.Platform, (std::vector<std::uint32_t>{1})); }},
        {"Platform with a text", CheckObject("0", R"("Platform":[3,"a"])"),
         [](const Check& c) {
             // An element that can't be read becomes 0 and keeps its place; it is neither skipped
             // nor a reason to drop the check.
             EXPECT_EQ(c.Platform, (std::vector<std::uint32_t>{3, 0}));
         }},
        {"Platform mixed values", CheckObject("0", R"("Platform":[2.7,true,null,-1,{}])"),
         [](const Check& c) {
             // Element by element: 2.7 is cut to 2, true is 1, and null, -1 and the object each
             // give 0. Five elements in, five out.
             EXPECT_EQ(c.Platform, (std::vector<std::uint32_t>{2, 1, 0, 0, 0}));
         }},
        {"Platform default of type 1", CheckObject("1"),
         [](const Check& c) { EXPECT_EQ(c.Platform, (std::vector<std::uint32_t>{1})); }},
        {"Platform default of type 5", WithConfig("5", R"({"AverageLoad":80})"),
         [](const Check& c) {
             // The order counts as well, since vectors are compared element by element: 3 comes
             // first, then 2 and 1. Type 1 and type 10 get only 1 as their default.
             EXPECT_EQ(c.Platform, (std::vector<std::uint32_t>{3, 2, 1}));
         }},
        {"Platform default of type 9", WithConfig("9", R"({"MinimumAvailable":100})"),
         [](const Check& c) {
             EXPECT_EQ(c.Platform, (std::vector<std::uint32_t>{3, 2, 1}));
         }},
        {"Platform default of type 11", CheckObject("11"),
         [](const Check& c) {
             EXPECT_EQ(c.Platform, (std::vector<std::uint32_t>{3, 2, 1}));
         }},
        {"Platform default of type 10", WithConfig("10", R"({"Process":"x","AlertOnRunning":false})"),
         [](const Check& c) { EXPECT_EQ(c.Platform, (std::vector<std::uint32_t>{1})); }},
        // ---- contact notification settings -------------------------------------------------------------
        {"NotificationTypes filtered",
         CheckObject("0", R"("ContactNotificationSettings":[{"ContactID":"00112233-4455-6677-8899-aabbccddeeff",)"
                          R"("NotificationTypes":[0,4,5,-1,2.5,"1",3.0]}])"),
         [](const Check& c) {
             // Fatal, because the lines below index the first element.
             ASSERT_EQ(c.ContactNotificationSettings.size(), 1u);
             EXPECT_EQ(c.ContactNotificationSettings[0].ContactID,
                       boost::uuids::string_generator()("00112233-4455-6677-8899-aabbccddeeff"));
             // Unlike Platform, this list leaves bad elements out. Of 0, 4, 5, -1, 2.5, "1" and
             // 3.0 the values 5 and -1 are out of range, 2.5 has a fraction and "1" is a text. 3.0
             // is whole and stays as 3, which leaves 0, 4, 3 in their original order.
             EXPECT_EQ(c.ContactNotificationSettings[0].NotificationTypes, (std::vector<std::uint32_t>{0, 4, 3}));
         }},
        {"incomplete contacts skipped",
         CheckObject("0", R"("ContactNotificationSettings":[5,{"ContactID":"00112233-4455-6677-8899-aabbccddeeff"},)"
                          R"({"NotificationTypes":[1]},{"ContactID":3,"NotificationTypes":[]}])"),
         [](const Check& c) { EXPECT_TRUE(c.ContactNotificationSettings.empty()); }},
        {"ContactID not a UUID",
         CheckObject("0", R"("ContactNotificationSettings":[{"ContactID":"boss","NotificationTypes":[1]}])"), kDropped,
         L"ParseCheck(): ContactID boss of check 0c9a6c1e-7a8b-4c5d-9e0f-112233445566 is not a valid UUID"},
        // ---- type 2
        // -----------------------------------------------------------------------------------------
        {"disk space", WithConfig("2", R"({"Drive":"/","Unit":"GB","Space":10})"),
         As<DiskspaceCheckDefinition>([](const DiskspaceCheckDefinition& c) {
             // All three members are required, and Drive and Unit must be texts. Space is
             // converted more freely: the rows below expect 3.7 to give 3 and null to give 0,
             // while -5 or an absent Space drops the check.
             EXPECT_EQ(c.Drive, "/");
             EXPECT_EQ(c.Unit, "GB");
             EXPECT_EQ(c.Space, 10u);
         })},
        {"disk space as real", WithConfig("2", R"({"Drive":"/","Unit":"GB","Space":3.7})"),
         As<DiskspaceCheckDefinition>([](const DiskspaceCheckDefinition& c) { EXPECT_EQ(c.Space, 3u); })},
        {"disk space null", WithConfig("2", R"({"Drive":"/","Unit":"GB","Space":null})"),
         As<DiskspaceCheckDefinition>([](const DiskspaceCheckDefinition& c) { EXPECT_EQ(c.Space, 0u); })},
        {"disk without Drive", WithConfig("2", R"({"Unit":"GB","Space":10})"), kDropped},
        {"disk Unit not text", WithConfig("2", R"({"Drive":"/","Unit":1,"Space":10})"), kDropped},
        {"disk without Space", WithConfig("2", R"({"Drive":"/","Unit":"GB"})"), kDropped},
        {"disk Space negative", WithConfig("2", R"({"Drive":"/","Unit":"GB","Space":-5})"), kDropped},
        {"disk without Configuration", CheckObject("2"), kDropped},
        {"disk Configuration an array", WithConfig("2", "[]"), kDropped},
        // ---- type 3
        // -----------------------------------------------------------------------------------------
        {"OS update without Configuration", CheckObject("3"),
         As<OSUpdateCheck>([](const OSUpdateCheck& c) { EXPECT_EQ(c.AlertSetting, 0u); })},
        {"OS update with null Configuration", WithConfig("3", "null"),
         As<OSUpdateCheck>([](const OSUpdateCheck& c) { EXPECT_EQ(c.AlertSetting, 0u); })},
        {"OS update Configuration without AlertSetting", WithConfig("3", "{}"), kDropped},
        {"OS update Configuration not an object", WithConfig("3", "1"), kDropped},
        {"OS update AlertSetting", WithConfig("3", R"({"AlertSetting":2})"),
         As<OSUpdateCheck>([](const OSUpdateCheck& c) { EXPECT_EQ(c.AlertSetting, 2u); })},
        // ---- types 5, 8, 9, 10
        // ----------------------------------------------------------------------------------
        {"CPU", WithConfig("5", R"({"AverageLoad":80})"),
         As<CPUCheckDefinition>([](const CPUCheckDefinition& c) { EXPECT_EQ(c.AverageLoad, 80u); })},
        {"CPU without AverageLoad", WithConfig("5", "{}"), kDropped},
        {"service", WithConfig("8", R"({"Service":"cron","FailCount":3})"), As<ServiceCheck>([](const ServiceCheck& c) {
             // Service and FailCount belong together: the next row has the name without the count
             // and is dropped, with no default filled in.
             EXPECT_EQ(c.Service, "cron");
             EXPECT_EQ(c.FailCount, 3u);
         })},
        {"service without FailCount", WithConfig("8", R"({"Service":"cron"})"), kDropped},
        {"memory above 32 bits", WithConfig("9", R"({"MinimumAvailable":8589934592})"),
         As<MemoryCheckDefinition>(
             [](const MemoryCheckDefinition& c) { EXPECT_EQ(c.MinimumAvailable, 8589934592ULL); })},
        {"memory without threshold", WithConfig("9", "{}"), kDropped},
        {"memory threshold negative", WithConfig("9", R"({"MinimumAvailable":-1})"), kDropped},
        {"memory threshold null", WithConfig("9", R"({"MinimumAvailable":null})"), kDropped},
        {"memory without Configuration", CheckObject("9"), kDropped},
        {"process", WithConfig("10", R"({"Process":"nginx","AlertOnRunning":true})"),
         As<ProcessCheckDefinition>([](const ProcessCheckDefinition& c) {
             // AlertOnRunning has to be a real JSON boolean. The number 1 drops the check in the
             // next row, although UseAverageValue accepts the number 2 as true.
             EXPECT_EQ(c.Process, "nginx");
             EXPECT_TRUE(c.AlertOnRunning);
         })},
        {"process AlertOnRunning a number", WithConfig("10", R"({"Process":"nginx","AlertOnRunning":1})"), kDropped},
        {"process without name", WithConfig("10", R"({"AlertOnRunning":true})"), kDropped},
        // ---- type 7
        // ------------------------------------------------------------------------------------------------
        {"event log",
         WithConfig("7", R"({"EventLogName":"System","EventLog":-2,"EventType":[1,"x",2.5,-3,4.0],)"
                         R"("EventSource":"sshd"})"),
         As<EventLogCheck>([](const EventLogCheck& c) {
             EXPECT_EQ(c.EventLogName, "System");
             // Signed on purpose: a negative log number must come through unchanged. A value with
             // a fraction, such as 1.5, drops the whole check.
             EXPECT_EQ(c.EventLog, -2);
             // Here bad elements are skipped: "x" is a text and 2.5 has a fraction. -3 is kept
             // because the elements are signed, and 4.0 counts as 4.
             EXPECT_EQ(c.EventType, (std::vector<std::int32_t>{1, -3, 4}));
             EXPECT_EQ(c.EventSource, "sshd");
             // Absent and empty are two different results. Without the member the optional has no
             // value, while the next row expects an empty array to give a value that holds an
             // empty list.
             EXPECT_FALSE(c.EventIDs.has_value());
         })},
        {"event log with empty EventIDs",
         WithConfig("7", R"({"EventLogName":"S","EventLog":1,"EventType":[],"EventSource":"s","EventIDs":[]})"),
         As<EventLogCheck>([](const EventLogCheck& c) {
             // The outer optional is spelled out so that the comparison is with a present but
             // empty list, not with an absent one.
             EXPECT_EQ(c.EventIDs, std::optional<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{}));
         })},
        {"event log EventIDs filtered",
         WithConfig("7", R"({"EventLogName":"S","EventLog":1,"EventType":[],"EventSource":"s",)"
                         R"("EventIDs":[1,-1,true,null,"x",2.9]})"),
         As<EventLogCheck>([](const EventLogCheck& c) {
             // This list converts where EventType filters: 2.9 is cut to 2, true gives 1 and null
             // gives 0. Only -1 and "x" are left out, so 1, -1, true, null, "x", 2.9 becomes 1, 1,
             // 0, 2.
             EXPECT_EQ(c.EventIDs, std::optional(std::vector<std::uint32_t>{1, 1, 0, 2}));
         })},
        {"event log EventIDs not an array",
         WithConfig("7", R"({"EventLogName":"S","EventLog":1,"EventType":[],"EventSource":"s","EventIDs":5})"),
         As<EventLogCheck>([](const EventLogCheck& c) { EXPECT_FALSE(c.EventIDs.has_value()); })},
        {"event log EventLog real with fraction",
         WithConfig("7", R"({"EventLogName":"S","EventLog":1.5,"EventType":[],"EventSource":"s"})"), kDropped},
        {"event log EventType not an array",
         WithConfig("7", R"({"EventLogName":"S","EventLog":1,"EventType":1,"EventSource":"s"})"), kDropped},
        {"event log without EventSource", WithConfig("7", R"({"EventLogName":"S","EventLog":1,"EventType":[]})"),
         kDropped},
        // ---- type 11
        // -------------------------------------------------------------------------------------------------
        {"machine online without Configuration", CheckObject("11"),
         As<MachineOnlineCheckDefinition>(
             [](const MachineOnlineCheckDefinition& c) { EXPECT_FALSE(c.GracePeriod.has_value()); })},
        {"machine online grace period", WithConfig("11", R"({"GracePeriodSeconds":90})"),
         As<MachineOnlineCheckDefinition>([](const MachineOnlineCheckDefinition& c) {
             // The value is in seconds: 90 becomes 0 hours, 1 minute, 30 seconds. The next row
             // uses 4294967295, the largest unsigned 32-bit number, which must not wrap or turn
             // negative on its way into the duration.
             EXPECT_EQ(c.GracePeriod, std::optional(boost::posix_time::time_duration(0, 1, 30)));
         })},
        {"machine online largest grace period", WithConfig("11", R"({"GracePeriodSeconds":4294967295})"),
         As<MachineOnlineCheckDefinition>(
             [](const MachineOnlineCheckDefinition& c) { EXPECT_EQ(c.GracePeriod->total_seconds(), 4294967295LL); })},
        {"machine online Configuration without grace period", WithConfig("11", "{}"), kDropped},
        // ---- type 18
        // -------------------------------------------------------------------------------------------------
        {"network traffic",
         WithConfig("18", R"({"Direction":1,"MinimumUnit":"KB","MinimumValue":5,"MaximumUnit":"MB",)"
                          R"("MaximumValue":18446744073709551615})"),
         As<NetworkTrafficCheck>([](const NetworkTrafficCheck& c) {
             // Direction, both units and both values are read from the same object, and the row
             // after this one shows that leaving out MaximumValue alone drops the check.
             EXPECT_EQ(c.Direction, 1u);
             EXPECT_EQ(c.MinimumUnit, "KB");
             EXPECT_EQ(c.MinimumValue, 5u);
             EXPECT_EQ(c.MaximumUnit, "MB");
             // The largest unsigned 64-bit number. Passing it through a signed integer or a double
             // on the way would change it.
             EXPECT_EQ(c.MaximumValue, 18446744073709551615ULL);
         })},
        {"network traffic without MaximumValue",
         WithConfig("18", R"({"Direction":1,"MinimumUnit":"KB","MinimumValue":5,"MaximumUnit":"MB"})"), kDropped},
        // ---- type 19
        // -------------------------------------------------------------------------------------------------
        {"node state",
         WithConfig("19", R"({"IPAddresses":["10.0.0.1","bad",7,"fe80::1"],"RetryCount":2,"ResponseTimeout":1500})"),
         As<NetworkNodeStateCheck>([](const NetworkNodeStateCheck& c) {
             // The bad text and the number 7 are left out and the good addresses keep their order,
             // IPv4 and IPv6 mixed. The check survives with an error line for "bad". If no address
             // is left, as in the next row, the check is dropped.
             EXPECT_EQ(c.IPAddresses, (std::vector{make_address("10.0.0.1"), make_address("fe80::1")}));
             EXPECT_EQ(c.RetryCount, 2u);
             // The value is in milliseconds. A later row passes 9223372036854775807, which fits a
             // signed 64-bit number but not the duration, and expects a drop, not an overflowed
             // timeout.
             EXPECT_EQ(c.ResponseTimeout, boost::posix_time::milliseconds(1500));
         }),
         L"ParseNetworkNodeStateCheck(): Wrong IP address provided: bad. Error: 22 ("},
        {"node state with only invalid addresses",
         WithConfig("19", R"({"IPAddresses":["bad","300.1.1.1"],"RetryCount":2,"ResponseTimeout":1500})"), kDropped,
         L"ParseNetworkNodeStateCheck(): Wrong IP address provided: 300.1.1.1."},
        {"node state without ResponseTimeout", WithConfig("19", R"({"IPAddresses":["10.0.0.1"],"RetryCount":2})"),
         kDropped},
        {"node state timeout beyond a duration",
         WithConfig("19", R"({"IPAddresses":["10.0.0.1"],"RetryCount":2,"ResponseTimeout":9223372036854775807})"),
         kDropped},
        {"node state without address list", WithConfig("19", R"({"RetryCount":2,"ResponseTimeout":1})"), kDropped},
        // ---- SNMP family
        // ---------------------------------------------------------------------------------------------
        {"paper with only invalid addresses", WithConfig("21", R"({"IPAddresses":["bad","300.1.1.1"]})"),
         As<SNMPCheck>([](const SNMPCheck& c) { EXPECT_TRUE(c.IPAddresses.empty()); }),
         L"ParseSNMPCheckIPAddresses(): Wrong IP address provided: bad. Error: 22 ("},
        {"paper with a text Configuration", WithConfig("23", R"("x")"),
         As<SNMPCheck>([](const SNMPCheck& c) { EXPECT_TRUE(c.IPAddresses.empty()); })},
        {"router without Configuration", CheckObject("24"), kDropped},
        {"toner", WithConfig("20", R"({"Level":255,"IPAddresses":["10.0.0.2"]})"),
         As<PrinterTonerCheck>([](const PrinterTonerCheck& c) {
             // 255 is the highest level that fits one byte. The next row passes 300, which must
             // drop the check; cut to one byte it would come out as 44.
             EXPECT_EQ(c.Level, 255);
             // In this family the addresses are optional. A toner check without the list, or a
             // type 21 check whose addresses are all bad, is kept with an empty list, whereas the
             // node state check is dropped when none is left.
             EXPECT_EQ(c.IPAddresses, std::vector{make_address("10.0.0.2")});
         })},
        {"toner level above one byte", WithConfig("20", R"({"Level":300,"IPAddresses":["10.0.0.2"]})"), kDropped},
        {"toner without addresses", WithConfig("20", R"({"Level":5})"),
         As<PrinterTonerCheck>([](const PrinterTonerCheck& c) { EXPECT_TRUE(c.IPAddresses.empty()); })},
        {"toner level null", WithConfig("20", R"({"Level":null})"), kDropped},
        {"NAS disk space", WithConfig("22", R"({"Unit":"GB","Space":7,"IPAddresses":["10.0.0.3"]})"),
         As<NASDiskSpaceCheck>([](const NASDiskSpaceCheck& c) {
             // Space must be a number here too: the next row passes "7" as a text and expects a
             // drop, so digits in quotes are not converted.
             EXPECT_EQ(c.Unit, "GB");
             EXPECT_EQ(c.Space, 7u);
         })},
        {"NAS Space as text", WithConfig("22", R"({"Unit":"GB","Space":"7"})"), kDropped},
        {"UPS capacity", WithConfig("25", R"({"Capacity":80})"),
         As<UPSBatteryCapacityCheck>([](const UPSBatteryCapacityCheck& c) { EXPECT_EQ(c.Capacity, 80); })},
        {"UPS capacity above one byte", WithConfig("25", R"({"Capacity":256})"), kDropped},
        {"UPS time", WithConfig("26", R"({"RemainingMinutes":15})"),
         As<UPSBatteryTimeCheck>([](const UPSBatteryTimeCheck& c) { EXPECT_EQ(c.RemainingMinutes, 15u); })},
        {"UPS time without minutes", WithConfig("26", "{}"), kDropped},
    };
}

TEST(PolicyParser, ChecksByEdgeCase)
{
    for (const ParseCase& c : Cases())
    {
        SCOPED_TRACE(c.name);
        // Created before the parse so that it catches the parser's lines, and anew for each row so
        // that an error from one row can't satisfy or spoil the next.
        CapturingLogSink sink;
        const std::shared_ptr<Check> check = ParseOne(c.check);
        if (c.verify)
        {
            // This assertion stands in the test body itself, so a check that was dropped by
            // mistake ends the whole test and the later rows don't run. The message shows the JSON
            // of the row.
            ASSERT_NE(check, nullptr) << c.check;
            c.verify(*check);
        }
        else
        {
            EXPECT_EQ(check, nullptr) << c.check;
        }
        if (c.errorLine != nullptr)
        {
            // The table holds only a fragment of the line, so a row can stop before text it
            // doesn't want to pin down, such as the error description after the number.
            EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Error, c.errorLine)) << sink.Dump();
        }
        else
        {
            EXPECT_FALSE(sink.Contains(qvapplog::LogLevel::Error, L"")) << sink.Dump();
        }
    }
}

// Counts lines, which the table can't do: it only asks whether a matching line was logged.
TEST(PolicyParser, OneLogLinePerInvalidAddress)
{
    CapturingLogSink sink;
    // Both addresses are bad, so two lines are due, and with no address left the check is dropped
    // as well.
    EXPECT_EQ(ParseOne(WithConfig("19", R"({"IPAddresses":["bad","worse"],"RetryCount":2,"ResponseTimeout":1})")),
              nullptr);
    EXPECT_EQ(sink.Count(L"ParseNetworkNodeStateCheck(): Wrong IP address provided:"), 2u) << sink.Dump();
    // Without this the second count would start from the lines of the first parse.
    sink.Clear();
    // The null entry is skipped without a line, so three entries still give two lines. The check
    // itself is kept with an empty list.
    EXPECT_NE(ParseOne(WithConfig("21", R"({"IPAddresses":["bad","worse",null]})")), nullptr);
    EXPECT_EQ(sink.Count(L"ParseSNMPCheckIPAddresses(): Wrong IP address provided:"), 2u) << sink.Dump();
}

TEST(PolicyParser, EMailAccounts)
{
    // Swaps the empty account list of a plain check for a filled one. The position is looked up in
    // a second, equal string, and the result is copied into the constant before the temporary
    // ends.
    const std::string check = CheckObject("0").replace(
        CheckObject("0").find(R"("EMailAccount":[])"), std::string(R"("EMailAccount":[])").size(),
        R"("EMailAccount":[{"AccountID":5,"Email":"ops@example.com"},{},"x",{"AccountID":null,"Email":3},)"
        R"({"AccountID":-1},{"AccountID":7.9,"Email":""}])");
    const std::shared_ptr<Check> kept = ParseOne(check);
    ASSERT_NE(kept, nullptr);
    // Six entries give five accounts. The first has both values, and the last has 7.9 cut to 7 and
    // its empty text kept. Of the four in between one yields no account and three yield default
    // ones, so unusable values inside an entry cost neither the entry nor the check.
    const std::vector<EMailAccount> expected = {{5u, std::string("ops@example.com")}, {}, {}, {}, {7u, std::string()}};
    EXPECT_EQ(kept->EMailAccounts, expected);

    // The same text with the ignore flag set: the check is still kept, only its account list stays
    // empty.
    const std::shared_ptr<Check> ignored = ParseOne(check, true);
    ASSERT_NE(ignored, nullptr);
    EXPECT_TRUE(ignored->EMailAccounts.empty());
}

// An unusable envelope must look different from a policy without checks. Both give an empty map,
// so the caller can tell them apart by whether the version was changed.
TEST(PolicyParser, EnvelopeFailuresGiveNoChecksAndLeaveTheVersionAlone)
{
    struct Case
    {
        const char* name;
        std::string text;
        const wchar_t* line;
    };
    // A valid check goes into most of the texts, so that an empty result comes from the envelope
    // and not from a bad check.
    const std::string check = WithConfig("5", R"({"AverageLoad":80})");
    // The row with 200 nested arrays is well-formed JSON; it is there for its depth, which must
    // end in the ordinary "not valid JSON" error and not in an exception that leaves
    // ParseChecks(). A good policy followed by " x" must fail too, so the parser may not stop at
    // the end of the first value.
    const Case cases[] = {
        {"not JSON", "{\"PolicyVersionID\":", L"ParseChecks(): Monitoring policy is not valid JSON"},
        {"empty text", "", L"ParseChecks(): Monitoring policy is not valid JSON"},
        {"trailing text", Policy(check) + " x", L"ParseChecks(): Monitoring policy is not valid JSON"},
        {"too deep", std::string(200, '[') + std::string(200, ']'),
         L"ParseChecks(): Monitoring policy is not valid JSON"},
        {"root an array", "[" + Policy(check) + "]", L"ParseChecks(): Monitoring policy has no PolicyVersionID"},
        {"no version", R"({"Checks":[)" + check + "]}", L"ParseChecks(): Monitoring policy has no PolicyVersionID"},
        {"version a number", R"({"PolicyVersionID":5,"Checks":[)" + check + "]}",
         L"ParseChecks(): Monitoring policy has no PolicyVersionID"},
        {"Checks an object", std::string(R"({"PolicyVersionID":")") + kVersionText + R"(","Checks":{}})",
         L"ParseChecks(): Monitoring policy has no PolicyVersionID"},
        {"version not a UUID", R"({"PolicyVersionID":"v2","Checks":[)" + check + "]}",
         L"ParseChecks(): PolicyVersionID v2 is not a valid UUID"},
    };
    for (const Case& c : cases)
    {
        CapturingLogSink sink;
        // Reset for each row, as a version changed by one row would otherwise spoil the comparison
        // in the next.
        boost::uuids::uuid version = kUnchanged;
        EXPECT_TRUE(ParseChecks(c.text, version, true).empty()) << c.name;
        EXPECT_EQ(version, kUnchanged) << c.name;
        EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Error, c.line)) << c.name << "\n" << sink.Dump();
        for (const std::wstring& text : sink.Texts())
        {
            // A failure has to stay on one log line, even for broken JSON, where JsonCpp's own
            // formatted error text contains line breaks.
            EXPECT_EQ(text.find(L'\n'), std::wstring::npos) << c.name;
        }
    }
}

// The counterpart to the envelope failures: an empty array is a valid policy, so the version must
// be taken over although there is nothing to run.
TEST(PolicyParser, EmptyChecksStillSetTheVersion)
{
    boost::uuids::uuid version = kUnchanged;
    EXPECT_TRUE(ParseChecks(Policy(""), version, true).empty());
    EXPECT_EQ(version, kVersion);
}

TEST(PolicyParser, FirstCheckWithAnIdWinsAndBadChecksLeaveTheOthers)
{
    const char* const second = "ffffffff-0000-0000-0000-000000000001";
    // Two good checks share kId, with loads 80 and 90. The second id first appears in a check of
    // type 4 and in one with a bad UseAverageValue, both dropped, then comes a bare 17, and last a
    // good check of type 1.
    const std::string checks = WithConfig("5", R"({"AverageLoad":80})") + "," +
                               WithConfig("5", R"({"AverageLoad":90})") + "," + CheckObject("4", "", second) + "," +
                               CheckObject("0", R"("UseAverageValue":"x")", second) + "," + R"(17,)" +
                               CheckObject("1", "", second);
    boost::uuids::uuid version{};
    const CheckMap parsed = ParseChecks(Policy(checks), version, true);
    // Two entries remain out of six: one per id. Neither the dropped checks nor the 17 stop the
    // parser from reaching the last element.
    ASSERT_EQ(parsed.size(), 2u);
    const auto cpu = std::dynamic_pointer_cast<CPUCheckDefinition>(parsed.at(kId));
    ASSERT_NE(cpu, nullptr);
    // 80 comes from the first check with this id; the later 90 must not overwrite it.
    EXPECT_EQ(cpu->AverageLoad, 80u);
    // A dropped check doesn't claim its id, so the type 1 check at the end still gets in under the
    // id that failed twice before.
    EXPECT_EQ(parsed.at(boost::uuids::string_generator()(second))->CheckType, 1);
}

TEST(PolicyParser, MapIsOrderedByTheUuidBytes)
{
    // Given in the order ff, 00, 80, so that neither the order of the text nor its reverse can
    // pass for the sorted one.
    const char* const ids[] = {"ff000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-0000000000ff",
                               "80000000-0000-0000-0000-000000000000"};
    std::string checks;
    for (const char* id : ids)
    {
        checks += (checks.empty() ? "" : ",") + CheckObject("0", "", id);
    }
    boost::uuids::uuid version{};
    const CheckMap parsed = ParseChecks(Policy(checks), version, true);
    std::vector<std::string> order;
    for (const auto& [id, check] : parsed)
    {
        order.push_back(boost::uuids::to_string(id));
    }
    // The bytes compare as unsigned: 00, then 80, then ff. As signed bytes, 80 and ff would be
    // negative and sort before 00.
    EXPECT_EQ(order, (std::vector<std::string>{ids[1], ids[2], ids[0]}));
}

// The service keeps only definitions whose Platform lists 3. Types without
// their own default (here 2 and 10) default to [1] and so only run when the
// policy names platform 3; types 5, 9 and 11 include it by default.
TEST(PolicyParser, DefaultPlatformsDecideWhatThisServiceRuns)
{
    struct Case
    {
        const char* type;
        const char* configuration;
    };
    // Each type has the smallest configuration that keeps it. Type 11 gets null, which has to
    // count like an absent Configuration, because the test needs all its checks to survive.
    const Case types[] = {{"2", R"({"Drive":"/","Unit":"GB","Space":1})"},
                          {"10", R"({"Process":"x","AlertOnRunning":true})"},
                          {"5", R"({"AverageLoad":80})"},
                          {"9", R"({"MinimumAvailable":1})"},
                          {"11", "null"}};
    std::string checks;
    int n = 0;
    for (const Case& t : types)
    {
        // Each type goes in twice, first without Platform and then with platform 3 named, so the
        // two results end up next to each other.
        for (const char* platform : {"", R"("Platform":[3])"})
        {
            char id[40];
            // The running number fills the last 12 digits with leading zeros, so the map's byte
            // order equals the order of insertion. This also holds for 10: its digits are read as
            // hex 10, which still sorts after 09. The text has 36 characters and a terminator,
            // which fits the 40 bytes.
            std::snprintf(id, sizeof(id), "00000000-0000-0000-0000-%012d", ++n);
            // The second comma is added only when a platform text is there, since a trailing comma
            // would make the JSON invalid.
            checks +=
                (checks.empty() ? "" : ",") + CheckObject(t.type,
                                                          std::string(R"("Configuration":)") + t.configuration +
                                                              (*platform ? std::string(",") + platform : std::string()),
                                                          id);
        }
    }
    boost::uuids::uuid version{};
    const CheckMap parsed = ParseChecks(Policy(checks), version, true);
    // Five types times two. If one check were dropped, the pairs below would shift and the
    // comparison would be hard to read, so the test stops here.
    ASSERT_EQ(parsed.size(), 10u);
    std::vector<std::pair<int, bool>> runHere;
    for (const auto& [id, check] : parsed)
    {
        // Looks for 3 anywhere in the list, so both the default 3, 2, 1 and the explicit list with
        // 3 alone count.
        const bool hasPlatform3 =
            std::find(check->Platform.begin(), check->Platform.end(), 3u) != check->Platform.end();
        runHere.emplace_back(check->CheckType, hasPlatform3);
    }
    // In id order: type 2 without and with Platform, then 10, 5, 9, 11.
    const std::vector<std::pair<int, bool>> expected = {{2, false}, {2, true}, {10, false}, {10, true}, {5, true},
                                                        {5, true},  {9, true}, {9, true},   {11, true}, {11, true}};
    EXPECT_EQ(runHere, expected);
}

// Asks for the defaults directly, for known and unknown types alike. The sink lives across the
// whole loop, because the number of error lines is checked at the end.
TEST(PolicyParser, GetDefaultPlatform)
{
    CapturingLogSink sink;
    for (std::int32_t type = 0; type <= 26; ++type)
    {
        // Type 4 and types 12 to 17 are seven unknown ones within the range of the loop.
        const bool unknown = type == 4 || (type >= 12 && type <= 17);
        const bool ownDefault = type == 5 || type == 9 || type == 11;
        // An unknown type gives a list with the single value 0, not an empty list. The known types
        // without a default of their own give 1.
        const std::vector<std::uint32_t> expected = unknown      ? std::vector<std::uint32_t>{0}
                                                    : ownDefault ? std::vector<std::uint32_t>{3, 2, 1}
                                                                 : std::vector<std::uint32_t>{1};
        EXPECT_EQ(GetDefaultPlatform(type), expected) << type;
    }
    EXPECT_EQ(GetDefaultPlatform(99), (std::vector<std::uint32_t>{0}));
    // Seven unknown types from the loop plus the 99 above make eight lines, so a known type must
    // not log this error.
    EXPECT_EQ(sink.Count(L"GetDefaultPlatform: Encountered unknown check type"), 8u) << sink.Dump();
    EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Error,
                              L"GetDefaultPlatform: Encountered unknown check type 99 when checking for default "
                              L"platform!"));
}

// Calls the two helpers directly, without the envelope that ParseChecks() puts around them.
TEST(PolicyParser, ParseCheckTakesAnyJsonValueWithoutThrowing)
{
    // One value of each shape: null, number, text, array and object. JsonCpp reports a member
    // lookup on a number or a text as an error, so the helpers have to look at the kind of value
    // before they read members from it.
    const Json::Value values[] = {Json::Value(), Json::Value(1), Json::Value("x"), Json::Value(Json::arrayValue),
                                  Json::Value(Json::objectValue)};
    for (const Json::Value& value : values)
    {
        // Even the empty object gives null, as it has none of the required members.
        EXPECT_EQ(ParseCheck(value, false), nullptr);
        // A value without a usable address list gives an empty list, in line with the SNMP rows of
        // the table, where such a check is kept.
        EXPECT_TRUE(ParseSNMPCheckIPAddresses(value).empty());
    }
}

}  // namespace
