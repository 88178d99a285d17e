/*
 * Compares the available memory with the definition's minimum and reports the state together with
 * total and available megabytes. ExecuteInternal reads the statistics from the provider, converts
 * them, averages the available amount if the definition asks for it, and then compares. Every path
 * through it ends in one ReportResult; unusable input gives EvaluationFailed with empty data.
 */
#include "monitoring/qvpelmoramonitoring/MemoryCheck.h"

#include <boost/uuid/uuid_io.hpp>

#include "foundation/qvapplog/Log.h"
#include "monitoringdata/qvproviderapi/CheckResultData.h"

namespace qvpelmoramonitoring
{

namespace MD = qvproviderapi::MonitoringData;

MemoryCheck::MemoryCheck(std::shared_ptr<qvmonitoringlayer::Check> definition,
                         const boost::uuids::uuid& policyVersionId, CheckResultCallback resultCallback,
                         CheckClock clock, bool newCheck, std::shared_ptr<IMemoryDataProvider> provider,
                         std::shared_ptr<qvasyncwrapper::IDispatcher> executor)
    : ExecutableCheck(std::move(definition), policyVersionId, std::move(resultCallback), std::move(clock), newCheck,
                      std::move(executor)),
      m_provider(std::move(provider))
{
}

void MemoryCheck::ExecuteInternal(const Run& run)
{
    const auto& definition = run.definition;
    const boost::uuids::uuid checkId = definition ? definition->CheckID : boost::uuids::uuid{};
    QV_LOG_FN(qvapplog::LogLevel::Verbose, L"executing Memory check %1%, PolicyVersionID %2%",
              boost::uuids::to_wstring(checkId), boost::uuids::to_wstring(run.policyVersionId));
    const auto* memory = dynamic_cast<const qvmonitoringlayer::MemoryCheckDefinition*>(definition.get());
    const auto statistics = m_provider->GetMemoryStatistics();
    // A missing definition, or one of another type, fails the evaluation just like unreadable
    // statistics, since there is no threshold to compare with.
    if (!statistics || !memory)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"Unable to obtain system memory information");
        ReportResult(run, MD::CheckResultState::EvaluationFailed, checkId, {});
        return;
    }
    if (statistics->TotalMemory == 0)
    {
        // No load can be computed from it; treated as unreadable data.
        QV_LOG_FN(qvapplog::LogLevel::Error, L"total memory reported as 0");
        ReportResult(run, MD::CheckResultState::EvaluationFailed, checkId, {});
        return;
    }
    // Shifting by 20 turns bytes into whole megabytes and rounds down: 1610612736 bytes give 1536,
    // one byte less gives 1535.
    std::uint64_t availableMB = statistics->AvailableMemory >> 20;
    const std::uint64_t totalMB = statistics->TotalMemory >> 20;
    // The product is formed in 128 bits, so multiplying by 100 cannot overflow. The free share is
    // rounded down and the load thus up: 3 of 8 GB available gives 100 - 37 = 63. The load is only
    // logged and does not affect the state.
    const auto load = static_cast<std::uint64_t>(100 - static_cast<unsigned __int128>(statistics->AvailableMemory) *
                                                           100u / statistics->TotalMemory);
    QV_LOG_FN(qvapplog::LogLevel::Verbose, L"%1% %% memory load, %2% of %3% MB of memory available", load, availableMB,
              totalMB);
    if (UsesAverage(*memory))
    {
        // From here on the average replaces the reading, both in the comparison and in the
        // reported data. The cast drops the fraction, so an average of 511.9 counts as 511.
        availableMB = static_cast<std::uint64_t>(AddToAverage(run, static_cast<double>(availableMB)));
    }
    std::uint32_t state = MD::CheckResultState::Ok;
    // Exactly the minimum is still Ok: with a minimum of 512, 512 passes and 511 fails.
    if (availableMB < memory->MinimumAvailable)
    {
        state = MD::CheckResultState::Failing;
        QV_LOG_FN(qvapplog::LogLevel::Verbose, L"%1% MB available which is under the alert threshold of %2% MB",
                  availableMB, memory->MinimumAvailable);
    }
    MD::MemoryCheckResultData data;
    data.TotalMemory = totalMB;
    data.AvailableMemory = availableMB;
    ReportResult(run, state, checkId, MD::ToByteArray(data));
}

// A run leaves nothing registered elsewhere, so it makes no difference whether the check was
// removed or only stopped.
void MemoryCheck::StopExecution(bool)
{
    ClearBusy();
}

}  // namespace qvpelmoramonitoring
