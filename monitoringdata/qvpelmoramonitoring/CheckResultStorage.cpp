#include "monitoringdata/qvpelmoramonitoring/CheckResultStorage.h"

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvtimeutils/UsableTime.h"
#include "monitoringdata/qvmonitoringlayer/ErrorCategory.h"
#include "monitoringdata/qvpelmoramonitoring/CheckResultStorageJson.h"
#include "monitoringdata/qvpelmoramonitoring/OutcomeRecord.h"
#include "monitoringdata/qvpelmoramonitoring/StoreFile.h"

namespace qvpelmoramonitoring
{

namespace
{
// "Check result already exists": the main daemon has it, so it counts as
// reported.
constexpr int kCheckResultAlreadyExists = 40;

OutcomeSaveBounds Sanitized(OutcomeSaveBounds bounds)
{
    bounds.saveAfter = std::max<std::size_t>(bounds.saveAfter, 1);
    bounds.holdAt = std::max(bounds.holdAt, bounds.saveAfter);
    return bounds;
}
}  // namespace

const boost::posix_time::time_duration CheckResultStorage::kDefaultReportedLifetime = boost::posix_time::hours(30 * 24);
const boost::posix_time::time_duration CheckResultStorage::kDefaultFailedLifetime = boost::posix_time::hours(100 * 24);

CheckResultStorage::CheckResultStorage(std::shared_ptr<qvasyncwrapper::IDispatcher> executor,
                                       std::shared_ptr<ReportCheckResultFactory> reportFactory,
                                       std::shared_ptr<qvsettings::ISettings> settings,
                                       const std::wstring& storageDirectory,
                                       std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> retryTimers,
                                       boost::posix_time::time_duration retryInterval, std::size_t backgroundSaveFrom,
                                       OutcomeSaveBounds outcomeSaves,
                                       std::shared_ptr<qvasyncwrapper::IDispatcher> loader, std::size_t maxFileBytes)
    : m_executor(std::move(executor)),
      m_loader(std::move(loader)),
      m_retry(StoreRetryTimer::Create(retryTimers, retryInterval, m_executor, L"CheckResultStorage")),
      m_outcomeSaveTimer(
          StoreRetryTimer::Create(std::move(retryTimers), outcomeSaves.saveWithin, m_executor, L"CheckResultStorage")),
      m_outcomeSaves(Sanitized(outcomeSaves)),
      m_reportFactory(std::move(reportFactory)),
      m_settings(std::move(settings)),
      m_filePath(boost::filesystem::path(storageDirectory) / kCheckResultStorageFileName),
      m_backgroundSaveFrom(backgroundSaveFrom),
      m_maxFileBytes(maxFileBytes),
      m_writer(std::make_unique<CheckResultStoreWriter>(m_filePath)),
      m_record(
          std::make_unique<OutcomeRecord>(boost::filesystem::path(storageDirectory) / kCheckResultOutcomesFileName)),
      m_reportedLifetime(kDefaultReportedLifetime),
      m_failedLifetime(kDefaultFailedLifetime)
{
}

CheckResultStorage::~CheckResultStorage()
{
    m_retry->Cancel();
    m_outcomeSaveTimer->Cancel();
    // Lets a write in progress end: the file is never left to a thread
    // that outlives its store.
    m_writer->Stop();
}

void CheckResultStorage::Initialize(const boost::posix_time::time_duration& reportedLifetime,
                                    const boost::posix_time::time_duration& failedLifetime)
{
    m_reportedLifetime = reportedLifetime;
    m_failedLifetime = failedLifetime;
    if (m_loader)
    {
        m_loader->Post([self = shared_from_this()]() { self->LoadIfWaiting(); });
    }
    else
    {
        LoadIfWaiting();
    }

    std::weak_ptr<CheckResultStorage> weak = weak_from_this();
    m_observer = m_settings->RegisterSimpleObserverForProperty(
        kMonitoringServiceRegisteredKey,
        [weak]() {
            if (auto self = weak.lock())
            {
                self->m_executor->Dispatch([weak]() {
                    if (auto store = weak.lock())
                    {
                        store->OnRegistrationChanged();
                    }
                });
            }
        },
        qvsettings::TriggerImmediately);
}

void CheckResultStorage::LoadIfWaiting()
{
    {
        qvstd::MutexLock lock(m_mutex);
        if (m_loadState != LoadState::Waiting)
        {
            return;
        }
        m_loadState = LoadState::Running;
    }
    Load();
}

void CheckResultStorage::Load()
{
    CheckResultContainer loaded;
    BasicPolicyData policyData;
    RemovedToFit leftOut;
    std::size_t readBytes = 0;
    bool usable = true;
    bool abandoned = false;
    try
    {
        std::string text;
        const auto outcome = StoreFile::Read(m_filePath, StoreTextBound(m_maxFileBytes), text);
        usable = outcome != StoreFile::ReadOutcome::Unreadable;
        if (outcome == StoreFile::ReadOutcome::Read && !text.empty())
        {
            CheckResultFileContent content;
            usable = ReadCheckResultStorage(text, StoreReadBound(m_maxFileBytes), content,
                                            [this]() { return m_abandonLoad.load(); });
            if (usable)
            {
                for (auto& entry : content.results)
                {
                    loaded.Insert(std::move(entry));
                }
                policyData = std::move(content.policyData);
                leftOut = content.leftOut;
                readBytes = content.bytes;
            }
        }
    }
    catch (const CheckResultLoadAbandoned&)
    {
        abandoned = true;
    }
    catch (const std::exception& e)
    {
        // Its results would be lost with the next write: it goes aside too.
        QV_LOG_FN_OUTCOME(qvapplog::LogLevel::Error, L"loading %1% failed: %2%", m_filePath.wstring(),
                          qvstd::Utf8ToWide(e.what()));
        usable = false;
    }
    if (usable && leftOut.Total() > 0)
    {
        QV_LOG_FN_OUTCOME(qvapplog::LogLevel::Error,
                          L"%1% holds more than a start keeps (%2% bytes as this version writes them): left out %3% "
                          L"reported and %4% failed results and %5% pending results (those are lost, never "
                          L"reported), oldest first",
                          m_filePath.wstring(), StoreReadBound(m_maxFileBytes), leftOut.reported, leftOut.failed,
                          leftOut.pending);
    }
    if (abandoned)
    {
        {
            qvstd::MutexLock lock(m_mutex);
            m_loadState = LoadState::Abandoned;
        }
        m_loadChanged.notify_all();
        QV_LOG_FN_OUTCOME(qvapplog::LogLevel::Info, L"the stop came while %1% was read: the file stays as it is",
                          m_filePath.wstring());
        return;
    }
    if (!usable)
    {
        QV_LOG_FN_OUTCOME(qvapplog::LogLevel::Error, L"store file %1% is unusable", m_filePath.wstring());
        CheckResultContainer none;
        loaded.Swap(none);
        policyData = BasicPolicyData();
        readBytes = 0;
        // Until it is out of the way, nothing may be written over it.
        m_fileInTheWay = !StoreFile::MoveAside(m_filePath);
    }

    // Outcomes recorded after the last save that held them: a kill -9
    // during a drain leaves them only there.
    const auto recorded = m_record->Load();
    std::size_t applied = 0;
    std::vector<Entered> entered;
    std::vector<std::string> failures;
    {
        qvstd::MutexLock lock(m_mutex);
        m_container.Swap(loaded);
        m_sequenceInFile = m_container.LastSequence();
        m_readAllowance = readBytes;
        for (const auto& [checkResultID, state] : recorded)
        {
            if (state != CheckResultPending && m_container.GetReportState(checkResultID) == CheckResultPending &&
                m_container.UpdateReportState(checkResultID, state))
            {
                ++applied;
            }
        }
        m_dirty = m_dirty || applied > 0;
        if (!m_policySetEarly)
        {
            m_policyData = std::move(policyData);
        }
        // Results handed in meanwhile were made after those of the file:
        // compared with them and entered after them.
        std::vector<Early> early;
        early.swap(m_early);
        for (auto& result : early)
        {
            // Whatever happens, the load ends here: a stop waits for it.
            try
            {
                if (auto stored = EnterLocked(std::move(result.result), result.force, result.options))
                {
                    entered.push_back(std::move(*stored));
                }
            }
            catch (const std::exception& e)
            {
                failures.emplace_back(e.what());
            }
        }
        m_initialized = true;
        m_loadState = LoadState::Done;
    }
    m_loadChanged.notify_all();
    if (applied > 0)
    {
        QV_LOG_FN_OUTCOME(qvapplog::LogLevel::Info, L"%1% report outcomes taken from %2%", applied,
                          m_record->Path().wstring());
    }
    for (const auto& failure : failures)
    {
        QV_LOG_FN_OUTCOME(qvapplog::LogLevel::Error, L"a result handed in before the load is lost: %1%",
                          qvstd::Utf8ToWide(failure));
    }
    for (const auto& stored : entered)
    {
        LogEntered(stored);
    }
    std::weak_ptr<CheckResultStorage> weak = weak_from_this();
    m_executor->Post([weak]() {
        if (auto self = weak.lock())
        {
            self->OnLoaded();
        }
    });
}

void CheckResultStorage::OnLoaded()
{
    if (m_shuttingDown)
    {
        return;
    }
    std::vector<std::function<void()>> waiting;
    {
        qvstd::MutexLock lock(m_mutex);
        waiting.swap(m_whenLoaded);
    }
    for (auto& loaded : waiting)
    {
        loaded();
    }
    ReportNextPendingResult();
    // Results and policy data handed in before the load.
    ScheduleSaveIfDirty();
}

void CheckResultStorage::WhenLoaded(std::function<void()> loaded)
{
    {
        qvstd::MutexLock lock(m_mutex);
        if (m_loadState != LoadState::Done)
        {
            m_whenLoaded.push_back(std::move(loaded));
            return;
        }
    }
    loaded();
}

void CheckResultStorage::WaitWhileLoading() QV_NO_THREAD_SAFETY_ANALYSIS
{
    std::unique_lock<qvstd::Mutex> lock(m_mutex);
    m_loadChanged.wait(lock, [this]() QV_NO_THREAD_SAFETY_ANALYSIS { return m_loadState != LoadState::Running; });
}

void CheckResultStorage::OnRegistrationChanged()
{
    if (m_shuttingDown)
    {
        return;
    }
    m_registered = m_settings->GetBool(kMonitoringServiceRegisteredKey);
    ReportNextPendingResult();
}

void CheckResultStorage::HandleCheckResult(qvproviderapi::MonitoringData::CheckResult result, bool force,
                                           qvproviderapi::MonitoringData::CheckResultReportOptions options)
{
    if (m_shuttingDown)
    {
        return;
    }
    if (!qvtimeutils::IsUsableTime(result.GetCreated()))
    {
        // A date that cannot be written would block the file and the
        // report chain for good; the local clock stands in.
        QV_LOG_FN(qvapplog::LogLevel::Warning,
                  L"CheckResult %1% has no usable creation time; the local UTC time is used",
                  qvstd::Utf8ToWide(boost::uuids::to_string(result.GetCheckResultID())));
        result = qvproviderapi::MonitoringData::CheckResult(
            result.GetCheckResultID(), result.GetPreviousResultID(), result.GetState(),
            boost::posix_time::microsec_clock::universal_time(), result.GetPolicyCheckID(), result.GetPolicyVersionID(),
            result.GetAcknowledgedAt(), result.GetAcknowledgedBy(), result.GetAdditionalData());
    }
    std::optional<Entered> entered;
    {
        qvstd::MutexLock lock(m_mutex);
        if (m_shuttingDown)
        {
            return;
        }
        if (!m_initialized)
        {
            // Compared with and entered after what the file holds, once that
            // is loaded.
            m_early.push_back({std::move(result), force, options});
            return;
        }
        entered = EnterLocked(std::move(result), force, options);
    }
    if (!entered)
    {
        return;
    }
    LogEntered(*entered);
    SendReport(entered->result, entered->options);
    ScheduleSave();
}

std::optional<CheckResultStorage::Entered> CheckResultStorage::EnterLocked(
    qvproviderapi::MonitoringData::CheckResult result, bool force,
    qvproviderapi::MonitoringData::CheckResultReportOptions options)
{
    const auto latest = m_container.GetLatestForPolicyCheck(result.GetPolicyCheckID());
    if (latest && latest->GetState() == result.GetState() && !force)
    {
        return std::nullopt;
    }
    if (latest && (options & qvproviderapi::MonitoringData::kReportOptionDoNotLinkPrevious) == 0)
    {
        result.SetPreviousResultID(latest->GetCheckResultID());
    }
    if (!m_container.Insert(result, CheckResultPending, options))
    {
        return std::nullopt;
    }
    m_dirty = true;
    return Entered{std::move(result), options, m_container.LastSequence()};
}

void CheckResultStorage::LogEntered(const Entered& entered)
{
    // The end-to-end kill test counts results by this line, and finds the
    // place in the order in the lines of the writes that hold them.
    QV_LOG_FN_OUTCOME(qvapplog::LogLevel::Verbose, L"CheckResult %1%, entered as number %2%",
                      qvstd::Utf8ToWide(qvproviderapi::MonitoringData::ToString(entered.result)), entered.number);
}

void CheckResultStorage::SendReport(const qvproviderapi::MonitoringData::CheckResult& result,
                                    qvproviderapi::MonitoringData::CheckResultReportOptions options)
{
    if (m_shuttingDown || !m_registered || !m_initialized || m_heldForWrite || m_reportInFlight.exchange(true))
    {
        return;
    }
    bool stale = false;
    std::optional<qvproviderapi::MonitoringData::CheckResult> previous;
    {
        qvstd::MutexLock lock(m_mutex);
        // Between storing the result and winning the slot, an answer to the
        // report before may have sent and settled this very result.
        if (m_container.GetReportState(result.GetCheckResultID()) != CheckResultPending)
        {
            stale = true;
        }
        else
        {
            if (!result.GetPreviousResultID().is_nil())
            {
                previous = m_container.Find(result.GetPreviousResultID());
            }
            m_inFlight = result.GetCheckResultID();
        }
    }
    if (stale)
    {
        m_reportInFlight = false;
        ReportNextPendingResult();
        return;
    }
    std::weak_ptr<CheckResultStorage> weak = weak_from_this();
    try
    {
        m_reportFactory->Create(result, previous, options,
                                [weak](const boost::uuids::uuid& id, const boost::system::error_code& error) {
                                    if (auto self = weak.lock())
                                    {
                                        self->OnReportCompleted(id, error);
                                    }
                                });
    }
    catch (const std::exception& e)
    {
        // Nothing was started, so nothing will clear the flag but us.
        QV_LOG_FN(qvapplog::LogLevel::Error, L"%1%", e.what());
        {
            qvstd::MutexLock lock(m_mutex);
            m_inFlight.reset();
        }
        m_reportInFlight = false;
        ArmRetry();
    }
}

void CheckResultStorage::OnReportCompleted(const boost::uuids::uuid& checkResultID,
                                           const boost::system::error_code& error)
{
    if (m_shuttingDown)
    {
        return;
    }
    std::optional<CheckResultReportState> newState;
    if (!error ||
        (error.category() == qvmonitoringlayer::GetErrorCategory() && error.value() == kCheckResultAlreadyExists))
    {
        newState = CheckResultReported;
    }
    else if (error.category() == qvmonitoringlayer::GetErrorCategory())
    {
        newState = CheckResultFailed;
    }

    bool saveNow = false;
    bool recorded = false;
    {
        qvstd::MutexLock lock(m_mutex);
        m_inFlight.reset();
    }
    if (newState)
    {
        qvstd::MutexLock lock(m_mutex);
        if (m_container.UpdateReportState(checkResultID, *newState))
        {
            m_dirty = true;
            recorded = true;
            ++m_outcomes;
            // A refusal lost in a crash would send a result the main daemon
            // turned down once more, so it is written at once. An accepted
            // one lost only goes out again, and the main daemon answers it
            // with "already exists": those are written in batches.
            saveNow = newState == CheckResultFailed || m_outcomes - m_outcomesInSnapshot >= m_outcomeSaves.saveAfter;
            if (!m_lastWriteFailed && m_outcomes - m_outcomesInFile >= m_outcomeSaves.holdAt)
            {
                // Set before the slot is freed below: no report starts until
                // a write holding these outcomes has ended.
                m_heldForWrite = true;
            }
        }
    }
    else
    {
        ArmRetry();
    }
    if (recorded)
    {
        // Before the next report goes out: a kill from here on sends this
        // one no more.
        m_record->Append(checkResultID, *newState);
    }
    ReportFinished(newState.has_value());
    if (saveNow || (!m_reportInFlight && !m_heldForWrite))
    {
        // Due, or the chain stopped (nothing pending, or no outcome).
        ScheduleSaveIfDirty();
    }
    else if (recorded)
    {
        ArmOutcomeSave();
    }
}

void CheckResultStorage::ArmOutcomeSave()
{
    if (m_shuttingDown)
    {
        return;
    }
    std::weak_ptr<CheckResultStorage> weak = weak_from_this();
    m_outcomeSaveTimer->Arm([weak]() {
        if (auto store = weak.lock(); store && !store->m_shuttingDown)
        {
            store->Save();
        }
    });
}

void CheckResultStorage::ScheduleSaveIfDirty()
{
    bool dirty = false;
    {
        qvstd::MutexLock lock(m_mutex);
        dirty = m_dirty;
    }
    if (dirty)
    {
        ScheduleSave();
    }
}

void CheckResultStorage::ReportFinished(bool continueWithNext)
{
    m_reportInFlight = false;
    if (continueWithNext)
    {
        ReportNextPendingResult();
    }
}

void CheckResultStorage::ReportNextPendingResult()
{
    if (m_shuttingDown || !m_registered || !m_initialized)
    {
        return;
    }
    std::optional<StoredCheckResult> pending;
    {
        qvstd::MutexLock lock(m_mutex);
        pending = m_container.GetOldestPending();
    }
    if (pending)
    {
        SendReport(pending->result, pending->reportOptions);
    }
}

void CheckResultStorage::Save()
{
    // Nothing may leave a save: the final one runs inside the controller's
    // stop, before the other components' stops.
    try
    {
        CheckResultStoreWriter::Snapshot snapshot;
        std::uint64_t number = 0;
        std::uint64_t outcomes = 0;
        std::uint64_t lastSequence = 0;
        std::uint64_t recordBytes = 0;
        RemovedToFit removed;
        std::size_t bound = m_maxFileBytes;
        {
            qvstd::MutexLock lock(m_mutex);
            if (!m_initialized)
            {
                // Nothing may replace the file before what it holds is in.
                return;
            }
            m_container.RemoveOldEntries(m_reportedLifetime, m_failedLifetime);
            if (!m_dirty)
            {
                return;
            }
            // Cleared first: a failure sets it again.
            m_dirty = false;
            // Taken before the results: every outcome in the record up to
            // here is in the container already (it is recorded there first).
            recordBytes = m_record->Size();
            // The next start must be able to read what is written, and
            // what this start read is written whole.
            bound = StoreSaveBound(m_maxFileBytes, m_readAllowance);
            const std::size_t frame = CheckResultStorageFrameBytes(m_policyData);
            removed =
                m_container.RemoveOldestToFit(frame < bound ? bound - frame : 0, m_inFlight ? &*m_inFlight : nullptr);
            // What was read goes out of it as it goes out of the file.
            m_readAllowance = std::min(m_readAllowance, frame + removed.bytesLeft);
            snapshot.entries = m_container.GetElements();
            snapshot.policyData = m_policyData;
            lastSequence = m_container.LastSequence();
            number = ++m_snapshots;
            outcomes = m_outcomes;
            m_outcomesInSnapshot = outcomes;
        }
        if (removed.reported + removed.failed + removed.pending > 0)
        {
            QV_LOG_FN_OUTCOME(
                qvapplog::LogLevel::Error,
                L"%1% would exceed %2% bytes: left out %3% reported and %4% failed results and %5% pending "
                L"results (those are lost, never reported), oldest first",
                m_filePath.wstring(), bound, removed.reported, removed.failed, removed.pending);
        }
        if (m_fileInTheWay)
        {
            m_fileInTheWay = !StoreFile::MoveAside(m_filePath);
        }
        if (m_fileInTheWay)
        {
            OnWriteFailed(number);
            return;
        }
        if (!m_shuttingDown && snapshot.entries.size() >= m_backgroundSaveFrom)
        {
            // The completion runs on the writer's thread: it only posts, so
            // that the store is never let go there.
            const WriteDone done{number, outcomes, lastSequence, recordBytes};
            {
                qvstd::MutexLock lock(m_mutex);
                m_handedToWriter = done;
            }
            std::weak_ptr<CheckResultStorage> weak = weak_from_this();
            m_writer->WriteLater(std::move(snapshot), [weak, executor = m_executor, done](bool written) {
                executor->Post([weak, written, done]() {
                    if (auto self = weak.lock())
                    {
                        if (written)
                        {
                            self->OnWritten(done);
                        }
                        else
                        {
                            self->OnWriteFailed(done.snapshot);
                        }
                    }
                });
            });
            return;
        }
        if (!m_writer->WriteNow(snapshot))
        {
            OnWriteFailed(number);
            return;
        }
        OnWritten(WriteDone{number, outcomes, lastSequence, recordBytes});
    }
    catch (const std::exception& e)
    {
        QV_LOG_FN_OUTCOME(qvapplog::LogLevel::Error, L"saving %1% failed: %2%", m_filePath.wstring(),
                          qvstd::Utf8ToWide(e.what()));
        OnWriteFailed(0);
    }
}

void CheckResultStorage::OnWritten(const WriteDone& done)
{
    MarkWritten(done);
    ReleaseHold();
}

void CheckResultStorage::MarkWritten(const WriteDone& done)
{
    bool newest = false;
    {
        qvstd::MutexLock lock(m_mutex);
        if (done.snapshot > m_snapshotInFile)
        {
            m_snapshotInFile = done.snapshot;
            m_sequenceInFile = done.lastSequence;
            m_outcomesInFile = done.outcomes;
            m_lastWriteFailed = false;
            newest = true;
        }
    }
    if (newest)
    {
        m_record->DropUpTo(done.recordBytes);
    }
}

void CheckResultStorage::OnWriteFailed(std::uint64_t snapshot)
{
    {
        qvstd::MutexLock lock(m_mutex);
        m_dirty = true;
        if (snapshot == 0 || snapshot > m_snapshotInFile)
        {
            m_lastWriteFailed = true;
        }
    }
    ArmRetry();
    ReleaseHold();
}

void CheckResultStorage::ReleaseHold()
{
    {
        qvstd::MutexLock lock(m_mutex);
        if (!m_heldForWrite || (!m_lastWriteFailed && m_outcomes - m_outcomesInFile >= m_outcomeSaves.holdAt))
        {
            return;
        }
        m_heldForWrite = false;
    }
    ReportNextPendingResult();
    if (!m_reportInFlight)
    {
        // Nothing left to send: the outcomes since the last snapshot go now.
        ScheduleSaveIfDirty();
    }
}

void CheckResultStorage::Flush()
{
    m_writer->WaitUntilIdle();
}

void CheckResultStorage::SetLastPolicyData(const BasicPolicyData& policyData)
{
    {
        qvstd::MutexLock lock(m_mutex);
        m_policyData = policyData;
        // Newer than what the file holds, should it not be loaded yet.
        m_policySetEarly = !m_initialized;
        m_dirty = true;
    }
    ScheduleSave();
}

BasicPolicyData CheckResultStorage::GetLastPolicyData() const
{
    qvstd::MutexLock lock(m_mutex);
    return m_policyData;
}

std::vector<StoredCheckResult> CheckResultStorage::GetStoredResults() const
{
    qvstd::MutexLock lock(m_mutex);
    return m_container.GetAll();
}

void CheckResultStorage::Shutdown()
{
    bool load = false;
    {
        qvstd::MutexLock lock(m_mutex);
        m_shuttingDown = true;
        // What was handed in before the load is kept only with what the
        // file holds; otherwise the file stays as it is, and a load under
        // way ends early.
        const bool keep = !m_early.empty() || m_policySetEarly;
        if (m_loadState == LoadState::Waiting)
        {
            load = keep;
            m_loadState = load ? LoadState::Running : LoadState::Abandoned;
        }
        else if (m_loadState == LoadState::Running && !keep)
        {
            m_abandonLoad = true;
        }
    }
    if (load)
    {
        Load();
    }
    // A load on the loader ends, and what it took in is saved below.
    WaitWhileLoading();
    m_retry->Cancel();
    m_outcomeSaveTimer->Cancel();
    // A snapshot still waiting for the writer's thread, or a failed write
    // there, leaves the file behind: the final save writes in any case.
    const bool behind = m_writer->Stop();
    std::optional<WriteDone> handed;
    {
        qvstd::MutexLock lock(m_mutex);
        if (behind)
        {
            m_dirty = true;
        }
        else
        {
            handed = m_handedToWriter;
        }
        m_handedToWriter.reset();
    }
    if (handed)
    {
        // Otherwise every write handed to the writer's thread ended well,
        // the last one too; its completion, posted here, would come only
        // after the stop, which would count its results as lost.
        MarkWritten(*handed);
    }
    Save();
    // No retry follows the last save: say what a full or failing disk cost.
    std::size_t unsaved = 0;
    {
        qvstd::MutexLock lock(m_mutex);
        if (m_dirty)
        {
            // The file holds every result entered up to the last one it was
            // written with.
            unsaved = m_container.CountPendingAfter(m_sequenceInFile);
        }
    }
    if (unsaved > 0)
    {
        QV_LOG_FN_OUTCOME(qvapplog::LogLevel::Error, L"%1% pending results could not be saved at the stop", unsaved);
    }
    m_record->Close();
}

StoreBacklog CheckResultStorage::GetBacklog() const
{
    qvstd::MutexLock lock(m_mutex);
    StoreBacklog backlog;
    // Results handed in before the load are in no file yet either.
    backlog.pendingResults = m_container.CountPendingAfter(m_sequenceInFile) + m_early.size();
    // Outcomes not written yet are no loss (the main daemon answers a repeat
    // with "already exists"): a change of that kind alone is not counted.
    backlog.fileBehind = m_lastWriteFailed || m_snapshots != m_snapshotInFile || backlog.pendingResults > 0;
    return backlog;
}

void CheckResultStorage::ScheduleSave()
{
    if (m_saveScheduled.exchange(true))
    {
        return;
    }
    std::weak_ptr<CheckResultStorage> weak = weak_from_this();
    m_executor->Post([weak]() {
        if (auto self = weak.lock())
        {
            // Cleared first: a change made during the write schedules
            // the next one.
            self->m_saveScheduled = false;
            self->Save();
        }
    });
}

void CheckResultStorage::ArmRetry()
{
    if (m_shuttingDown)
    {
        return;
    }
    std::weak_ptr<CheckResultStorage> weak = weak_from_this();
    m_retry->Arm([weak]() {
        if (auto store = weak.lock())
        {
            store->OnRetryTick();
        }
    });
}

void CheckResultStorage::OnRetryTick()
{
    if (m_shuttingDown)
    {
        return;
    }
    Save();
    ReportNextPendingResult();
}

}  // namespace qvpelmoramonitoring
