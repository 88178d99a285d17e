#pragma once

// The settings object behind the seams that the lower subsystems own: the
// foundation's settings access and property declarer (logging settings,
// start-up information) and the IPC layer's settings reader and property
// declarer. Their value types are prefixes of PropertyValue, so values
// convert by alternative index; a value of another kind reads as empty.
//
// Thread safety: as the settings object; the adapter adds no state.

#include <memory>

#include "foundation/qvsettingsapi/IPropertyDeclarer.h"
#include "foundation/qvsettingsapi/ISettingsAccess.h"
#include "ipc/qvinterprocessbase/IIpcPropertyDeclarer.h"
#include "ipc/qvinterprocessbase/IIpcSettingsReader.h"
#include "settings/qvsettings/Settings.h"

namespace qvsettings
{

class SettingsAccessAdapter : public qvsettingsapi::ISettingsAccess,
                              public qvsettingsapi::IPropertyDeclarer,
                              public qvinterprocessbase::IIpcSettingsReader,
                              public qvinterprocessbase::IIpcPropertyDeclarer
{
public:
    explicit SettingsAccessAdapter(std::shared_ptr<Settings> settings);

    // qvsettingsapi::ISettingsAccess and qvinterprocessbase::IIpcSettingsReader
    bool GetBool(const std::wstring& key) override;
    std::int32_t GetInt(const std::wstring& key) override;
    std::wstring GetString(const std::wstring& key) override;
    qvsettingsapi::SettingValue GetDefaultValue(const std::wstring& key) override;
    qvsettingsapi::SettingValue GetValue(const std::wstring& key) override;
    // The general setter with skipSave false, changed by the user.
    bool SetValue(const std::wstring& key, const qvsettingsapi::SettingValue& value) override;
    std::uint32_t GetClientIDAsUInt() override;
    qvstd::ByteArray GetByteArray(const std::wstring& key) override;

    // qvsettingsapi::IPropertyDeclarer
    void DeclareProperty(const std::wstring& key, const qvsettingsapi::SettingValue& defaultValue,
                         std::uint64_t flags) override;
    // qvinterprocessbase::IIpcPropertyDeclarer
    void DeclareProperty(const std::wstring& key, const qvinterprocessbase::IpcPropertyValue& defaultValue,
                         std::uint64_t flags) override;

    static PropertyValue ToPropertyValue(const qvsettingsapi::SettingValue& value);
    static PropertyValue ToPropertyValue(const qvinterprocessbase::IpcPropertyValue& value);
    static qvsettingsapi::SettingValue ToSettingValue(const PropertyValue& value);

    const std::shared_ptr<Settings>& GetSettings() const { return m_settings; }

private:
    const std::shared_ptr<Settings> m_settings;
};

}  // namespace qvsettings
