/*
 * Asks the provider whether a named process runs and turns the answer into a check result.
 * ExecuteInternal waits a bounded time for it: an answer in time is evaluated right there, a late
 * one by the callback given to ReadWithinTime, so both paths meet in Evaluate. The run is passed
 * along, so a result is reported for the run that asked.
 */
#include "monitoring/qvpelmoramonitoring/ProcessCheck.h"

#include <boost/uuid/uuid_io.hpp>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvpelmoramonitoring
{

namespace MD = qvproviderapi::MonitoringData;

ProcessCheck::ProcessCheck(std::shared_ptr<qvmonitoringlayer::Check> definition,
                           const boost::uuids::uuid& policyVersionId, CheckResultCallback resultCallback,
                           CheckClock clock, bool newCheck, std::shared_ptr<IProcessDataProvider> provider,
                           std::shared_ptr<qvasyncwrapper::IDispatcher> executor, ReaderLauncher launcher,
                           std::chrono::milliseconds readWait)
    : ExecutableCheck(std::move(definition), policyVersionId, std::move(resultCallback), std::move(clock), newCheck,
                      std::move(executor)),
      m_provider(std::move(provider)),
      m_launcher(ReaderLauncherOrThread(std::move(launcher))),
      m_readWait(readWait)
{
}

void ProcessCheck::ExecuteInternal(const Run& run)
{
    const auto& definition = run.definition;
    const boost::uuids::uuid checkId = definition ? definition->CheckID : boost::uuids::uuid{};
    // A null definition or one of another type yields an empty name. The lookup still goes ahead;
    // ProcessDataProviderLin answers an empty name with no value, which ends as EvaluationFailed.
    const auto* process = dynamic_cast<const qvmonitoringlayer::ProcessCheckDefinition*>(definition.get());
    const std::string name = process ? process->Process : std::string();
    const bool alertOnRunning = process && process->AlertOnRunning;
    QV_LOG_FN(qvapplog::LogLevel::Verbose,
              L"executing Process check %1% for process %2%, alert on running %3%, "
              L"PolicyVersionID %4%",
              boost::uuids::to_wstring(checkId), qvstd::Utf8ToWide(name), alertOnRunning ? 1 : 0,
              boost::uuids::to_wstring(run.policyVersionId));
    // The walk may outlast this call, so the lambdas own the check, and through it the provider,
    // and copy the run and name.
    auto self = std::static_pointer_cast<ProcessCheck>(shared_from_this());
    // Two levels of optional: an empty outer one means the wait ran out, an empty inner one that
    // the provider could not tell.
    const auto walked = ReadWithinTime<std::optional<bool>>(
        m_launcher, m_readWait, [self, name]() { return self->m_provider->IsProcessRunning(name); },
        [self, run, name, alertOnRunning](const std::optional<bool>& running) {
            self->Evaluate(run, name, alertOnRunning, running);
        });
    if (!walked)
    {
        QV_LOG_FN(qvapplog::LogLevel::Warning,
                  L"looking for process %1% did not finish within %2% ms for check %3%; the check stays busy until "
                  L"it does",
                  qvstd::Utf8ToWide(name), m_readWait.count(), boost::uuids::to_wstring(checkId));
        // No result is reported on a timeout; that is left to the late callback.
        return;
    }
    Evaluate(run, name, alertOnRunning, *walked);
}

void ProcessCheck::Evaluate(const Run& run, const std::string& name, bool alertOnRunning, std::optional<bool> running)
{
    const boost::uuids::uuid checkId = run.definition ? run.definition->CheckID : boost::uuids::uuid{};
    // Unknown must not count as "not running", or a check with alertOnRunning false would raise an
    // alert on a failed lookup.
    if (!running)
    {
        QV_LOG(qvapplog::LogLevel::Error,
               L"ProcessCheck::ExecuteInternal(): Unable to determine what processes are running on the local machine");
        ReportResult(run, MD::CheckResultState::EvaluationFailed, checkId, {});
        return;
    }
    if (*running)
    {
        QV_LOG(qvapplog::LogLevel::Verbose,
               L"ProcessCheck::ExecuteInternal(): Requested Process %1% detected running on this machine",
               qvstd::Utf8ToWide(name));
    }
    else
    {
        QV_LOG(qvapplog::LogLevel::Verbose,
               L"ProcessCheck::ExecuteInternal(): Requested Process %1% not detected running on this machine",
               qvstd::Utf8ToWide(name));
    }
    // Failing when both flags agree: alert on running and found, or alert on absence and not
    // found. With alertOnRunning true and no such process, the result is Ok.
    ReportResult(run, alertOnRunning == *running ? MD::CheckResultState::Failing : MD::CheckResultState::Ok, checkId,
                 {});
}

// Gives up the busy state without waiting for a walk still under way, whether or not the check is
// being removed.
void ProcessCheck::StopExecution(bool)
{
    ClearBusy();
}

}  // namespace qvpelmoramonitoring
