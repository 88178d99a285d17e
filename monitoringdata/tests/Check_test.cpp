/*
 * Tests how monitoring checks are compared and written as JSON. Sample builds a new, filled object
 * for a numeric check type, and Make gives all of them the same ID and platform, so two samples of
 * one type start out equal. The table-driven equality test alters one of two such twins and asks
 * IsEqual in both argument orders. The JSON tests run samples through ToJson and compare the
 * complete text, so an extra or missing key fails them.
 */
#include "monitoringdata/qvmonitoringlayer/Check.h"

#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>
#include <functional>
#include <memory>
#include <string>

#include "foundation/qvjson/JsonHelper.h"

namespace
{

using namespace qvmonitoringlayer;
using boost::asio::ip::make_address;

// Shared by all objects from Make, so the ID never causes a difference unless a case changes it on
// purpose to kOtherId.
const boost::uuids::uuid kCheckId = boost::uuids::string_generator()("6f1c2a3b-0000-4000-8000-00000000000a");
const boost::uuids::uuid kOtherId = boost::uuids::string_generator()("6f1c2a3b-0000-4000-8000-00000000000b");

// Creates a T and fills the base fields. The class and the type number are independent arguments:
// nothing here stops a caller from pairing them differently, and one test below does so by making
// a plain Check with type 2.
template <class T>
std::shared_ptr<T> Make(std::int32_t type)
{
    auto check = std::make_shared<T>();
    check->CheckID = kCheckId;
    check->CheckType = type;
    check->Platform = {3};
    return check;
}

// A fully set definition of every type with a class, built fresh each time.
std::shared_ptr<Check> Sample(std::int32_t type)
{
    // Type numbers without a case, such as 0, 1, 4 or 12, end in the default branch and give a
    // plain Check that carries its number. The table and the JSON texts below rely on the exact
    // values set here, so changing one means adjusting the rows that use that type.
    switch (type)
    {
        case 2:
        {
            auto c = Make<DiskspaceCheckDefinition>(2);
            c->Drive = "/";
            c->Unit = "GB";
            c->Space = 10;
            return c;
        }
        case 3:
        {
            auto c = Make<OSUpdateCheck>(3);
            c->AlertSetting = 1;
            return c;
        }
        case 5:
        {
            auto c = Make<CPUCheckDefinition>(5);
            c->AverageLoad = 80;
            return c;
        }
        case 7:
        {
            auto c = Make<EventLogCheck>(7);
            c->EventLogName = "System";
            c->EventLog = 1;
            // EventIDs can be unset as well as empty, which is why the tests call reset() on it.
            // EventType has no unset state here and is only cleared.
            c->EventIDs = std::vector<std::uint32_t>{4625};
            c->EventType = {1, 2};
            c->EventSource = "sshd";
            return c;
        }
        case 8:
        {
            auto c = Make<ServiceCheck>(8);
            c->Service = "cron";
            c->FailCount = 2;
            return c;
        }
        case 9:
        {
            auto c = Make<MemoryCheckDefinition>(9);
            // 2 to the power of 33, which does not fit in 32 bits, so the JSON test for type 9
            // would show a truncated value.
            c->MinimumAvailable = 8589934592ULL;
            return c;
        }
        case 10:
        {
            auto c = Make<ProcessCheckDefinition>(10);
            c->Process = "nginx";
            c->AlertOnRunning = true;
            return c;
        }
        case 11:
        {
            auto c = Make<MachineOnlineCheckDefinition>(11);
            c->GracePeriod = boost::posix_time::seconds(90);
            return c;
        }
        case 18:
        {
            auto c = Make<NetworkTrafficCheck>(18);
            c->Direction = 1;
            c->MinimumUnit = "KB";
            c->MinimumValue = 1;
            c->MaximumUnit = "MB";
            c->MaximumValue = 9;
            return c;
        }
        case 19:
        {
            auto c = Make<NetworkNodeStateCheck>(19);
            c->IPAddresses = {make_address("10.0.0.1")};
            c->RetryCount = 3;
            c->ResponseTimeout = boost::posix_time::milliseconds(1500);
            return c;
        }
        case 20:
        {
            auto c = Make<PrinterTonerCheck>(20);
            c->IPAddresses = {make_address("10.0.0.2")};
            c->Level = 20;
            return c;
        }
        case 22:
        {
            auto c = Make<NASDiskSpaceCheck>(22);
            c->IPAddresses = {make_address("10.0.0.3")};
            c->Unit = "GB";
            c->Space = 5;
            return c;
        }
        case 25:
        {
            auto c = Make<UPSBatteryCapacityCheck>(25);
            c->IPAddresses = {make_address("10.0.0.4")};
            c->Capacity = 50;
            return c;
        }
        case 26:
        {
            auto c = Make<UPSBatteryTimeCheck>(26);
            c->IPAddresses = {make_address("10.0.0.5")};
            c->RemainingMinutes = 15;
            return c;
        }
        // These three types share one class and differ only in the type number. The two addresses
        // serve two equality cases: one swaps them, the other gives the link-local IPv6 address a
        // scope.
        case 21:
        case 23:
        case 24:
        {
            auto c = Make<SNMPCheck>(type);
            c->IPAddresses = {make_address("10.0.0.6"), make_address("fe80::1")};
            return c;
        }
        default:
            return Make<Check>(type);
    }
}

// Wraps a callback for a derived class as one for Check, so rows for different classes fit in one
// table. The cast is to a reference: a row whose type number does not produce a T throws
// std::bad_cast instead of passing unnoticed. The callback is captured by copy because the wrapper
// outlives the call to Change.
template <class T>
std::function<void(Check&)> Change(std::function<void(T&)> change)
{
    return [change](Check& check) { change(dynamic_cast<T&>(check)); };
}

// One row of the equality test. The change is applied to the second of two equal samples of the
// given type, and equal is the answer expected from IsEqual afterwards.
struct EqualityCase
{
    const char* name;
    std::int32_t type;
    std::function<void(Check&)> change;
    bool equal;
};

// Apart from the few rows that expect true, each row changes a single property, so a failure
// points at one comparison. Text is compared exactly: "GB" against "gb" and "nginx" against
// "Nginx" are differences.
const EqualityCase kEqualityCases[] = {
    // Base fields.
    {"identical", 2, [](Check&) {}, true},
    {"other CheckID", 2, [](Check& c) { c.CheckID = kOtherId; }, false},
    {"other DurationMin", 5, [](Check& c) { c.DurationMin = 5; }, false},
    {"UseAverageValue set", 5, [](Check& c) { c.UseAverageValue = false; }, false},
    {"e-mail account added", 9, [](Check& c) { c.EMailAccounts.push_back({}); }, false},
    {"ContactNotificationSettings only", 2,
     [](Check& c) {
         // Who gets notified does not take part in the comparison, so the checks remain equal. The
         // same holds for Platform in the next row, while an added e-mail account in the row
         // before does count.
         c.ContactNotificationSettings.push_back({kOtherId, {1, 2}});
     },
     true},
    {"Platform only", 10, [](Check& c) { c.Platform = {1}; }, true},
    // Per type.
    {"disk drive", 2, Change<DiskspaceCheckDefinition>([](auto& c) { c.Drive = "/home"; }), false},
    {"disk unit", 2, Change<DiskspaceCheckDefinition>([](auto& c) { c.Unit = "gb"; }), false},
    {"disk space", 2, Change<DiskspaceCheckDefinition>([](auto& c) { c.Space = 11; }), false},
    {"OS alert setting", 3, Change<OSUpdateCheck>([](auto& c) { c.AlertSetting = 0; }), false},
    {"CPU load", 5, Change<CPUCheckDefinition>([](auto& c) { c.AverageLoad = 81; }), false},
    {"event IDs unset versus set", 7, Change<EventLogCheck>([](auto& c) { c.EventIDs.reset(); }), false},
    {"event IDs order", 7, Change<EventLogCheck>([](auto& c) { c.EventIDs->push_back(1); }), false},
    {"event types order", 7, Change<EventLogCheck>([](auto& c) {
         // The same two numbers as in the sample, {1, 2}, in the other order. Event types are
         // compared as a sequence, not as a set.
         c.EventType = {2, 1};
     }),
     false},
    {"event source", 7, Change<EventLogCheck>([](auto& c) { c.EventSource = "cron"; }), false},
    {"event log number", 7, Change<EventLogCheck>([](auto& c) { c.EventLog = 2; }), false},
    {"service fail count", 8, Change<ServiceCheck>([](auto& c) { c.FailCount = 3; }), false},
    {"memory threshold", 9, Change<MemoryCheckDefinition>([](auto& c) { c.MinimumAvailable = 1; }), false},
    {"process alert", 10, Change<ProcessCheckDefinition>([](auto& c) { c.AlertOnRunning = false; }), false},
    {"process name", 10, Change<ProcessCheckDefinition>([](auto& c) { c.Process = "Nginx"; }), false},
    {"grace period removed", 11, Change<MachineOnlineCheckDefinition>([](auto& c) { c.GracePeriod.reset(); }), false},
    {"grace period longer", 11,
     Change<MachineOnlineCheckDefinition>([](auto& c) { c.GracePeriod = boost::posix_time::seconds(91); }), false},
    {"traffic maximum unit", 18, Change<NetworkTrafficCheck>([](auto& c) { c.MaximumUnit = "GB"; }), false},
    {"traffic direction", 18, Change<NetworkTrafficCheck>([](auto& c) { c.Direction = 2; }), false},
    {"node state address", 19,
     Change<NetworkNodeStateCheck>([](auto& c) { c.IPAddresses.push_back(make_address("10.0.0.9")); }), false},
    {"node state timeout", 19,
     Change<NetworkNodeStateCheck>([](auto& c) { c.ResponseTimeout = boost::posix_time::milliseconds(1501); }), false},
    {"toner level", 20, Change<PrinterTonerCheck>([](auto& c) { c.Level = 21; }), false},
    {"toner address", 20, Change<PrinterTonerCheck>([](auto& c) { c.IPAddresses = {make_address("10.0.0.3")}; }),
     false},
    {"paper addresses reordered", 21, Change<SNMPCheck>([](auto& c) { std::swap(c.IPAddresses[0], c.IPAddresses[1]); }),
     false},
    {"IPv6 scope", 24, Change<SNMPCheck>([](auto& c) { c.IPAddresses[1] = make_address("fe80::1%1"); }), false},
    {"NAS unit", 22, Change<NASDiskSpaceCheck>([](auto& c) { c.Unit = "TB"; }), false},
    {"UPS capacity", 25, Change<UPSBatteryCapacityCheck>([](auto& c) { c.Capacity = 51; }), false},
    {"UPS minutes", 26, Change<UPSBatteryTimeCheck>([](auto& c) { c.RemainingMinutes = 16; }), false},
    {"other check type, same base otherwise", 0, [](Check& c) { c.CheckType = 1; }, false},
};

// Needs no state of its own; it only hands the table rows to the test body.
class CheckEquality : public ::testing::TestWithParam<EqualityCase>
{
};

TEST_P(CheckEquality, ComparesWhatTheCheckTypeNeeds)
{
    const EqualityCase& c = GetParam();
    // Two separate calls give two separate objects. Changing b therefore leaves a as the
    // unmodified reference.
    const std::shared_ptr<Check> a = Sample(c.type);
    const std::shared_ptr<Check> b = Sample(c.type);
    c.change(*b);
    EXPECT_EQ(IsEqual(a, b), c.equal) << c.name;
    // The result must not depend on the argument order, which matters most where only one side has
    // an optional value.
    EXPECT_EQ(IsEqual(b, a), c.equal) << c.name << " (swapped)";
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckEquality, ::testing::ValuesIn(kEqualityCases),
                         [](const ::testing::TestParamInfo<EqualityCase>& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, and the names in the table contain spaces. The index is used
                             // instead, and the readable name appears in the failure message.
                             return "case" + std::to_string(info.index);
                         });

TEST(CheckEquality, EmptyPointersAreNeverEqual)
{
    const std::shared_ptr<Check> check = Sample(5);
    EXPECT_FALSE(IsEqual(check, nullptr));
    EXPECT_FALSE(IsEqual(nullptr, check));
    // Two empty pointers are unequal here, although the shared_ptr comparison operator would call
    // them equal. A caller cannot use IsEqual to find out that both sides are missing.
    EXPECT_FALSE(IsEqual(nullptr, nullptr));
    EXPECT_TRUE(IsEqual(check, check));
}

TEST(CheckEquality, EveryTypeEqualsItsTwin)
{
    // The range covers the types with a class of their own and the numbers that fall back to a
    // plain Check. Both samples are new objects, so the result comes from their contents and not
    // from the pointers.
    for (std::int32_t type = 0; type <= 26; ++type)
    {
        EXPECT_TRUE(IsEqual(Sample(type), Sample(type))) << type;
    }
}

TEST(CheckEquality, MachineOnlineWithoutGracePeriodOnBothSides)
{
    // Make leaves the grace period unset. Absent on both sides counts as equal, whereas the table
    // row that resets it on one side only expects a difference.
    auto a = Make<MachineOnlineCheckDefinition>(11);
    auto b = Make<MachineOnlineCheckDefinition>(11);
    EXPECT_TRUE(IsEqual(a, b));
}

TEST(CheckEquality, EventIDsUnsetDiffersFromEmpty)
{
    auto a = std::dynamic_pointer_cast<EventLogCheck>(Sample(7));
    auto b = std::dynamic_pointer_cast<EventLogCheck>(Sample(7));
    a->EventIDs.reset();
    // An empty list is a value and an unset one is not, so they differ here. The JSON output does
    // not keep this distinction: unset IDs are also written as an empty array.
    b->EventIDs = std::vector<std::uint32_t>{};
    EXPECT_FALSE(IsEqual(a, b));
}

TEST(CheckEquality, ObjectOfTheWrongClassForItsTypeIsNotTakenForOneOfTheRightClass)
{
    // Only code outside the parser can build these.
    auto plain = Make<Check>(2);
    // Both objects carry type 2 and the same base fields, but only one is a
    // DiskspaceCheckDefinition. The class mismatch alone must give false, in either order. Two
    // plain objects with type 2 still equal each other.
    EXPECT_FALSE(IsEqual(plain, Sample(2)));
    EXPECT_FALSE(IsEqual(Sample(2), plain));
    EXPECT_TRUE(IsEqual(plain, Make<Check>(2)));
}

TEST(CheckToJson, WritesTypeAndSettings)
{
    struct Case
    {
        std::int32_t type;
        const char* json;
    };
    // Keys are expected in alphabetical order, without spaces. The samples for 21, 11 and 19 hold
    // addresses, a grace period or a retry count, yet their CheckConfig stays empty: these
    // settings are not written.
    const Case cases[] = {
        {0, R"({"CheckConfig":{},"CheckType":0})"},
        {21, R"({"CheckConfig":{},"CheckType":21})"},
        {11, R"({"CheckConfig":{},"CheckType":11})"},
        {19, R"({"CheckConfig":{},"CheckType":19})"},
        {2, R"({"CheckConfig":{"Drive":"/","Space":10,"Unit":"GB"},"CheckType":2})"},
        {3, R"({"CheckConfig":{"AlertSetting":1},"CheckType":3})"},
        {5, R"({"CheckConfig":{"AverageLoad":80},"CheckType":5})"},
        {7,
         R"({"CheckConfig":{"EventIDs":[4625],"EventLog":1,"EventLogName":"System","EventSource":"sshd","EventType":[1,2]},"CheckType":7})"},
        {8, R"({"CheckConfig":{"FailCount":2,"Service":"cron"},"CheckType":8})"},
        {9, R"({"CheckConfig":{"MinimumAvailable":8589934592},"CheckType":9})"},
        {10, R"({"CheckConfig":{"AlertOnRunning":true,"Process":"nginx"},"CheckType":10})"},
    };
    for (const Case& c : cases)
    {
        Json::Value out(Json::objectValue);
        const std::shared_ptr<Check> check = Sample(c.type);
        // Set on every sample although no expected text mentions them, which proves that ToJson
        // leaves both fields out.
        check->DurationMin = 5;
        check->UseAverageValue = true;
        check->ToJson(out);
        EXPECT_EQ(JsonHelper::WriteToString(out), c.json) << c.type;
    }
}

TEST(CheckToJson, EventLogWithoutEventIDsWritesAnEmptyArray)
{
    auto check = std::dynamic_pointer_cast<EventLogCheck>(Sample(7));
    check->EventIDs.reset();
    check->EventType.clear();
    // Starts as a null value, unlike the object in the test above, so ToJson has to work with
    // both.
    Json::Value out;
    check->ToJson(out);
    EXPECT_EQ(JsonHelper::WriteToString(out["CheckConfig"]),
              R"({"EventIDs":[],"EventLog":1,"EventLogName":"System","EventSource":"sshd","EventType":[]})");
}

}  // namespace
