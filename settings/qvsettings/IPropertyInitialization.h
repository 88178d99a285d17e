#pragma once

// Declares a setting with its default value and flag word; every
// registration function takes it.

#include <string>

#include "settings/qvsettings/PropertyFlags.h"
#include "settings/qvsettings/PropertyValue.h"

namespace qvsettings
{

class IPropertyInitialization
{
public:
    virtual ~IPropertyInitialization() = default;

    // Declaring a key again replaces its flags and default and drops its
    // earlier observers and verify functions.
    virtual void RegisterProperty(const std::wstring& key, const PropertyValue& defaultValue, PropertyFlags flags) = 0;
};

}  // namespace qvsettings
