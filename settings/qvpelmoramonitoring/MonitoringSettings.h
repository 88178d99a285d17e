#pragma once

// The service's settings object, created once at start: every key declared,
// the service's stored values read back from the installation's settings
// file (under the prefix "Monitoring\"), and the monitoring converter after
// the client converter.
//
// Thread safety: as PelmoraSettings.

#include <memory>
#include <optional>
#include <string>

#include "foundation/qvstd/Nn.h"
#include "settings/qvpelmorasetup/PelmoraSettings.h"
#include "settings/qvsettings/IStorage.h"

namespace qvpelmoramonitoring
{

class MonitoringSettings : public qvpelmorasetup::PelmoraSettings
{
public:
    explicit MonitoringSettings(std::wstring versionText,
                                const std::optional<std::string>& executableDirectory = std::nullopt);
    ~MonitoringSettings() override;

    // The product line's allow-list plus "MonitoringServiceRegistered" and
    // "MonitoringInstallationType".
    void SetPropertyFromIpc(const std::wstring& key, const qvsettings::PropertyValue& current,
                            const qvsettings::PropertyValue& value) override;

    static void RegisterMonitoringProperties(qvsettings::IPropertyInitialization& init);
    // Every key the settings subsystem itself declares (the lower subsystems
    // declare theirs through their own seams).
    static void RegisterSettingsKeys(qvsettings::IPropertyInitialization& init,
                                     qvsettings::ISettingsVerification& verification, const std::wstring& versionText);
};

// Builds, declares, loads and stamps the running version into the settings
// object. `readOnly` keeps the settings file untouched.
qvstd::nn_shared_ptr<MonitoringSettings> CreateMonitoringSettings(
    const std::wstring& versionText, bool readOnly,
    const std::optional<std::string>& executableDirectory = std::nullopt);

// Whether the main daemon's global configuration holds a value named
// "Remote_Settings_RemoteManagement_Policy" (its content is not read).
bool IsRemoteManagementPolicySet(const std::string& globalConfigurationPath = "/opt/quorvantis/config/global.conf");

}  // namespace qvpelmoramonitoring

namespace qvclientbase
{

// A new storage over the installation's machine-wide settings file with the
// key prefix "Monitoring\"; never null.
std::shared_ptr<qvsettings::IStorage> GetMonitoringStorage(
    bool readOnly, const std::optional<std::string>& executableDirectory = std::nullopt);

// A new, opened, read-only view of the main daemon's global configuration.
std::shared_ptr<qvsettings::IStorage> OpenGlobalConfiguration(
    const std::string& path = "/opt/quorvantis/config/global.conf");

}  // namespace qvclientbase
