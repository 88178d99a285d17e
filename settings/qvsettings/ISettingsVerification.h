#pragma once

// Verify functions of a property: one checks every set, the other every
// value loaded from storage. An empty result refuses the value, a value
// replaces it.

#include <functional>
#include <optional>
#include <string>

#include "settings/qvsettings/PropertyValue.h"

namespace qvsettings
{

using VerifyFunction =
    std::function<std::optional<PropertyValue>(const PropertyValue& current, const PropertyValue& proposed)>;
using VerifyOnLoadFunction = std::function<std::optional<PropertyValue>(const PropertyValue& loaded)>;

class ISettingsVerification
{
public:
    virtual ~ISettingsVerification() = default;

    // A second non-empty function on a key replaces the first, logs and
    // raises std::logic_error; an empty function removes the current one.
    virtual void SetVerifyFunctionForProperty(const std::wstring& key, VerifyFunction function) = 0;
    virtual void SetVerifyOnLoadFunctionForProperty(const std::wstring& key, VerifyOnLoadFunction function) = 0;
};

}  // namespace qvsettings
