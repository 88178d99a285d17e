/*
 * Runs a check on a dispatcher and decides which of its results are delivered. Start takes a
 * snapshot of definition, policy version and generation; Execute claims the busy mark for it;
 * ReportResult gates the result, delivers it and releases the mark. Stop and ReplaceDefinition
 * raise the generation, which makes earlier snapshots stale. Where both are needed,
 * m_deliveryMutex is locked before m_mutex.
 */
#include "monitoring/qvpelmoramonitoring/ExecutableCheck.h"

#include <exception>
#include <stdexcept>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvasyncwrapper/IOService.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvtimeutils/TickCount64.h"
#include "monitoringdata/qvproviderapi/RMMonitoringCommands.h"

namespace qvpelmoramonitoring
{

namespace MD = qvproviderapi::MonitoringData;

std::chrono::milliseconds CheckClock::BootClock()
{
    return std::chrono::milliseconds(qvtimeutils::GetTickCountMs());
}

ExecutableCheck::ExecutableCheck(std::shared_ptr<qvmonitoringlayer::Check> definition,
                                 const boost::uuids::uuid& policyVersionId, CheckResultCallback resultCallback,
                                 CheckClock clock, bool newCheck, std::shared_ptr<qvasyncwrapper::IDispatcher> executor)
    : m_resultCallback(std::move(resultCallback)),
      m_clock(std::move(clock)),
      m_executor(executor ? std::move(executor) : qvasyncwrapper::MakeDispatcher()),
      m_reportOptions(newCheck ? MD::kReportOptionNewPolicyCheck : 0),
      m_policyVersionId(policyVersionId),
      m_definition(std::move(definition))
{
    // The clock tests true only with both its functions set, so later code calls the callback and
    // the clocks without testing them.
    if (!m_resultCallback || !m_clock)
    {
        throw std::bad_function_call();
    }
}

ExecutableCheck::~ExecutableCheck() = default;

ExecutableCheck::Run ExecutableCheck::CurrentRun() const
{
    // The definition and the generation change under this mutex, so a snapshot cannot pair an old
    // definition with a new generation.
    const std::lock_guard<std::mutex> lock(m_mutex);
    return Run{m_definition, m_policyVersionId, m_generation.load()};
}

void ExecutableCheck::Start()
{
    auto self = shared_from_this();
    // The snapshot is taken now, not on the worker, so a stop while the run is queued makes it
    // stale. The captured pointer keeps the check alive until then.
    GetRunDispatcher().Post([self = std::move(self), run = CurrentRun()]() { self->Execute(run); });
}

void ExecutableCheck::EndGeneration()
{
    // Waits for a delivery under way. ReportResult holds this non-recursive mutex while it calls
    // the result callback, so that callback must not stop the check or replace its definition on
    // the same thread.
    const std::lock_guard<std::mutex> delivery(m_deliveryMutex);
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_generation.fetch_add(1);
}

void ExecutableCheck::Stop(bool removed)
{
    // Comes first: once the generation has ended, no earlier run can reopen the failure window or
    // add to the average cleared below.
    EndGeneration();
    {
        const std::lock_guard<std::mutex> lock(m_failureMutex);
        m_firstFailure.reset();
    }
    ResetAverage();
    StopExecution(removed);
}

void ExecutableCheck::Execute(const Run& run)
{
    // A run queued before a stop or a new definition does not run at all.
    if (!IsCurrent(run))
    {
        return;
    }
    std::uint64_t idle = 0;
    // Generations start at 1, so 0 can mean idle. A run that finds the mark taken is skipped, not
    // queued for later.
    if (!m_busyGeneration.compare_exchange_strong(idle, run.generation))
    {
        return;
    }
    // Tested again because a stop may have come between the first test and the claim, and its own
    // clearing of the mark would then have been too early.
    if (!IsCurrent(run))
    {
        ClearBusy(run);
        return;
    }
    try
    {
        // A normal return does not release the mark, since a run may still be waiting for its
        // reading; ReportResult releases it.
        ExecuteInternal(run);
    }
    catch (const std::exception& e)
    {
        // A run that throws must not leave the check busy for ever.
        QV_LOG_FN(qvapplog::LogLevel::Error, L"run failed: %1%", qvstd::Utf8ToWide(e.what()));
        ClearBusy(run);
    }
}

void ExecutableCheck::ClearBusy(const Run& run)
{
    std::uint64_t expected = run.generation;
    // If a run of generation 3 ends while the mark holds 4, the exchange fails and the newer run
    // keeps its hold.
    m_busyGeneration.compare_exchange_strong(expected, 0);
}

void ExecutableCheck::ReportResult(const Run& run, std::uint32_t state, const boost::uuids::uuid& policyCheckId,
                                   const qvstd::ByteArray& additionalData)
{
    // Declared before the delivery lock and so destroyed after it. The mark is released on every
    // way out: delivered, stale, held back, or a callback that throws.
    struct BusyGuard
    {
        ExecutableCheck& check;
        const Run& run;
        ~BusyGuard() { check.ClearBusy(run); }
    } busyGuard{*this, run};

    // Under the delivery lock from the test of the generation to the end of
    // the delivery: a stop either waits for this result or makes it stale.
    const std::lock_guard<std::mutex> delivery(m_deliveryMutex);
    if (!IsCurrent(run))
    {
        return;
    }
    // A policy update that kept the check moved its version while the run
    // measured: the result speaks for the policy in force now. A run whose
    // check was removed or modified was dropped above.
    const boost::uuids::uuid policyVersionId = GetPolicyVersionID();
    const MD::CheckResult result =
        MD::CreateCheckResult(state, m_clock.date(), policyCheckId, policyVersionId, additionalData);

    const auto& definition = run.definition;
    const bool gated = definition && IsGatedType(definition->CheckType) && definition->DurationMin != 0;
    bool deliver = true;
    bool resetForOk = false;
    if (gated)
    {
        const std::lock_guard<std::mutex> lock(m_failureMutex);
        if (state == MD::CheckResultState::Ok)
        {
            resetForOk = true;
            // One Ok closes the window, so only failures without an Ok between them add up.
            m_firstFailure.reset();
        }
        else if (state == MD::CheckResultState::Failing)
        {
            const auto now = m_clock.elapsed();
            // The first failure opens the window and is itself held back, its age being 0 minutes.
            // With DurationMin at 5, a failure 4 min 59 s later counts as 4 and is held; at 5 min
            // it is delivered.
            if (!m_firstFailure)
            {
                m_firstFailure = now;
            }
            // Whole minutes, so that no DurationMin overflows the clock's unit.
            deliver = std::chrono::duration_cast<std::chrono::minutes>(now - *m_firstFailure).count() >=
                      static_cast<std::int64_t>(definition->DurationMin);
        }
    }
    if (resetForOk)
    {
        ResetAverage();
    }
    // Leaves before the forced flag and the new-check option are used up, so they go out with the
    // first result really delivered. The average is kept as well.
    if (!deliver)
    {
        return;
    }

    bool forced = false;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        forced = m_forced;
        m_forced = false;
    }
    // fetch_and returns the options as they were before the bit was cleared, so only the first
    // delivery carries the new-check option.
    const auto options = m_reportOptions.fetch_and(~MD::kReportOptionNewPolicyCheck);
    m_resultCallback(result, forced, options);
    {
        const std::lock_guard<std::mutex> lock(m_failureMutex);
        // Delivery starts the gate over: a failure that lasts is delivered again only after a new
        // window of DurationMin minutes, counted from the next failing result.
        m_firstFailure.reset();
    }
    ResetAverage();
}

