/*
 * Checks how a Settings object resolves the value of a key and whom it tells when that value
 * changes. A stored value, set with SetValue, lies between two kinds of policy domain: enforced
 * domains stand above it, policy defaults and the registered default below it. Most tests build
 * the object with MakeSettings, change it through SetValue or through domains from the helpers,
 * then compare getters, observer calls and captured log lines. A domain is recognised by its uuid,
 * so a helper called again with the same id means the same policy. The handles returned at
 * registration are kept in locals because dropping one ends the observation.
 */
#include "settings/qvsettings/Settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/uuid/nil_generator.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/qvapplog/LogFormat.h"
#include "foundation/testing/CapturingLogSink.h"
#include "settings/qvsettings/SettingsConverterBase.h"
#include "settings/qvsettings/SettingsDomainBase.h"

namespace
{

using qvsettings::PropertyChangedBy;
using qvsettings::PropertyFlags;
using qvsettings::Settings;
using qvsettings::SettingsDomainBase;
using qvtesting::CapturingLogSink;
namespace Flag = qvsettings::PropertyFlag;
constexpr int kError = qvapplog::LogLevel::Error;
constexpr int kInfo = qvapplog::LogLevel::Info;

// The type bit is what the setter checks a value's kind against, so the refusal tests depend on
// "Level" being int, "Name" string and "Flag" bool.
constexpr PropertyFlags kIntFlags = Flag::TypeInt32 | Flag::ScopeMachine;
constexpr PropertyFlags kStringFlags = Flag::TypeString | Flag::ScopeMachine;
constexpr PropertyFlags kBoolFlags = Flag::TypeBool | Flag::ScopeMachine;

// Only the last byte differs from the nil uuid, so ids run from 0 to 255 and Uuid(0) would be the
// nil uuid itself, which has a test of its own below.
boost::uuids::uuid Uuid(unsigned char n)
{
    boost::uuids::uuid uuid = boost::uuids::nil_uuid();
    uuid.data[15] = n;
    return uuid;
}

// Makes a new domain object on each call, so two calls are the same policy only through an equal
// uuid. An empty value list is allowed: sent under a known uuid it takes that policy's values
// away, and under a new one it changes no value.
std::shared_ptr<SettingsDomainBase> Domain(int type, std::uint32_t priority, const boost::uuids::uuid& uuid,
                                           std::vector<std::pair<std::wstring, PropertyValue>> values,
                                           std::string name = "Policy")
{
    auto domain = std::make_shared<SettingsDomainBase>(type, std::move(name), priority, uuid);
    for (auto& [key, value] : values)
    {
        domain->SetProperty(key, value);
    }
    return domain;
}

// The arguments are priority, id and level: Defaults(5, 1, 7) is the policy Uuid(1) at priority 5
// that proposes 7 for "Level".
std::shared_ptr<SettingsDomainBase> Defaults(std::uint32_t priority, unsigned char id, int level)
{
    return Domain(qvsettings::DomainTypeDefaults, priority, Uuid(id), {{L"Level", level}});
}

// Ids share one space with Defaults: Enforced(1, 1, 42) and RemoveDomain(Uuid(1)) speak of the
// same policy, and a Defaults domain with id 1 would carry that uuid too.
std::shared_ptr<SettingsDomainBase> Enforced(std::uint32_t priority, unsigned char id, int level)
{
    return Domain(qvsettings::DomainTypeEnforced, priority, Uuid(id), {{L"Level", level}});
}

// The registered values 100, "default" and false are the bottom layer the tests fall back to, so a
// changed default here changes the expected numbers in most of them.
std::unique_ptr<Settings> MakeSettings()
{
    auto settings =
        std::make_unique<Settings>(L"1.2.3", Flag::ScopeMachine, Settings::ConverterList{}, false, 0, nullptr);
    settings->RegisterProperty(L"Level", 100, kIntFlags);
    settings->RegisterProperty(L"Name", L"default", kStringFlags);
    settings->RegisterProperty(L"Flag", false, kBoolFlags);
    return settings;
}

// Each case gets a settings object of its own, so no domain or stored value of one case reaches
// the next.
TEST(SettingsResolutionTest, LayersResolveEnforcedThenStoredThenPolicyDefaultsThenRegistered)
{
    struct Case
    {
        const char* name;
        // Empty means SetValue is not called, which differs from storing a value equal to the
        // default.
        std::optional<int> stored;
        std::vector<std::shared_ptr<SettingsDomainBase>> domains;
        int value;
        // What GetDefaultValue gives: the best default, even where something above it decides the
        // value. With 5 stored over policy defaults 7 and 9, the value is 5 and the default 9.
        int defaultValue;
        // Compared with both IsEnforced and HasEnforcedDomains. One flag is enough because each
        // enforced domain in the table carries "Level"; a case with an enforced domain for another
        // key would need two.
        bool enforced;
    };
    // Priorities compare only within one kind of domain: the enforced 42 at priority 1 beats the
    // policy default 9 at priority 7. The registered default takes part among the defaults, ahead
    // of a policy default of priority 0, so 7 at priority 0 leaves the result at 100.
    const Case cases[] = {
        {"registered default only", {}, {}, 100, 100, false},
        {"stored over registered default", 5, {}, 5, 100, false},
        {"policy default over registered default", {}, {Defaults(5, 1, 7)}, 7, 7, false},
        {"higher-priority policy default first", {}, {Defaults(5, 1, 7), Defaults(7, 2, 9)}, 9, 9, false},
        {"priorities compare, not insertion order", {}, {Defaults(7, 2, 9), Defaults(5, 1, 7)}, 9, 9, false},
        {"stored over policy defaults", 5, {Defaults(5, 1, 7), Defaults(7, 2, 9)}, 5, 9, false},
        {"priority-0 policy default after the registered one", {}, {Defaults(0, 1, 7)}, 100, 100, false},
        {"enforced over stored and defaults", 5, {Defaults(7, 2, 9), Enforced(1, 3, 42)}, 42, 9, true},
        {"higher-priority enforced first", {}, {Enforced(1, 3, 42), Enforced(9, 4, 43)}, 43, 100, true},
        {"policy domain of type 1 ignored",
         {},
         {Domain(qvsettings::DomainTypePersistent, 9, Uuid(5), {{L"Level", 1}})},
         100,
         100,
         false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto settings = MakeSettings();
        // The stored value has to go in before the domains: once an enforced domain holds "Level",
        // SetValue refuses, and the case with 5 stored under an enforced 42 would stop at the
        // assertion.
        if (c.stored)
        {
            ASSERT_TRUE(settings->SetValue(L"Level", *c.stored));
        }
        settings->AddDomains({c.domains.begin(), c.domains.end()});
        EXPECT_EQ(PropertyValue(c.value), settings->GetValue(L"Level"));
        EXPECT_EQ(c.value, settings->GetInt(L"Level"));
        EXPECT_EQ(PropertyValue(c.defaultValue), settings->GetDefaultValue(L"Level"));
        EXPECT_EQ(c.enforced, settings->IsEnforced(L"Level"));
        EXPECT_EQ(c.enforced, settings->HasEnforcedDomains());
    }
}

// One script over one settings object: each step changes something and
// states what the observers of "Level" must have heard (the value from
// before the change) and what the effective value is afterwards.
TEST(SettingsResolutionTest, ObserversHearEveryChangeOnceWithThePreviousValue)
{
    // One object serves the whole script, so each step starts from the state the steps before it
    // left, and moving or removing a step changes what later ones must expect.
    auto settings = MakeSettings();
    std::vector<PropertyValue> valueCalls;
    std::vector<std::int32_t> intCalls;
    std::vector<bool> enforcedCalls;
    // The observers are registered before the first step and their handles held to the end of the
    // test; without the handle the observer would hear nothing more.
    auto valueConnection = settings->RegisterObserverForProperty(
        L"Level", [&](const std::wstring&, const PropertyValue& previous) { valueCalls.push_back(previous); },
        qvsettings::TriggerOnChange);
    auto intConnection = settings->RegisterObserverForIntProperty(
        L"Level", [&](const std::wstring&, std::int32_t previous) { intCalls.push_back(previous); },
        qvsettings::TriggerOnChange);
    auto enforcedConnection = settings->RegisterObserverForEnforced(
        L"Level", [&](const std::wstring&, bool previous) { enforcedCalls.push_back(previous); },
        qvsettings::TriggerOnChange);

    struct Step
    {
        const char* name;
        std::function<void()> action;
        std::vector<int> heard;  // previous values, in order
        // Holds the enforced state from before the change: {false} means the key has just become
        // enforced, {true} that it has just been freed.
        std::vector<bool> enforcedHeard;
        int effective;
        bool enforced;
    };
    // The uuid that Enforced(1, 1, ...) uses in the steps, needed here by itself for the removal
    // and for the second domain of the update.
    const auto policy = Uuid(1);
    // A step is heard when the effective value moves, or when SetValue succeeds even with an equal
    // value. The policy default 7 stays under the stored 5, so nobody hears it. The enforced 42 is
    // heard with 5, its updates to 43 and 44 with 42 and 43, and the removal with 44. After the
    // removal the value is 5 again, which also shows that the refused 6 was not kept for later.
    const std::vector<Step> steps = {
        {"set a stored value", [&] { settings->SetValue(L"Level", 5); }, {100}, {}, 5, false},
        {"set the same value again", [&] { settings->SetValue(L"Level", 5); }, {5}, {}, 5, false},
        {"policy default below the stored value", [&] { settings->AddDomains({Defaults(5, 2, 7)}); }, {}, {}, 5, false},
        {"enforced policy", [&] { settings->AddDomains({Enforced(1, 1, 42)}); }, {5}, {false}, 42, true},
        {"refused set of an enforced key", [&] { settings->SetValue(L"Level", 6); }, {}, {}, 42, true},
        {"update under the same uuid notifies once",
         [&] {
             // Two domains under one uuid in a single update, an enforced one and an empty one of
             // defaults: the change from 42 to 43 must still be heard once, not once for each
             // domain.
             settings->UpdateDomains({Enforced(1, 1, 43), Domain(qvsettings::DomainTypeDefaults, 1, policy, {})});
         },
         {42},
         {},
         43,
         true},
        {"the same policy added again replaces it",
         [&] { settings->AddDomains({Enforced(1, 1, 44)}); },
         {43},
         {},
         44,
         true},
        {"an empty domain changes nothing",
         [&] { settings->AddDomains({Domain(qvsettings::DomainTypeEnforced, 9, Uuid(9), {})}); },
         {},
         {},
         44,
         true},
        {"one removal takes the policy away", [&] { settings->RemoveDomain(policy); }, {44}, {true}, 5, false},
        {"removing it again changes nothing", [&] { settings->RemoveDomain(policy); }, {}, {}, 5, false},
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.name);
        // Cleared before the action, so the lists hold only what this step caused.
        valueCalls.clear();
        intCalls.clear();
        enforcedCalls.clear();
        step.action();
        // The general and the int observer must hear the same history, so one list of ints is
        // turned into both expected forms.
        std::vector<PropertyValue> expectedValues(step.heard.begin(), step.heard.end());
        EXPECT_EQ(expectedValues, valueCalls);
        EXPECT_EQ(std::vector<std::int32_t>(step.heard.begin(), step.heard.end()), intCalls);
        EXPECT_EQ(step.enforcedHeard, enforcedCalls);
        EXPECT_EQ(step.effective, settings->GetInt(L"Level"));
        EXPECT_EQ(step.enforced, settings->IsEnforced(L"Level"));
    }
}

// The registered defaults must not be reachable by a uuid a caller can send: a removal or an empty
// update under the nil uuid may take away only a policy that was added with it.
TEST(SettingsDomainsTest, NilUuidNeverTakesTheRegisteredDefaultsAway)
{
    auto settings = MakeSettings();
    std::vector<PropertyValue> heard;
    auto connection = settings->RegisterObserverForProperty(
        L"Name", [&](const std::wstring&, const PropertyValue& previous) { heard.push_back(previous); },
        qvsettings::TriggerOnChange);

    // Removing with the nil uuid while no policy has it.
    settings->RemoveDomain(boost::uuids::nil_uuid());
    EXPECT_EQ(PropertyValue(L"default"), settings->GetDefaultValue(L"Name"));
    EXPECT_EQ(100, settings->GetInt(L"Level"));
    EXPECT_TRUE(heard.empty());

    // A policy of nil uuid is replaced and removed like any other; the
    // registered defaults stay.
    settings->AddDomains({Domain(qvsettings::DomainTypeDefaults, 5, boost::uuids::nil_uuid(), {{L"Name", L"p1"}})});
    EXPECT_EQ(L"p1", settings->GetString(L"Name"));
    settings->UpdateDomains({Domain(qvsettings::DomainTypeDefaults, 5, boost::uuids::nil_uuid(), {{L"Name", L"p2"}})});
    EXPECT_EQ(L"p2", settings->GetString(L"Name"));
    // An update with an empty domain works as a removal here: "p2" goes and the registered
    // "default" shows through again.
    settings->UpdateDomains({Domain(qvsettings::DomainTypeDefaults, 5, boost::uuids::nil_uuid(), {})});
    EXPECT_EQ(L"default", settings->GetString(L"Name"));
    EXPECT_EQ(PropertyValue(L"default"), settings->GetDefaultValue(L"Name"));
    EXPECT_EQ(100, settings->GetInt(L"Level"));
    // Three changes, each heard with the value it replaced: default to p1, p1 to p2, p2 back to
    // default. The extra parentheses keep the commas of the braced list from splitting the macro's
    // arguments.
    EXPECT_EQ((std::vector<PropertyValue>{L"default", L"p1", L"p2"}), heard);
    settings->RemoveDomain(boost::uuids::nil_uuid());
    EXPECT_EQ(PropertyValue(L"default"), settings->GetDefaultValue(L"Name"));
}

// Among equal priorities the domain added last comes first: a policy never
// removed (its removal lost with a link) does not keep a newer one out.
TEST(SettingsDomainsTest, EqualPrioritiesPutTheNewestFirst)
{
    auto settings = MakeSettings();
    // The level equals the id for these three, so the value read says which domain is in front.
    settings->AddDomains({Defaults(5, 1, 1)});
    settings->AddDomains({Defaults(5, 2, 2)});
    settings->AddDomains({Defaults(5, 3, 3)});
    // Adding and removing a domain of higher priority must not reorder the ones below it. Its ids
    // are 10 to 12, clear of 1 to 3, and its level 50 would show if a removal had failed.
    for (int round = 0; round < 3; ++round)
    {
        settings->AddDomains({Defaults(9, 10 + round, 50)});
        settings->RemoveDomain(Uuid(10 + round));
        EXPECT_EQ(3, settings->GetInt(L"Level")) << "round " << round;
    }
    // With the newest gone the next newest answers: 2, not 1.
    settings->RemoveDomain(Uuid(3));
    EXPECT_EQ(2, settings->GetInt(L"Level"));
    // The first policy sent again unchanged (as on every new link) stays
    // where it is; changed, it comes before the others of its priority.
    settings->AddDomains({Defaults(5, 1, 1)});
    EXPECT_EQ(2, settings->GetInt(L"Level"));
    // Same uuid and priority as before but level 4 instead of 1, so this counts as a new policy
    // and moves ahead of domain 2.
    settings->AddDomains({Defaults(5, 1, 4)});
    EXPECT_EQ(4, settings->GetInt(L"Level"));
}

TEST(SettingsDomainsTest, AppliedDomainNameAndLogLines)
{
    // Declared before the settings object, so it is destroyed after it.
    CapturingLogSink sink;
    auto settings = MakeSettings();
    EXPECT_EQ("", settings->GetAppliedDomainName());
    settings->AddDomains({Domain(qvsettings::DomainTypeEnforced, 1, Uuid(1), {{L"Level", 1}}, "Company Policy")});
    EXPECT_EQ("Company Policy", settings->GetAppliedDomainName());
    // A domain without values still has its call logged, which makes the count below two.
    settings->AddDomains({Domain(qvsettings::DomainTypeEnforced, 1, Uuid(2), {})});
    EXPECT_EQ(2u, sink.Count(L"PropertyHandler::AddDomains: MachineSettings"));
    // No policy has this uuid; the removal is logged all the same.
    settings->RemoveDomain(Uuid(77));
    EXPECT_TRUE(sink.Contains(kInfo, L"PropertyHandler::RemoveDomains: MachineSettings"));
}

// Each way a set can be refused must return false, keep the value, call no observer and leave its
// own log line. A refusal by a verify function is logged as information, the others as errors.
TEST(SettingsSetterTest, RefusalsChangeNothingAndNotifyNobody)
{
    struct Case
    {
        const char* name;
        // Empty for cases that need no setup. It is tested before the call because calling an
        // empty std::function throws.
        std::function<void(Settings&)> prepare;
        std::wstring key;
        PropertyValue value;
        const wchar_t* logLine;
        int logLevel;
    };
    const Case cases[] = {
        {"wrong kind for an int key", {}, L"Level", PropertyValue(L"200"), L"refused a value of kind string", kError},
        {"undefined value for an int key", {}, L"Level", PropertyValue(), L"refused a value of kind undefined", kError},
        {"int for a bool key", {}, L"Flag", PropertyValue(1), L"for property 'Flag'", kError},
        {"enforced key", [](Settings& s) { s.AddDomains({Enforced(1, 1, 42)}); }, L"Level", PropertyValue(7),
         L"PropertyHandler tried to change enforced property 'Level'", kError},
        {"verify function refuses",
         [](Settings& s) {
             s.SetVerifyFunctionForProperty(L"Level",
                                            [](const PropertyValue&, const PropertyValue&) { return std::nullopt; });
         },
         L"Level", PropertyValue(7), L"verify function on property 'Level' prevents setting new value", kInfo},
        {"verify function answers with the wrong kind",
         [](Settings& s) {
             // The proposed 7 has the right kind and the answer does not, so this passes only if
             // the kind is checked on what the verify function returns as well.
             s.SetVerifyFunctionForProperty(L"Level", [](const PropertyValue&, const PropertyValue&) {
                 return std::optional<PropertyValue>(L"x");
             });
         },
         L"Level", PropertyValue(7), L"refused a value of kind string", kError},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new sink for each case, so a line logged by an earlier case cannot satisfy this one.
        CapturingLogSink sink;
        auto settings = MakeSettings();
        if (c.prepare)
        {
            c.prepare(*settings);
        }
        // Read after the setup, since that may change the value: in the enforced case it is 42
        // here, not 100.
        const PropertyValue before = settings->GetValue(c.key);
        int calls = 0;
        // Registered after the setup too, or the change made by adding the enforced domain would
        // be counted as a call.
        auto connection = settings->RegisterSimpleObserverForProperty(
            c.key, [&] { ++calls; }, qvsettings::TriggerOnChange);
        EXPECT_FALSE(settings->SetValue(c.key, c.value));
        EXPECT_EQ(before, settings->GetValue(c.key));
        EXPECT_EQ(0, calls);
        EXPECT_TRUE(sink.Contains(c.logLevel, c.logLine)) << sink.Dump();
    }
}

// The function's answer is what gets stored: 1000 is proposed, 500 comes back and is set. The call
// succeeds although the caller's own value was not taken, and observers hear the earlier 100 once.
TEST(SettingsSetterTest, VerifyFunctionMayReplaceTheValue)
{
    auto settings = MakeSettings();
    settings->SetVerifyFunctionForProperty(L"Level", [](const PropertyValue& current, const PropertyValue& proposed) {
        EXPECT_EQ(PropertyValue(100), current);
        EXPECT_EQ(PropertyValue(1000), proposed);
        return std::optional<PropertyValue>(500);
    });
    std::vector<PropertyValue> heard;
    auto connection = settings->RegisterObserverForProperty(
        L"Level", [&](const std::wstring&, const PropertyValue& previous) { heard.push_back(previous); },
        qvsettings::TriggerOnChange);
    EXPECT_TRUE(settings->SetValue(L"Level", 1000));
    EXPECT_EQ(500, settings->GetInt(L"Level"));
    EXPECT_EQ(std::vector<PropertyValue>{PropertyValue(100)}, heard);
}

// Setting a verify function over another throws, but only after the new one is in place, so a
// caller that catches the exception is left with the second function.
TEST(SettingsSetterTest, SecondVerifyFunctionReplacesTheFirstAndRaises)
{
    CapturingLogSink sink;
    auto settings = MakeSettings();
    // An empty optional is the refusal; the functions differ so that the SetValue below can tell
    // which one is installed.
    auto refuse = [](const PropertyValue&, const PropertyValue&) { return std::optional<PropertyValue>(); };
    auto accept = [](const PropertyValue&, const PropertyValue& proposed) { return std::optional(proposed); };
    settings->SetVerifyFunctionForProperty(L"Level", refuse);
    EXPECT_THROW(settings->SetVerifyFunctionForProperty(L"Level", accept), std::logic_error);
    EXPECT_TRUE(sink.Contains(kError, L"verify function already set for property Level"));
    EXPECT_TRUE(settings->SetValue(L"Level", 3));          // the new function is installed
    settings->SetVerifyFunctionForProperty(L"Level", {});  // removal raises nothing
    auto loadRefuse = [](const PropertyValue&) { return std::optional<PropertyValue>(); };
    // The on-load function has a place of its own: the first one raises nothing, and the second
    // raises even though it is the same function.
    settings->SetVerifyOnLoadFunctionForProperty(L"Level", loadRefuse);
    EXPECT_THROW(settings->SetVerifyOnLoadFunctionForProperty(L"Level", loadRefuse), std::logic_error);
}

// An immediate call carries the current value, as nothing has changed yet, while later calls carry
// the previous one. Registering a new observer must not call those already there.
TEST(SettingsObserverTest, ImmediateTriggerCallsOnlyTheNewObserver)
{
    auto settings = MakeSettings();
    int first = 0;
    int second = 0;
    PropertyValue secondGot;
    auto a = settings->RegisterSimpleObserverForProperty(
        L"Level", [&] { ++first; }, qvsettings::TriggerOnChange);
    auto b = settings->RegisterObserverForProperty(
        L"Level",
        [&](const std::wstring&, const PropertyValue& value) {
            ++second;
            secondGot = value;
        },
        qvsettings::TriggerImmediately);
    EXPECT_EQ(0, first);
    EXPECT_EQ(1, second);
    EXPECT_EQ(PropertyValue(100), secondGot);
    b.reset();  // dropping the handle ends the observation
    settings->SetValue(L"Level", 1);
    EXPECT_EQ(1, first);
    EXPECT_EQ(1, second);
}

// The immediate call reads the key with GetInt, which gives 0 and an error line for a string. The
// later change of the string is not passed on, so the list stays at that single 0.
TEST(SettingsObserverTest, IntObserverOfAStringKeyOnlyGetsItsImmediateZero)
{
    CapturingLogSink sink;
    auto settings = MakeSettings();
    std::vector<std::int32_t> calls;
    auto connection = settings->RegisterObserverForIntProperty(
        L"Name", [&](const std::wstring&, std::int32_t value) { calls.push_back(value); },
        qvsettings::TriggerImmediately);
    settings->SetValue(L"Name", L"changed");
    EXPECT_EQ(std::vector<std::int32_t>{0}, calls);
    EXPECT_TRUE(sink.Contains(kError, L"GetInt failed for Name"));
}

// The handle is still held here, yet the observer is gone: registering a key again drops its
// observers. Code that observes a key therefore has to do so after the last registration.
TEST(SettingsObserverTest, RegisteringAgainDropsEarlierObservers)
{
    auto settings = MakeSettings();
    int calls = 0;
    auto connection = settings->RegisterSimpleObserverForProperty(
        L"Level", [&] { ++calls; }, qvsettings::TriggerOnChange);
    settings->RegisterProperty(L"Level", 7, kIntFlags);
    settings->SetValue(L"Level", 8);
    EXPECT_EQ(0, calls);
    EXPECT_EQ(PropertyValue(7), settings->GetDefaultValue(L"Level"));
}

// A key nobody registered can be set and read back, but its changes are announced to no one. The
// immediate observer is called once, at its registration, and not for the set.
TEST(SettingsObserverTest, UnregisteredKeyLivesInMemoryWithoutObservers)
{
    auto settings = MakeSettings();
    int later = 0;
    int immediate = 0;
    auto a = settings->RegisterSimpleObserverForProperty(
        L"Unknown", [&] { ++later; }, qvsettings::TriggerOnChange);
    auto b = settings->RegisterSimpleObserverForProperty(
        L"Unknown", [&] { ++immediate; }, qvsettings::TriggerImmediately);
    EXPECT_TRUE(settings->SetValue(L"Unknown", L"kept"));
    EXPECT_EQ(L"kept", settings->GetString(L"Unknown"));
    EXPECT_EQ(0, later);
    EXPECT_EQ(1, immediate);
    EXPECT_FALSE(settings->IsPropertyRegistered(L"Unknown"));
    EXPECT_EQ(0u, settings->GetPropertyFlags(L"Unknown"));
}

// A getter of the wrong kind returns the zero or empty value and logs an error. Two rows differ:
// GetUInt64 reads an int64 key without complaint, and GetIntVector gives an empty vector without a
// log line.
TEST(SettingsGetterTest, TypedGettersNeverConvertKinds)
{
    auto settings = MakeSettings();
    // The value needs more than 32 bits. Its low 32 bits are zero, so the 0 from GetInt could also
    // be a cut-off value; the expected log line is what shows the read was refused.
    settings->RegisterProperty(L"Big", std::int64_t{1} << 40, Flag::TypeInt64 | Flag::ScopeMachine);
    settings->RegisterProperty(L"List", std::vector<std::int32_t>{1, 2}, Flag::TypeInt32 | Flag::TypeVector);
    struct Case
    {
        const char* name;
        std::function<bool(Settings&)> check;
        const wchar_t* logLine;  // null: no line
    };
    const Case cases[] = {
        {"GetInt of an unregistered key", [](Settings& s) { return s.GetInt(L"Nope") == 0; },
         L"GetInt failed for Nope"},
        {"GetBool of an int key", [](Settings& s) { return !s.GetBool(L"Level"); }, L"GetBool failed for Level"},
        {"GetInt64 of an int key", [](Settings& s) { return s.GetInt64(L"Level") == 0; }, L"GetInt64 failed for Level"},
        {"GetInt of an int64 key", [](Settings& s) { return s.GetInt(L"Big") == 0; }, L"GetInt failed for Big"},
        {"GetUInt64 of an int64 key", [](Settings& s) { return s.GetUInt64(L"Big") == (std::uint64_t{1} << 40); },
         nullptr},
        {"GetString of a bool key", [](Settings& s) { return s.GetString(L"Flag").empty(); },
         L"GetString failed for Flag"},
        {"GetDouble of an int key", [](Settings& s) { return s.GetDouble(L"Level") == 0.0; },
         L"GetDouble failed for Level"},
        {"GetByteArrayPtrTuple of an int key", [](Settings& s) { return s.GetByteArrayPtrTuple(L"Level").IsEmpty(); },
         L"GetByteArrayPtrTuple failed for Level"},
        {"GetValue of an int key", [](Settings& s) { return s.GetValue(L"Level") == PropertyValue(100); }, nullptr},
        {"GetIntVector of a string key", [](Settings& s) { return s.GetIntVector(L"Name").empty(); }, nullptr},
        {"GetIntVector of an int vector key",
         [](Settings& s) {
             return s.GetIntVector(L"List") == std::vector<std::int32_t>{1, 2};
         },
         nullptr},
    };
    // The settings object can be shared because getters change nothing; the sink is new each time
    // so that the check for an empty log sees this getter alone.
    for (const auto& c : cases)
    {
        CapturingLogSink sink;
        EXPECT_TRUE(c.check(*settings)) << c.name;
        if (c.logLine != nullptr)
        {
            EXPECT_TRUE(sink.Contains(kError, c.logLine)) << c.name << "\n" << sink.Dump();
        }
        else
        {
            EXPECT_EQ(0u, sink.Size()) << c.name << "\n" << sink.Dump();
        }
    }
}

TEST(SettingsFacadeTest, SetPropertyFromIpcUsesTheGeneralSetterAsLogic)
{
    CapturingLogSink sink;
    auto settings = MakeSettings();
    // An empty key is dropped without a log line.
    settings->SetPropertyFromIpc(L"", PropertyValue(), PropertyValue(1));
    EXPECT_EQ(0u, sink.Size());
    // The last argument is the one that takes effect, and the change is recorded as made by Logic;
    // the set after it overrides that record with User.
    settings->SetPropertyFromIpc(L"Level", PropertyValue(100), PropertyValue(3));
    EXPECT_EQ(3, settings->GetInt(L"Level"));
    EXPECT_EQ(static_cast<int>(PropertyChangedBy::Logic), settings->GetChangedBy(L"Level"));
    settings->SetValue(L"Level", 4, false, PropertyChangedBy::User);
    EXPECT_EQ(static_cast<int>(PropertyChangedBy::User), settings->GetChangedBy(L"Level"));
    EXPECT_EQ(L"MachineSettings", settings->GetScopeName());
    EXPECT_EQ(L"1.2.3", settings->GetVersion());
}

// A converter that knows exactly one received name, so a test can tell by the resulting key which
// converter answered.
class NamedConverter : public qvsettings::SettingsConverterBase
{
public:
    NamedConverter(std::string received, std::wstring local) { AddConversion(received, local); }
};

// Two converters know "Remote_B", and the one earlier in the list answers alone: one result, key
// "B1", with value and flag passed through. A name that none of them knows gives an empty list,
// not an error.
TEST(SettingsFacadeTest, ConvertersAnswerInListOrder)
{
    auto first = std::make_shared<NamedConverter>("Remote_A", L"A");
    auto second = std::make_shared<NamedConverter>("Remote_B", L"B1");
    auto third = std::make_shared<NamedConverter>("Remote_B", L"B2");
    Settings settings(L"", Flag::ScopeMachine, {first, second, third}, false, 0, nullptr);
    const auto converted = settings.ConvertSetting(L"Remote_B", PropertyValue(5), 1);
    ASSERT_EQ(1u, converted.size());
    EXPECT_EQ(L"B1", converted[0].key);
    EXPECT_EQ(PropertyValue(5), converted[0].value);
    EXPECT_EQ(1, converted[0].flag);
    EXPECT_TRUE(settings.ConvertPolicySetting(L"Remote_C", PropertyValue(5), 0, std::nullopt).empty());
    EXPECT_EQ(L"A", settings.ConvertPolicySetting(L"Remote_A", PropertyValue(5), 0, Uuid(1)).at(0).key);
}

TEST(SettingsFacadeTest, LoggingSettingsReachTheLoggingFrontEnd)
{
    CapturingLogSink sink;
    // The four keys must be registered before RegisterForLoggingChange: an observer of an
    // unregistered key hears no change, and registering a key again would drop the observer.
    Settings settings(L"", Flag::ScopeMachine, {}, false, 0, nullptr);
    settings.RegisterProperty(L"Logging", true, kBoolFlags);
    settings.RegisterProperty(L"Log_Level", 100, kIntFlags);
    settings.RegisterProperty(L"Log_Directory", L"/var/log/x/", kStringFlags);
    settings.RegisterProperty(L"Logging_Is_Paused", false, kBoolFlags);
    settings.RegisterForLoggingChange();
    settings.RegisterForLoggingChange();              // registering again replaces, never doubles
    EXPECT_FALSE(sink.LoggingEnabled().has_value());  // trigger 0: nothing at registration

    // Each set differs from the registered value, so what the sink holds afterwards can only have
    // come through these changes.
    settings.SetValue(L"Logging", false);
    settings.SetValue(L"Logging_Is_Paused", true);
    settings.SetValue(L"Log_Directory", L"/tmp/logs/");
    settings.SetValue(L"Log_Level", 50);
    EXPECT_EQ(std::optional<bool>(false), sink.LoggingEnabled());
    EXPECT_EQ(std::optional<bool>(true), sink.LoggingPaused());
    EXPECT_EQ(L"/tmp/logs/", sink.Directory());
    EXPECT_EQ(50, sink.Level());
    // An enforced level reaches the logger through the same observer.
    settings.AddDomains({Domain(qvsettings::DomainTypeEnforced, 1, Uuid(1), {{L"Log_Level", 200}})});
    // The enforced 200 stands over the 50 stored above, and the logger must get the effective
    // level.
    EXPECT_EQ(200, sink.Level());
}

// The secret sits in two layers, stored and enforced, and neither may appear in the dump. The
// plain keys beside it show that masking goes by the key's flags and does not blank the whole
// dump.
TEST(SettingsFacadeTest, DumpsMaskEncryptedValues)
{
    auto settings = MakeSettings();
    const PropertyFlags secretFlags = 0x884000190dull;  // string, built-in key
    settings->RegisterProperty(L"ProxyPasswordAES", L"", secretFlags);
    settings->SetValue(L"ProxyPasswordAES", L"hunter2");
    settings->SetValue(L"Name", L"visible-name");
    settings->AddDomains(
        {Domain(qvsettings::DomainTypeEnforced, 1, Uuid(1), {{L"ProxyPasswordAES", L"policy-secret"}, {L"Level", 7}})});
    // Masking belongs to the dump only; the getter still returns the plain value.
    EXPECT_EQ(L"policy-secret", settings->GetString(L"ProxyPasswordAES"));
    const std::string dump = settings->ToString(true);
    EXPECT_EQ(std::string::npos, dump.find("hunter2")) << dump;
    EXPECT_EQ(std::string::npos, dump.find("policy-secret")) << dump;
    EXPECT_NE(std::string::npos, dump.find("ProxyPasswordAES: ********")) << dump;
    EXPECT_NE(std::string::npos, dump.find("Name: visible-name")) << dump;
    EXPECT_NE(std::string::npos, dump.find("Level: 7")) << dump;
    EXPECT_NE(std::string::npos, dump.find("Type:\t\tEnforced\n")) << dump;
    // "Name" was set without saying by whom, so this also fixes User as the setter's default.
    EXPECT_NE(std::string::npos, dump.find("Name: PropertyChangedBy::User")) << dump;
}

// Pins the exact text for each kind of value: a bool prints as 1, byte arrays print their length
// and not their content, vectors put each element on a line of its own, and an undefined value
// prints nothing after the colon.
TEST(SettingsDomainsTest, DomainDumpLayout)
{
    auto domain = Domain(qvsettings::DomainTypeDefaults, 7, Uuid(0xab),
                         {{L"A", 1},
                          {L"B", true},
                          {L"C", qvstd::ByteArray("xyz", 3)},
                          {L"D", std::vector<std::int32_t>{4, 5}},
                          {L"E", std::vector<qvstd::ByteArray>{qvstd::ByteArray("q", 1)}},
                          {L"F", PropertyValue()}},
                         "Dump");
    EXPECT_EQ(
        "UUID:\t\t00000000-0000-0000-0000-0000000000ab\n"
        "Name:\t\tDump\n"
        "Priority:\t7\n"
        "Type:\t\tDefaults\n"
        "\t\t\tA: 1\n"
        "\t\t\tB: 1\n"
        "\t\t\tC: Length=3\n"
        "\t\t\tD: \n\t\t\t\t 4\n\t\t\t\t 5\n"
        "\t\t\tE: \n\t\t\t\t Length=1\n"
        "\t\t\tF: \n",
        domain->ToString(true));
    // ToString(false) is the header without values, so cutting its length off the front leaves
    // just the lines the filter let through.
    EXPECT_EQ("\t\t\tB: 1\n", domain->ToString(true, [](const std::wstring& key) { return key == L"B"; })
                                  .substr(domain->ToString(false).size()));
}

// Readers on several threads while another thread replaces policies: every
// read sees one of the values some layer defines, never a torn state.
TEST(SettingsConcurrencyTest, ReadersSeeConsistentValuesWhileDomainsChange)
{
    auto settings = MakeSettings();
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
    {
        // The readers use the locals by reference, so they must be joined before the test returns.
        // Leaving early while they run, as a failed ASSERT would, destroys joinable threads and
        // ends the process.
        readers.emplace_back([&] {
            while (!stop)
            {
                const int level = settings->GetInt(L"Level");
                // 100 is the registered default, and 1 and 2 are the levels the policy alternates
                // between. "Level" and "Name" are read in separate calls and may come from before
                // and after a change, so each is checked alone.
                if (level != 100 && level != 1 && level != 2)
                {
                    // Counted in an atomic and compared once after the joins, which keeps a bad
                    // run from reporting a failure for each read.
                    ++bad;
                }
                const std::wstring name = settings->GetString(L"Name");
                if (name != L"default" && name != L"policy")
                {
                    ++bad;
                }
            }
        });
    }
    for (int round = 0; round < 100; ++round)
    {
        // The same uuid each round, so the policy is replaced rather than piled up; 1 + round % 2
        // gives 1 in even rounds and 2 in odd ones.
        settings->UpdateDomains(
            {Domain(qvsettings::DomainTypeEnforced, 1, Uuid(1), {{L"Level", 1 + round % 2}, {L"Name", L"policy"}})});
        // Rounds 0, 3, 6 and so on up to 99 also remove the policy, so readers meet the fall back
        // to the registered values as well as the replacement.
        if (round % 3 == 0)
        {
            settings->RemoveDomain(Uuid(1));
        }
    }
    // Must come before the joins: the readers loop until they see it, and a join would otherwise
    // wait for ever.
    stop = true;
    for (auto& reader : readers)
    {
        reader.join();
    }
    EXPECT_EQ(0, bad.load());
}

}  // namespace
