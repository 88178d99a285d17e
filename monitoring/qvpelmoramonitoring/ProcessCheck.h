#pragma once

// Process check (type 10): alerts when the named process runs, or when it
// does not, as AlertOnRunning says.

#include <memory>

#include "monitoring/qvpelmoramonitoring/ExecutableCheck.h"
#include "monitoring/qvpelmoramonitoring/IProcessDataProvider.h"

namespace qvpelmoramonitoring
{

class ProcessCheck : public ExecutableCheck
{
public:
    ProcessCheck(std::shared_ptr<qvmonitoringlayer::Check> definition, const boost::uuids::uuid& policyVersionId,
                 CheckResultCallback resultCallback, CheckClock clock, bool newCheck,
                 std::shared_ptr<IProcessDataProvider> provider,
                 std::shared_ptr<qvasyncwrapper::IDispatcher> executor = nullptr);

    void ExecuteInternal(const Run& run) override;
    void StopExecution(bool removed) override;

private:
    const std::shared_ptr<IProcessDataProvider> m_provider;
};

}  // namespace qvpelmoramonitoring
