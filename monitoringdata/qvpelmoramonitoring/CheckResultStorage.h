#pragma once

// Keeps every check result of the current policy with the state of its
// report, reports them one at a time (oldest first) and keeps them in
// "CheckResultStorage.json" in the storage folder. Also keeps the policy data
// of the last applied policy for the check container.
//
// A result is dropped when its state equals the newest stored one of its
// policy check (unless forced); otherwise it is linked to that predecessor,
// stored as pending and, when the device is registered and no report is in
// flight, sent. A definite answer (success, or any "RemoteManagement" code)
// records the outcome and sends the next pending result; a transport failure
// or a time-out leaves it pending and arms a slow retry tick.
//
// Saves are coalesced: changes made before a posted save runs share its one
// write. A new result schedules a save at once, so it is in the file with the
// write after the one in progress, drain or not. Each refusal is written at
// once. Accepted outcomes of a draining backlog are written every 500
// outcomes or 5 s after the first one not yet written, whichever comes first
// (OutcomeSaveBounds), and when the chain of reports stops. While 1,000
// outcomes are not in the file, the next report waits for the write under
// way. Every outcome is also appended to "CheckResultStorage.outcomes"
// (OutcomeRecord) before the next report starts, and the load applies that
// record to what the file holds: a kill -9 during a drain sends at most the
// report in flight again after the restart (the main daemon answers it with
// "already exists"). Without the record (it cannot be written) the bound is
// the 1,000 outcomes the file may lack, and the one in flight. A failing disk lifts
// the wait (reporting goes on, and the bound with it) until a write succeeds
// again. A failed write keeps the store dirty and is retried on the tick. A
// file of many results (the main daemon long away) is written off the
// strand, a newer snapshot replacing one that waits; the final save at
// Shutdown is always done before it returns. What a kill -9 means for new
// results is said in CheckResultStoreWriter.h.
//
// A write never makes a file larger than the store reads: new results grow
// it to the write bound (maxFileBytes), what the start kept is written
// whole (up to the read bound, StoreReadBound), and when the results would
// not fit, the oldest reported ones go first, then the oldest failed ones,
// and only then the oldest pending ones (lost, and logged as such), never
// the one whose report is in flight. They leave the container too, so that
// nothing is reported that the file no longer holds. A file beyond the read
// bound is read one result at a time: the newest that fit are kept, the
// rest left out oldest first (reported ones first) and counted in the log.
//
// With a loader, the file is read and parsed there (the I/O pool) rather
// than on the executor: after weeks without the main daemon it holds tens
// of thousands of results. Until it is loaded nothing is reported, the
// file is never written (what it holds would be lost), the policy data
// means nothing (WhenLoaded says when it does), and results handed in wait:
// they are compared with and entered after the file's, written with the
// first save after the load. A stop before the load ends waits for it when
// results wait, and leaves the file as it is otherwise: a load under way
// then ends at the next result it reads, so that the stop does not wait for
// tens of thousands of them.
//
// Thread safety: results arrive on any thread, answers on I/O workers, the
// load runs on the loader; the store lock guards the container, the policy
// data, the dirty flag, the load's state and what waits for it, and the
// counts of outcomes and snapshots, and is never held while a report
// starts, a line is logged or the file is read or written. Initialize runs
// on the executor (the controller's strand), where saves and the
// registration observer run too.

#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/path.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/qvasyncwrapper/IDeadlineTimerFactory.h"
#include "foundation/qvasyncwrapper/IDispatcher.h"
#include "foundation/qvfileutils/StorageDirectory.h"
#include "foundation/qvstd/ThreadAnnotations.h"
#include "monitoringdata/qvpelmoramonitoring/BasicPolicyData.h"
#include "monitoringdata/qvpelmoramonitoring/CheckResultContainer.h"
#include "monitoringdata/qvpelmoramonitoring/CheckResultStorageJson.h"
#include "monitoringdata/qvpelmoramonitoring/CheckResultStoreWriter.h"
#include "monitoringdata/qvpelmoramonitoring/IMonitoringStores.h"
#include "monitoringdata/qvpelmoramonitoring/OutcomeRecord.h"
#include "monitoringdata/qvpelmoramonitoring/ReportCheckResultFactory.h"
#include "monitoringdata/qvpelmoramonitoring/StoreRetryTimer.h"
#include "settings/qvsettings/ISettings.h"

