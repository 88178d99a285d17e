/*
 * Runs one rpm query over the installed packages and turns its text into products: lines become
 * package records, which are sorted and then reduced to name, vendor and version.
 */
#include "assettracking/qvassettracking/RpmSoftwareDataProvider.h"

#include "assettracking/qvassettracking/PackageList.h"
#include "foundation/qvapplog/Log.h"

namespace qvassettracking
{

RpmSoftwareDataProvider::RpmSoftwareDataProvider(std::shared_ptr<IToolRunner> runner, ToolSettings tools)
    : m_runner(std::move(runner)), m_tools(std::move(tools))
{
}

std::optional<qvmonitoringlayer::SSoftwareProducts> RpmSoftwareDataProvider::GetSoftwareProducts()
{
    const std::string program = m_tools.Find("rpm");
    // A missing program or runner is treated like a failed run: the result is nullopt, which
    // callers can tell from an empty package list.
    const auto output = (program.empty() || !m_runner)
                            ? std::nullopt
                            : m_runner->Run({program, "-q", "-a", "--qf", kRpmQueryFormat}, m_tools.packageTimeout);
    if (!output)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error,
                  L"rpm failed or is missing; software inventory "
                  L"unavailable this run");
        return std::nullopt;
    }
    auto records = ReadPackageList(*output);
    SortByNameIgnoringCase(records);
    return ToSoftwareProducts(records);
}

}  // namespace qvassettracking
