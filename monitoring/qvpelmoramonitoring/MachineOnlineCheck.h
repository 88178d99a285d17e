#pragma once

// Machine-online check (type 11): produces no result here. It hands its
// definition to the machine-online registration whenever it runs with a
// policy version, or a definition, it has not registered yet, and withdraws
// the registration when it leaves the policy.

#include <memory>
#include <mutex>

#include "monitoring/qvpelmoramonitoring/ExecutableCheck.h"
#include "monitoring/qvpelmoramonitoring/MachineOnlineRegistration.h"

namespace qvpelmoramonitoring
{

class MachineOnlineCheck : public ExecutableCheck
{
public:
    MachineOnlineCheck(std::shared_ptr<qvmonitoringlayer::Check> definition, const boost::uuids::uuid& policyVersionId,
                       CheckResultCallback resultCallback, CheckClock clock, bool newCheck,
                       std::shared_ptr<MachineOnlineRegistration> registration,
                       std::shared_ptr<qvasyncwrapper::IDispatcher> executor = nullptr);

    void ExecuteInternal(const Run& run) override;
    void StopExecution(bool removed) override;

private:
    // On the registration's strand.
    void Register(const std::shared_ptr<qvmonitoringlayer::MachineOnlineCheckDefinition>& online, const Run& run);

    const std::shared_ptr<MachineOnlineRegistration> m_registration;
    std::mutex m_registeredMutex;
    // What this object last handed to the registration; a new version or a
    // changed definition (same version) registers again.
    boost::uuids::uuid m_registeredVersion{};
    std::shared_ptr<qvmonitoringlayer::Check> m_registeredDefinition;
};

}  // namespace qvpelmoramonitoring