namespace qvpelmoramonitoring
{

inline constexpr const wchar_t* kMonitoringServiceRegisteredKey = L"MonitoringServiceRegistered";
inline constexpr const char* kCheckResultStorageFileName = "CheckResultStorage.json";
// The outcomes recorded since the last save that holds them (OutcomeRecord).
inline constexpr const char* kCheckResultOutcomesFileName = "CheckResultStorage.outcomes";
// How often a report that failed in transport, or a failed write, is retried.
inline const boost::posix_time::time_duration kDefaultStoreRetryInterval = boost::posix_time::minutes(5);
// From this many stored results on, the file is written off the strand.
inline constexpr std::size_t kDefaultBackgroundSaveFrom = 1000;

// When the outcomes of a drain are written. A save of 20,000 results takes
// about 20 ms and writes about 6 MB (stores_bench, OutcomeSaveWithBacklog):
// a save per 500 answers keeps a drain of 20,000 to about 40 writes however
// fast the main daemon answers, and one per 5 s at most keeps a slow drain
// to a small share of a core and a disk.
struct OutcomeSaveBounds
{
    // A save after this many outcomes not yet handed to a save.
    std::size_t saveAfter = 500;
    // No report starts while this many outcomes are not in the file; at
    // least saveAfter.
    std::size_t holdAt = 1000;
    // A save at the latest this long after the first outcome it writes
    // (needs the timer factory).
    boost::posix_time::time_duration saveWithin = boost::posix_time::seconds(5);
};

class CheckResultStorage : public ICheckResultStore, public std::enable_shared_from_this<CheckResultStorage>
{
public:
    static const boost::posix_time::time_duration kDefaultReportedLifetime;
    static const boost::posix_time::time_duration kDefaultFailedLifetime;

    // `retryTimers` null: no retry tick (reports then resume only on the next
    // trigger). `loader` null: the file is loaded inside Initialize. The
    // storage folder must exist.
    CheckResultStorage(std::shared_ptr<qvasyncwrapper::IDispatcher> executor,
                       std::shared_ptr<ReportCheckResultFactory> reportFactory,
                       std::shared_ptr<qvsettings::ISettings> settings,
                       const std::wstring& storageDirectory = qvfileutils::GetStorageDirectory(),
                       std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> retryTimers = nullptr,
                       boost::posix_time::time_duration retryInterval = kDefaultStoreRetryInterval,
                       std::size_t backgroundSaveFrom = kDefaultBackgroundSaveFrom, OutcomeSaveBounds outcomeSaves = {},
                       std::shared_ptr<qvasyncwrapper::IDispatcher> loader = nullptr,
                       std::size_t maxFileBytes = kCheckResultStoreMaxBytes);
    ~CheckResultStorage() override;

    CheckResultStorage(const CheckResultStorage&) = delete;
    CheckResultStorage& operator=(const CheckResultStorage&) = delete;

    // On the executor, once: loads the file (or has the loader load it).
    // A store file that cannot be read or parsed is moved aside.
    void Initialize(const boost::posix_time::time_duration& reportedLifetime,
                    const boost::posix_time::time_duration& failedLifetime) override;
    // On the executor: `loaded` runs there once the file is loaded (at once
    // when it is); never after a stop that came first.
    void WhenLoaded(std::function<void()> loaded) override;

    void HandleCheckResult(qvproviderapi::MonitoringData::CheckResult result, bool force,
                           qvproviderapi::MonitoringData::CheckResultReportOptions options) override;
    virtual void ReportFinished(bool continueWithNext);
    virtual void SendReport(const qvproviderapi::MonitoringData::CheckResult& result,
                            qvproviderapi::MonitoringData::CheckResultReportOptions options);
    // Prunes and, when something changed, writes the file (or hands it to
    // the writer's thread). Never throws.
    virtual void Save();
    // Waits until no write of the file is in progress or waiting, their
    // completions posted to the executor.
    void Flush();

    // Replaces the policy data and schedules a save.
    void SetLastPolicyData(const BasicPolicyData& policyData) override;
    // What the file held, or was last given; empty until loaded.
    BasicPolicyData GetLastPolicyData() const override;
    void ReportNextPendingResult() override;
    void Shutdown() override;
    StoreBacklog GetBacklog() const override;

    const boost::filesystem::path& GetFilePath() const { return m_filePath; }
    // Copies of the stored results in ascending creation time.
    std::vector<StoredCheckResult> GetStoredResults() const;

private:
    enum class LoadState
    {
        Waiting,
        Running,
        Done,
        // Stopped before the load ended, with nothing to keep.
        Abandoned,
    };
    // A result handed in before the load.
    struct Early
    {
        qvproviderapi::MonitoringData::CheckResult result;
        bool force;
        qvproviderapi::MonitoringData::CheckResultReportOptions options;
    };
    struct Entered
    {
        qvproviderapi::MonitoringData::CheckResult result;
        qvproviderapi::MonitoringData::CheckResultReportOptions options;
        // Its place in the order of entry.
        std::uint64_t number;
    };

