#pragma once

#include "foundation/qvedition/CapabilitySet.h"

namespace qvserverapi
{

// The roster's view of a device's capabilities.
class IRoster
{
public:
    using RosterFeaturesAccessor = qvedition::CapabilitySet;
};

}  // namespace qvserverapi
