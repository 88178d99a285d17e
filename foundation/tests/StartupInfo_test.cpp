/*
 * Checks the startup block, a list of label and value pairs, against fixed inputs. The fixture
 * holds an in-memory settings store and a start time, and its factory hands both to a Linux info
 * object together with canned system facts. Tests change the store or the time before or after
 * building that object, then collect the entries and compare labels, order and values. The last
 * test instead queries the real machine, so it can check only the shape of the results.
 */
#include "foundation/qvstartupinfo/StartupInfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvversion/BuildVersion.h"
#include "foundation/testing/InMemorySettings.h"

namespace
{

using qvstartupinfo::StartupInfo;
using qvstartupinfo::StartupInfoLinux;
using Entries = qvlogging::IStartupInfo::Entries;

qvstartupinfo::SystemFacts FixedFacts(std::wstring* startTime)
{
    // The start time is read through the pointer at each call, so a test can change it later; the
    // string must outlive these facts. The CPU name ends in the UTF-8 bytes of U+00E4, which shows
    // whether it is decoded on the way to a wide string.
    qvstartupinfo::SystemFacts facts;
    facts.startTime = [startTime] { return *startTime; };
    facts.cpuModelName = [] { return std::string("Intel(R) Xeon(R) \xc3\xa4"); };
    facts.cpuExtensions = [] { return std::wstring(L"gen"); };
    facts.osName = [] { return std::wstring(L"Lx Debian GNU/Linux"); };
    facts.ipAddresses = [] { return std::wstring(L"10.0.0.2,192.168.1.7"); };
    facts.executableDirectory = [] { return std::wstring(L"/opt/pelmora/"); };
    return facts;
}

class StartupInfoTest : public ::testing::Test
{
protected:
    StartupInfoTest()
    {
        settings_->Preset(L"ClientID", std::int32_t{-5});  // read as unsigned
        settings_->Preset(L"ClientIC", std::int32_t{-42});
        settings_->Preset(L"Proxy_Type", std::int32_t{1});
        settings_->Preset(L"Proxy_IP", std::wstring(L"proxy.local:3128"));
        settings_->Preset(L"ProxyUsername", std::wstring(L"alice"));
        settings_->Preset(L"ProxyPasswordAES", std::wstring(L"s3cr3t-token"));
    }

    std::unique_ptr<StartupInfo> Make(std::pair<std::wstring, std::wstring> mids)
    {
        // The identifiers are captured by value because the provider can run after this call has
        // returned.
        return std::make_unique<StartupInfoLinux>(
            settings_, [mids] { return mids; }, qvstartupinfo::MakeSettingsIdentityProvider(settings_), L"Verbose",
            qvversion::BuildVersion(1, 0, 9001, L"", "f6a9af27345", L""), FixedFacts(&startTime_));
    }

