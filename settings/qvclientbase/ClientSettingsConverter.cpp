/*
 * Translates a setting under its server name into a list of entries, each made of a local key, a
 * value and a flag. ConvertSetting compares the name with the special names and hands the value to
 * a helper, which reads an integer or parses a JSON text and builds the entries. An empty result,
 * from an unmatched name or a value the helper does not accept, sends the call on to the base
 * class and the renames added in the constructor. Incoming access control is parsed by
 * RCAccessControl, which then reports its fields as keys. The helpers copy the caller's flag
 * unchanged into each entry.
 */
#include "settings/qvclientbase/ClientSettingsConverter.h"

#include <json/value.h>

#include <variant>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvjson/JsonHelper.h"
#include "foundation/qvlogging/Logging.h"
#include "foundation/qvstd/StringConversion.h"
#include "settings/qvclientbase/RCAccessControl.h"

namespace qvclientbase
{
namespace
{

using qvsettings::ConversionList;
using qvsettings::PropertyValue;

// Asks for exactly the 32-bit alternative: a 64-bit integer, a bool or a text throws here, before
// the caller's range check runs.
std::int32_t IntOf(const PropertyValue& value)
{
    return std::get<std::int32_t>(value.AsVariant());
}

// The result refers into the value's own storage, so it must not outlive the argument.
const std::wstring& TextOf(const PropertyValue& value)
{
    return std::get<std::wstring>(value.AsVariant());
}

// An unparsable text leaves the null document, whose members all read as
// absent.
Json::Value ParseJson(const PropertyValue& value)
{
    Json::Value document;
    JsonHelper::ReadFromString(qvstd::WideToUtf8(TextOf(value)), document);
    return document;
}

// Gives a null pointer for an absent member. The isObject test comes first because jsoncpp's
// isMember accepts only objects and null. A member that is present but JSON null still gives a
// pointer, so callers can tell it from an absent one. The pointer refers into the document, which
// must stay alive while it is used.
const Json::Value* Member(const Json::Value& document, const char* name)
{
    if (!document.isObject() || !document.isMember(name))
    {
        return nullptr;
    }
    return &document[name];
}

// Keeps the integers of an array in their order, duplicates included. A missing member and one
// that is not an array both give the empty list, and other elements are skipped: [7, "8", 9]
// becomes 7, 9.
std::vector<std::int32_t> IntList(const Json::Value& document, const char* name)
{
    std::vector<std::int32_t> list;
    const Json::Value* member = Member(document, name);
    if (member == nullptr || !member->isArray())
    {
        return list;
    }
    for (const Json::Value& element : *member)
    {
        // isInt is also false for integers outside the 32-bit range, for which asInt would throw.
        if (element.isInt())
        {
            list.push_back(element.asInt());
        }
    }
    return list;
}

// The text counterpart of IntList, with the same rules: ["a", 5, "b"] becomes a, b.
std::vector<std::wstring> StringList(const Json::Value& document, const char* name)
{
    std::vector<std::wstring> list;
    const Json::Value* member = Member(document, name);
    if (member == nullptr || !member->isArray())
    {
        return list;
    }
    for (const Json::Value& element : *member)
    {
        if (element.isString())
        {
            list.push_back(qvstd::Utf8ToWideChecked(element.asString()));
        }
    }
    return list;
}

// Has three outcomes: an absent member writes false, a bool writes its value, and a member of
// another type adds no entry. So {"UseWhiteList": 1} leaves that key out of the result, while {}
// sets it to false.
void AddBool(ConversionList& entries, const Json::Value& document, const char* name, const wchar_t* key, int flag)
{
    const Json::Value* member = Member(document, name);
    if (member == nullptr)
    {
        entries.push_back({key, false, flag});
    }
    else if (member->isBool())
    {
        entries.push_back({key, member->asBool(), flag});
    }
}

// The ten list entries are added whatever the document holds, with an empty list for a member that
// is missing or not an array. The result is therefore never empty, and ConvertSetting never passes
// this name on to the base class.
ConversionList BlackWhitelist(const PropertyValue& value, int flag)
{
    const Json::Value document = ParseJson(value);
    ConversionList entries;
    entries.push_back({L"Blacklist", StringList(document, "BlackListBrumletIds"), flag});
    entries.push_back({L"BlacklistRoster", StringList(document, "BlackListRosterAccountNames"), flag});
    entries.push_back({L"BlacklistRosterAccountID", IntList(document, "BlackListRosterAccountIds"), flag});
    entries.push_back({L"BlacklistCompany", StringList(document, "BlackListRosterCompanyNames"), flag});
    entries.push_back({L"BlacklistCompanyID", IntList(document, "BlackListRosterCompanyIds"), flag});
    entries.push_back({L"Whitelist", StringList(document, "WhiteListBrumletIds"), flag});
    entries.push_back({L"WhitelistRoster", StringList(document, "WhiteListRosterAccountNames"), flag});
    entries.push_back({L"WhitelistRosterAccountID", IntList(document, "WhiteListRosterAccountIds"), flag});
    entries.push_back({L"WhitelistCompany", StringList(document, "WhiteListRosterCompanyNames"), flag});
    entries.push_back({L"WhitelistCompanyID", IntList(document, "WhiteListRosterCompanyIds"), flag});
    AddBool(entries, document, "UseWhiteList", L"UseWhitelist", flag);
    AddBool(entries, document, "ApplyOnMeetings", L"Apply_Blacklist_Or_Whitelist_On_Meeting", flag);
    return entries;
}

// Each member is handled on its own: absent writes 0, the empty text or the empty list; the
// expected type writes the value; another type adds no entry. {"Mode": 2, "Port": "9"} gives
// Wol_Mode 2, no Wol_Port, an empty Wol_IP and an empty Wol_Neighbors.
ConversionList WakeOnLan(const PropertyValue& value, int flag)
{
    const Json::Value document = ParseJson(value);
    ConversionList entries;
    const Json::Value* mode = Member(document, "Mode");
    if (mode == nullptr || mode->isInt())
    {
        entries.push_back({L"Wol_Mode", mode == nullptr ? 0 : mode->asInt(), flag});
    }
    const Json::Value* port = Member(document, "Port");
    if (port == nullptr || port->isInt())
    {
        entries.push_back({L"Wol_Port", port == nullptr ? 0 : port->asInt(), flag});
    }
    const Json::Value* ip = Member(document, "IP");
    if (ip == nullptr || ip->isString())
    {
        entries.push_back({L"Wol_IP", ip == nullptr ? std::wstring() : qvstd::Utf8ToWide(ip->asString()), flag});
    }
    const Json::Value* neighbors = Member(document, "Neighbors");
    if (neighbors == nullptr || neighbors->isArray())
    {
        std::vector<std::int32_t> list;
        if (neighbors != nullptr)
        {
            for (const Json::Value& element : *neighbors)
            {
                if (element.isInt())
                {
                    list.push_back(element.asInt());
                }
                else if (element.isString())
                {
                    // Neighbors may arrive as texts as well as integers. A text counts only when
                    // it yields a number above zero, so "12" adds 12 and "-3" adds nothing;
                    // integer elements are taken without this test.
                    const std::int32_t number = qvstd::ParseIntOr(element.asString(), 0);
                    if (number > 0)
                    {
                        list.push_back(number);
                    }
                }
            }
        }
        entries.push_back({L"Wol_Neighbors", list, flag});
    }
    return entries;
}

// Renumbers the strength through a table indexed by the received value: 0 and 2 become 4, 1 stays
// 1, 3 becomes 2 and 4 becomes 3. The results stay within 1..4, the range that is accepted when
// the key is loaded.
ConversionList PasswordStrength(const PropertyValue& value, int flag)
{
    static constexpr std::int32_t kMapped[] = {4, 1, 4, 2, 3};
    const std::int32_t received = IntOf(value);
    // The bounds must match the table's five elements, since the value is used as the index.
    if (received < 0 || received > 4)
    {
        return {};
    }
    return {{L"Security_PasswordStrength", kMapped[received], flag}};
}

// For settings whose numbering is the same on both sides: 0, 1 and 2 pass through under the given
// key, and other numbers give no entry.
ConversionList SameValueInRange(const PropertyValue& value, int flag, const wchar_t* key)
{
    const std::int32_t received = IntOf(value);
    if (received < 0 || received > 2)
    {
        return {};
    }
    return {{key, received, flag}};
}

// Folds 0, 1 and 2 into mode 0 and keeps 3 as 3; other numbers give no entry.
ConversionList AutoInstallNewVersions(const PropertyValue& value, int flag)
{
    const std::int32_t received = IntOf(value);
    if (received >= 0 && received <= 2)
    {
        return {{L"AutoUpdateMode", 0, flag}};
    }
    if (received == 3)
    {
        return {{L"AutoUpdateMode", 3, flag}};
    }
    return {};
}

// 0: both false; 1: first true; 2: both true.
ConversionList TwoBools(const PropertyValue& value, int flag, const wchar_t* first, const wchar_t* second)
{
    const std::int32_t received = IntOf(value);
    // Outside 0..2 neither key is written, so the pair is set together or not at all.
    if (received < 0 || received > 2)
    {
        return {};
    }
    return {{first, received >= 1, flag}, {second, received == 2, flag}};
}

}  // namespace

// None of these names is among those ConvertSetting tests itself. A name matched there would reach
// its rename only when the special conversion gave no entries.
ClientSettingsConverter::ClientSettingsConverter()
{
    AddConversion("EnableLogging", L"Logging");
    AddConversion("StartWithSystem", L"Always_Online");
    AddConversion("PreventRemovingAccountAssignment", L"PreventRemovingAccountAssignment");
    AddConversion("RemoteControlAutoRecordSessionsEnforced", L"AutorecordRemoteControlEnforced");
    AddConversion("EnableHealthChecks", L"RemoteMonitoring_Activated");
    AddConversion("AcceptMessagesFromTrustedAccounts", L"ChatToThisMachine");
    AddConversion("HideOnlineStatus", L"HideOnlineStateOfQV");
    AddConversion("FullAccessThroughWindowsLogon", L"ACFullAccessOnLoginScreen");
    AddConversion("ReportIncomingSessions", L"ReportIncomingSessions");
    AddConversion("UseUDP", L"useUDP");
    AddConversion("LogOutgoingConnections", L"LogOutgoingConnections");
    AddConversion("LogIncomingConnections", L"LogIncomingConnections");
    AddConversion("DisableQuorvantisShutdown", L"Security_Disableshutdown");
    AddConversion("OptOutForDevices", L"OptOutDevice");
    AddConversion("OptOutForAccounts", L"OptOutAccount");
    AddConversion("ChangesRequireAdmin", L"Security_Adminrights");
    AddConversion("DisableTFAForConnections", L"DisableTFAForConnections");
}

// Names are compared exactly, including case.
qvsettings::ConversionList ClientSettingsConverter::ConvertSetting(const std::wstring& name,
                                                                   const qvsettings::PropertyValue& value, int flag)
{
    ConversionList special;
    if (name == L"PasswordStrength")
    {
        special = PasswordStrength(value, flag);
    }
    else if (name == L"WindowsLogon")
    {
        special = SameValueInRange(value, flag, L"Security_WinLogin");
    }
    else if (name == L"BlackWhitelist")
    {
        special = BlackWhitelist(value, flag);
    }
    else if (name == L"CheckForNewVersion")
    {
        special = SameValueInRange(value, flag, L"UpdateCheckInterval");
    }
    else if (name == L"AutoInstallNewVersions")
    {
        special = AutoInstallNewVersions(value, flag);
    }
    else if (name == L"WakeOnLan")
    {
        special = WakeOnLan(value, flag);
    }
    else if (name == L"IncomingLanConnections")
    {
        special = TwoBools(value, flag, L"General_DirectLAN", L"LanOnly");
    }
    else if (name == L"AccessControlIncoming")
    {
        special = ParseIncomingRCAccessControls(value, flag);
    }
    else if (name == L"LocalBlackScreenAndInput")
    {
        special = TwoBools(value, flag, L"Local_DisableInput", L"Local_BlackScreen");
    }
    // Emptiness is the only sign that a helper declined. PasswordStrength 7, for example, yields
    // nothing and goes to the base class under its server name, just like an unmatched name.
    if (!special.empty())
    {
        return special;
    }
    return SettingsConverterBase::ConvertSetting(name, value, flag);
}

// A preset type gives two entries, the type and Security_AcceptIncoming; Custom gives sixteen,
// with the fourteen single rights between them. Without an integer AccessType the result is empty.
qvsettings::ConversionList ClientSettingsConverter::ParseIncomingRCAccessControls(
    const qvsettings::PropertyValue& value, int flag)
{
    RCAccessControl record(RCAccessControl::FullAccess);
    if (!RCAccessControl::ParseFromJson(TextOf(value), record))
    {
        return {};
    }
    QV_LOG_FN_BARE(qvapplog::LogLevel::Verbose, L"%1%", record.ToString());
    ConversionList entries;
    const auto add = [&](const std::wstring& key, std::int32_t access) { entries.push_back({key, access, flag}); };
    record.ForAccessType(add);
    // The single rights are written only for Custom; for a preset, the type key alone stands for
    // them.
    if (record.GetType() == RCAccessControl::Custom)
    {
        record.ForEachCustomValue(add);
    }
    // Only these three rights decide whether incoming connections are accepted. The preset of type
    // 2 sets them to 2, 1 and 2, which cannot all equal Denied, so the key becomes true.
    const bool allDenied = record.FileTransfer == RCAccessControl::Denied &&
                           record.AllowPartnerViewDesktop == RCAccessControl::Denied &&
                           record.AllowVPN == RCAccessControl::Denied;
    entries.push_back({L"Security_AcceptIncoming", !allDenied, flag});
    return entries;
}

}  // namespace qvclientbase
