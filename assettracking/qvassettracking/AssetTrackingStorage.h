#pragma once

// Keeps the device inventory for patch management: per kind (system
// information, hardware information, the software list) one entry per
// observed change with its report state, in "AssetTrackingSystemInfoStorage.json",
// "AssetTrackingHardwareInfoStorage.json" and "AssetTrackingSoftwareInfoStorage.json".
// A collected record that changes the newest entry becomes a new entry and
// is reported; an unchanged one is reported again only while its entry is
// still unreported. Software products keep one Id per product name across
// lists and restarts.
//
// Files: written through the atomic writer on the executor, saves of a kind
// coalesced; a file larger than its kind's bound (AssetTrackingStorageParser.h)
// or that cannot be read or parsed is moved aside at load and never written
// over, and that kind alone starts empty; a failed write keeps the kind
// pending and arms the retry tick, which also offers unreported entries again
// after a report without outcome. A kind's file is never written before it
// was loaded: a store that never got to load (its start failed, or it
// stopped first) leaves its files as they are.
//
// With a loader, the three files are read and parsed on it (the I/O pool)
// rather than on the executor: a software list kept for weeks is a file of
// no fixed size. Until they are loaded, a kind reports nothing, its file is
// never written (what it holds would be lost), and the handlers wait for
// them (they run on the collection worker, which may wait). A stop ends a
// load in progress: what it had not finished stays unloaded, its file as
// it is.
//
// Thread safety: the three handlers run on the collection worker, report
// outcomes on I/O threads, the load on the loader, everything else on the
// executor (the controller's strand). Each kind's container is guarded by
// its own mutex; no mutex is held while a report starts, a file is built or
// written, or two kinds at once. The load mutex guards the loaded flag.

#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/path.hpp>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "assettracking/qvassettracking/AssetTrackingContainer.h"
#include "assettracking/qvassettracking/AssetTrackingReportManager.h"
#include "assettracking/qvassettracking/AssetTrackingStorageParser.h"
#include "foundation/qvasyncwrapper/IDeadlineTimerFactory.h"
#include "foundation/qvasyncwrapper/IDispatcher.h"
#include "monitoringdata/qvpelmoramonitoring/StoreBacklog.h"
#include "monitoringdata/qvpelmoramonitoring/StoreFit.h"
#include "monitoringdata/qvpelmoramonitoring/StoreRetryTimer.h"
#include "settings/qvsettings/ISettings.h"

namespace qvassettracking
{

using qvmonitoringlayer::SSoftwareProducts;

inline constexpr const char* kSystemInfoStorageFileName = "AssetTrackingSystemInfoStorage.json";
inline constexpr const char* kSoftwareInfoStorageFileName = "AssetTrackingSoftwareInfoStorage.json";
inline constexpr const char* kHardwareInfoStorageFileName = "AssetTrackingHardwareInfoStorage.json";

class AssetTrackingStorage : public std::enable_shared_from_this<AssetTrackingStorage>
{
public:
    using Clock = std::function<boost::posix_time::ptime()>;

    // Touches no file. `retryTimers` null: no retry tick. `loader` null:
    // the files are loaded on the executor, inside Initialize.
    AssetTrackingStorage(std::shared_ptr<qvasyncwrapper::IDispatcher> executor,
                         std::shared_ptr<qvsettings::ISettings> settings, const std::wstring& directory,
                         std::wstring registrationSettingName,
                         std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> retryTimers = nullptr,
                         boost::posix_time::time_duration retryInterval = boost::posix_time::minutes(5),
                         std::shared_ptr<qvasyncwrapper::IDispatcher> loader = nullptr);
    virtual ~AssetTrackingStorage();

    AssetTrackingStorage(const AssetTrackingStorage&) = delete;
    AssetTrackingStorage& operator=(const AssetTrackingStorage&) = delete;

    // On the executor, once: makes the report managers, loads the three
    // files (or has the loader load them) and registers the observer of the
    // registration setting (which runs once at once and offers pending
    // entries for reporting; so does the end of a load on the loader).
    void Initialize(
        std::shared_ptr<ReportAssetTrackingFactoryBase<qvmonitoringlayer::SSystemInformation>> systemFactory,
        std::shared_ptr<ReportAssetTrackingFactoryBase<qvmonitoringlayer::SHardwareInformation>> hardwareFactory,
        std::shared_ptr<ReportAssetTrackingFactoryBase<SSoftwareProducts>> softwareFactory,
        const boost::posix_time::time_duration& reportedLifetime,
        const boost::posix_time::time_duration& failedLifetime, Clock clock);

    virtual void HandleSystemInfo(const qvmonitoringlayer::SSystemInformation& info);
    virtual void HandleHardwareInfo(const qvmonitoringlayer::SHardwareInformation& info);
    virtual void HandleSoftwareProducts(const SSoftwareProducts& products);
    virtual void SaveSystemInfo();
    virtual void SaveSoftwareProducts();
    virtual void SaveHardwareInfo();

