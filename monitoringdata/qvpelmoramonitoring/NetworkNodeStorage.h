#pragma once

// Keeps every discovered network node with the state of its report, reports
// new and changed nodes in batches (at most one report, node batch or
// deletion, in flight), reports the deletion of all discovery data, and keeps
// everything in "NetworkNodesStorage.json" in the storage folder.
//
// A processed answer marks each address of the batch reported (code 1) or
// failed; a "RemoteManagement" refusal marks the batch failed; both move on
// to the next batch at once. A node that changed while its report was out
// keeps its unreported state, so its new data goes in a later batch. A
// transport failure or time-out leaves the nodes unreported and arms a slow
// retry tick. Saves are coalesced; a failed write keeps the store dirty and
// is retried.
//
// Thread safety: operations come from the controller's strand, check
// callbacks and IPC completion threads; the store lock guards the container,
// the dirty flag and the delete-report state and is never held while a
// report starts, a line is logged or the file is written. Saves run on the
// executor, except the final one of Shutdown.

#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/path.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/qvasyncwrapper/IDeadlineTimerFactory.h"
#include "foundation/qvasyncwrapper/IDispatcher.h"
#include "foundation/qvfileutils/StorageDirectory.h"
#include "foundation/qvstd/ThreadAnnotations.h"
#include "monitoringdata/qvpelmoramonitoring/IMonitoringStores.h"
#include "monitoringdata/qvpelmoramonitoring/IReportDeleteDiscoveryData.h"
#include "monitoringdata/qvpelmoramonitoring/IReportNetworkNodesFactory.h"
#include "monitoringdata/qvpelmoramonitoring/NetworkNodeContainer.h"
#include "monitoringdata/qvpelmoramonitoring/StoreRetryTimer.h"
#include "settings/qvsettings/ISettings.h"

namespace qvpelmoramonitoring
{

inline constexpr const char* kNetworkNodesStorageFileName = "NetworkNodesStorage.json";

// One entry of the node-state check data: an address and whether it answers.
struct NetworkNodeOnlineState
{
    boost::asio::ip::address IPAddress;
    bool IsOnline = false;
};

class NetworkNodeStorage : public INetworkNodeStore, public std::enable_shared_from_this<NetworkNodeStorage>
{
public:
    // `retryTimers` null: no retry tick. The storage folder must exist.
    NetworkNodeStorage(std::shared_ptr<qvasyncwrapper::IDispatcher> executor,
                       std::shared_ptr<IReportNetworkNodesFactory> reportFactory,
                       std::shared_ptr<IReportDeleteDiscoveryData> deleteRequest,
                       std::shared_ptr<qvsettings::ISettings> settings,
                       const std::wstring& storageDirectory = qvfileutils::GetStorageDirectory(),
                       std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> retryTimers = nullptr,
                       boost::posix_time::time_duration retryInterval = boost::posix_time::minutes(5));
    ~NetworkNodeStorage() override;

    NetworkNodeStorage(const NetworkNodeStorage&) = delete;
    NetworkNodeStorage& operator=(const NetworkNodeStorage&) = delete;

    // On the executor, once; `maximumPerReport` 0 means no limit. A store
    // file that cannot be read or parsed is moved aside.
    void Initialize(std::uint32_t maximumPerReport) override;

    virtual void HandleNetworkNodes(const std::vector<qvproviderapi::MonitoringData::NetworkNode>& nodes);
    virtual void DeleteAllNodes();
    virtual void UpdateNodeStates(const std::vector<NetworkNodeOnlineState>& states);
    virtual std::vector<boost::asio::ip::address> GetReportedNodeAddresses() const;
    virtual std::vector<boost::asio::ip::address> GetNodeAddresses(NodeType type) const;
    std::size_t GetNumberOfNodes(NodeType type) const override;
    virtual void ReportFinished(bool continueWithNext);
    virtual void SendDiscoveryDataReport(const std::vector<qvproviderapi::MonitoringData::NetworkNode>& nodes);
    virtual void SendDeleteDiscoveryDataReport();
    void ReportPendingNodes() override;
    virtual void Save();
    virtual void OnRegistrationChanged(const std::wstring& key, bool previous);
    virtual void UpdateRegistrationState();
    void Shutdown() override;
    StoreBacklog GetBacklog() const override;

    const boost::filesystem::path& GetFilePath() const { return m_filePath; }
    std::vector<StoredNetworkNode> GetStoredNodes() const;
    DeleteDiscoveryDataReportState GetDeleteReportState() const;

private:
    // The revision of each node of a batch as it was sent.
    using BatchRevisions = std::map<boost::asio::ip::address, std::uint64_t>;

    void OnNodeReportCompleted(const ProcessedAddressMap& results, const boost::system::error_code& error,
                               const BatchRevisions& batch);
    void OnDeleteReportCompleted(const boost::system::error_code& error,
                                 qvproviderapi::RMMonitoringCommands::DeleteNetworkNodes::ResultCode resultCode);
    void ScheduleSave();
    void ArmRetry();

    const std::shared_ptr<qvasyncwrapper::IDispatcher> m_executor;
    const std::shared_ptr<StoreRetryTimer> m_retry;
    const std::shared_ptr<IReportNetworkNodesFactory> m_reportFactory;
    const std::shared_ptr<IReportDeleteDiscoveryData> m_deleteRequest;
    const std::shared_ptr<qvsettings::ISettings> m_settings;
    const boost::filesystem::path m_filePath;

    // The store lock, and what it guards.
    mutable qvstd::Mutex m_mutex;
    NetworkNodeContainer m_container QV_GUARDED_BY(m_mutex);
    bool m_dirty QV_GUARDED_BY(m_mutex) = false;
    DeleteDiscoveryDataReportState m_deleteReportState QV_GUARDED_BY(m_mutex) = DeleteDiscoveryDataNothingToReport;

    // Flags read without the lock from any thread.
    std::atomic<bool> m_shuttingDown{false};
    std::atomic<bool> m_registered{false};
    std::atomic<bool> m_initialized{false};
    std::atomic<bool> m_reportInFlight{false};
    std::atomic<bool> m_saveScheduled{false};
    // A write of the file has begun and not ended; the last one failed.
    std::atomic<bool> m_writing{false};
    std::atomic<bool> m_writeFailed{false};
    // An unusable store file that could not be moved aside.
    std::atomic<bool> m_fileInTheWay{false};
    // What the start kept of the file, as this version writes it: a save
    // writes it whole (StoreSaveBound).
    std::atomic<std::size_t> m_keptBytes{0};
    std::atomic<std::uint32_t> m_maximumPerReport{0};

    qvsettings::ObserverConnection m_observer;
};

}  // namespace qvpelmoramonitoring
