#pragma once

// Declares settings keys with their defaults and flag words. Registration
// functions of foundation components take it; the settings subsystem
// implements it on top of its property initialisation.

#include <cstdint>
#include <string>

#include "foundation/qvsettingsapi/SettingValue.h"

namespace qvsettingsapi
{

class IPropertyDeclarer
{
public:
    virtual ~IPropertyDeclarer() = default;

    // `flags` is the 64-bit property flag word of the settings subsystem.
    virtual void DeclareProperty(const std::wstring& key, const SettingValue& defaultValue, std::uint64_t flags) = 0;
};

}  // namespace qvsettingsapi
