/*
 * Compares the free space of a drive with the threshold of its policy definition and reports the
 * verdict. ExecuteInternal validates the definition and has the provider read the drive on a
 * separate reader; the reading reaches Evaluate either directly or, after the wait has run out,
 * through the late callback. Evaluate ends in ReportResult on every path, which also frees the
 * check for its next run. m_readingOut is shared between the reader and StopExecution, so that a
 * stop does not free a check whose reading is still out.
 */
#include "monitoring/qvpelmoramonitoring/DiskSpaceCheck.h"

#include <boost/uuid/uuid_io.hpp>

#include <optional>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"
#include "monitoringdata/qvproviderapi/CheckResultData.h"

namespace qvpelmoramonitoring
{

namespace MD = qvproviderapi::MonitoringData;

DiskSpaceCheck::DiskSpaceCheck(std::shared_ptr<qvmonitoringlayer::Check> definition,
                               const boost::uuids::uuid& policyVersionId, CheckResultCallback resultCallback,
                               CheckClock clock, bool newCheck, std::shared_ptr<IDiskSpaceDataProvider> provider,
                               std::shared_ptr<qvasyncwrapper::IDispatcher> executor, ReaderLauncher launcher,
                               std::chrono::milliseconds readWait)
    : ExecutableCheck(std::move(definition), policyVersionId, std::move(resultCallback), std::move(clock), newCheck,
                      std::move(executor)),
      m_provider(std::move(provider)),
      m_launcher(ReaderLauncherOrThread(std::move(launcher))),
      m_readWait(readWait)
{
}

// The match is exact and case-sensitive: "mb" or an empty string gives Invalid, which
// ExecuteInternal turns into EvaluationFailed before any drive is read.
DiskSpaceCheck::Unit DiskSpaceCheck::ToUnit(const std::string& unit)
{
    if (unit == "MB")
    {
        return MB;
    }
    if (unit == "GB")
    {
        return GB;
    }
    if (unit == "%")
    {
        return Percent;
    }
    QV_LOG_FN(qvapplog::LogLevel::Error, L"Unexpected unit supplied %1%", qvstd::Utf8ToWide(unit));
    return Invalid;
}

void DiskSpaceCheck::ExecuteInternal(const Run& run)
{
    const auto& definition = run.definition;
    // A missing definition still needs an id for the log and the failure result, so the nil UUID
    // is used.
    const boost::uuids::uuid checkId = definition ? definition->CheckID : boost::uuids::uuid{};
    QV_LOG_FN(qvapplog::LogLevel::Verbose, L"executing DiskSpace check %1%, PolicyVersionID %2%",
              boost::uuids::to_wstring(checkId), boost::uuids::to_wstring(run.policyVersionId));
    // The cast gives null both for a missing definition and for one of another check type; the
    // test below rejects the two alike.
    const auto disk = std::dynamic_pointer_cast<qvmonitoringlayer::DiskspaceCheckDefinition>(definition);
    const Unit unit = disk ? ToUnit(disk->Unit) : Invalid;
    if (!disk || disk->Drive.empty() || unit == Invalid)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error,
                  L"Invalid check parameters received (drive %1%, unit %2%) for "
                  L"check %3%",
                  disk ? qvstd::Utf8ToWide(disk->Drive) : std::wstring(),
                  disk ? qvstd::Utf8ToWide(disk->Unit) : std::wstring(), boost::uuids::to_wstring(checkId));
        // Reporting is also what ends the run. A bare return here would leave the check busy, and
        // Execute would skip later starts.
        ReportResult(run, MD::CheckResultState::EvaluationFailed, checkId, {});
        return;
    }

    // The reader may outlast this call, so its closures hold a shared reference to the check and
    // to the definition.
    auto self = std::static_pointer_cast<DiskSpaceCheck>(shared_from_this());
    // Must be set before the reader is launched. Set afterwards, it could overwrite the reader's
    // own reset and stay true with no reading out, and StopExecution would then no longer free the
    // check.
    m_readingOut.store(true);
    const std::optional<DiskSpaceProperties> properties = ReadWithinTime<DiskSpaceProperties>(
        m_launcher, m_readWait,
        [self, disk]() {
            const DiskSpaceProperties read = self->m_provider->GetDiskSpaceProperties(disk->Drive);
            // Reset before the reading is handed on, so a stop that comes during Evaluate can
            // already free the check.
            self->m_readingOut.store(false);
            return read;
        },
        [self, disk, run](const DiskSpaceProperties& late) { self->Evaluate(run, *disk, late); });
    // No result is reported here on purpose: the busy mark stays held, so no second reader starts
    // on the same hung drive. The late callback calls Evaluate, whose ReportResult releases the
    // mark.
    if (!properties)
    {
        QV_LOG_FN(qvapplog::LogLevel::Warning,
                  L"reading drive %1% did not finish within %2% ms for check %3%; "
                  L"the check stays busy until it does",
                  qvstd::Utf8ToWide(disk->Drive), m_readWait.count(), boost::uuids::to_wstring(checkId));
        return;
    }
    Evaluate(run, *disk, *properties);
}