    std::shared_ptr<qvtesting::InMemorySettings> settings_ = std::make_shared<qvtesting::InMemorySettings>();
    std::wstring startTime_ = L"2024/03/07 09:05:02.045 (UTC+1:00)";
};

TEST_F(StartupInfoTest, EveryLabelInOrderAndMachineIdentifiersOnlyWhenSet)
{
    // ClientID is stored as -5 and shown as unsigned 32-bit: 4294967296 - 5 = 4294967291. ClientIC
    // keeps its sign. The "(64-bit)" suffix is not in the canned OS name, so the info object has
    // to add it.
    const Entries head = {
        {L"Start:", L"2024/03/07 09:05:02.045 (UTC+1:00)"},
        {L"Version:", L"1.0.9001 "},
        {L"Version short hash:", L"f6a9af27345"},
        {L"ID:", L"4294967291"},
        {L"Loglevel:", L"Verbose"},
        {L"IC:", L"-42"},
        {L"CPU:", L"Intel(R) Xeon(R) \u00e4"},
        {L"CPU extensions:", L"gen"},
        {L"OS:", L"Lx Debian GNU/Linux (64-bit)"},
        {L"IP:", L"10.0.0.2,192.168.1.7"},
    };
    const Entries tail = {
        {L"Proxy-Settings:", L"Type=1 IP=proxy.local:3128 User=alice"},
        {L"AppPath:", L"/opt/pelmora/"},
    };
    // An empty identifier drops its whole line, label included; those present sit between the IP
    // and proxy lines, MID before MIDv.
    const struct
    {
        const char* name;
        std::pair<std::wstring, std::wstring> mids;
        Entries middle;
    } cases[] = {
        {"both empty", {L"", L""}, {}},
        {"MID only", {L"m-1", L""}, {{L"MID:", L"m-1"}}},
        {"MIDv only", {L"", L"v-2"}, {{L"MIDv:", L"v-2"}}},
        {"both", {L"m-1", L"v-2"}, {{L"MID:", L"m-1"}, {L"MIDv:", L"v-2"}}},
    };
    for (const auto& c : cases)
    {
        Entries expected = head;
        expected.insert(expected.end(), c.middle.begin(), c.middle.end());
        expected.insert(expected.end(), tail.begin(), tail.end());
        Entries entries;
        Make(c.mids)->GetStartupInfo(entries);
        EXPECT_EQ(entries, expected) << c.name;
    }
}

TEST_F(StartupInfoTest, ValuesAreCollectedAnewForEveryBlock)
{
    auto info = Make({});
    Entries first;
    info->GetStartupInfo(first);
    startTime_ = L"2024/03/09 11:00:00.000 (UTC+1:00)";
    settings_->Preset(L"ClientID", std::int32_t{77});
    Entries second;
    info->GetStartupInfo(second);
    // Index 0 is the start time and index 3 the ID, following the fixed order of the leading
    // lines.
    EXPECT_EQ(second[0].second, startTime_);
    EXPECT_EQ(second[3].second, L"77");
    EXPECT_NE(first[0].second, second[0].second);
}

TEST_F(StartupInfoTest, EmptyProxySettingsKeepTheirLabels)
{
    // The fresh store replaces the preset one before the info object is built, so no proxy address
    // or user name is set.
    settings_ = std::make_shared<qvtesting::InMemorySettings>();
    settings_->DeclareProperty(L"Proxy_Type", std::int32_t{0}, 0);
    Entries entries;
    Make({})->GetStartupInfo(entries);
    const auto proxy =
        std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.first == L"Proxy-Settings:"; });
    // Stops the test here if the label is missing, since the end iterator must not be dereferenced
    // below.
    ASSERT_NE(proxy, entries.end());
    EXPECT_EQ(proxy->second, L"Type=0 IP= User=");
}

TEST_F(StartupInfoTest, WithoutSettingsTheProxyLineIsLeftOutAndIdentityIsZero)
{
    auto info = Make({});
    // The reset comes after building, so the test passes only if neither the info object nor its
    // identity provider keeps the store alive.
    settings_.reset();
    Entries entries;
    info->GetStartupInfo(entries);
    for (const auto& [key, value] : entries)
    {
        EXPECT_NE(key, L"Proxy-Settings:");
    }
    EXPECT_EQ(entries[3], (std::pair<std::wstring, std::wstring>(L"ID:", L"0")));
    EXPECT_EQ(entries.back().first, L"AppPath:");
}

TEST_F(StartupInfoTest, NoSecretIsEverShown)
{
    Entries entries;
    // Both identifiers are set so that the optional lines are searched too. The fixture's preset
    // proxy password starts with the text looked for.
    Make({L"m", L"v"})->GetStartupInfo(entries);
    for (const auto& [key, value] : entries)
    {
        EXPECT_EQ(value.find(L"s3cr3t"), std::wstring::npos) << qvstd::WideToUtf8(key);
    }
}

TEST_F(StartupInfoTest, BaseClassHasNoAppPath)
{
    // Built directly as the base type with the same facts, including an executable directory; the
    // list must still end at the proxy line.
    StartupInfo info(settings_, qvstartupinfo::MakeEmptyMachineIdentifierProvider(),
                     qvstartupinfo::MakeSettingsIdentityProvider(settings_), L"Info", qvversion::BuildVersion(),
                     FixedFacts(&startTime_));
    Entries entries;
    info.GetStartupInfo(entries);
    EXPECT_EQ(entries.back().first, L"Proxy-Settings:");
}

TEST(StartupInfoSystem, FactsOfThisMachineAreFilled)
{
    const qvstartupinfo::SystemFacts facts = qvstartupinfo::SystemFacts::FromSystem();
    const std::wstring start = facts.startTime();
    EXPECT_NE(start.find(L" (UTC"), std::wstring::npos) << qvstd::WideToUtf8(start);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(facts.osName().rfind(L"Lx ", 0), 0u);
    // The limit includes the prefix: "Lx Debian GNU/Linux" takes 19 of the 20 characters.
    EXPECT_LE(facts.osName().size(), 20u);
    EXPECT_LE(facts.cpuExtensions().size(), 4u);
    EXPECT_EQ(facts.executableDirectory().back(), L'/');
}

}  // namespace
