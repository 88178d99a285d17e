/*
 * Declares the client's settings, giving each key a name, a flag word and a default, and hands
 * them to the settings store group by group. The keys sit in constant tables, and one Register
 * function per table passes its rows to the IPropertyInitialization it is given. Most tables go
 * through DeclareKeys unchanged; three have a row whose default is known only at run time and use
 * DeclareWithComputed, while the connection state table has a loop of its own because one flag
 * word varies. The client and security groups also attach check functions to single keys by name,
 * after the keys are declared. The functions keep no state between calls, so what they share is
 * only these helpers and the constants.
 */
#include "settings/qvclientbase/ClientPropertyRegistration.h"

#include <algorithm>
#include <exception>
#include <variant>
#include <vector>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvapplog/LogFormat.h"
#include "foundation/qvlogging/Logging.h"
#include "foundation/qvsysinfo/LocalIPAddresses.h"
#include "ipc/qvinterprocessbase/IpcProperties.h"
#include "settings/qvclientbase/KeyDeclaration.h"

namespace qvclientbase
{
namespace
{

// Carries neither number nor text. Rows with quite different flag words use it, so the default
// alone does not tell which type of value is meant; MakeDefaultValue is given the whole row, not
// just this part.
constexpr KeyDefault Zero()
{
    return {KeyDefault::Zero, 0, nullptr};
}
// Has a kind of its own although its number is 0, as in Zero() and N(0). Code that reads a default
// has to look at the kind first, since the three are equal in their other fields.
constexpr KeyDefault False()
{
    return {KeyDefault::False, 0, nullptr};
}
// The number stays 0 here too, so the truth of the value lies in the kind alone. Testing the
// number instead would turn every True() row, such as Logging or useUDP, into false.
constexpr KeyDefault True()
{
    return {KeyDefault::True, 0, nullptr};
}
// One 64-bit field serves the numeric rows of all tables, and negative defaults pass through it
// unchanged, for example N(-1) for ServerControlX.
constexpr KeyDefault N(std::int64_t n)
{
    return {KeyDefault::Number, n, nullptr};
}
// Only the pointer is kept, so the text has to live as long as the table does. A string literal
// meets this; VersionInfo with L"3.0" is the one row that uses it.
constexpr KeyDefault T(const wchar_t* text)
{
    return {KeyDefault::Text, 0, text};
}
// A marker without a value. The row's table must be registered through DeclareWithComputed under
// exactly this row's name, as is done for Log_Directory, Build_Time and UpdateVersion. A new
// Computed() row in another table needs its Register function changed as well.
constexpr KeyDefault Computed()
{
    return {KeyDefault::Computed, 0, nullptr};
}

// Keys that no code of the service reads carry their type bits, bits 0 and 3
// and bit 30; nothing depends on the rest of their words.
// qvclientbase::RegisterConnectionStateProperties
const KeyDeclaration kConnectionStateProperties[] = {
    {L"Is_RegularKeepAlive_Started", 0x104000060cull, False()},
    {qvinterprocessbase::IpcSettingKeys::kIsLoggedIn, 0x104000060cull, False()},
    {L"ClientIC", 0x24000060dull, N(0)},
    {L"ClientID", 0x240000001ull, N(0)},
    {L"Gatewayname", 0x840001109ull, Zero()},
    {L"KeepAliveServerName", 0x840001109ull, Zero()},
    {L"CustomRouter", 0x840011109ull, Zero()},
    {L"ConditionalAccessServers", 0x4840001109ull, Zero()},
    {L"PreferredConditionalAccessServer", 0x840001109ull, Zero()},
    {L"DataRegion", 0x840001109ull, Zero()},
};

// qvclientbase::RegisterLoggingProperties
const KeyDeclaration kLoggingProperties[] = {
    {L"LogLevelVerboseStarted", 0x840001709ull, Zero()},
    {L"Logging", 0x1020015109ull, True()},
    {L"Log_Level", 0x240005109ull, N(100)},
    {L"Log_Directory", 0x840004029ull, Computed()},
    {L"Logging_Is_Paused", 0x1040004008ull, False()},
    {L"MaxLogFileSize", 0x240001129ull, N(10)},
};

// qvclientbase::RegisterMIDProperties
const KeyDeclaration kMIDProperties[] = {
    {L"MIDVersion", 0x240002601ull, N(0)},          {L"MIDBetaVersion", 0x240001321ull, N(0)},
    {L"MIDAttractionGUID", 0x840002605ull, Zero()}, {L"MIDAttractionGUIDBackup", 0x840001705ull, Zero()},
    {L"MIDInitiativeGUID", 0x840002605ull, Zero()}, {L"MIDForceUpdate", 0x240002205ull, N(0)},
};

// qvclientbase::RegisterRestoreSessionProperties
const KeyDeclaration kRestoreSessionProperties[] = {
    {L"Restore_Session_Do_Notify", 0x240001109ull, N(0)},
    {L"Restore_Session_Notify_ID", 0x240001109ull, N(0)},
    {L"Restore_Session_Token", 0x240001109ull, N(0)},
    {L"Restore_Session_Token_Time", 0x840001109ull, Zero()},
    {L"Restore_Session_Own_TS_ID", 0x240001109ull, N(0)},
    {L"Restore_Session_WinSession_Id", 0x240001109ull, N(-1)},
    {L"Restore_Session_InstantSupport_Id", 0x240000109ull, N(0)},
    {L"Restore_Session_Customer_Satisfaction_Id", 0x840000109ull, Zero()},
    {L"Reboot_Autostart_Set", 0x240001109ull, N(0)},
    {L"Reboot_Desktop_Filename", 0x840001109ull, Zero()},
    {L"Reboot_Undo_Flags", 0x240001109ull, N(0)},
    {L"LastLogoffTime", 0x240000109ull, N(0)},
};

// qvclientbase::RegisterAccessControlProperties
const KeyDeclaration kAccessControlProperties[] = {
    {L"ACFullAccessOnLoginScreen", 0x1020010009ull, False()},
    {L"AccessControl\\AC_Server_AccessControlType", 0x220010009ull, N(0)},
    {L"AccessControl\\AC_Server_Custom_FileTransferAccess", 0x220010009ull, N(0)},
    {L"AccessControl\\AC_Server_Custom_RemoteControlAccess", 0x220010009ull, N(0)},
    {L"AccessControl\\AC_Server_Custom_DisableRemoteImput", 0x220010009ull, N(0)},
    {L"AccessControl\\AC_Server_Custom_DisableRemoteInputAtStart", 0x1020010009ull, False()},
    {L"AccessControl\\AC_Server_Custom_ControlRemoteQV", 0x220010009ull, N(0)},
    {L"AccessControl\\AC_Server_Custom_AllowVPN", 0x220010009ull, N(0)},
    {L"AccessControl\\AC_Server_Custom_AllowPartnerViewDesktop", 0x220010009ull, N(0)},
    {L"AccessControl\\AC_Server_Custom_AllowMeToUploadToFileBox", 0x220010009ull, N(0)},
    {L"AccessControl\\AC_Server_Custom_AllowMeToDownloadFromFileBox", 0x220010009ull, N(0)},
    {L"AccessControl\\AC_Server_Custom_AllowToPrintOnMyPrinters", 0x220010009ull, N(0)},
    {L"AccessControl\\AC_Server_Custom_AllowToPrintOnRemotePrinters", 0x220010009ull, N(0)},
    {L"AccessControl\\AC_Server_Custom_AllowSessionRecording", 0x220010009ull, N(0)},
    {L"AccessControl\\AC_Client_Custom_ChangeDirAllowed", 0x220000002ull, N(0)},
    {L"AccessControl\\AC_Server_Custom_AllowExecuteScripts", 0x220010009ull, N(0)},
    {L"AccessControl\\AC_Server_Custom_AllowRemoteTerminal", 0x220010009ull, N(0)},
    {L"AccessControl\\AC_Server_Custom_AllowInSessionChat", 0x220010009ull, N(0)},
};

// qvclientbase::RegisterConnectionProperties
const KeyDeclaration kConnectionProperties[] = {
    {L"useUDP", 0x1020010009ull, True()},
    {L"UDPToRouter", 0x1040000009ull, True()},
    {L"General_DirectLAN", 0x1020010009ull, False()},
    {L"LanOnly", 0x1020010009ull, False()},
    {L"LanOnUdpOnly", 0x1010000009ull, False()},
    {L"ClientIdOfSession", 0x240000204ull, N(0)},
    {L"ClientIDOfServer", 0x240000204ull, N(0)},
    {L"EnableIPv6DNSResolution", 0x1010001929ull, True()},
};

// qvclientbase::RegisterClientProperties
const KeyDeclaration kClientProperties[] = {
    {L"VersionInfo", 0x88000066dull, T(L"3.0")},
    {L"SystemIdleTime", 0x240000629ull, N(300)},
    {L"PreventRemovingAccountAssignment", 0x1020000002ull, False()},
    {L"SDKVoIPDisabled", 0x240000009ull, N(0)},
    {L"SDKMicMutedInitially", 0x1040000009ull, False()},
    {L"ShowDeniedScreenView", 0x1040000009ull, False()},
    {L"ForceManualProxy", 0x1040000009ull, False()},
    {L"Build_Time", 0x880000009ull, Computed()},
    {L"ServerControlX", 0x28000022dull, N(-1)},
    {L"ServerControlY", 0x28000022dull, N(-1)},
    {L"ChatToThisMachine", 0x1020011109ull, True()},
    {L"DisableChat", 0x1040000009ull, False()},
    {L"ConnectionHistory", 0xc240000209ull, Zero()},
    {L"DisableRemoteSessionRecord", 0x1040000009ull, False()},
    {L"Always_Online", 0x1020010409ull, False()},
    {L"Autostart_GUI", 0x1040000009ull, False()},
    {L"ActiveSessionCount", 0x240000009ull, N(0)},
    {L"HideOnlineStateOfQV", 0x1020000002ull, False()},
    {L"OEMID", 0x840000009ull, Zero()},
    {L"InstallationConfigurationId", 0x840000009ull, Zero()},
    {L"LastUserWhichSelectedLanguage", 0x840000009ull, Zero()},
    {L"Win7BitBltBugfixTime", 0x240000009ull, N(0)},
    {L"SaveWinState", 0x240000009ull, N(0)},
    {L"Temp\\ForceWinStateOnce", 0x240000009ull, N(0)},
    {L"Temp\\ShowUnattendedAccessConfig", 0x1040000009ull, False()},
    {L"Temp\\SendInstallEvent", 0x240000009ull, N(0)},
    {L"Temp\\SessionIdForceAutoStart_GUI", 0x240000209ull, N(-1)},
    {L"UnattendedAccessWizardShown", 0x1040000009ull, False()},
    {L"IsManagedDevice", 0x1040000009ull, False()},
    {L"OwningManagerAccountRights", 0x240000009ull, N(0)},
    {L"OwningManagerAccountID", 0x240000009ull, N(0)},
    {L"OwningManagerAccountName", 0x840000009ull, Zero()},
    {L"OwningManagerCompanyName", 0x840000009ull, Zero()},
    {L"RemoteMonitoring_Activated", 0x1020010009ull, True()},
    {L"ProMonitoringActive", 0x1040000009ull, False()},
    {L"PendingActivateBasicMonitoring", 0x1040000009ull, False()},
    {L"BasicAssetTrackingHash", 0x440000009ull, N(0)},
    {L"MsgBoxDefaultTimeout", 0x280001129ull, N(90)},
    {L"SRPPasswordMachineIdentifier", 0x10840000709ull, Zero()},
    {L"Device_Auto_Assigned_To_Account", 0x1040000009ull, False()},
    {L"Device_Auto_Assigned_To_Account_RosterID", 0x240000009ull, N(0)},
    {L"DumpClipboardFormats", 0x1040000009ull, False()},
    {L"AskForConfirmationMessageboxSeconds", 0x210001129ull, N(90)},
    {L"SessionCode", 0x840000009ull, Zero()},
    {L"SessionManagementWorkaroundAssumeGreeter", 0x1040000009ull, False()},
    {L"EulaAccepted", 0x1040000009ull, False()},
    {L"AntimalwareActive", 0x1040000009ull, False()},
    {L"NebulaURL", 0x840000009ull, Zero()},
    {L"PartnerMachineIdReported", 0x1040000009ull, False()},
    {L"MonitoringV2Active", 0x1040000009ull, False()},
    {L"MonitoringServiceRegistered", 0x104000000dull, False()},
    {L"PendingMonitoringReportInstallFinish", 0x840000009ull, Zero()},
    {L"MonitoringInstallationType", 0x240000009ull, N(0)},
    {L"EnableDiscovery", 0x104000000dull, False()},
    {L"ClientStatisticsDebug", 0x810001729ull, Zero()},
    {L"Remote_Settings_QVClientSetting_Policy", 0x10840000605ull, Zero()},
    {L"Remote_Settings_RemoteManagement_Policy", 0x10840000605ull, Zero()},
    {L"Remote_Settings_ActiveDirectory_Policy", 0x10840000605ull, Zero()},
    {L"ConfigurationEnvironment", 0x210001905ull, N(0)},
    {L"ConsoleUrlPrefix", 0x240000009ull, N(0)},
    {L"CloudDeprovisionCommandSend", 0x1040000009ull, False()},
    {L"RemoteScreenSdkBaseUrl", 0x840000009ull, Zero()},
    {L"GenericSystemUpdateEnabled", 0x1040000009ull, False()},
    {L"WriteAuditLog", 0x1040000009ull, False()},
    {L"EnterpriseUIState", 0x2040000009ull, Zero()},
    {L"OptOutDevice", 0x1060000609ull, False()},
    {L"OptOutAccount", 0x1060000609ull, False()},
    {L"EnableTestAutomation", 0x1040001329ull, False()},
    {L"RosterListTimeout", 0x440000009ull, N(0)},
    {L"EnableNewLoginAccountProtocolOverride", 0x240000009ull, N(0)},
    {L"UsageEnvironment", 0x240000009ull, N(0)},
    {L"UsageEnvironmentBackup", 0x240000009ull, N(0)},
    {L"IsManagedDeviceV2", 0x1040000009ull, False()},
    {L"ManagedDeviceV2UISwitch", 0x1040000009ull, False()},
    {L"ManagedDeviceV2Enabled", 0x1040000609ull, True()},
    {L"PublicIP", 0x840000009ull, Zero()},
    {L"PublicIPCountry", 0x840000009ull, Zero()},
    {L"DataTransceiverSendAheadMax", 0x240000009ull, N(0)},
    {L"SessionRequestConfigurationID", 0x840000009ull, Zero()},
    {L"SessionRequestConfigurationExperts", 0x4240000009ull, Zero()},
    {L"EnableScreenRecordingConfirmation", 0x1040000009ull, False()},
    {L"ZendroRebranded", 0x1040000009ull, False()},
    {L"EnableLanOnlyRemoteSupport", 0x1040000009ull, False()},
    {L"MFAConnectionApprovers", 0x16040000609ull, Zero()},
    {L"PreferMSHtmlBrowser", 0x1040000009ull, False()},
    {L"SsoEmbeddedEdgeDisableSmartScreen", 0x1040000009ull, False()},
    {L"ShowAccountRequiredBanner", 0x1040000009ull, False()},
    {L"UIVersion", 0x240000009ull, N(0)},
    {L"IsParvisActive", 0x1040000009ull, False()},
    {L"ParvisInstallation", 0x1040000009ull, False()},
    {L"ParvisToggled", 0x240000009ull, N(0)},
    {L"UIPath", 0x840000009ull, Zero()},
    {L"ConfigurationParvisOptInEnabled", 0x1040000009ull, False()},
    {L"ConfigurationParvisOptOutDisabled", 0x1040000009ull, False()},
    {L"ConfigurationUseParvis", 0x1040000009ull, False()},
    {L"ConfigurationUseClassicUI", 0x1040000009ull, False()},
    {L"UsedParvisPhase", 0x240000009ull, N(0)},
    {L"ConfigurationTryParvisPhase", 0x240000009ull, N(0)},
    {L"AuthHostUrlPrefix", 0x240000009ull, N(0)},
    {L"MDv2_DeviceAutoAssignedToAccount", 0x1040000009ull, False()},
    {L"RemoteVoIPEnabled", 0x1040000009ull, False()},
    {L"CpuEfficiency", 0x240000009ull, N(0)},
};

// qvclientbase::RegisterCustomConfigurationProperties
const KeyDeclaration kCustomConfigurationProperties[] = {
    {L"CustomID", 0x880000068ull, Zero()},
    {L"CustomConfigurationUrl", 0x810000109ull, Zero()},
    {L"CustomConfigurationRevisionUrl", 0x810000109ull, Zero()},
    {L"CustomConfigDownloadViaSecureNetwork", 0x1010001109ull, False()},
};

// qvclientbase::RegisterRemoteControlProperties
const KeyDeclaration kRemoteControlProperties[] = {
    {L"KeypressDelay", 0x210000009ull, N(8)},       {L"RightModifiers", 0x1010000009ull, True()},
    {L"Tile_Size2", 0x240000629ull, N(64)},         {L"ListOfLockingClients", 0x4240000008ull, Zero()},
    {L"CustomBlackScreen", 0x81000062dull, Zero()}, {L"MoveDetection", 0x1040000629ull, True()},
    {L"ServerScaling", 0x1010000629ull, True()},    {L"H264Enabled", 0x240000609ull, N(1)},
    {L"AV1Enabled", 0x240000609ull, N(0)},
};

// qvclientbase::RegisterHookProperties
const KeyDeclaration kHookProperties[] = {
    {L"HooksLogVerbose", 0x210000029ull, N(-1)},
    {L"EnableHooks", 0x1010000229ull, True()},
};

// qvclientbase::RegisterSecurityProperties
const KeyDeclaration kSecurityProperties[] = {
    {L"OptionsPasswordAES", 0x8840010209ull, Zero()},
    {L"OptionsPasswordHash", 0x2040000009ull, Zero()},
    {L"PermanentPassword", 0x12040010609ull, Zero()},
    {L"PermanentPasswordDate", 0x840000009ull, Zero()},
    {L"MultiPwdMgmtIDs", 0x4840000009ull, Zero()},
    {L"MultiPwdMgmtPwdData", 0x6040000009ull, Zero()},
    {L"MultiPwdMgmtPwdDataDate", 0x4840000009ull, Zero()},
    {L"ServerPasswordAES", 0x8840010009ull, Zero()},
    {L"ReportIncomingSessions", 0x1020000009ull, False()},
    {L"Security_AcceptIncoming", 0x1060010009ull, True()},
    {L"Security_Adminrights", 0x1020010009ull, False()},
    {L"Local_BlackScreen", 0x1020000009ull, False()},
    {L"Local_DisableInput", 0x1020000009ull, False()},
    {L"Security_Disableshutdown", 0x1020010009ull, False()},
    {L"UseWhitelist", 0x1020010009ull, False()},
    {L"Blacklist", 0x4820010009ull, Zero()},
    {L"Whitelist", 0x4820010009ull, Zero()},
    {L"BlacklistRoster", 0x4820010009ull, Zero()},
    {L"WhitelistRoster", 0x4820010009ull, Zero()},
    {L"BlacklistCompany", 0x4820010009ull, Zero()},
    {L"WhitelistCompany", 0x4820010009ull, Zero()},
    {L"BlacklistRosterAccountID", 0xc220010009ull, Zero()},
    {L"WhitelistRosterAccountID", 0xc220010009ull, Zero()},
    {L"BlacklistCompanyID", 0x14220010009ull, Zero()},
    {L"WhitelistCompanyID", 0x14220010009ull, Zero()},
    {L"Apply_Blacklist_Or_Whitelist_On_Meeting", 0x1020010009ull, False()},
    {L"Security_WinLogin", 0x220010009ull, N(0)},
    {L"DisableTFAForConnections", 0x1020010009ull, False()},
    {L"SecureNetwork_LocalKeyFingerprint", 0x840000009ull, Zero()},
    {L"Predefined_Session_Password_Data", 0x12040000709ull, Zero()},
    {L"Predefined_Session_Password_Text", 0x10840000709ull, Zero()},
    {L"Security_PasswordStrength", 0x220010009ull, N(4)},
    {L"Security\\Security_Limit_Authentication_Level", 0x240000029ull, N(5)},
    {L"Security\\Security_Enable_One_Time_Access", 0x1040000009ull, False()},
    {L"Security\\Security_Activate_One_Time_Password", 0x1040000009ull, False()},
    {L"Security\\Security_Limit_Windows_Authentication_Local_Groups", 0x4840000009ull, Zero()},
    {L"Security\\Security_DoNotMinimize_ServerControl", 0x1040000009ull, False()},
    {L"Security\\Security_CustomText_PermitViewScreen", 0x840000009ull, Zero()},
    {L"Security\\BYOC_Configuration", 0x840000009ull, Zero()},
    {L"Security\\BYOC_Active", 0x1040000009ull, False()},
    {L"Security\\BYOC_Require_For_Incoming", 0x1040000009ull, False()},
    {L"Security\\BYOC_Require_For_Outgoing", 0x1040000009ull, False()},
    {L"Security\\BYOC_Root_Certificate_Info", 0x840000009ull, Zero()},
    {L"LogIncomingConnections", 0x1020010009ull, True()},
    {L"LogOutgoingConnections", 0x1020010009ull, True()},
    {L"ConfigurationEnableSessionSecurityBlockConditions", 0x1040000009ull, False()},
    {L"EnableSessionSecurityBlockConditions", 0x1010000129ull, True()},
    {L"LocalSessionSecurityPermissionSet", 0x840000009ull, Zero()},
    {L"SerializedFeatureToggleFlags", 0x2040000009ull, Zero()},
    {L"TFAForAccountsData", 0x6040000009ull, Zero()},
};

// qvclientbase::RegisterServiceInstallationProperties
const KeyDeclaration kServiceInstallationProperties[] = {
    {L"Service_Installation_Status", 0x240001709ull, N(0)},
};

// qvclientbase::RegisterSessionRecordingProperties
const KeyDeclaration kSessionRecordingProperties[] = {
    {L"AutorecordRemoteControlEnforced", 0x1020018669ull, False()},
    {L"DeactivateSessionRecorderAndPlayer", 0x1010000029ull, False()},
    {L"AutoRecord_IncomingRemoteControl_Enabled", 0x1040000029ull, False()},
    {L"AutoRecord_IncomingRemoteControl_StoragePath", 0x840000029ull, Zero()},
    {L"AutoRecord_IncomingRemoteControl_Confirm", 0x1040000029ull, False()},
};

// qvclientbase::RegisterMasterKeyProperties
const KeyDeclaration kMasterKeyProperties[] = {
    {L"UseTestMasterKeys", 0x101000110dull, False()},
};

// qvclientbase::RegisterUpdateProperties
const KeyDeclaration kUpdateProperties[] = {
    {L"UpdateServerActive", 0x1010001729ull, False()}, {L"UpdateServer", 0x810001729ull, Zero()},
    {L"UpdateChannel", 0x220010009ull, N(0)},          {L"ReceiveInsiderBuild", 0x1040000009ull, False()},
    {L"IsPreviewVersion", 0x1040000009ull, False()},   {L"UpdateCheckInterval", 0x220010009ull, N(0)},
    {L"AutoUpdateMode", 0x220010009ull, N(3)},         {L"UpdateVersion", 0x4840000609ull, Computed()},
    {L"LastAutoUpdate", 0x240000609ull, N(0)},         {L"LastStartUpTime", 0x240000609ull, N(0)},
    {L"LastUpdateCheck", 0x240000609ull, N(0)},        {L"Can_Update", 0x1040000008ull, False()},
};

// qvclientbase::RegisterWakeOnLanProperties
const KeyDeclaration kWakeOnLanProperties[] = {
    {L"Wol_Mode", 0x220010609ull, N(0)},
    {L"Wol_IP", 0x820010609ull, Zero()},
    {L"Wol_Port", 0x220010609ull, N(0)},
    {L"Wol_Neighbors", 0x4220010609ull, Zero()},
    {L"Wol_AutomaticDetection", 0x1040000609ull, False()},
    {L"Wol_ForceUpdate", 0x1040010609ull, False()},
    {L"NetworkInfos", 0x4840000609ull, Zero()},
};

// qvclientbase::RegisterVersionProperties
const KeyDeclaration kVersionProperties[] = {
    {L"Version", 0x88000064dull, Zero()},
    {L"PreviousVersion", 0x88000066dull, Zero()},
};
// Limits in seconds, both inclusive. They must be std::int32_t like the value they are compared
// with, because std::clamp takes one type for all three arguments, and the minimum must not exceed
// the maximum, or the result of std::clamp is undefined.
constexpr std::int32_t kMinMessageBoxSeconds = 10;
// The default of 90 that both checked keys have in kClientProperties lies between the limits. If
// the range is moved, those defaults should stay inside it, so that a default is not itself a
// value the check would change.
constexpr std::int32_t kMaxMessageBoxSeconds = 300;
// Extra bits for the ClientID row alone, added by RegisterConnectionStateProperties when its
// caller asks for it. They are not in the table because the choice is made at run time.
constexpr qvsettings::PropertyFlags kClientIdNeverStoredBits = 0x60;

// Declares a table in which one key's default is computed by the caller.
void DeclareWithComputed(qvsettings::IPropertyInitialization& init, std::span<const KeyDeclaration> keys,
                         const wchar_t* computedKey, const qvsettings::PropertyValue& computedValue)
{
    // Each row leads to exactly one RegisterProperty call, in table order. In the logging table,
    // for instance, five of the six rows take the default written in the table and only
    // Log_Directory takes computedValue.
    for (const KeyDeclaration& key : keys)
    {
        // Both conditions have to hold: the row must be marked Computed and its name must be the
        // one the caller supplied. Building a std::wstring makes this a comparison of characters,
        // not of pointers, and it is case-sensitive. The kind is tested first, so the string is
        // built only for marked rows.
        if (key.defaultValue.kind == KeyDefault::Computed && std::wstring(key.key) == computedKey)
        {
            // Only the default is replaced. The flag word still comes from the table, so the type
            // of computedValue has to fit the flags written in that row.
            init.RegisterProperty(key.key, computedValue, key.flags);
        }
        else
        {
            // A Computed row whose name differs from computedKey also ends up here, without any
            // message. When a key is renamed in its table, the name passed by the Register
            // function must therefore change with it.
            init.RegisterProperty(key.key, MakeDefaultValue(key), key.flags);
        }
    }
}

}  // namespace

// Limits a proposed time to 10 to 300 seconds instead of refusing it: 5 becomes 10, 90 stays 90
// and 1000 becomes 300. The current value is left unnamed because the result depends on the
// proposed one alone. An empty result means that the proposal did not hold a number of the
// expected type.
std::optional<qvsettings::PropertyValue> VerifyMsgBoxDefaultTimeout(const qvsettings::PropertyValue&,
                                                                    const qvsettings::PropertyValue& proposed)
{
    try
    {
        // std::get does not convert. Unless the variant holds exactly a std::int32_t, it throws
        // std::bad_variant_access, so a 64-bit number or a bool ends in the handler below.
        const std::int32_t seconds = std::get<std::int32_t>(proposed.AsVariant());
        // std::clamp returns a reference, possibly to the local variable. That is fine here
        // because the returned optional is built from it before the function ends; keeping the
        // reference itself would not be.
        return std::clamp(seconds, kMinMessageBoxSeconds, kMaxMessageBoxSeconds);
    }
    catch (const std::exception& e)
    {
        // std::bad_variant_access derives from std::exception, so a value of the wrong type is
        // logged here and does not leave the function as an exception.
        QV_LOG_EXCEPTION(L"ClientSettings::VerifyMsgBoxDefaultTimeout", e);
        return std::nullopt;
    }
}

// Accepts a stored strength from 1 to 4 and answers anything else with an empty result. Unlike
// VerifyMsgBoxDefaultTimeout it does not move a value to the nearest limit: 3 comes back as 3,
// while 0 and 7 both give no value.
std::optional<qvsettings::PropertyValue> VerifyPasswordStrengthOnLoad(const qvsettings::PropertyValue& loaded)
{
    try
    {
        // The stored value must be held as a std::int32_t; another type throws and takes the
        // logged path, even if its number would be in range.
        const std::int32_t strength = std::get<std::int32_t>(loaded.AsVariant());
        // Both ends belong to the range. The upper one equals the table's default, N(4), so the
        // default passes this check; lowering the limit without the default would break that.
        if (strength >= 1 && strength <= 4)
        {
            // The loaded value goes back as it came, not rebuilt from the number, so the check
            // cannot alter its content or type.
            return loaded;
        }
        // A number out of range is turned down without a log entry; only a value of the wrong type
        // leaves a trace in the log.
        return std::nullopt;
    }
    catch (const std::exception& e)
    {
        QV_LOG_EXCEPTION(L"VerifyPasswordStrengthOnLoad", e);
        return std::nullopt;
    }
}

// Walks the table itself, since DeclareKeys is given only the fixed rows and has no place for the
// caller's choice. The name of the logged-in key comes from the IPC header and not from a literal
// here, which keeps its spelling the same for all code that uses that constant.
void RegisterConnectionStateProperties(qvsettings::IPropertyInitialization& init, bool clientIdNeverStored)
{
    for (const KeyDeclaration& key : kConnectionStateProperties)
    {
        // A copy for this row, because the table is constant and the added bits must not carry
        // over to later rows or to a later call with clientIdNeverStored false.
        qvsettings::PropertyFlags flags = key.flags;
        // The match is on the full name. The row just before it, ClientIC, differs in a single
        // letter and must keep its flags.
        if (clientIdNeverStored && std::wstring(key.key) == L"ClientID")
        {
            // Adds bits 5 and 6 and leaves the others as they are: 0x240000001 becomes
            // 0x240000061.
            flags |= kClientIdNeverStoredBits;
        }
        // The other nine rows arrive here with the flags from the table, whichever way
        // clientIdNeverStored is set.
        init.RegisterProperty(key.key, MakeDefaultValue(key), flags);
    }
}

// The folder is asked for once, at the moment of the call. Calling this after the logger has been
// moved to another folder would register that folder as the default.
void RegisterLoggingProperties(qvsettings::IPropertyInitialization& init)
{
    // The logger's folder as it stands now, before any setting was read: the
    // installation's "logfiles/" (or /tmp/ without it). A folder set in the
    // settings file replaces it; without one the logger keeps its folder,
    // tries both file names there and then its fallback folder.
    DeclareWithComputed(init, kLoggingProperties, L"Log_Directory", qvlogging::GetLogDirectory());
}

// All six rows start from N(0) or Zero(), so no identifier or version is built in here.
void RegisterMIDProperties(qvsettings::IPropertyInitialization& init)
{
    DeclareKeys(init, kMIDProperties);
}

// Restore_Session_WinSession_Id is the one number in this table that does not start at 0. With -1
// as its default, a stored session id of 0 can be told apart from none at all.
void RegisterRestoreSessionProperties(qvsettings::IPropertyInitialization& init)
{
    DeclareKeys(init, kRestoreSessionProperties);
}

// In most of these names a prefix is part of the key: the doubled backslash in the source is one
// character, so the registered name reads AccessControl, one backslash, then the rest.
// ACFullAccessOnLoginScreen has no prefix. The defaults are all 0 or false.
void RegisterAccessControlProperties(qvsettings::IPropertyInitialization& init)
{
    DeclareKeys(init, kAccessControlProperties);
}

// The two UDP switches and EnableIPv6DNSResolution default to true, the three LAN keys to false. A
// flipped default would change the behaviour of installations that have no value of their own for
// that key.
void RegisterConnectionProperties(qvsettings::IPropertyInitialization& init)
{
    DeclareKeys(init, kConnectionProperties);
}

// Declares the keys first and then attaches the checks, so the properties exist by the time the
// checks name them. The names are plain strings that the compiler does not compare with the table;
// a renamed row needs the same change here.
void RegisterClientProperties(qvsettings::IPropertyInitialization& init,
                              qvsettings::ISettingsVerification& verification)
{
    // Build_Time is the only Computed row of this table. Its value comes from qvsysinfo, so it
    // needs no editing when a new build is made.
    DeclareWithComputed(init, kClientProperties, L"Build_Time", qvsysinfo::GetBuildTimestamp());
    verification.SetVerifyFunctionForProperty(L"MsgBoxDefaultTimeout", &VerifyMsgBoxDefaultTimeout);
    // The same function serves both keys and is not told which one it is checking. Different
    // limits for the two would need a second function.
    verification.SetVerifyFunctionForProperty(L"AskForConfirmationMessageboxSeconds", &VerifyMsgBoxDefaultTimeout);
}

// The two URLs default to Zero() and the download switch to false, so no address is built in.
void RegisterCustomConfigurationProperties(qvsettings::IPropertyInitialization& init)
{
    DeclareKeys(init, kCustomConfigurationProperties);
}

// H264Enabled and AV1Enabled are numbers, 1 and 0, while MoveDetection and ServerScaling are true
// or false values. Code that reads them has to ask for the matching type.
void RegisterRemoteControlProperties(qvsettings::IPropertyInitialization& init)
{
    DeclareKeys(init, kRemoteControlProperties);
}

// HooksLogVerbose starts at -1, which keeps an explicit 0 distinct from the default, whereas
// EnableHooks is a plain switch that starts as true.
void RegisterHookProperties(qvsettings::IPropertyInitialization& init)
{
    DeclareKeys(init, kHookProperties);
}

// The rows for passwords, hashes and black or white lists default to Zero(), so no password and no
// list entry comes from this table. Some names begin with Security and a backslash, others with
// Security and an underscore; they are different keys and both forms must be kept exactly.
void RegisterSecurityProperties(qvsettings::IPropertyInitialization& init,
                                qvsettings::ISettingsVerification& verification)
{
    DeclareKeys(init, kSecurityProperties);
    // This check is registered for loading, not through the call used for the message box times,
    // and so it gets one value and no earlier one to compare with. The key is the form with the
    // underscore, as in its table row.
    verification.SetVerifyOnLoadFunctionForProperty(L"Security_PasswordStrength", &VerifyPasswordStrengthOnLoad);
}

// The table has a single row, yet it is passed as an array like the others; a further key needs
// only another row and no change here.
void RegisterServiceInstallationProperties(qvsettings::IPropertyInitialization& init)
{
    DeclareKeys(init, kServiceInstallationProperties);
}

// The four switches start as false and the storage path as Zero(), so the defaults turn on no
// automatic recording and name no folder for it.
void RegisterSessionRecordingProperties(qvsettings::IPropertyInitialization& init)
{
    DeclareKeys(init, kSessionRecordingProperties);
}

// UseTestMasterKeys defaults to false, so the test keys have to be chosen by an explicit setting.
void RegisterMasterKeyProperties(qvsettings::IPropertyInitialization& init)
{
    DeclareKeys(init, kMasterKeyProperties);
}

// The caller supplies the version text, and it becomes the default of UpdateVersion, the table's
// one Computed row.
void RegisterUpdateProperties(qvsettings::IPropertyInitialization& init, const std::wstring& versionText)
{
    // UpdateVersion holds a list of strings, so the text is wrapped in a list with one entry:
    // "1.2" becomes {"1.2"}. An empty text gives a list with one empty string, not an empty list.
    // The temporary lives until DeclareWithComputed returns, which covers the whole walk through
    // the table.
    DeclareWithComputed(init, kUpdateProperties, L"UpdateVersion", std::vector<std::wstring>{versionText});
}

// Wol_Mode and Wol_Port both start at 0 and Wol_IP at Zero(), so the table itself offers no usable
// port or address.
void RegisterWakeOnLanProperties(qvsettings::IPropertyInitialization& init)
{
    DeclareKeys(init, kWakeOnLanProperties);
}

// Neither version key gets a text here: both default to Zero(), and unlike
// RegisterUpdateProperties this function takes no version from its caller.
void RegisterVersionProperties(qvsettings::IPropertyInitialization& init)
{
    DeclareKeys(init, kVersionProperties);
}

}  // namespace qvclientbase