    // On the executor: later records and setting changes are ignored and
    // the three files are written once more before it returns.
    void Shutdown();
    // Any thread, never waiting on the disk: what the three files lack now
    // (the entries not reported yet count as its results); after Shutdown,
    // what the final writes could not write.
    qvpelmoramonitoring::StoreBacklog GetBacklog() const;

    // For the owner and tests.
    std::vector<SystemEntry> GetSystemEntries() const;
    std::vector<HardwareEntry> GetHardwareEntries() const;
    std::vector<SoftwareEntry> GetSoftwareEntries() const;
    boost::filesystem::path GetSystemFilePath() const { return m_system.path; }
    boost::filesystem::path GetHardwareFilePath() const { return m_hardware.path; }
    boost::filesystem::path GetSoftwareFilePath() const { return m_software.path; }

private:
    template <typename T>
    struct Kind
    {
        Kind(boost::filesystem::path file, std::size_t bound) : path(std::move(file)), maxBytes(bound) {}

        const boost::filesystem::path path;
        const std::size_t maxBytes;
        mutable std::mutex mutex;
        AssetTrackingContainer<T> container;
        std::shared_ptr<AssetTrackingReportManager<T>> reports;
        std::atomic<bool> saveScheduled{false};
        std::atomic<bool> writeFailed{false};
        // The container holds a change no finished write holds; a write of
        // such a change has begun and not ended.
        std::atomic<bool> changed{false};
        std::atomic<bool> writing{false};
        // An unusable file that could not be moved aside.
        std::atomic<bool> fileInTheWay{false};
        // Set once the file was read, found missing or moved aside: until
        // then it holds what the container lacks, and no save may replace it.
        std::atomic<bool> fileLoaded{false};
        // What the start kept of the file, as this version writes it: a
        // save writes it whole (StoreSaveBound).
        std::atomic<std::size_t> keptBytes{0};
    };

    template <typename T>
    void MakeReportManager(Kind<T>& kind, std::shared_ptr<ReportAssetTrackingFactoryBase<T>> factory,
                           Kind<T> AssetTrackingStorage::*member);
    template <typename T>
    void Load(Kind<T>& kind, const std::function<bool(const std::string&)>& parse,
              std::string (*write)(const std::vector<AssetTrackingStorageEntry<T>>&));
    // Leaves entries out of `entries` (newest first) and the container until
    // their text fits `bound`, reported ones first, and returns that text.
    template <typename T>
    std::string Fit(Kind<T>& kind, std::vector<AssetTrackingStorageEntry<T>>& entries, std::size_t bound,
                    std::string (*write)(const std::vector<AssetTrackingStorageEntry<T>>&),
                    qvpelmoramonitoring::FitWhen when);
    void LoadFiles();
    // Ends a load once the store stops (AssetTrackingStorageParser::Stopped).
    void ThrowIfStopped() const;
    void SetLoaded();
    // False when the store stopped first.
    bool WaitUntilLoaded();
    template <typename T>
    void Save(Kind<T>& kind, std::string (*write)(const std::vector<AssetTrackingStorageEntry<T>>&));
    template <typename T>
    static void AddBacklog(const Kind<T>& kind, qvpelmoramonitoring::StoreBacklog& backlog);
    template <typename T>
    void ScheduleSave(Kind<T> AssetTrackingStorage::*member, void (AssetTrackingStorage::*save)());
    void OnRegistrationChanged();
    void OnRetryTick();
    void ArmRetry();

    const std::shared_ptr<qvasyncwrapper::IDispatcher> m_executor;
    const std::shared_ptr<qvsettings::ISettings> m_settings;
    const std::wstring m_registrationSettingName;
    const std::shared_ptr<qvpelmoramonitoring::StoreRetryTimer> m_retry;
    const std::shared_ptr<qvasyncwrapper::IDispatcher> m_loader;

    std::atomic<bool> m_stop{false};
    std::mutex m_loadMutex;
    std::condition_variable m_loadChanged;
    // Without a loader the store counts as loaded from the start, as its
    // handlers may run before Initialize.
    bool m_loaded;
    Kind<qvmonitoringlayer::SSystemInformation> m_system;
    Kind<qvmonitoringlayer::SHardwareInformation> m_hardware;
    Kind<SSoftwareProducts> m_software;
    // Guarded by the software mutex.
    std::map<std::string, boost::uuids::uuid> m_productIds;

    // Set by Initialize on the executor before any handler can run.
    boost::posix_time::time_duration m_reportedLifetime = boost::posix_time::hours(30 * 24);
    boost::posix_time::time_duration m_failedLifetime = boost::posix_time::hours(100 * 24);
    Clock m_clock;
    qvsettings::ObserverConnection m_observer;
};

}  // namespace qvassettracking
