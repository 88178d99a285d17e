#pragma once

// Base of the product's converters: a map from received setting name to
// local key. Entries are made while the converter is built, before it is
// shared.

#include <map>
#include <string>
#include <string_view>

#include "settings/qvsettings/ISettingsConverter.h"

namespace qvsettings
{

class SettingsConverterBase : public ISettingsConverter
{
public:
    // `receivedName` is UTF-8, converted strictly (an invalid name becomes
    // the empty name). A name entered again gets the new local key.
    void AddConversion(std::string_view receivedName, const std::wstring& localKey);

    // One entry (local key, the value, the flag) when the name is known,
    // else an empty list.
    ConversionList ConvertSetting(const std::wstring& name, const PropertyValue& value, int flag) override;
    ConversionList ConvertPolicySetting(const std::wstring& name, const PropertyValue& value, int flag,
                                        const std::optional<boost::uuids::uuid>& policyVersion) override;

private:
    std::map<std::wstring, std::wstring> m_conversions;
};

}  // namespace qvsettings
