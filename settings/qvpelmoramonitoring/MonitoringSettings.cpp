/*
 * Builds the settings object of the monitoring service and opens the files behind it.
 * CreateMonitoringSettings runs the sequence: construct, declare the keys of all subsystems,
 * register for changes, load the stored values, then set the current version. Values arriving
 * later from the main daemon go through SetPropertyFromIpc, which extends the base class's
 * handling by two monitoring keys. A separate query looks into the daemon's global configuration
 * without involving the settings object.
 */
#include "settings/qvpelmoramonitoring/MonitoringSettings.h"

#include "foundation/qvclientbase/ProxyProperties.h"
#include "foundation/qvlanguageutils/UserLanguage.h"
#include "ipc/qvinterprocessbase/IpcProperties.h"
#include "settings/qvclientbase/ClientPropertyRegistration.h"
#include "settings/qvhelper/StorageConfigurationLin.h"
#include "settings/qvpelmoramonitoring/MonitoringSettingsConverter.h"
#include "settings/qvsettings/SettingsAccessAdapter.h"

namespace qvpelmoramonitoring
{

MonitoringSettings::MonitoringSettings(std::wstring versionText, const std::optional<std::string>& executableDirectory)
    : PelmoraSettings(std::move(versionText), qvsettings::PropertyFlag::ScopeMachine,
                      {std::make_shared<MonitoringSettingsConverter>()}, executableDirectory)
{
}

MonitoringSettings::~MonitoringSettings() = default;

void MonitoringSettings::SetPropertyFromIpc(const std::wstring& key, const qvsettings::PropertyValue& current,
                                            const qvsettings::PropertyValue& value)
{
    // The base class handles the key first, whatever it is. The two keys below are then also set
    // here; the comparison is exact, including case, and a new monitoring key that the daemon may
    // set has to be added to it.
    PelmoraSettings::SetPropertyFromIpc(key, current, value);
    if (key == L"MonitoringServiceRegistered" || key == L"MonitoringInstallationType")
    {
        SetFromIpc(key, value);
    }
}

void MonitoringSettings::RegisterMonitoringProperties(qvsettings::IPropertyInitialization& init)
{
    // The second argument is the default and the third the property's flags. Policy delivery reads
    // the remoteable mark and the expected kind from the flags, so a change of a default's type
    // needs flags that agree with it: a mismatch makes SettingsIPCReception drop values of the new
    // type.
    init.RegisterProperty(L"MonitoringLastUpdateCheck", std::int32_t{0}, 0x240004601ull);
    init.RegisterProperty(L"MonitoringCheckList", std::wstring(), 0x820004201ull);
    init.RegisterProperty(L"NetworkDiscoverySettings", std::wstring(), 0x820004201ull);
    init.RegisterProperty(L"MaxNetworkNodesToReport", std::int32_t{20}, 0x240004201ull);
    init.RegisterProperty(L"MaxIPAddressesToScan", std::int32_t{65536}, 0x240004201ull);
    init.RegisterProperty(L"MaxIPAddressesPerScanner", std::int32_t{20}, 0x240004201ull);
    init.RegisterProperty(L"ExecutedScriptingBulkJob", std::wstring(), 0x840004201ull);
}

void MonitoringSettings::RegisterSettingsKeys(qvsettings::IPropertyInitialization& init,
                                              qvsettings::ISettingsVerification& verification,
                                              const std::wstring& versionText)
{
    qvclientbase::RegisterConnectionStateProperties(init, false);
    qvclientbase::RegisterLoggingProperties(init);
    qvclientbase::RegisterMIDProperties(init);
    qvclientbase::RegisterRestoreSessionProperties(init);
    qvclientbase::RegisterAccessControlProperties(init);
    qvclientbase::RegisterConnectionProperties(init);
    qvclientbase::RegisterClientProperties(init, verification);
    qvclientbase::RegisterCustomConfigurationProperties(init);
    qvclientbase::RegisterRemoteControlProperties(init);
    qvclientbase::RegisterHookProperties(init);
    qvclientbase::RegisterSecurityProperties(init, verification);
    qvclientbase::RegisterServiceInstallationProperties(init);
    qvclientbase::RegisterSessionRecordingProperties(init);
    qvclientbase::RegisterMasterKeyProperties(init);
    qvclientbase::RegisterUpdateProperties(init, versionText);
    qvclientbase::RegisterWakeOnLanProperties(init);
    qvclientbase::RegisterVersionProperties(init);
    // The service properties come from the setup library's base class rather than from the client
    // registrations above; the monitoring keys of this class follow last.
    qvpelmorasetup::PelmoraSettings::RegisterServiceProperties(init, 0, 0x4000);
    RegisterMonitoringProperties(init);
}

qvstd::nn_shared_ptr<MonitoringSettings> CreateMonitoringSettings(const std::wstring& versionText, bool readOnly,
                                                                  const std::optional<std::string>& executableDirectory)
{
    auto settings = std::make_shared<MonitoringSettings>(versionText, executableDirectory);
    // The lower subsystems declare their keys through their own seams.
    qvsettings::SettingsAccessAdapter adapter(settings);
    // One object plays both roles in the next call: it takes the property declarations and the
    // verification rules.
    MonitoringSettings& init = *settings;

    MonitoringSettings::RegisterSettingsKeys(init, init, versionText);
    // The casts choose which of the adapter's interfaces a subsystem sees; the IPC properties use
    // a declarer type of their own. The adapter is local to this function, so it serves only for
    // registration.
    qvclientbase::RegisterProxyProperties(static_cast<qvsettingsapi::IPropertyDeclarer&>(adapter));
    qvlanguageutils::RegisterLanguageProperties(static_cast<qvsettingsapi::IPropertyDeclarer&>(adapter));
    qvinterprocessbase::RegisterIpcProperties(static_cast<qvinterprocessbase::IIpcPropertyDeclarer&>(adapter));
    qvclientbase::RegisterCurlProperties(static_cast<qvsettingsapi::IPropertyDeclarer&>(adapter));
    settings->RegisterForClientIDChange();
    settings->RegisterForLoggingChange();
    settings->RegisterForVersionChange();

    // Loading follows the declarations, so the stored values meet keys that are already
    // registered. Keys added later belong above this call.
    settings->LoadFromStorage(qvclientbase::GetMonitoringStorage(readOnly, executableDirectory), 0);
    // Must stay after the load: the version passed in then replaces whatever version the file
    // held, instead of being overwritten by it.
    settings->SetValue(L"Version", versionText, false, qvsettings::PropertyChangedBy::User);
    return qvstd::nn_shared_ptr<MonitoringSettings>(settings);
}

bool IsRemoteManagementPolicySet(const std::string& globalConfigurationPath)
{
    const std::shared_ptr<qvsettings::IStorage> configuration =
        qvclientbase::OpenGlobalConfiguration(globalConfigurationPath);
    // Only the presence of the key counts, not its value, so a stored empty or zero value also
    // gives true. Each call opens the configuration anew.
    return configuration->HasValue(L"Remote_Settings_RemoteManagement_Policy");
}

}  // namespace qvpelmoramonitoring

namespace qvclientbase
{

std::shared_ptr<qvsettings::IStorage> GetMonitoringStorage(bool readOnly,
                                                           const std::optional<std::string>& executableDirectory)
{
    // Shares the installation's machine-wide file but works under its own key prefix. With no
    // encryption settings passed, CreateStorageTextfile fills in the default key file of the same
    // installation.
    return qvhelper::CreateStorageTextfile(
        qvsettings::StorageKindMachine,
        readOnly ? qvsettings::StorageTextfile::ModeReadOnly : qvsettings::StorageTextfile::ModeReadWrite,
        L"Monitoring\\", executableDirectory);
}

std::shared_ptr<qvsettings::IStorage> OpenGlobalConfiguration(const std::string& path)
{
    return qvhelper::OpenMainDaemonConfiguration(path);
}

}  // namespace qvclientbase
