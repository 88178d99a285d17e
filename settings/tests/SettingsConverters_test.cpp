// The converters of received settings and the remote-control access record,
// on the edge cases that decide which local keys a policy sets.

#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>
#include <map>

#include "foundation/qvstd/StringConversion.h"

#include "settings/qvclientbase/ClientSettingsConverter.h"
#include "settings/qvclientbase/RCAccessControl.h"
#include "settings/qvpelmoramonitoring/MonitoringSettingsConverter.h"

namespace
{

using qvsettings::ConversionList;
using qvsettings::PropertyValue;

// One local key and value that a received setting is expected to turn into.
struct Expected
{
    const wchar_t* key;
    PropertyValue value;
};

// Puts the whole list into one line for failure messages, since a wrong count alone would not show
// which entry is extra or absent.
std::string Describe(const ConversionList& list)
{
    std::string text;
    for (const auto& entry : list)
    {
        text += qvstd::WideToUtf8(entry.key) + "=" + qvsettings::ToDumpText(entry.value) + "; ";
    }
    return text;
}

// Compares position by position, so the order of the entries is part of what is checked. The size
// is asserted first, which leaves the helper before an index could run past the shorter list.
void ExpectEntries(const ConversionList& got, const std::vector<Expected>& expected, const std::string& name)
{
    ASSERT_EQ(got.size(), expected.size()) << name << ": " << Describe(got);
    for (std::size_t i = 0; i < got.size(); ++i)
    {
        EXPECT_EQ(got[i].key, expected[i].key) << name << " #" << i;
        EXPECT_EQ(got[i].value, expected[i].value) << name << " #" << i << ": " << Describe(got);
        // Callers of this helper pass 1 to the converter, and each entry has to carry that flag on
        // unchanged.
        EXPECT_EQ(got[i].flag, 1) << name;
    }
}

using IntList = std::vector<std::int32_t>;
using StrList = std::vector<std::wstring>;

// One received name may set several local keys or none. Names are matched with their case, and a
// number outside the known range yields no entry instead of a default, so the local setting stays
// as it was.
TEST(ClientSettingsConverterTest, SpecialAndDirectConversions)
{
    qvclientbase::ClientSettingsConverter converter;
    // Numbers are mapped, not copied: a received strength of 0 or 2 becomes 4, 3 becomes 2, and 5
    // or -1 gives nothing. "IncomingLanConnections" sets two keys: 1 gives true and false, 2 gives
    // true and true.
    const struct
    {
        const char* name;
        const wchar_t* received;
        // Inside a JSON text a missing field and one of the wrong kind differ. Without "Mode" the
        // entry "Wol_Mode" is 0, but with "Mode":"1" it is left out. In the same way
        // "UseWhiteList":1 drops "UseWhitelist", while its absence gives false.
        PropertyValue value;
        // List elements are filtered one by one. The neighbours "3", "x", -2 and "0" leave 3 and
        // -2. Of the ids 5, "x", 7.0 and 4294967296 only 5 and 7 remain: 7.0 counts as a whole
        // number, and the last, 2 to the power of 32, does not fit an int32.
        std::vector<Expected> expected;
    } cases[] = {
        {"strength 2", L"PasswordStrength", std::int32_t{2}, {{L"Security_PasswordStrength", std::int32_t{4}}}},
        {"strength 0", L"PasswordStrength", std::int32_t{0}, {{L"Security_PasswordStrength", std::int32_t{4}}}},
        {"strength 3", L"PasswordStrength", std::int32_t{3}, {{L"Security_PasswordStrength", std::int32_t{2}}}},
        {"strength 5", L"PasswordStrength", std::int32_t{5}, {}},
        {"strength -1", L"PasswordStrength", std::int32_t{-1}, {}},
        {"autoinstall 1", L"AutoInstallNewVersions", std::int32_t{1}, {{L"AutoUpdateMode", std::int32_t{0}}}},
        {"autoinstall 3", L"AutoInstallNewVersions", std::int32_t{3}, {{L"AutoUpdateMode", std::int32_t{3}}}},
        {"autoinstall 4", L"AutoInstallNewVersions", std::int32_t{4}, {}},
        {"lan 1", L"IncomingLanConnections", std::int32_t{1}, {{L"General_DirectLAN", true}, {L"LanOnly", false}}},
        {"lan 2", L"IncomingLanConnections", std::int32_t{2}, {{L"General_DirectLAN", true}, {L"LanOnly", true}}},
        {"blackscreen 1",
         L"LocalBlackScreenAndInput",
         std::int32_t{1},
         {{L"Local_DisableInput", true}, {L"Local_BlackScreen", false}}},
        {"winlogon 2", L"WindowsLogon", std::int32_t{2}, {{L"Security_WinLogin", std::int32_t{2}}}},
        {"check 3", L"CheckForNewVersion", std::int32_t{3}, {}},
        {"direct", L"EnableLogging", false, {{L"Logging", false}}},
        {"case-sensitive", L"enablelogging", false, {}},
        {"unknown", L"NoSuchSetting", true, {}},
        {"wol",
         L"WakeOnLan",
         std::wstring(LR"({"Neighbors":["3","x",-2,"0"]})"),
         {{L"Wol_Mode", std::int32_t{0}},
          {L"Wol_Port", std::int32_t{0}},
          {L"Wol_IP", std::wstring()},
          {L"Wol_Neighbors", IntList{3, -2}}}},
        {"wol wrong kinds",
         L"WakeOnLan",
         std::wstring(LR"({"Mode":"1","Port":7,"IP":5})"),
         {{L"Wol_Port", std::int32_t{7}}, {L"Wol_Neighbors", IntList{}}}},
        {"blackwhite ids",
         L"BlackWhitelist",
         std::wstring(LR"({"BlackListRosterAccountIds":[5,"x",7.0,4294967296]})"),
         {{L"Blacklist", StrList{}},
          {L"BlacklistRoster", StrList{}},
          {L"BlacklistRosterAccountID", IntList{5, 7}},
          {L"BlacklistCompany", StrList{}},
          {L"BlacklistCompanyID", IntList{}},
          {L"Whitelist", StrList{}},
          {L"WhitelistRoster", StrList{}},
          {L"WhitelistRosterAccountID", IntList{}},
          {L"WhitelistCompany", StrList{}},
          {L"WhitelistCompanyID", IntList{}},
          {L"UseWhitelist", false},
          {L"Apply_Blacklist_Or_Whitelist_On_Meeting", false}}},
        {"blackwhite bool kind",
         L"BlackWhitelist",
         std::wstring(LR"({"UseWhiteList":1,"WhiteListBrumletIds":["a",2]})"),
         {{L"Blacklist", StrList{}},
          {L"BlacklistRoster", StrList{}},
          {L"BlacklistRosterAccountID", IntList{}},
          {L"BlacklistCompany", StrList{}},
          {L"BlacklistCompanyID", IntList{}},
          {L"Whitelist", StrList{L"a"}},
          {L"WhitelistRoster", StrList{}},
          {L"WhitelistRosterAccountID", IntList{}},
          {L"WhitelistCompany", StrList{}},
          {L"WhitelistCompanyID", IntList{}},
          {L"Apply_Blacklist_Or_Whitelist_On_Meeting", false}}},
        {"access 0",
         L"AccessControlIncoming",
         std::wstring(LR"({"AccessType":0})"),
         {{L"AccessControl\\AC_Server_AccessControlType", std::int32_t{0}}, {L"Security_AcceptIncoming", true}}},
        {"access 2",
         L"AccessControlIncoming",
         std::wstring(LR"({"AccessType":2})"),
         {{L"AccessControl\\AC_Server_AccessControlType", std::int32_t{2}}, {L"Security_AcceptIncoming", true}}},
        {"access 7",
         L"AccessControlIncoming",
         std::wstring(LR"({"AccessType":7})"),
         {{L"AccessControl\\AC_Server_AccessControlType", std::int32_t{10}}, {L"Security_AcceptIncoming", false}}},
        // Not an integer: as if absent, never the allow-everything preset.
        {"access text", L"AccessControlIncoming", std::wstring(LR"({"AccessType":"3"})"), {}},
        {"access absent", L"AccessControlIncoming", std::wstring(LR"({"AllowVPNConnections":2})"), {}},
        {"access not json", L"AccessControlIncoming", std::wstring(L"{"), {}},
    };
    // All cases share one converter, so a conversion must not depend on what was converted before
    // it.
    for (const auto& c : cases)
    {
        ExpectEntries(converter.ConvertSetting(c.received, c.value, 1), c.expected, c.name);
        // Without a policy version the policy call has to give the same entries as the plain one.
        ExpectEntries(converter.ConvertPolicySetting(c.received, c.value, 1, std::nullopt), c.expected, c.name);
    }
    // A value of the wrong kind raises to the caller, which skips the entry.
    EXPECT_THROW(converter.ConvertSetting(L"PasswordStrength", std::wstring(L"2"), 0), std::bad_variant_access);
    // The text that should hold the JSON is itself a number here, and that raises; a wrong kind
    // inside a readable text only loses its own entry.
    EXPECT_THROW(converter.ConvertSetting(L"WakeOnLan", std::int32_t{2}, 0), std::bad_variant_access);
}

// Access type 3 is the one whose individual rights are spelled out, so the result is long: the
// type first, then 14 rights, then the accept flag, 16 entries in all.
TEST(ClientSettingsConverterTest, CustomAccessRights)
{
    qvclientbase::ClientSettingsConverter converter;
    const auto entries = converter.ConvertSetting(
        L"AccessControlIncoming",
        std::wstring(LR"({"AccessType":3,"AllowTransferFiles":2,"AllowViewDesktop":2,"AllowVPNConnections":2,)"
                     LR"("InSessionChat":1,"DisableRemoteInput":3,"AllowDirectionChange":1})"),
        0);
    ASSERT_EQ(entries.size(), 16u) << Describe(entries);
    EXPECT_EQ(entries[0].value, PropertyValue(std::int32_t{3}));
    // Received numbers are not simply passed on. The 2s stay 2, but "InSessionChat" 1,
    // "DisableRemoteInput" 3 and "AllowDirectionChange" 1 all become 0. "AllowExecuteScripts" is 1
    // although the text never names it.
    const std::map<std::wstring, std::int32_t> expected = {
        {L"AccessControl\\AC_Server_Custom_FileTransferAccess", 2},
        {L"AccessControl\\AC_Server_Custom_AllowPartnerViewDesktop", 2},
        {L"AccessControl\\AC_Server_Custom_AllowVPN", 2},
        {L"AccessControl\\AC_Server_Custom_AllowExecuteScripts", 1},
        {L"AccessControl\\AC_Server_Custom_AllowInSessionChat", 0},
        {L"AccessControl\\AC_Server_Custom_DisableRemoteImput", 0},
        {L"AccessControl\\AC_Client_Custom_ChangeDirAllowed", 0},
    };
    // Covers the rights between the type at 0 and the accept flag at 15.
    for (std::size_t i = 1; i < 15; ++i)
    {
        const auto found = expected.find(entries[i].key);
        // A right that the table above does not list is expected to be 0.
        EXPECT_EQ(entries[i].value, PropertyValue(found == expected.end() ? 0 : found->second))
            << qvstd::WideToUtf8(entries[i].key);
    }
    EXPECT_EQ(entries[15].key, L"Security_AcceptIncoming");
    // False for type 3, as for type 7 in the cases above; types 0 and 2 give true.
    EXPECT_EQ(entries[15].value, PropertyValue(false));

    // Even the preset 0 leaves running scripts at 'After confirmation', while the other rights are
    // 'Allowed'. The text is compared whole, with its uneven spaces around the equals signs and
    // the space at its end.
    EXPECT_EQ(qvclientbase::RCAccessControl(0).ToString(),
              L"RCAccessControl: RemoteControl='Allowed', FileTransfer='Allowed', ControlRemoteQV = 'Allowed', "
              L"SwitchSides = 'Allowed', AllowDisableRemoteInput='Allowed', AllowVPN = 'Allowed', "
              L"AllowPartnerViewDesktop = 'Allowed', ShareMyFiles = 'Allowed', ShareFilesWithMe = 'Allowed', "
              L"PrintOnMyPrinters='Allowed', PrintOnRemotePrinters='Allowed', SessionRecording = 'Allowed', "
              L"ExecuteScripts = 'After confirmation', RemoteTerminal = 'Allowed', InSessionChat = 'Allowed' ");
}

// The received text becomes a field named after the setting, next to the id of the policy version,
// and the result goes as one string into a single local key.
TEST(MonitoringSettingsConverterTest, WrapsChecksWithThePolicyVersion)
{
    qvpelmoramonitoring::MonitoringSettingsConverter converter;
    const auto version = boost::uuids::string_generator()("00112233-4455-6677-8899-aabbccddeeff");
    // Without a version the id is written as all zeros, so the field is still present. A text that
    // does not parse as JSON is handed on unchanged and without the wrapper, so a reader of the
    // key cannot count on finding the version id.
    const struct
    {
        const char* name;
        const wchar_t* received;
        std::wstring text;
        std::optional<boost::uuids::uuid> version;
        const wchar_t* key;
        std::wstring expected;
    } cases[] = {
        {"empty checks", L"Checks", L"[]", version, L"MonitoringCheckList",
         LR"({"Checks":[],"PolicyVersionID":"00112233-4455-6677-8899-aabbccddeeff"})"},
        {"no version", L"NetworkDiscovery", L"{\"a\":1}", std::nullopt, L"NetworkDiscoverySettings",
         LR"({"NetworkDiscovery":{"a":1},"PolicyVersionID":"00000000-0000-0000-0000-000000000000"})"},
        {"not json", L"Checks", L"not json", version, L"MonitoringCheckList", L"not json"},
    };
    for (const auto& c : cases)
    {
        ExpectEntries(converter.ConvertPolicySetting(c.received, c.text, 1, c.version), {{c.key, c.expected}}, c.name);
    }
    EXPECT_TRUE(converter.ConvertPolicySetting(L"Other", std::wstring(L"[]"), 1, version).empty());
    // The plain call yields nothing even for a name the policy call knows, so these keys are set
    // only by way of a policy.
    EXPECT_TRUE(converter.ConvertSetting(L"Checks", std::wstring(L"[]"), 1).empty());
    // As with the client converter, a value that is not a string raises instead of being dropped,
    // and the caller has to handle it.
    EXPECT_THROW(converter.ConvertPolicySetting(L"Checks", std::int32_t{1}, 1, version), std::bad_variant_access);
}

}  // namespace
