/*
 * Measures CPU load from the differences between successive system snapshots and compares the
 * average with the policy's limit. A run takes a first snapshot as baseline, then one more after
 * each ten-second wait until kSampleCount loads are collected, and reports a single result. The
 * run's state is touched on the strand, to which ExecuteInternal, StopExecution and the timer
 * callback all move first. A run number and a cancel flag make wake-ups left from an earlier run
 * harmless.
 */
#include "monitoring/qvpelmoramonitoring/CPUCheck.h"

#include <boost/uuid/uuid_io.hpp>

#include <algorithm>

#include "foundation/qvapplog/Log.h"
#include "monitoringdata/qvproviderapi/CheckResultData.h"

namespace qvpelmoramonitoring
{

namespace MD = qvproviderapi::MonitoringData;

CPUCheck::CPUCheck(std::shared_ptr<qvmonitoringlayer::Check> definition, const boost::uuids::uuid& policyVersionId,
                   CheckResultCallback resultCallback, CheckClock clock, bool newCheck,
                   std::shared_ptr<ICPUDataProvider> provider, std::shared_ptr<qvasyncwrapper::IStrand> strand,
                   std::shared_ptr<qvasyncwrapper::IRecurringTimerFactory> timerFactory,
                   std::shared_ptr<qvasyncwrapper::IDispatcher> executor)
    : ExecutableCheck(std::move(definition), policyVersionId, std::move(resultCallback), std::move(clock), newCheck,
                      std::move(executor)),
      m_provider(std::move(provider)),
      m_strand(std::move(strand)),
      m_timerFactory(std::move(timerFactory))
{
}

// The timer callback holds the check weakly, so a pending timer does not delay this destructor;
// stopping it spares a pointless wake-up.
CPUCheck::~CPUCheck()
{
    if (m_waitTimer)
    {
        m_waitTimer->Stop();
    }
}

// Needs the check to be owned by a shared_ptr. The static cast holds because the object calling it
// is itself a CPUCheck.
std::shared_ptr<CPUCheck> CPUCheck::SharedSelf()
{
    return std::static_pointer_cast<CPUCheck>(shared_from_this());
}

void CPUCheck::ExecuteInternal(const Run& run)
{
    if (!m_strand->RunningInThisThread())
    {
        // The posted job owns the check and a copy of the run, so both outlive the caller.
        m_strand->Post([self = SharedSelf(), run]() { self->ExecuteInternal(run); });
        return;
    }
    QV_LOG_FN(qvapplog::LogLevel::Verbose, L"executing CPU check %1%, PolicyVersionID %2%",
              run.definition ? boost::uuids::to_wstring(run.definition->CheckID) : std::wstring(),
              boost::uuids::to_wstring(run.policyVersionId));
    // Samples and baseline of the previous run are dropped, or the first load would span the gap
    // between two runs. Raising m_run outdates wake-ups still in flight: one armed for run 4 is
    // ignored once m_run is 5.
    m_cancelled = false;
    m_samples.clear();
    m_previous.reset();
    m_current = run;
    ++m_run;
    PerformSnapshot(m_run);
}

void CPUCheck::PerformSnapshot(std::uint64_t run)
{
    // A wake-up may already be queued on the strand when the check is stopped or restarted, and
    // stopping the timer cannot call it back.
    if (m_cancelled || run != m_run)
    {
        return;
    }
    const auto& definition = m_current.definition;
    const boost::uuids::uuid checkId = definition ? definition->CheckID : boost::uuids::uuid{};
    const auto snapshot = m_provider->CreateSystemSnapshot();
    if (!snapshot)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"Unable to get system state information");
        ReportResult(m_current, MD::CheckResultState::EvaluationFailed, checkId, {});
        return;
    }
    // A load needs two snapshots, so the first one yields no sample: three samples take four
    // snapshots and three waits.
    if (m_previous)
    {
        const auto load = GetSystemCPULoad(*m_previous, *snapshot);
        if (!load)
        {
            // Counters that did not move give no load value at all.
            QV_LOG_FN(qvapplog::LogLevel::Error, L"CPU time counters did not advance between two snapshots");
            ReportResult(m_current, MD::CheckResultState::EvaluationFailed, checkId, {});
            return;
        }
        m_samples.push_back(*load);
        // The baseline moves forward each time, so the samples cover adjoining intervals, not ever
        // longer ones from the start.
        m_previous = snapshot;
        if (m_samples.size() >= kSampleCount)
        {
            CalculateResultAndUpdateCheckResult();
            return;
        }
    }
    else
    {
        m_previous = snapshot;
    }
    PostSnapshotWait(definition);
}

