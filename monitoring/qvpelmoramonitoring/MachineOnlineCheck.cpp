/*
 * Passes a machine-online definition on to the shared registration instead of measuring anything
 * itself. ExecuteInternal dispatches Register to the registration's strand and ends the run
 * without waiting for it. Register drops runs that are no longer current and repeats of what it
 * last handed over, then updates the entry. StopExecution takes the entry out when the check has
 * left the policy.
 */
#include "monitoring/qvpelmoramonitoring/MachineOnlineCheck.h"

#include <boost/date_time/posix_time/time_formatters.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvpelmoramonitoring
{

MachineOnlineCheck::MachineOnlineCheck(std::shared_ptr<qvmonitoringlayer::Check> definition,
                                       const boost::uuids::uuid& policyVersionId, CheckResultCallback resultCallback,
                                       CheckClock clock, bool newCheck,
                                       std::shared_ptr<MachineOnlineRegistration> registration,
                                       std::shared_ptr<qvasyncwrapper::IDispatcher> executor)
    : ExecutableCheck(std::move(definition), policyVersionId, std::move(resultCallback), std::move(clock), newCheck,
                      std::move(executor)),
      m_registration(std::move(registration))
{
}

void MachineOnlineCheck::ExecuteInternal(const Run& run)
{
    // Null when the definition is missing or of another type; the run is then only logged and
    // closed.
    const auto online = std::dynamic_pointer_cast<qvmonitoringlayer::MachineOnlineCheckDefinition>(run.definition);
    const boost::uuids::uuid checkId = run.definition ? run.definition->CheckID : boost::uuids::uuid{};
    QV_LOG_FN(qvapplog::LogLevel::Verbose,
              L"executing MachineOnline check %1%, PolicyVersionID %2%, "
              L"GracePeriod %3%",
              boost::uuids::to_wstring(checkId), boost::uuids::to_wstring(run.policyVersionId),
              online && online->GracePeriod
                  ? qvstd::Utf8ToWide(boost::posix_time::to_simple_string(*online->GracePeriod))
                  : std::wstring(L"--"));
    if (online && m_registration)
    {
        // Decided on the registration's strand, where a removal of the check
        // also lands: an entry of a run that a stop overtook must not come
        // back after the removal took it out.
        const std::weak_ptr<MachineOnlineCheck> weakSelf =
            std::static_pointer_cast<MachineOnlineCheck>(shared_from_this());
        m_registration->GetStrand()->Dispatch([weakSelf, online, run]() {
            if (const auto self = weakSelf.lock())
            {
                self->Register(online, run);
            }
        });
    }
    // The run is closed even if the dispatched registration has not happened yet, as there is no
    // result to wait for.
    ClearBusy(run);
}

void MachineOnlineCheck::Register(const std::shared_ptr<qvmonitoringlayer::MachineOnlineCheckDefinition>& online,
                                  const Run& run)
{
    // Tested here and not before the dispatch, since a stop can fall between the two; a run it
    // overtook leaves both the remembered version and the entries as they were.
    if (!IsCurrent(run))
    {
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(m_registeredMutex);
        // Both parts must match for a repeat to be skipped. The definition is compared by pointer,
        // so a new object with equal contents counts as a change, as does the same object under a
        // new policy version.
        if (m_registeredVersion == run.policyVersionId && m_registeredDefinition == run.definition)
        {
            return;
        }
        m_registeredVersion = run.policyVersionId;
        m_registeredDefinition = run.definition;
    }
    // Called after the lock is released, so the mutex is not held while a request is built and
    // sent. Being on the strand already, the update does not have to be posted.
    m_registration->UpdateRegistration(online, run.policyVersionId);
}

void MachineOnlineCheck::StopExecution(bool removed)
{
    const auto definition = GetDefinition();
    const boost::uuids::uuid checkId = definition ? definition->CheckID : boost::uuids::uuid{};
    QV_LOG_FN(qvapplog::LogLevel::Verbose, L"CheckID %1% %2% unassigned", boost::uuids::to_wstring(checkId),
              removed ? L"was" : L"was not");
    // When the check is merely stopped and still assigned, its entry stays, so the daemon keeps
    // the registration.
    if (removed && m_registration)
    {
        m_registration->RemoveRegistration(checkId);
    }
    ClearBusy();
}

}  // namespace qvpelmoramonitoring
