#pragma once

// Conversion of settings received from the main daemon into local keys.

#include <boost/uuid/uuid.hpp>
#include <optional>
#include <string>
#include <vector>

#include "settings/qvsettings/PropertyValue.h"

namespace qvsettings
{

// One converted setting: the local key, its value and the enforced flag.
struct ConversionEntry
{
    std::wstring key;
    PropertyValue value;
    int flag = 0;
};

using ConversionList = std::vector<ConversionEntry>;

class ISettingsConverter
{
public:
    virtual ~ISettingsConverter() = default;

    // An empty list: the name is not known.
    virtual ConversionList ConvertSetting(const std::wstring& name, const PropertyValue& value, int flag) = 0;
    // `policyVersion`: the version id of the policy carrying the setting.
    virtual ConversionList ConvertPolicySetting(const std::wstring& name, const PropertyValue& value, int flag,
                                                const std::optional<boost::uuids::uuid>& policyVersion) = 0;
};

}  // namespace qvsettings
