#pragma once

#include "foundation/qvversion/BuildVersion.h"

namespace qvapplog
{

// This service's build version: 1.0.9001, revision "f6a9af27345", with the
// process's edition short name.
qvversion::BuildVersion GetOwnBuildVersion();

}  // namespace qvapplog
