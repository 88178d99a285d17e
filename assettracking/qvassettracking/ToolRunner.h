#pragma once

// The tool runner the service's inventory uses.
//
// Thread safety: see IToolRunner.

#include <memory>

#include "assettracking/qvassettracking/IToolRunner.h"

namespace qvassettracking
{

std::shared_ptr<IToolRunner> MakeToolRunner();

}  // namespace qvassettracking
