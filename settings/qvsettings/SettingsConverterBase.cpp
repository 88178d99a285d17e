/*
 * Translates received setting names to local keys through one map, filled by AddConversion and
 * read by both convert methods, which pass value and flag on unchanged.
 */
#include "settings/qvsettings/SettingsConverterBase.h"

#include "foundation/qvstd/StringConversion.h"

namespace qvsettings
{

void SettingsConverterBase::AddConversion(std::string_view receivedName, const std::wstring& localKey)
{
    m_conversions[qvstd::Utf8ToWideChecked(receivedName, false)] = localKey;
}

ConversionList SettingsConverterBase::ConvertSetting(const std::wstring& name, const PropertyValue& value, int flag)
{
    const auto it = m_conversions.find(name);
    if (it == m_conversions.end())
    {
        return {};
    }
    return {ConversionEntry{it->second, value, flag}};
}

ConversionList SettingsConverterBase::ConvertPolicySetting(const std::wstring& name, const PropertyValue& value,
                                                           int flag, const std::optional<boost::uuids::uuid>&)
{
    // Policy settings use the same map; the policy version has no influence on the result.
    return ConvertSetting(name, value, flag);
}

}  // namespace qvsettings
