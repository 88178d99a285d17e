/*
 * Forwards settings calls to one shared Settings object and translates values on the way. SetValue
 * and both DeclareProperty overloads turn the caller's narrower variant into a PropertyValue
 * before the call; GetValue and GetDefaultValue turn the PropertyValue that comes back into a
 * SettingValue. The typed getters pass key and result straight through.
 */
#include "settings/qvsettings/SettingsAccessAdapter.h"

#include <stdexcept>

namespace qvsettings
{
namespace
{

// Serves both narrow variant types. The visitor passes the held alternative to the PropertyValue
// constructor by its static type, so an alternative added to either variant compiles only if
// PropertyValue can be built from it.
template <typename Variant>
PropertyValue FromPrefixVariant(const Variant& value)
{
    return std::visit(
        [](const auto& alternative) -> PropertyValue {
            if constexpr (std::is_same_v<std::decay_t<decltype(alternative)>, std::monostate>)
            {
                return PropertyValue();
            }
            else
            {
                return PropertyValue(alternative);
            }
        },
        value);
}

}  // namespace

SettingsAccessAdapter::SettingsAccessAdapter(std::shared_ptr<Settings> settings) : m_settings(std::move(settings))
{
    // Tests the member, because the parameter has already been moved from. The methods can then
    // use m_settings without a null test.
    if (!m_settings)
    {
        throw std::invalid_argument("SettingsAccessAdapter needs a settings object");
    }
}

PropertyValue SettingsAccessAdapter::ToPropertyValue(const qvsettingsapi::SettingValue& value)
{
    return FromPrefixVariant(value);
}

PropertyValue SettingsAccessAdapter::ToPropertyValue(const qvinterprocessbase::IpcPropertyValue& value)
{
    return FromPrefixVariant(value);
}

qvsettingsapi::SettingValue SettingsAccessAdapter::ToSettingValue(const PropertyValue& value)
{
    // Kind() names the held alternative, so the GetIf result is dereferenced unchecked. A new case
    // must pair the kind with exactly its own type.
    switch (value.Kind())
    {
        case KindInt:
            return *value.GetIf<std::int32_t>();
        case KindString:
            return *value.GetIf<std::wstring>();
        case KindBool:
            return *value.GetIf<bool>();
        default:
            // Other kinds, for example a string list, come out as an empty SettingValue, which the
            // caller cannot tell from a property that holds no value.
            return {};
    }
}

bool SettingsAccessAdapter::GetBool(const std::wstring& key)
{
    return m_settings->GetBool(key);
}

std::int32_t SettingsAccessAdapter::GetInt(const std::wstring& key)
{
    return m_settings->GetInt(key);
}

std::wstring SettingsAccessAdapter::GetString(const std::wstring& key)
{
    return m_settings->GetString(key);
}

qvsettingsapi::SettingValue SettingsAccessAdapter::GetDefaultValue(const std::wstring& key)
{
    return ToSettingValue(m_settings->GetDefaultValue(key));
}

qvsettingsapi::SettingValue SettingsAccessAdapter::GetValue(const std::wstring& key)
{
    return ToSettingValue(m_settings->GetValue(key));
}

bool SettingsAccessAdapter::SetValue(const std::wstring& key, const qvsettingsapi::SettingValue& value)
{
    return m_settings->SetValue(key, ToPropertyValue(value), false, PropertyChangedBy::User);
}

std::uint32_t SettingsAccessAdapter::GetClientIDAsUInt()
{
    return m_settings->GetClientIDAsUInt();
}

qvstd::ByteArray SettingsAccessAdapter::GetByteArray(const std::wstring& key)
{
    return m_settings->GetByteArrayPtrTuple(key);
}

void SettingsAccessAdapter::DeclareProperty(const std::wstring& key, const qvsettingsapi::SettingValue& defaultValue,
                                            std::uint64_t flags)
{
    m_settings->RegisterProperty(key, ToPropertyValue(defaultValue), flags);
}

void SettingsAccessAdapter::DeclareProperty(const std::wstring& key,
                                            const qvinterprocessbase::IpcPropertyValue& defaultValue,
                                            std::uint64_t flags)
{
    m_settings->RegisterProperty(key, ToPropertyValue(defaultValue), flags);
}

}  // namespace qvsettings
