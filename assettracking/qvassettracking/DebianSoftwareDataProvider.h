#pragma once

// The packages installed by hand ("apt-mark showmanual") whose files dpkg
// reports on the machine, in dpkg-query's order.
//
// Thread safety: see ILinuxSoftwareDataProvider.

#include <memory>

#include "assettracking/qvassettracking/ILinuxSoftwareDataProvider.h"
#include "assettracking/qvassettracking/IToolRunner.h"
#include "assettracking/qvassettracking/ToolSettings.h"

namespace qvassettracking
{

// The dpkg-query format (dpkg writes a line feed for \n): the package's
// name, then its state and the other four fields, each on a line of its own
// after "=", which no continued line of a field begins with (see
// ReadInstalledDebianPackages).
inline constexpr const char* kDpkgQueryFormat =
    "${Package}\\n=${db:Status-Status}\\n=${Version}\\n=${Architecture}\\n=${Maintainer}\\n=${binary:Summary}\\n";

class DebianSoftwareDataProvider final : public ILinuxSoftwareDataProvider
{
public:
    DebianSoftwareDataProvider(std::shared_ptr<IToolRunner> runner, ToolSettings tools);
    std::optional<qvmonitoringlayer::SSoftwareProducts> GetSoftwareProducts() override;
    void Cancel() override
    {
        if (m_runner)
        {
            m_runner->Cancel();
        }
    }

private:
    const std::shared_ptr<IToolRunner> m_runner;
    const ToolSettings m_tools;
};

}  // namespace qvassettracking
