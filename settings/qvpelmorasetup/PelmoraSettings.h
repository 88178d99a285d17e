#pragma once

// The product line's settings object: role 4, the client converter first in
// the converter list, the allow-list of keys the main daemon may set over
// IPC, and cached reads of "ClientID" and "Version".
//
// Thread safety: as the settings object; the cached client id is guarded by
// a mutex, the cached version by a read-write lock. Observers run on the
// thread that changes a value.

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "settings/qvsettings/Settings.h"

namespace qvpelmorasetup
{

class PelmoraSettings : public qvsettings::Settings
{
public:
    // `executableDirectory` locates the installation's settings file (the
    // running executable's directory when absent).
    PelmoraSettings(std::wstring text, qvsettings::PropertyFlags scope, ConverterList extraConverters,
                    const std::optional<std::string>& executableDirectory = std::nullopt);
    ~PelmoraSettings() override;

    // Sets allow-listed keys ("Is_Logged_In", "CurlVerboseLogging",
    // "ClientIdOfSession", "ClientStatisticsDebug", "UseTestMasterKeys")
    // through the general setter, changed by logic; ignores every other key.
    void SetPropertyFromIpc(const std::wstring& key, const qvsettings::PropertyValue& current,
                            const qvsettings::PropertyValue& value) override;

    void RegisterForClientIDChange();
    void RegisterForVersionChange();

    std::uint32_t GetClientID() override;
    std::uint32_t GetClientIDAsUInt() override;
    std::wstring GetVersion() override;

    // "MaxPelmoraLogfileSize", "DownloadEnvironment" and "ReleaseType";
    // `extraFlags` is ORed into their flag words.
    static void RegisterServiceProperties(qvsettings::IPropertyInitialization& init, std::int32_t downloadEnvironment,
                                          qvsettings::PropertyFlags extraFlags);

    static bool IsOnAllowList(const std::wstring& key);

protected:
    void SetFromIpc(const std::wstring& key, const qvsettings::PropertyValue& value);

private:
    void UpdateClientIdCache();
    void UpdateVersionCache();

    std::mutex m_clientIdMutex;
    std::uint32_t m_clientId = 0;
    std::wstring m_version;
    std::shared_mutex m_versionLock;
    qvsettings::ObserverConnection m_clientIdConnection;
    qvsettings::ObserverConnection m_versionConnection;
};

}  // namespace qvpelmorasetup
