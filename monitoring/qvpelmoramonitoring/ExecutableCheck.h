#pragma once

// One check definition of the policy, run on this machine. Runs go to the
// I/O worker pool, one at a time per check (a start while a run is busy is
// skipped); each run ends in ReportResult, which holds back failing results
// of gated checks until they have failed for DurationMin minutes.
//
// A run works on the definition it was started with; its result carries
// the policy version current when it is delivered.
// Stop and ReplaceDefinition end the check's current generation of runs: a
// run of an earlier one (queued, still measuring, or reading a hung drive)
// no longer speaks for the check, so it does not run, or its result is
// dropped. Once Stop has returned, no result of an earlier run is delivered.
//
// Thread safety: Start, Stop and the definition accessors may be called from
// any thread (the container calls them on its strand while a run reads the
// definition on a worker). Must be owned by a std::shared_ptr.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/uuid/uuid.hpp>

#include "foundation/qvasyncwrapper/IDispatcher.h"
#include "foundation/qvstd/ByteArray.h"
#include "monitoringdata/qvmonitoringlayer/Check.h"
#include "monitoringdata/qvproviderapi/CheckResult.h"

namespace qvpelmoramonitoring
{

// Receives every delivered result: (result, force, report options).
using CheckResultCallback = std::function<void(const qvproviderapi::MonitoringData::CheckResult&, bool,
                                               qvproviderapi::MonitoringData::CheckResultReportOptions)>;

// The clocks a check reads: `date` stamps its results (a date, the main
// daemon's clock where known); `elapsed` counts the DurationMin window on
// the boot clock (CLOCK_BOOTTIME, as every other tick of the daemon), so a
// step of the date neither holds a failure back for longer nor lets it
// through early, and a failure that lasts through a suspend counts the
// suspend too.
struct CheckClock
{
    using Date = std::function<boost::posix_time::ptime()>;
    // Time since boot.
    using Elapsed = std::function<std::chrono::milliseconds()>;

    CheckClock() = default;
    CheckClock(std::nullptr_t) {}
    // `date` with the boot clock.
    template <typename F, typename = std::enable_if_t<std::is_invocable_r_v<boost::posix_time::ptime, F&>>>
    CheckClock(F dateFunction) : date(std::move(dateFunction)), elapsed(&BootClock)
    {
    }
    CheckClock(Date dateFunction, Elapsed elapsedFunction)
        : date(std::move(dateFunction)), elapsed(std::move(elapsedFunction))
    {
    }

    explicit operator bool() const { return date && elapsed; }

    static std::chrono::milliseconds BootClock();

    Date date;
    Elapsed elapsed;
};

class ExecutableCheck : public std::enable_shared_from_this<ExecutableCheck>
{
public:
    // What one run works on, taken together when it is started.
    struct Run
    {
        std::shared_ptr<qvmonitoringlayer::Check> definition;
        boost::uuids::uuid policyVersionId{};
        std::uint64_t generation = 0;
    };

    // Throws std::bad_function_call for an empty callback or clock. A null
    // executor means the process-wide I/O worker pool.
    ExecutableCheck(std::shared_ptr<qvmonitoringlayer::Check> definition, const boost::uuids::uuid& policyVersionId,
                    CheckResultCallback resultCallback, CheckClock clock, bool newCheck,
                    std::shared_ptr<qvasyncwrapper::IDispatcher> executor = nullptr);
    ExecutableCheck(const ExecutableCheck&) = delete;
    ExecutableCheck& operator=(const ExecutableCheck&) = delete;
    virtual ~ExecutableCheck();

    // Queues one run of the current definition on the executor and returns.
    virtual void Start();
    // Ends the current generation of runs, closes the failure window,
    // empties the average, then StopExecution.
    virtual void Stop(bool removed);
    // Runs ExecuteInternal unless a run is busy or `run` is no longer
    // current.
    virtual void Execute(const Run& run);
    virtual void ExecuteInternal(const Run& run) = 0;
    virtual void StopExecution(bool removed) = 0;
    // Builds, gates and delivers the result of `run` (under the definition
    // it started with and the current policy version), or drops it when the
    // run is no longer current; always ends the run.
    virtual void ReportResult(const Run& run, std::uint32_t state, const boost::uuids::uuid& policyCheckId,
                              const qvstd::ByteArray& additionalData);
    virtual void ResetAverage();

    void SetPolicyVersionID(const boost::uuids::uuid& policyVersionId);
    // A modified definition: ends the current generation of runs; the next
    // delivered result is forced.
    void ReplaceDefinition(std::shared_ptr<qvmonitoringlayer::Check> definition,
                           const boost::uuids::uuid& policyVersionId);
    std::shared_ptr<qvmonitoringlayer::Check> GetDefinition() const;
    boost::uuids::uuid GetPolicyVersionID() const;
    bool IsForced() const;
    bool IsBusy() const { return m_busyGeneration.load() != 0; }
    // A run of the current definition and version, as Start takes it.
    Run CurrentRun() const;
    // False once the check was stopped or given a new definition since
    // `run` was taken.
    bool IsCurrent(const Run& run) const { return m_generation.load() == run.generation; }

    // Gated types hold failing results back for DurationMin minutes.
    static bool IsGatedType(std::int32_t checkType);

protected:
    // Where Start queues a run; a check whose stop goes through its own
    // strand runs there too, so a restart cannot overtake the stop before it.
    virtual qvasyncwrapper::IDispatcher& GetRunDispatcher() { return *m_executor; }
    // Adds one value and returns the average including it, computed from the
    // same state it stored, so a concurrent reset can never make it 0/0. A
    // run that is no longer current leaves the average alone.
    double AddToAverage(const Run& run, double value);
    // The current average; `whenEmpty` when nothing was added since a reset.
    double GetAverage(double whenEmpty) const;
    static bool UsesAverage(const qvmonitoringlayer::Check& definition);
    // Ends whichever run is busy (a stop).
    void ClearBusy() { m_busyGeneration.store(0); }
    // Ends `run` when it is still the one holding the check busy; a run of
    // an earlier generation must not free a newer run's hold.
    void ClearBusy(const Run& run);

private:
    void EndGeneration();

    struct Average
    {
        std::uint32_t count = 0;
        double sum = 0.0;
    };

    const CheckResultCallback m_resultCallback;
    const CheckClock m_clock;
    const std::shared_ptr<qvasyncwrapper::IDispatcher> m_executor;
    std::atomic<qvproviderapi::MonitoringData::CheckResultReportOptions> m_reportOptions{0};
    // The generation of the run in progress; 0 while idle.
    std::atomic<std::uint64_t> m_busyGeneration{0};

    mutable std::mutex m_averageMutex;
    Average m_average;

    // Held while a result is delivered and while a generation ends, so a stop
    // waits for a delivery under way and no stale one follows it. Taken
    // before m_mutex.
    std::mutex m_deliveryMutex;
    // Written under both mutexes, read without.
    std::atomic<std::uint64_t> m_generation{1};

    mutable std::mutex m_mutex;
    bool m_forced = false;
    boost::uuids::uuid m_policyVersionId;
    std::shared_ptr<qvmonitoringlayer::Check> m_definition;

    std::mutex m_failureMutex;
    // On the clock's `elapsed`; empty while no failure window is open.
    std::optional<std::chrono::milliseconds> m_firstFailure;
};

}  // namespace qvpelmoramonitoring
