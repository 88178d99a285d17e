#pragma once

// The packages installed by hand ("apt-mark showmanual") that dpkg reports
// as installed, in dpkg-query's order.
//
// Thread safety: see ILinuxSoftwareDataProvider.

#include <memory>

#include "assettracking/qvassettracking/ILinuxSoftwareDataProvider.h"
#include "assettracking/qvassettracking/IToolRunner.h"
#include "assettracking/qvassettracking/ToolSettings.h"

namespace qvassettracking
{

// The dpkg-query format: the status word first, then the five fields.
inline constexpr const char* kDpkgQueryFormat =
    "${db:Status-Status}\\t${Package}\\t${Version}\\t${Architecture}\\t${Maintainer}\\t${binary:Summary}\\n";

class DebianSoftwareDataProvider final : public ILinuxSoftwareDataProvider
{
public:
    DebianSoftwareDataProvider(std::shared_ptr<IToolRunner> runner, ToolSettings tools);
    std::optional<qvmonitoringlayer::SSoftwareProducts> GetSoftwareProducts() override;

private:
    const std::shared_ptr<IToolRunner> m_runner;
    const ToolSettings m_tools;
};

}  // namespace qvassettracking
