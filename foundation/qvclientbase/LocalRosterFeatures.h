#pragma once

#include "foundation/qvserverapi/IRoster.h"

namespace qvclientbase
{

// This service's capability set, built on first use and kept. Thread-safe.
qvserverapi::IRoster::RosterFeaturesAccessor GetLocalRosterFeatures();

}  // namespace qvclientbase
