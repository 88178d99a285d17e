/*
 * Builds the capability set on the first call and returns that same set afterwards.
 */
#include "foundation/qvclientbase/LocalRosterFeatures.h"

namespace qvclientbase
{

qvserverapi::IRoster::RosterFeaturesAccessor GetLocalRosterFeatures()
{
    // Initialised once, even when several threads make the first call together.
    static const qvserverapi::IRoster::RosterFeaturesAccessor features = qvedition::BuildServiceCapabilitySet();
    return features;
}

}  // namespace qvclientbase