    void LoadIfWaiting() QV_EXCLUDES(m_mutex);
    // Reads and parses the file, then takes in what it holds and the
    // results that waited for it. By whoever set the state to Running.
    void Load() QV_EXCLUDES(m_mutex);
    void OnLoaded();
    void WaitWhileLoading() QV_EXCLUDES(m_mutex);
    // Drops a result that repeats the state of its check's latest (unless
    // forced), links it to that one and stores it as pending.
    std::optional<Entered> EnterLocked(qvproviderapi::MonitoringData::CheckResult result, bool force,
                                       qvproviderapi::MonitoringData::CheckResultReportOptions options)
        QV_REQUIRES(m_mutex);
    static void LogEntered(const Entered& entered);
    void OnReportCompleted(const boost::uuids::uuid& checkResultID, const boost::system::error_code& error);
    void OnRegistrationChanged();
    void ScheduleSave();
    void ScheduleSaveIfDirty();
    void ArmRetry();
    void OnRetryTick();
    void ArmOutcomeSave();
    // `snapshot` numbers the save whose write ended (0: none was handed to
    // the writer).
    void OnWriteFailed(std::uint64_t snapshot);
    // `lastSequence`: the place in the order of the last result written.
    // `recordBytes`: how much of the outcome record the write holds.
    struct WriteDone
    {
        std::uint64_t snapshot = 0;
        std::uint64_t outcomes = 0;
        std::uint64_t lastSequence = 0;
        std::uint64_t recordBytes = 0;
    };
    void OnWritten(const WriteDone& done);
    // What OnWritten records, without starting the next report.
    void MarkWritten(const WriteDone& done) QV_EXCLUDES(m_mutex);
    // Starts the next report when the chain waited for a write that ended.
    void ReleaseHold() QV_EXCLUDES(m_mutex);

    const std::shared_ptr<qvasyncwrapper::IDispatcher> m_executor;
    const std::shared_ptr<qvasyncwrapper::IDispatcher> m_loader;
    const std::shared_ptr<StoreRetryTimer> m_retry;
    const std::shared_ptr<StoreRetryTimer> m_outcomeSaveTimer;
    const OutcomeSaveBounds m_outcomeSaves;
    const std::shared_ptr<ReportCheckResultFactory> m_reportFactory;
    const std::shared_ptr<qvsettings::ISettings> m_settings;
    const boost::filesystem::path m_filePath;
    const std::size_t m_backgroundSaveFrom;
    // The write bound (StoreReadBound and StoreTextBound follow from it).
    const std::size_t m_maxFileBytes;
    const std::unique_ptr<CheckResultStoreWriter> m_writer;
    const std::unique_ptr<OutcomeRecord> m_record;

    // The store lock, and what it guards.
    mutable qvstd::Mutex m_mutex;
    CheckResultContainer m_container QV_GUARDED_BY(m_mutex);
    BasicPolicyData m_policyData QV_GUARDED_BY(m_mutex);
    bool m_dirty QV_GUARDED_BY(m_mutex) = false;
    LoadState m_loadState QV_GUARDED_BY(m_mutex) = LoadState::Waiting;
    std::vector<Early> m_early QV_GUARDED_BY(m_mutex);
    // Policy data given before the load, newer than the file's.
    bool m_policySetEarly QV_GUARDED_BY(m_mutex) = false;
    std::vector<std::function<void()>> m_whenLoaded QV_GUARDED_BY(m_mutex);
    std::condition_variable_any m_loadChanged;
    // The file holds every result entered up to this place in the order
    // (as of the last load or save): what a failed last save at the stop
    // does not lose.
    std::uint64_t m_sequenceInFile QV_GUARDED_BY(m_mutex) = 0;
    // Outcomes recorded so far, and how many of them the last snapshot
    // handed to a save and the file hold.
    std::uint64_t m_outcomes QV_GUARDED_BY(m_mutex) = 0;
    std::uint64_t m_outcomesInSnapshot QV_GUARDED_BY(m_mutex) = 0;
    std::uint64_t m_outcomesInFile QV_GUARDED_BY(m_mutex) = 0;
    // Snapshots are numbered; a write that ends after a newer one (its
    // completion posted late) changes nothing.
    std::uint64_t m_snapshots QV_GUARDED_BY(m_mutex) = 0;
    std::uint64_t m_snapshotInFile QV_GUARDED_BY(m_mutex) = 0;
    bool m_lastWriteFailed QV_GUARDED_BY(m_mutex) = false;
    // The last snapshot handed to the writer's thread: its completion is
    // posted on the executor, where the stop runs, so the stop cannot wait
    // for it.
    std::optional<WriteDone> m_handedToWriter QV_GUARDED_BY(m_mutex);
    // What the file this writer makes of what the load kept takes, less
    // what went since: a save writes that much when it is more than the
    // write bound.
    std::size_t m_readAllowance QV_GUARDED_BY(m_mutex) = 0;
    // The result whose report is in flight: never left out of a save, since
    // its answer is on its way.
    std::optional<boost::uuids::uuid> m_inFlight QV_GUARDED_BY(m_mutex);

    // Flags read without the lock from any thread.
    std::atomic<bool> m_reportInFlight{false};
    // The chain waits for a write (set and cleared under the store lock).
    std::atomic<bool> m_heldForWrite{false};
    std::atomic<bool> m_shuttingDown{false};
    std::atomic<bool> m_registered{false};
    // The file is loaded (set under the store lock).
    std::atomic<bool> m_initialized{false};
    std::atomic<bool> m_saveScheduled{false};
    // An unusable store file that could not be moved aside.
    std::atomic<bool> m_fileInTheWay{false};
    // The stop wants nothing of the load under way (set under the store
    // lock, read by the load between results).
    std::atomic<bool> m_abandonLoad{false};

    qvsettings::ObserverConnection m_observer;
    boost::posix_time::time_duration m_reportedLifetime;
    boost::posix_time::time_duration m_failedLifetime;
};

}  // namespace qvpelmoramonitoring
