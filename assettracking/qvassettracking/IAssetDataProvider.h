#pragma once

// The inventory reader: system information, hardware and the installed
// software. The scheduler calls it on its worker thread at every
// collection.
//
// Thread safety: implementations keep no state between calls but what spares
// a tool whose answer cannot have changed; one caller at a time per object,
// except Cancel, which may come from any thread while a call runs.

#include <boost/filesystem/path.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "monitoringdata/qvmonitoringlayer/SHardwareInformation.h"
#include "monitoringdata/qvmonitoringlayer/SSoftwareProduct.h"
#include "monitoringdata/qvmonitoringlayer/SSystemInformation.h"

namespace qvassettracking
{

class IAssetDataProvider
{
public:
    using SoftwareCallback = std::function<void(const qvmonitoringlayer::SSoftwareProducts&)>;

    virtual ~IAssetDataProvider() = default;

    virtual bool PrepareEnumeration() = 0;
    virtual qvmonitoringlayer::SSystemInformation GetSystemInformation() = 0;
    virtual qvmonitoringlayer::SHardwareInformation GetHardwareInformation() = 0;
    // The records of one inventory run: nullopt when a step of it failed (a
    // tool that is there failed or was killed, a file that is there could
    // not be read), so that what could not be read this run is never taken
    // for a change of the machine. By default the records above.
    virtual std::optional<qvmonitoringlayer::SSystemInformation> CollectSystemInformation()
    {
        return GetSystemInformation();
    }
    virtual std::optional<qvmonitoringlayer::SHardwareInformation> CollectHardwareInformation()
    {
        return GetHardwareInformation();
    }
    // Calls `callback` once, on the calling thread, with the list; not at
    // all when the list is unavailable this run (a package tool failed).
    virtual void EnumerateSoftwareProducts(const SoftwareCallback& callback,
                                           const boost::filesystem::path& directory) = 0;
    // For good: kills the tools of a call in progress, which then returns
    // what it has without them, and every later tool run fails at once
    // (the owner stops and must not wait for a tool). Never blocks.
    virtual void Cancel() {}

    // The Linux provider with the package-list provider of the installed
    // package manager; never empty.
    static std::unique_ptr<IAssetDataProvider> Factory();
};

}  // namespace qvassettracking