void CPUCheck::PostSnapshotWait(const std::shared_ptr<qvmonitoringlayer::Check>&)
{
    // The timer is created at the first wait and reused for later ones. It fires once per Start,
    // so each further snapshot has to arm it again.
    if (!m_waitTimer)
    {
        // The check owns the timer, so a strong pointer in the timer's callback would form a cycle
        // and keep both alive.
        const std::weak_ptr<CPUCheck> weakSelf = SharedSelf();
        m_waitTimer = m_timerFactory
                          ->CreateRecurringTimer(
                              [weakSelf]() {
                                  const auto self = weakSelf.lock();
                                  if (!self)
                                  {
                                      return;
                                  }
                                  // The run number is picked up when the timer fires and travels
                                  // with the job, so PerformSnapshot can still recognise a run
                                  // that was replaced before the strand got to it.
                                  const std::uint64_t run = self->m_armedRun.load();
                                  self->m_strand->Dispatch([weakSelf, run]() {
                                      if (const auto inner = weakSelf.lock())
                                      {
                                          inner->PerformSnapshot(run);
                                      }
                                  });
                              },
                              boost::posix_time::seconds(10),
                              {qvasyncwrapper::TimerStart::kLater, qvasyncwrapper::TimerRepeat::kOnce,
                               qvasyncwrapper::TimerPace::kAfterCallback})
                          .as_nullable();
    }
    // Stored before Start, so that the callback cannot read the number of an earlier run.
    m_armedRun.store(m_run);
    m_waitTimer->Start();
}

// Load is the share of the interval that was not idle. If idle time grows by 750 while total time
// grows by 1000, the result is (1 - 0.75) * 100 = 25 percent.
std::optional<double> CPUCheck::GetSystemCPULoad(const CPUSnapshot& previous, const CPUSnapshot& current)
{
    const double deltaIdle = static_cast<double>(current.IdleTime) - static_cast<double>(previous.IdleTime);
    const double deltaMachine = static_cast<double>(current.TotalTime) - static_cast<double>(previous.TotalTime);
    // Covers a total that stood still, which would divide by zero, and one that went backwards.
    // Converting before subtracting keeps a backward step negative instead of wrapping round.
    if (!(deltaMachine > 0.0))
    {
        return std::nullopt;
    }
    const double load = (1.0 - deltaIdle / deltaMachine) * 100.0;
    QV_LOG_FN(qvapplog::LogLevel::Verbose, L"ActiveCPUTimePercentage %1%, DeltaIdleTime: %2%, DeltaMachineTime: %3%",
              load, deltaIdle, deltaMachine);
    return load;
}

void CPUCheck::CalculateResultAndUpdateCheckResult()
{
    const auto& definition = m_current.definition;
    const boost::uuids::uuid checkId = definition ? definition->CheckID : boost::uuids::uuid{};
    // The cast gives null both for a missing definition and for one of another check type, so this
    // one test handles both.
    const auto* cpuDefinition = dynamic_cast<const qvmonitoringlayer::CPUCheckDefinition*>(definition.get());
    if (!cpuDefinition)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"not a CPU check definition");
        ReportResult(m_current, MD::CheckResultState::EvaluationFailed, checkId, {});
        return;
    }
    double sum = 0.0;
    double maximum = 0.0;
    for (const double sample : m_samples)
    {
        sum += sample;
        maximum = std::max(maximum, sample);
    }
    // There is at least one sample here, because the caller has just added one. Samples 20, 40 and
    // 60 give an average of 40 and a maximum of 60.
    double average = sum / static_cast<double>(m_samples.size());
    // When averaging applies, the maximum becomes the highest since the last reset: a stored peak
    // of 75 beats this run's 60. The run's average is fed into the running one, whose result
    // replaces it. Otherwise the run reports its own figures and leaves the stored ones alone.
    if (UsesAverage(*cpuDefinition) && IsCurrent(m_current))
    {
        const double peak = std::max(m_peak.load(), maximum);
        m_peak.store(peak);
        maximum = peak;
        average = AddToAverage(m_current, average);
    }
    MD::CPUCheckResultData data;
    data.AverageUsage = average;
    data.MaxUsage = maximum;

    std::uint32_t state = MD::CheckResultState::Ok;
    // The average alone decides the state; the maximum is just reported. Reaching the limit
    // already fails: with a limit of 80, 79.9 is Ok and 80 is Failing.
    if (average < static_cast<double>(cpuDefinition->AverageLoad))
    {
        QV_LOG_FN(qvapplog::LogLevel::Verbose,
                  L"CPU usage %1% %% which does not exceed policy load "
                  L"%2% %%",
                  average, cpuDefinition->AverageLoad);
    }
    else
    {
        state = MD::CheckResultState::Failing;
        QV_LOG_FN(qvapplog::LogLevel::Warning, L"CPU usage %1% %% exceeds policy load %2% %%", average,
                  cpuDefinition->AverageLoad);
    }
    ReportResult(m_current, state, checkId, MD::ToByteArray(data));
}

void CPUCheck::StopExecution(bool removed)
{
    if (!m_strand->RunningInThisThread())
    {
        m_strand->Post([self = SharedSelf(), removed]() { self->StopExecution(removed); });
        return;
    }
    QV_LOG(qvapplog::LogLevel::Verbose, L"CPUCheck::StopExecutionInternal(): Cancelling check");
    // Set for a snapshot job that is already queued, which stopping the timer does not remove.
    // ExecuteInternal clears the flag again for the next run.
    m_cancelled = true;
    if (m_waitTimer)
    {
        m_waitTimer->Stop();
        m_waitTimer.reset();
    }
    // A cancelled run ends without ReportResult, so the busy mark is cleared here.
    ClearBusy();
}

void CPUCheck::ResetAverage()
{
    // The peak is reset together with the base class's average, so that both figures cover the
    // same period.
    m_peak.store(0.0);
    ExecutableCheck::ResetAverage();
}

}  // namespace qvpelmoramonitoring
