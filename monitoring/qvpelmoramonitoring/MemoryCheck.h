#pragma once

// Memory check (type 9): available memory in MB against MinimumAvailable,
// optionally averaged over the runs since the last delivered result.

#include <memory>

#include "monitoring/qvpelmoramonitoring/ExecutableCheck.h"
#include "monitoring/qvpelmoramonitoring/IMemoryDataProvider.h"

namespace qvpelmoramonitoring
{

class MemoryCheck : public ExecutableCheck
{
public:
    MemoryCheck(std::shared_ptr<qvmonitoringlayer::Check> definition, const boost::uuids::uuid& policyVersionId,
                CheckResultCallback resultCallback, CheckClock clock, bool newCheck,
                std::shared_ptr<IMemoryDataProvider> provider,
                std::shared_ptr<qvasyncwrapper::IDispatcher> executor = nullptr);

    void ExecuteInternal(const Run& run) override;
    void StopExecution(bool removed) override;

private:
    const std::shared_ptr<IMemoryDataProvider> m_provider;
};

}  // namespace qvpelmoramonitoring
