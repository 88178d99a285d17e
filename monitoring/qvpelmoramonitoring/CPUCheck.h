#pragma once

// CPU check (type 5): six snapshots of the CPU counters ten seconds apart,
// five load values between them, their average against AverageLoad. A run
// waits on a timer, never on a blocked thread; everything of a run, from its
// start on, happens on the check's own strand, and StopExecution cancels a
// run in progress there, so a stop followed by a start restarts the check.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/qvasyncwrapper/IRecurringTimerFactory.h"
#include "foundation/qvasyncwrapper/IStrand.h"
#include "monitoring/qvpelmoramonitoring/ExecutableCheck.h"
#include "monitoring/qvpelmoramonitoring/ICPUDataProvider.h"

namespace qvpelmoramonitoring
{

class CPUCheck : public ExecutableCheck
{
public:
    static constexpr std::size_t kSampleCount = 5;

    CPUCheck(std::shared_ptr<qvmonitoringlayer::Check> definition, const boost::uuids::uuid& policyVersionId,
             CheckResultCallback resultCallback, CheckClock clock, bool newCheck,
             std::shared_ptr<ICPUDataProvider> provider, std::shared_ptr<qvasyncwrapper::IStrand> strand,
             std::shared_ptr<qvasyncwrapper::IRecurringTimerFactory> timerFactory,
             std::shared_ptr<qvasyncwrapper::IDispatcher> executor = nullptr);
    ~CPUCheck() override;

    void ExecuteInternal(const Run& run) override;
    void StopExecution(bool removed) override;
    void ResetAverage() override;
    virtual void PostSnapshotWait(const std::shared_ptr<qvmonitoringlayer::Check>& definition);

    // Load in percent between two snapshots; none when no machine time
    // passed (the value would be NaN).
    static std::optional<double> GetSystemCPULoad(const CPUSnapshot& previous, const CPUSnapshot& current);

protected:
    qvasyncwrapper::IDispatcher& GetRunDispatcher() override { return *m_strand; }

private:
    void PerformSnapshot(std::uint64_t run);
    void CalculateResultAndUpdateCheckResult();
    std::shared_ptr<CPUCheck> SharedSelf();

    const std::shared_ptr<ICPUDataProvider> m_provider;
    const std::shared_ptr<qvasyncwrapper::IStrand> m_strand;
    const std::shared_ptr<qvasyncwrapper::IRecurringTimerFactory> m_timerFactory;

    // Strand state.
    std::vector<double> m_samples;
    std::optional<CPUSnapshot> m_previous;
    bool m_cancelled = false;
    // A snapshot queued by an earlier run's timer carries its run number and
    // is ignored once a newer run began.
    std::uint64_t m_run = 0;
    // The run whose wait the timer serves, taken when it is armed: a wait
    // that ends after a restart must not count for the new run.
    std::atomic<std::uint64_t> m_armedRun{0};
    Run m_current;
    std::shared_ptr<qvasyncwrapper::IRecurringTimer> m_waitTimer;

    std::atomic<double> m_peak{0.0};
};

}  // namespace qvpelmoramonitoring
