#pragma once

// Turns settings and policy entries named the way the server names them
// into the product line's local keys: seventeen direct renames and nine
// special conversions (integers that decide one or two keys, JSON texts that
// fill several). A value of the wrong kind for a special conversion raises
// std::bad_variant_access to the caller.
//
// Thread safety: no state besides the map filled at construction.

#include "settings/qvsettings/SettingsConverterBase.h"

namespace qvclientbase
{

class ClientSettingsConverter : public qvsettings::SettingsConverterBase
{
public:
    ClientSettingsConverter();

    qvsettings::ConversionList ConvertSetting(const std::wstring& name, const qvsettings::PropertyValue& value,
                                              int flag) override;

    // The "AccessControlIncoming" conversion.
    static qvsettings::ConversionList ParseIncomingRCAccessControls(const qvsettings::PropertyValue& value, int flag);
};

}  // namespace qvclientbase
