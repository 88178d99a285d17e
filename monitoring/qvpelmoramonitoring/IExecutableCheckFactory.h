#pragma once

// Makes the executable check for a definition, with its data provider.

#include <memory>

#include "monitoring/qvpelmoramonitoring/ExecutableCheck.h"

namespace qvpelmoramonitoring
{

class IExecutableCheckFactory
{
public:
    virtual ~IExecutableCheckFactory() = default;
    // Empty when the check type is not run on this platform.
    virtual std::shared_ptr<ExecutableCheck> Create(const std::shared_ptr<qvmonitoringlayer::Check>& definition,
                                                    const boost::uuids::uuid& policyVersionId,
                                                    const CheckResultCallback& resultCallback, const CheckClock& clock,
                                                    bool newCheck) = 0;
};

}  // namespace qvpelmoramonitoring
