/*
 * Declares the software source for machines with rpm, together with the query format its parsing
 * relies on. Cancel goes to the same runner that GetSoftwareProducts uses for its query.
 */
#pragma once

// Every package rpm lists, sorted by name ignoring case.
//
// Thread safety: see ILinuxSoftwareDataProvider.

#include <memory>

#include "assettracking/qvassettracking/ILinuxSoftwareDataProvider.h"
#include "assettracking/qvassettracking/IToolRunner.h"
#include "assettracking/qvassettracking/ToolSettings.h"

namespace qvassettracking
{

// The doubled backslashes leave \t and \n for rpm to expand. ParsePackageLine assigns fields by
// position, so their order must match PackageRecord.
inline constexpr const char* kRpmQueryFormat = "%{NAME}\\t%{VERSION}\\t%{ARCH}\\t%{VENDOR}\\t%{SUMMARY}\\n";

class RpmSoftwareDataProvider final : public ILinuxSoftwareDataProvider
{
public:
    RpmSoftwareDataProvider(std::shared_ptr<IToolRunner> runner, ToolSettings tools);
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