// Runs on the worker for a reading in time, or from the late callback otherwise. It uses the
// definition passed in, not the check's current one, so a late reading is judged by the threshold
// its run started with.
void DiskSpaceCheck::Evaluate(const Run& run, const qvmonitoringlayer::DiskspaceCheckDefinition& definition,
                              const DiskSpaceProperties& properties)
{
    const boost::uuids::uuid& checkId = definition.CheckID;
    const std::wstring drive = qvstd::Utf8ToWide(definition.Drive);
    const std::wstring unitText = qvstd::Utf8ToWide(definition.Unit);
    const std::wstring checkText = boost::uuids::to_wstring(checkId);
    switch (properties.Status)
    {
        case DiskSpaceProperties::Measured:
            QV_LOG(qvapplog::LogLevel::Verbose,
                   L"DiskSpaceCheck::ExecuteInternal(): drive: %1%, free space: %2%, capacity: %3%", drive,
                   properties.FreeSpace, properties.Capacity);
            break;
        case DiskSpaceProperties::NoMountPoints:
            QV_LOG(qvapplog::LogLevel::Error,
                   L"DiskSpaceCheck::ExecuteInternal(): No fixed drives detected on local machine for check %1%",
                   checkText);
            ReportResult(run, MD::CheckResultState::EvaluationFailed, checkId, {});
            return;
        case DiskSpaceProperties::NotAMountPoint:
            // A drive missing from the mount table gets a state of its own instead of
            // EvaluationFailed, and this is the only early exit that sends result data.
            ReportResult(run, MD::CheckResultState::DriveNotMountPoint, checkId,
                         MD::ToByteArray(MD::DiskspaceCheckResultData(std::uint32_t{2})));
            return;
        case DiskSpaceProperties::StatvfsFailed:
            QV_LOG(qvapplog::LogLevel::Error,
                   L"DiskSpaceCheck::ExecuteInternal(): Unable to determine free storage on drive %1% for check %2%",
                   drive, checkText);
            ReportResult(run, MD::CheckResultState::EvaluationFailed, checkId, {});
            return;
        default:
            QV_LOG(
                qvapplog::LogLevel::Error,
                L"DiskSpaceCheck::ExecuteInternal(): Unknown error occured while trying to determine free storage on "
                L"drive %1% for check %2%",
                drive, checkText);
            ReportResult(run, MD::CheckResultState::EvaluationFailed, checkId, {});
            return;
    }

    const std::uint64_t freeSpace = properties.FreeSpace;
    const std::uint64_t capacity = properties.Capacity;
    const std::uint32_t space = definition.Space;
    std::uint32_t state = MD::CheckResultState::Ok;
    const Unit unit = ToUnit(definition.Unit);
    if (unit == Percent)
    {
        // Guards the division below. The MB and GB branch needs no such test, because it does not
        // divide by the capacity.
        if (capacity == 0)
        {
            QV_LOG(qvapplog::LogLevel::Error,
                   L"DiskSpaceCheck::ExecuteInternal(): Unable to determine free storage percentage on drive %1% for "
                   L"check %2%",
                   drive, checkText);
            ReportResult(run, MD::CheckResultState::EvaluationFailed, checkId, {});
            return;
        }
        // Only logged; the threshold is still applied as given. With Space at 120, a drive that is
        // 100 % free fails.
        if (space > 100)
        {
            QV_LOG(qvapplog::LogLevel::Warning,
                   L"DiskSpaceCheck::ExecuteInternal(): Invalid policy percentage value detected (%1%)", space);
        }
        // Computed in 128 bits: free × 100 must not wrap for huge volumes.
        const auto percentage = static_cast<std::uint32_t>(static_cast<unsigned __int128>(freeSpace) * 100u /
                                                           static_cast<unsigned __int128>(capacity));
        if (percentage > 100)
        {
            QV_LOG(qvapplog::LogLevel::Warning,
                   L"DiskSpaceCheck::ExecuteInternal(): Detected free space percentage appears greater than total "
                   L"capacity of drive (%1%)",
                   percentage);
        }
        // The percentage was cut to a whole number, so 199 free of 1000 counts as 19 and fails a
        // threshold of 20, while 200 of 1000 gives 20 and passes: equality is enough.
        if (percentage < space)
        {
            state = MD::CheckResultState::Failing;
            QV_LOG(qvapplog::LogLevel::Warning,
                   L"DiskSpaceCheck::ExecuteInternal(): Disk space check failed - %1%%% is less than required by "
                   L"policy (%2%%%) for check %3%",
                   percentage, space, checkText);
        }
        else
        {
            QV_LOG(qvapplog::LogLevel::Verbose,
                   L"DiskSpaceCheck::ExecuteInternal(): Disk space check passed - %1%%% available (more than the "
                   L"required %2%%%) for check %3%",
                   percentage, space, checkText);
        }
    }
    else
    {
        // Invalid units were rejected in ExecuteInternal, so anything but MB is GB here. Units are
        // binary and cut to whole numbers: 1610612736 free bytes give 1536 with a shift of 20 and
        // 1 with a shift of 30, so the same drive passes a threshold of 1536 MB but fails one of 2
        // GB.
        const unsigned shift = unit == MB ? 20 : 30;
        const auto value = static_cast<std::uint32_t>(freeSpace >> shift);
        // A free size above the capacity is only logged; the verdict below rests on the free size
        // alone.
        if (freeSpace > capacity)
        {
            QV_LOG(qvapplog::LogLevel::Warning,
                   L"DiskSpaceCheck::ExecuteInternal(): Indicated free space for drive %4% %1%%2% is greater than "
                   L"indicated capacity %3%%2% for check %5%.",
                   value, unitText, static_cast<std::uint32_t>(capacity >> shift), drive, checkText);
        }
        if (value < space)
        {
            state = MD::CheckResultState::Failing;
            QV_LOG(qvapplog::LogLevel::Warning,
                   L"DiskSpaceCheck::ExecuteInternal(): Disk space check failed - %1%%3% is less than required by "
                   L"policy (%2%%3%) for check %4%",
                   value, space, unitText, checkText);
        }
        else
        {
            QV_LOG(qvapplog::LogLevel::Verbose,
                   L"DiskSpaceCheck::ExecuteInternal(): Disk space check passed - %1%%3% remaining which is greater "
                   L"than %2%%3% required for check %4%",
                   value, space, unitText, checkText);
        }
    }
    // The sizes sent are in MB whatever unit the policy uses, capacity first: 10737418240 bytes of
    // capacity with 1610612736 free are sent as 10240 and 1536.
    const MD::DiskspaceCheckResultData data(static_cast<std::uint32_t>(capacity >> 20),
                                            static_cast<std::uint32_t>(freeSpace >> 20));
    ReportResult(run, state, checkId, MD::ToByteArray(data));
}

// Removal and a plain stop are treated alike. If a reading is still out, the busy mark is left to
// it: when it returns, ReportResult finds the run no longer current, drops the result and still
// releases the mark.
void DiskSpaceCheck::StopExecution(bool)
{
    if (!m_readingOut.load())
    {
        ClearBusy();
    }
}

}  // namespace qvpelmoramonitoring
