#pragma once

// The registration functions of the product line's settings keys. Each
// declares its keys, once and in a fixed order, with their defaults and flag
// words; the keys themselves are kept as data in the implementation.
//
// Thread safety: call while the settings object is being built, before it
// is shared.

#include <cstdint>
#include <optional>
#include <string>

#include "settings/qvsettings/IPropertyInitialization.h"
#include "settings/qvsettings/ISettingsVerification.h"

namespace qvclientbase
{

// `clientIdNeverStored` adds bits 5 and 6 to "ClientID"; the service passes
// false.
void RegisterConnectionStateProperties(qvsettings::IPropertyInitialization& init, bool clientIdNeverStored);
// The default of "Log_Directory" is the process-wide logger's folder at the
// call (empty without a logger).
void RegisterLoggingProperties(qvsettings::IPropertyInitialization& init);
void RegisterMIDProperties(qvsettings::IPropertyInitialization& init);
void RegisterRestoreSessionProperties(qvsettings::IPropertyInitialization& init);
void RegisterAccessControlProperties(qvsettings::IPropertyInitialization& init);
void RegisterConnectionProperties(qvsettings::IPropertyInitialization& init);
// Also clamps "MsgBoxDefaultTimeout" and "AskForConfirmationMessageboxSeconds"
// into 10..300.
void RegisterClientProperties(qvsettings::IPropertyInitialization& init,
                              qvsettings::ISettingsVerification& verification);
void RegisterCustomConfigurationProperties(qvsettings::IPropertyInitialization& init);
void RegisterRemoteControlProperties(qvsettings::IPropertyInitialization& init);
void RegisterHookProperties(qvsettings::IPropertyInitialization& init);
// Also drops a loaded "Security_PasswordStrength" outside 1..4.
void RegisterSecurityProperties(qvsettings::IPropertyInitialization& init,
                                qvsettings::ISettingsVerification& verification);
void RegisterServiceInstallationProperties(qvsettings::IPropertyInitialization& init);
void RegisterSessionRecordingProperties(qvsettings::IPropertyInitialization& init);
void RegisterMasterKeyProperties(qvsettings::IPropertyInitialization& init);
// `versionText` becomes the one element of the default of "UpdateVersion".
void RegisterUpdateProperties(qvsettings::IPropertyInitialization& init, const std::wstring& versionText);
void RegisterWakeOnLanProperties(qvsettings::IPropertyInitialization& init);
void RegisterVersionProperties(qvsettings::IPropertyInitialization& init);

// The verify functions the client and security keys get; exposed so that
// their rules can be checked on their own.
std::optional<qvsettings::PropertyValue> VerifyMsgBoxDefaultTimeout(const qvsettings::PropertyValue& current,
                                                                    const qvsettings::PropertyValue& proposed);
std::optional<qvsettings::PropertyValue> VerifyPasswordStrengthOnLoad(const qvsettings::PropertyValue& loaded);

}  // namespace qvclientbase
