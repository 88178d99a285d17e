#pragma once

// An in-memory stand-in for the settings object as foundation code sees it
// (qvsettingsapi::ISettingsAccess), which also records declarations
// (qvsettingsapi::IPropertyDeclarer). Declared defaults are the default
// values; set values override them. Observers of a key run on the setting
// thread after the value is stored, with no lock held, before SetValue
// returns, as the settings object's observers do.
//
// Thread-safe.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/qvsettingsapi/IPropertyDeclarer.h"
#include "foundation/qvsettingsapi/ISettingsAccess.h"

namespace qvtesting
{

class InMemorySettings : public qvsettingsapi::ISettingsAccess, public qvsettingsapi::IPropertyDeclarer
{
public:
    struct Declaration
    {
        std::wstring key;
        qvsettingsapi::SettingValue defaultValue;
        std::uint64_t flags = 0;
    };
    using Observer = std::function<void(const qvsettingsapi::SettingValue&)>;

    // The logging keys with the defaults the settings subsystem declares.
    static std::shared_ptr<InMemorySettings> WithLoggingDefaults();

    bool GetBool(const std::wstring& key) override;
    std::int32_t GetInt(const std::wstring& key) override;
    std::wstring GetString(const std::wstring& key) override;
    qvsettingsapi::SettingValue GetDefaultValue(const std::wstring& key) override;
    qvsettingsapi::SettingValue GetValue(const std::wstring& key) override;
    bool SetValue(const std::wstring& key, const qvsettingsapi::SettingValue& value) override;
    std::uint32_t GetClientIDAsUInt() override;

    void DeclareProperty(const std::wstring& key, const qvsettingsapi::SettingValue& defaultValue,
                         std::uint64_t flags) override;

    // Stores a value without running observers (test set-up).
    void Preset(const std::wstring& key, const qvsettingsapi::SettingValue& value);
    void Observe(const std::wstring& key, Observer observer);

    std::vector<Declaration> Declarations() const;
    // How often SetValue was called for the key.
    int SetCount(const std::wstring& key) const;

private:
    mutable std::mutex mutex_;
    std::map<std::wstring, qvsettingsapi::SettingValue> defaults_;
    std::map<std::wstring, qvsettingsapi::SettingValue> values_;
    std::multimap<std::wstring, Observer> observers_;
    std::vector<Declaration> declarations_;
    std::map<std::wstring, int> setCounts_;
};

}  // namespace qvtesting
