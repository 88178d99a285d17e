#pragma once

// Where the settings text files of the installation lie, and the makers of
// the storages over them.
//
// The installation directory is the executable's directory without its
// trailing "/", or that directory's parent when its last component is
// exactly "bin". Every function that depends on it takes the executable's
// directory as an optional argument (the running executable's when absent).

#include <memory>
#include <optional>
#include <string>

#include "settings/qvsettings/IStorage.h"
#include "settings/qvsettings/IStorageTextfileConfiguration.h"
#include "settings/qvsettings/StorageEncrypter.h"
#include "settings/qvsettings/StorageTextfile.h"

namespace qvhelper
{

// The main daemon's global configuration file, read only.
inline constexpr const char* kMainDaemonGlobalConfigPath = "/opt/quorvantis/config/global.conf";

// UTF-8, without trailing "/"; `executableDirectory` may end in "/".
std::string GetInstallationDirectory(const std::optional<std::string>& executableDirectory = std::nullopt);
// "<installation>/config/global.conf"
std::string GetMachineSettingsPath(const std::optional<std::string>& executableDirectory = std::nullopt);
// "<installation>/config/settings.key": the key blob of the built-in-key
// scheme of encrypted values.
std::string GetDefaultSettingsKeyFilePath(const std::optional<std::string>& executableDirectory = std::nullopt);

// Kind 1: the machine-wide file of the installation; kind 2: the per-user
// client configuration file. Other kinds have no path (empty).
class StorageConfigurationLin : public qvsettings::IStorageTextfileConfiguration
{
public:
    explicit StorageConfigurationLin(int kind, std::optional<std::string> executableDirectory = std::nullopt);

    int GetStorageKind() const override { return m_kind; }
    std::string GetFilePath() const override;

private:
    const int m_kind;
    const std::optional<std::string> m_executableDirectory;
};

// A storage over the machine-wide (kind 1) or per-user (kind 2) file.
std::unique_ptr<qvsettings::StorageTextfile> CreateStorageTextfile(
    int kind, int mode, const std::wstring& keyPrefix,
    const std::optional<std::string>& executableDirectory = std::nullopt,
    qvsettings::StorageEncryptionSettings encryption = {});

// A new read-only view (kind 3, no prefix) of the main daemon's global
// configuration file, opened.
std::shared_ptr<qvsettings::IStorage> OpenMainDaemonConfiguration(
    const std::string& path = kMainDaemonGlobalConfigPath);

}  // namespace qvhelper
