/*
 * Holds the rights of a remote control session, either as a preset chosen by type or as single
 * values for the type Custom. ParseFromJson reads the type first, which replaces the record by a
 * preset or marks it as Custom; only a Custom record then takes the single members through the
 * setters. The setters ignore writes to any other type, so the type has to be set before the
 * rights. ForAccessType and ForEachCustomValue hand the result to a callback as local settings
 * keys, and ToString renders it for the log.
 */
#include "settings/qvclientbase/RCAccessControl.h"

#include <json/value.h>
#include <boost/format.hpp>
#include <initializer_list>

#include "foundation/qvjson/JsonHelper.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvclientbase
{
namespace
{

// Numbers other than the two named ones read as "Denied", unknown ones included.
const wchar_t* AccessText(std::int32_t value)
{
    switch (value)
    {
        case RCAccessControl::Allowed:
            return L"Allowed";
        case RCAccessControl::AfterConfirmation:
            return L"After confirmation";
        default:
            return L"Denied";
    }
}

// The member when present and an integer.
bool ReadInt(const Json::Value& document, const char* member, std::int32_t& value)
{
    // The order of the tests matters: jsoncpp's isMember accepts only objects and null, and asInt
    // throws on types it cannot convert. On failure the output value is left untouched.
    if (!document.isObject() || !document.isMember(member) || !document[member].isInt())
    {
        return false;
    }
    value = document[member].asInt();
    return true;
}

bool OneOf(std::int32_t value, std::initializer_list<std::int32_t> allowed)
{
    for (const std::int32_t candidate : allowed)
    {
        if (candidate == value)
        {
            return true;
        }
    }
    return false;
}

}  // namespace

// Fills every right from the column of the given type. The type itself is stored as passed, even
// when it has no column of its own.
RCAccessControl::RCAccessControl(std::int32_t accessType) : m_type(accessType)
{
    // Columns: type 0, 1, 2, anything else (10).
    const int column = (accessType == 0 || accessType == 1 || accessType == 2) ? accessType : 3;
    const auto pick = [column](std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) {
        const std::int32_t values[] = {a, b, c, d};
        return values[column];
    };
    // Read each row by column: type 1 gives RemoteControl 1 but SwitchSides 0, and type 2 gives 2
    // throughout except for AllowPartnerViewDesktop, which is 1, and SessionRecording.
    // ExecuteScripts is the one right that is not 0 for type 0.
    RemoteControl = pick(0, 1, 2, 2);
    FileTransfer = pick(0, 1, 2, 2);
    AllowDisableRemoteInput = pick(0, 1, 2, 2);
    SwitchSides = pick(0, 0, 2, 2);
    ControlRemoteQV = pick(0, 1, 2, 2);
    AllowVPN = pick(0, 1, 2, 2);
    AllowPartnerViewDesktop = pick(0, 1, 1, 2);
    ShareMyFiles = pick(0, 0, 2, 2);
    ShareFilesWithMe = pick(0, 0, 2, 2);
    PrintOnMyPrinters = pick(0, 1, 2, 2);
    PrintOnRemotePrinters = pick(0, 1, 2, 2);
    SessionRecording = pick(0, 0, 0, 0);
    ExecuteScripts = pick(1, 1, 2, 2);
    RemoteTerminal = pick(0, 1, 2, 2);
    InSessionChat = pick(0, 0, 2, 2);
}

// Returns whether an integer AccessType was found, not whether the single members were usable. The
// record is both input and output: without a type it keeps the type it came with, and if that is
// Custom the members are still merged although the result is false.
bool RCAccessControl::ParseFromJson(const std::wstring& text, RCAccessControl& record)
{
    Json::Value document;
    JsonHelper::ReadFromString(qvstd::WideToUtf8(text), document);
    // An "AccessType" that is not an integer counts as absent: falling back
    // to the preset of type 0 would grant every right.
    std::int32_t type = 0;
    const bool present = ReadInt(document, "AccessType", type);
    if (present)
    {
        if (type == FullAccess || type == ConfirmAll || type == ViewAndShow)
        {
            record = RCAccessControl(type);
        }
        else if (type == Custom)
        {
            // Only the type changes here, so the rights keep the values the record came in with
            // until a member below replaces them. Building a new record would discard them.
            record.m_type = Custom;
        }
        else
        {
            // An integer that names no known type selects the NoAccess preset and still counts as
            // present.
            record = RCAccessControl(NoAccess);
        }
    }
    // For a preset the single members are not read, even when the document contains them.
    if (record.m_type != Custom)
    {
        return present;
    }

    // One variable serves all the reads. ReadInt is tested first in each condition, so a value
    // left from an earlier member is never used for a missing one. A number outside the allowed
    // set is skipped and the right keeps its value: "AllowVPNConnections": 5 changes nothing.
    std::int32_t value = 0;
    if (ReadInt(document, "AllowViewDesktop", value) && OneOf(value, {0, 1, 2}))
    {
        record.SetAllowPartnerViewDesktop(value);
    }
    if (ReadInt(document, "AllowRemoteControl", value) && OneOf(value, {0, 1, 2}))
    {
        record.SetRemoteControl(value);
    }
    if (ReadInt(document, "AllowTransferFiles", value) && OneOf(value, {0, 1, 2}))
    {
        record.SetFileTransfer(value);
    }
    if (ReadInt(document, "AllowVPNConnections", value) && OneOf(value, {0, 1, 2}))
    {
        record.SetAllowVPN(value);
    }
    if (ReadInt(document, "AllowControlQuorvantis", value) && OneOf(value, {0, 1, 2}))
    {
        record.SetControlRemoteQV(value);
    }
    // One member sets both file box directions. Only 0 and 2 are taken, as for SwitchSides and
    // InSessionChat, whose presets do not use 1 either.
    if (ReadInt(document, "AllowTransferFilesWithFilebox", value) && OneOf(value, {0, 2}))
    {
        record.SetShareFilesWithMe(value);
        record.SetShareMyFiles(value);
    }
    if (ReadInt(document, "AllowPrintOnMyPrinter", value) && OneOf(value, {0, 1, 2}))
    {
        record.SetPrintOnMyPrinters(value);
    }
    if (ReadInt(document, "AllowPrintOnRemotePrinter", value) && OneOf(value, {0, 1, 2}))
    {
        record.SetPrintOnRemotePrinters(value);
    }
    if (ReadInt(document, "AllowDirectionChange", value) && OneOf(value, {0, 2}))
    {
        record.SetSwitchSides(value);
    }
    if (ReadInt(document, "DisableRemoteInput", value) && OneOf(value, {0, 1, 2, 3}))
    {
        // This member alone also takes 3, which is stored as Allowed; 0, 1 and 2 are stored as
        // they are.
        record.SetAllowDisableRemoteInput(value == 3 ? Allowed : value);
    }
    if (ReadInt(document, "ExecuteScripts", value) && OneOf(value, {0, 1, 2}))
    {
        record.SetExecuteScripts(value);
    }
    if (ReadInt(document, "RemoteTerminal", value) && OneOf(value, {0, 1, 2}))
    {
        record.SetRemoteTerminal(value);
    }
    if (ReadInt(document, "InSessionChat", value) && OneOf(value, {0, 2}))
    {
        record.SetInSessionChat(value);
    }
    return present;
}

// The arguments follow the numbered placeholders, not the order of the constructor. boost::format
// throws when their counts differ, so a new field needs both a placeholder and an argument.
std::wstring RCAccessControl::ToString() const
{
    return (boost::wformat(L"RCAccessControl: RemoteControl='%1%', FileTransfer='%2%', ControlRemoteQV = '%3%', "
                           L"SwitchSides = '%4%', AllowDisableRemoteInput='%5%', AllowVPN = '%6%', "
                           L"AllowPartnerViewDesktop = '%7%', ShareMyFiles = '%8%', ShareFilesWithMe = '%9%', "
                           L"PrintOnMyPrinters='%10%', PrintOnRemotePrinters='%11%', SessionRecording = '%12%', "
                           L"ExecuteScripts = '%13%', RemoteTerminal = '%14%', InSessionChat = '%15%' ") %
            AccessText(RemoteControl) % AccessText(FileTransfer) % AccessText(ControlRemoteQV) %
            AccessText(SwitchSides) % AccessText(AllowDisableRemoteInput) % AccessText(AllowVPN) %
            AccessText(AllowPartnerViewDesktop) % AccessText(ShareMyFiles) % AccessText(ShareFilesWithMe) %
            AccessText(PrintOnMyPrinters) % AccessText(PrintOnRemotePrinters) % AccessText(SessionRecording) %
            AccessText(ExecuteScripts) % AccessText(RemoteTerminal) % AccessText(InSessionChat))
        .str();
}

// Reports the type for presets and Custom alike.
void RCAccessControl::ForAccessType(const KeyValueCallback& callback) const
{
    callback(L"AccessControl\\AC_Server_AccessControlType", m_type);
}

// Does not look at the type itself; the caller asks for Custom first. SessionRecording is not
// reported. ShareMyFiles goes to the upload key of the file box and ShareFilesWithMe to the
// download key.
void RCAccessControl::ForEachCustomValue(const KeyValueCallback& callback) const
{
    callback(L"AccessControl\\AC_Server_Custom_FileTransferAccess", FileTransfer);
    callback(L"AccessControl\\AC_Server_Custom_RemoteControlAccess", RemoteControl);
    callback(L"AccessControl\\AC_Server_Custom_DisableRemoteImput", AllowDisableRemoteInput);
    callback(L"AccessControl\\AC_Client_Custom_ChangeDirAllowed", SwitchSides);
    callback(L"AccessControl\\AC_Server_Custom_ControlRemoteQV", ControlRemoteQV);
    callback(L"AccessControl\\AC_Server_Custom_AllowVPN", AllowVPN);
    callback(L"AccessControl\\AC_Server_Custom_AllowPartnerViewDesktop", AllowPartnerViewDesktop);
    callback(L"AccessControl\\AC_Server_Custom_AllowMeToUploadToFileBox", ShareMyFiles);
    callback(L"AccessControl\\AC_Server_Custom_AllowMeToDownloadFromFileBox", ShareFilesWithMe);
    callback(L"AccessControl\\AC_Server_Custom_AllowToPrintOnMyPrinters", PrintOnMyPrinters);
    callback(L"AccessControl\\AC_Server_Custom_AllowToPrintOnRemotePrinters", PrintOnRemotePrinters);
    callback(L"AccessControl\\AC_Server_Custom_AllowExecuteScripts", ExecuteScripts);
    callback(L"AccessControl\\AC_Server_Custom_AllowRemoteTerminal", RemoteTerminal);
    callback(L"AccessControl\\AC_Server_Custom_AllowInSessionChat", InSessionChat);
}

// Generates a setter that does nothing unless the type is Custom, which keeps a preset's rights in
// step with its type. The value is not checked here; ParseFromJson does that before the call.
#define QV_RC_SETTER(Name, Field)                       \
    void RCAccessControl::Set##Name(std::int32_t value) \
    {                                                   \
        if (m_type == Custom)                           \
        {                                               \
            Field = value;                              \
        }                                               \
    }

// There is no line for SessionRecording, so a new right that should be settable from JSON needs
// one here as well as a read in ParseFromJson and a key in ForEachCustomValue.
QV_RC_SETTER(RemoteControl, RemoteControl)
QV_RC_SETTER(FileTransfer, FileTransfer)
QV_RC_SETTER(AllowDisableRemoteInput, AllowDisableRemoteInput)
QV_RC_SETTER(SwitchSides, SwitchSides)
QV_RC_SETTER(ControlRemoteQV, ControlRemoteQV)
QV_RC_SETTER(AllowVPN, AllowVPN)
QV_RC_SETTER(AllowPartnerViewDesktop, AllowPartnerViewDesktop)
QV_RC_SETTER(ShareMyFiles, ShareMyFiles)
QV_RC_SETTER(ShareFilesWithMe, ShareFilesWithMe)
QV_RC_SETTER(PrintOnMyPrinters, PrintOnMyPrinters)
QV_RC_SETTER(PrintOnRemotePrinters, PrintOnRemotePrinters)
QV_RC_SETTER(ExecuteScripts, ExecuteScripts)
QV_RC_SETTER(RemoteTerminal, RemoteTerminal)
QV_RC_SETTER(InSessionChat, InSessionChat)

#undef QV_RC_SETTER

}  // namespace qvclientbase
