#include "settings/qvpelmorasetup/PelmoraSettings.h"

#include <array>

#include "foundation/qvsystem/CurrentProcess.h"
#include "ipc/qvinterprocessbase/IpcProperties.h"
#include "settings/qvclientbase/ClientSettingsConverter.h"
#include "settings/qvhelper/StorageConfigurationLin.h"

namespace qvpelmorasetup
{
namespace
{

qvsettings::Settings::ConverterList WithClientConverterFirst(qvsettings::Settings::ConverterList extra)
{
    qvsettings::Settings::ConverterList converters;
    converters.push_back(std::make_shared<qvclientbase::ClientSettingsConverter>());
    for (auto& converter : extra)
    {
        converters.push_back(std::move(converter));
    }
    return converters;
}

}  // namespace

PelmoraSettings::PelmoraSettings(std::wstring text, qvsettings::PropertyFlags scope, ConverterList extraConverters,
                                 const std::optional<std::string>& executableDirectory)
    : Settings(std::move(text), scope, WithClientConverterFirst(std::move(extraConverters)), qvsystem::IsRootUser(),
               qvsettings::SettingsRole::Role4,
               qvhelper::CreateStorageTextfile(qvsettings::StorageKindMachine,
                                               qvsettings::StorageTextfile::ModeReadOnly, L"", executableDirectory))
{
}

PelmoraSettings::~PelmoraSettings()
{
    // The observers refer to this object: end them before its members go.
    m_clientIdConnection.reset();
    m_versionConnection.reset();
}

bool PelmoraSettings::IsOnAllowList(const std::wstring& key)
{
    static const std::array<const wchar_t*, 5> kAllowed = {qvinterprocessbase::IpcSettingKeys::kIsLoggedIn,
                                                           L"CurlVerboseLogging", L"ClientIdOfSession",
                                                           L"ClientStatisticsDebug", L"UseTestMasterKeys"};
    for (const wchar_t* allowed : kAllowed)
    {
        if (key == allowed)
        {
            return true;
        }
    }
    return false;
}

void PelmoraSettings::SetPropertyFromIpc(const std::wstring& key, const qvsettings::PropertyValue&,
                                         const qvsettings::PropertyValue& value)
{
    if (IsOnAllowList(key))
    {
        SetFromIpc(key, value);
    }
}

void PelmoraSettings::SetFromIpc(const std::wstring& key, const qvsettings::PropertyValue& value)
{
    // A value of the wrong kind is refused (and logged) by the setter.
    SetValue(key, value, false, qvsettings::PropertyChangedBy::Logic);
}

void PelmoraSettings::RegisterForClientIDChange()
{
    m_clientIdConnection = RegisterObserverForIntProperty(
        L"ClientID", [this](const std::wstring&, std::int32_t) { UpdateClientIdCache(); }, qvsettings::TriggerOnChange);
    UpdateClientIdCache();
}

void PelmoraSettings::RegisterForVersionChange()
{
    m_versionConnection = RegisterObserverForStringProperty(
        L"Version", [this](const std::wstring&, const std::wstring&) { UpdateVersionCache(); },
        qvsettings::TriggerOnChange);
    UpdateVersionCache();
}

void PelmoraSettings::UpdateClientIdCache()
{
    const auto id = static_cast<std::uint32_t>(GetInt(L"ClientID"));
    std::lock_guard lock(m_clientIdMutex);
    m_clientId = id;
}

void PelmoraSettings::UpdateVersionCache()
{
    std::wstring version = GetString(L"Version");
    std::unique_lock lock(m_versionLock);
    m_version = std::move(version);
}

std::uint32_t PelmoraSettings::GetClientID()
{
    std::lock_guard lock(m_clientIdMutex);
    return m_clientId;
}

std::uint32_t PelmoraSettings::GetClientIDAsUInt()
{
    return GetClientID();
}

std::wstring PelmoraSettings::GetVersion()
{
    std::shared_lock lock(m_versionLock);
    return m_version;
}

void PelmoraSettings::RegisterServiceProperties(qvsettings::IPropertyInitialization& init,
                                                std::int32_t downloadEnvironment, qvsettings::PropertyFlags extraFlags)
{
    init.RegisterProperty(L"MaxPelmoraLogfileSize", std::int32_t{20}, 0x240000001ull | extraFlags);
    init.RegisterProperty(L"DownloadEnvironment", downloadEnvironment, 0x240000601ull | extraFlags);
    init.RegisterProperty(L"ReleaseType", std::int32_t{0}, 0x240000601ull | extraFlags);
}

}  // namespace qvpelmorasetup
