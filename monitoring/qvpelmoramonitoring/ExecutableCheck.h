#pragma once

// One check definition of the policy, run on this machine. Runs go to the
// I/O worker pool, one at a time per check (a start while a run is busy is
// skipped); each run ends in ReportResult, which holds back failing results
// of gated checks until they have failed for DurationMin minutes.
//
// Thread safety: Start, Stop and the definition accessors may be called from
// any thread (the container calls them on its strand while a run reads the
// definition on a worker). Must be owned by a std::shared_ptr.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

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
using CheckClock = std::function<boost::posix_time::ptime()>;

class ExecutableCheck : public std::enable_shared_from_this<ExecutableCheck>
{
public:
    // Throws std::bad_function_call for an empty callback or clock. A null
    // executor means the process-wide I/O worker pool.
    ExecutableCheck(std::shared_ptr<qvmonitoringlayer::Check> definition, const boost::uuids::uuid& policyVersionId,
                    CheckResultCallback resultCallback, CheckClock clock, bool newCheck,
                    std::shared_ptr<qvasyncwrapper::IDispatcher> executor = nullptr);
    ExecutableCheck(const ExecutableCheck&) = delete;
    ExecutableCheck& operator=(const ExecutableCheck&) = delete;
    virtual ~ExecutableCheck();

    // Queues one run on the executor and returns.
    virtual void Start();
    // Closes the failure window, empties the average, then StopExecution.
    virtual void Stop(bool removed);
    // Runs ExecuteInternal unless a run is busy.
    virtual void Execute(const std::shared_ptr<qvmonitoringlayer::Check>& definition,
                         const boost::uuids::uuid& policyVersionId);
    virtual void ExecuteInternal(const std::shared_ptr<qvmonitoringlayer::Check>& definition,
                                 const boost::uuids::uuid& policyVersionId) = 0;
    virtual void StopExecution(bool removed) = 0;
    // Builds, gates and delivers a result; always ends the run (clears busy).
    virtual void ReportResult(std::uint32_t state, const boost::uuids::uuid& policyCheckId,
                              const qvstd::ByteArray& additionalData);
    virtual void ResetAverage();

    void SetPolicyVersionID(const boost::uuids::uuid& policyVersionId);
    // A modified definition: its next delivered result is forced.
    void ReplaceDefinition(std::shared_ptr<qvmonitoringlayer::Check> definition,
                           const boost::uuids::uuid& policyVersionId);
    std::shared_ptr<qvmonitoringlayer::Check> GetDefinition() const;
    boost::uuids::uuid GetPolicyVersionID() const;
    bool IsForced() const;
    bool IsBusy() const { return m_busy.load(); }

    // Gated types hold failing results back for DurationMin minutes.
    static bool IsGatedType(std::int32_t checkType);

protected:
    // Where Start queues a run; a check whose stop goes through its own
    // strand runs there too, so a restart cannot overtake the stop before it.
    virtual qvasyncwrapper::IDispatcher& GetRunDispatcher() { return *m_executor; }
    // Adds one value and returns the average including it, computed from the
    // same state it stored, so a concurrent reset can never make it 0/0.
    double AddToAverage(double value);
    // The current average; `whenEmpty` when nothing was added since a reset.
    double GetAverage(double whenEmpty) const;
    static bool UsesAverage(const qvmonitoringlayer::Check& definition);
    void ClearBusy() { m_busy.store(false); }

private:
    struct Average
    {
        std::uint32_t count = 0;
        double sum = 0.0;
    };

    const CheckResultCallback m_resultCallback;
    const CheckClock m_clock;
    const std::shared_ptr<qvasyncwrapper::IDispatcher> m_executor;
    std::atomic<qvproviderapi::MonitoringData::CheckResultReportOptions> m_reportOptions{0};
    std::atomic<bool> m_busy{false};

    mutable std::mutex m_averageMutex;
    Average m_average;

    mutable std::mutex m_mutex;
    bool m_forced = false;
    boost::uuids::uuid m_policyVersionId;
    std::shared_ptr<qvmonitoringlayer::Check> m_definition;

    std::mutex m_failureMutex;
    boost::posix_time::ptime m_firstFailure;
};

}  // namespace qvpelmoramonitoring