void ExecutableCheck::ResetAverage()
{
    const std::lock_guard<std::mutex> lock(m_averageMutex);
    m_average = Average{};
}

void ExecutableCheck::SetPolicyVersionID(const boost::uuids::uuid& policyVersionId)
{
    // Leaves the generation alone, unlike ReplaceDefinition, so runs in progress stay current.
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_policyVersionId = policyVersionId;
}

void ExecutableCheck::ReplaceDefinition(std::shared_ptr<qvmonitoringlayer::Check> definition,
                                        const boost::uuids::uuid& policyVersionId)
{
    const std::lock_guard<std::mutex> delivery(m_deliveryMutex);
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_definition = std::move(definition);
    m_policyVersionId = policyVersionId;
    m_forced = true;
    // A run still measuring under the old definition keeps the busy mark until it ends; a start
    // before then is skipped.
    m_generation.fetch_add(1);
}

std::shared_ptr<qvmonitoringlayer::Check> ExecutableCheck::GetDefinition() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_definition;
}

boost::uuids::uuid ExecutableCheck::GetPolicyVersionID() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_policyVersionId;
}

bool ExecutableCheck::IsForced() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_forced;
}

bool ExecutableCheck::IsGatedType(std::int32_t checkType)
{
    using namespace qvproviderapi::RMMonitoringCommands::EnumTypes;
    switch (checkType)
    {
        case HP_Antivir:
        case HP_Firewall:
        case HP_OSUpdates:
        case HP_CPU:
        case HP_Service:
        case HP_MemoryUsage:
        case HP_Process:
        case HP_OSXUpdates:
        case HP_ProcessMAC:
        case HP_NetworkTraffic:
            return true;
        // Failures of other types are delivered at once, whatever their DurationMin.
        default:
            return false;
    }
}

double ExecutableCheck::AddToAverage(const Run& run, double value)
{
    const std::lock_guard<std::mutex> lock(m_averageMutex);
    // Tested under the average's lock: a stop ends the generation before it
    // resets the average, so a value either lands before the reset or not
    // at all.
    if (!IsCurrent(run))
    {
        // The stale run gets its own value back; ReportResult will drop its result anyway.
        return value;
    }
    m_average.count += 1;
    m_average.sum += value;
    // Adding 10, 20 and 60 returns 10, 15 and 30 in turn.
    return m_average.sum / m_average.count;
}

double ExecutableCheck::GetAverage(double whenEmpty) const
{
    const std::lock_guard<std::mutex> lock(m_averageMutex);
    return m_average.count == 0 ? whenEmpty : m_average.sum / m_average.count;
}

bool ExecutableCheck::UsesAverage(const qvmonitoringlayer::Check& definition)
{
    // A definition that leaves the option unset uses no average.
    return definition.UseAverageValue.value_or(false);
}

}  // namespace qvpelmoramonitoring
