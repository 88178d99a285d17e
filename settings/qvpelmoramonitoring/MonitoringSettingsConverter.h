#pragma once

// Turns the policy entries "Checks" and "NetworkDiscovery" into the service's
// keys "MonitoringCheckList" and "NetworkDiscoverySettings", wrapping the
// received JSON together with the policy's version id. A value that is not
// a string raises std::bad_variant_access to the caller.
//
// Thread safety: stateless.

#include "settings/qvsettings/SettingsConverterBase.h"

namespace qvpelmoramonitoring
{

class MonitoringSettingsConverter : public qvsettings::SettingsConverterBase
{
public:
    qvsettings::ConversionList ConvertPolicySetting(const std::wstring& name, const qvsettings::PropertyValue& value,
                                                    int flag,
                                                    const std::optional<boost::uuids::uuid>& policyVersion) override;
};

}  // namespace qvpelmoramonitoring
