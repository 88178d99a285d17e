#pragma once

// The installed-package list of the machine. nullopt means "unavailable
// this run" (a package tool failed, timed out or is missing): the caller
// must not take it for "nothing installed", which would read as every
// package removed.
//
// Thread safety: the tool-running implementations hold no state; calls
// block while the tools run.

#include <optional>

#include "monitoringdata/qvmonitoringlayer/SSoftwareProduct.h"

namespace qvassettracking
{

class ILinuxSoftwareDataProvider
{
public:
    virtual ~ILinuxSoftwareDataProvider() = default;
    virtual std::optional<qvmonitoringlayer::SSoftwareProducts> GetSoftwareProducts() = 0;
    // Ends the tools of a call in progress and fails every later call
    // without running them (IToolRunner::Cancel); any thread, never blocks.
    virtual void Cancel() {}
};

}  // namespace qvassettracking
