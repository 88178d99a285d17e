/*
 * Keeps discovered nodes in memory, reports them and the deletion of all of them, and saves both
 * to one file. A change marks the store dirty under m_mutex, then tries to send a report and posts
 * a save to the executor. One report is out at a time, guarded by m_reportInFlight; its answer
 * settles the nodes it spoke of and starts the next. Failed sends and failed writes share one
 * retry timer, which saves and reports again. Initialize comes first, since nothing is reported
 * before it, and Shutdown ends reporting and makes the final save.
 */
#include "monitoringdata/qvpelmoramonitoring/NetworkNodeStorage.h"

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"
#include "monitoringdata/qvmonitoringlayer/ErrorCategory.h"
#include "monitoringdata/qvpelmoramonitoring/CheckResultStorage.h"
#include "monitoringdata/qvpelmoramonitoring/NetworkNodeStorageJson.h"
#include "monitoringdata/qvpelmoramonitoring/StoreFile.h"
#include "monitoringdata/qvpelmoramonitoring/StoreFit.h"

namespace qvpelmoramonitoring
{

namespace
{

std::string FitNodes(const boost::filesystem::path& path, std::size_t bound, std::vector<StoredNetworkNode>& nodes,
                     std::vector<StoredNetworkNode>& removed, FitWhen when)
{
    return WriteWithinBound(
        path, bound, nodes, [](const std::vector<StoredNetworkNode>& some) { return NetworkNodeStorageToJson(some); },
        [](const StoredNetworkNode& stored) {
            // A state that is neither reported nor failed counts as unreported. Within a group the
            // revision tells newer nodes from older ones.
            const FitGroup group = stored.reportState == NetworkNodeReported ? FitGroup::Reported
                                   : stored.reportState == NetworkNodeFailed ? FitGroup::Failed
                                                                             : FitGroup::Unreported;
            return FitRank{group, stored.revision};
        },
        removed, when);
}

}  // namespace

// The retry timer is given m_executor because the parameter has already been moved from; this
// needs m_executor to be declared before m_retry.
NetworkNodeStorage::NetworkNodeStorage(std::shared_ptr<qvasyncwrapper::IDispatcher> executor,
                                       std::shared_ptr<IReportNetworkNodesFactory> reportFactory,
                                       std::shared_ptr<IReportDeleteDiscoveryData> deleteRequest,
                                       std::shared_ptr<qvsettings::ISettings> settings,
                                       const std::wstring& storageDirectory,
                                       std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> retryTimers,
                                       boost::posix_time::time_duration retryInterval)
    : m_executor(std::move(executor)),
      m_retry(StoreRetryTimer::Create(std::move(retryTimers), retryInterval, m_executor, L"NetworkNodeStorage")),
      m_reportFactory(std::move(reportFactory)),
      m_deleteRequest(std::move(deleteRequest)),
      m_settings(std::move(settings)),
      m_filePath(boost::filesystem::path(storageDirectory) / kNetworkNodesStorageFileName)
{
}

NetworkNodeStorage::~NetworkNodeStorage()
{
    m_retry->Cancel();
}

void NetworkNodeStorage::Initialize(std::uint32_t maximumPerReport)
{
    m_maximumPerReport = maximumPerReport;
    bool usable = false;
    // A file that cannot be loaded is set aside like one that does not
    // parse: the store starts with what it has, and the service's other
    // stores start all the same.
    try
    {
        std::string text;
        const auto outcome = StoreFile::Read(m_filePath, StoreTextBound(kNetworkNodeStoreMaxBytes), text);
        // An outcome other than Unreadable leaves the store usable, and so does an empty text: it
        // then starts without nodes.
        usable = outcome != StoreFile::ReadOutcome::Unreadable;
        if (outcome == StoreFile::ReadOutcome::Read && !text.empty())
        {
            // Revisions are not read from the file; nodes get new ones in the order the parser
            // delivers them. If an address comes twice with different data, the later entry wins
            // and becomes unreported.
            qvstd::MutexLock lock(m_mutex);
            // The parser calls back before it returns, under the lock, which
            // the analysis cannot see through the callbacks.
            usable = JsonToNetworkNodeStorage(
                text,
                [this](const qvproviderapi::MonitoringData::NetworkNode& node, NetworkNodeReportState state)
                    QV_NO_THREAD_SAFETY_ANALYSIS { m_container.Upsert(node, state); },
                [this](DeleteDiscoveryDataReportState state)
                    QV_NO_THREAD_SAFETY_ANALYSIS { m_deleteReportState = state; });
            if (usable)
            {
                // The newest that fit the read bound stay; a save writes them
                // whole.
                auto nodes = m_container.GetAll();
                std::vector<StoredNetworkNode> removed;
                // The size of the text that was kept is remembered, because Save derives its own
                // bound from it.
                m_keptBytes =
                    FitNodes(m_filePath, StoreReadBound(kNetworkNodeStoreMaxBytes), nodes, removed, FitWhen::Load)
                        .size();
                for (const auto& stored : removed)
                {
                    // The lock has been held since the copy was made, so the revisions still match
                    // and these nodes do go.
                    m_container.Remove(stored.node.GetIPAddress(), stored.revision);
                }
            }
        }
    }
    catch (const std::exception& e)
    {
        QV_LOG_FN_OUTCOME(qvapplog::LogLevel::Error, L"loading %1% failed: %2%", m_filePath.wstring(),
                          qvstd::Utf8ToWide(e.what()));
        usable = false;
    }
    if (!usable)
    {
        QV_LOG_FN_OUTCOME(qvapplog::LogLevel::Error, L"store file %1% is unusable", m_filePath.wstring());
        // Until it is out of the way, nothing may be written over it.
        m_fileInTheWay = !StoreFile::MoveAside(m_filePath);
    }
    // Must precede the registration check below, which reports at once if it can:
    // ReportPendingNodes returns while this is unset.
    m_initialized = true;

    std::weak_ptr<NetworkNodeStorage> weak = weak_from_this();
    m_observer = m_settings->RegisterObserverForBoolProperty(
        kMonitoringServiceRegisteredKey,
        [weak](const std::wstring& key, bool previous) {
            if (auto self = weak.lock())
            {
                // The notification is moved to the executor and carries a weak reference, so a
                // queued one neither keeps the store alive nor touches one that is gone.
                self->m_executor->Dispatch([weak, key, previous]() {
                    if (auto store = weak.lock())
                    {
                        store->OnRegistrationChanged(key, previous);
                    }
                });
            }
        },
        qvsettings::TriggerOnChange);
    // The observer is registered for changes, so the present value is read here. Reading after
    // registering leaves no gap in which a change could be missed.
    UpdateRegistrationState();
}

void NetworkNodeStorage::OnRegistrationChanged(const std::wstring&, bool)
{
    // The arguments are ignored and the setting is read afresh, so of several queued notifications
    // even the first acts on the current value.
    UpdateRegistrationState();
}

void NetworkNodeStorage::UpdateRegistrationState()
{
    if (m_shuttingDown)
    {
        return;
    }
    m_registered = m_settings->GetBool(kMonitoringServiceRegisteredKey);
    ReportPendingNodes();
}

void NetworkNodeStorage::HandleNetworkNodes(const std::vector<qvproviderapi::MonitoringData::NetworkNode>& nodes)
{
    if (m_shuttingDown || nodes.empty())
    {
        return;
    }
    {
        qvstd::MutexLock lock(m_mutex);
        // New nodes withdraw a deletion that is unreported or was refused, so the next pass does
        // not send it after them.
        if (m_deleteReportState != DeleteDiscoveryDataNothingToReport)
        {
            m_deleteReportState = DeleteDiscoveryDataNothingToReport;
            m_dirty = true;
        }
        for (const auto& node : nodes)
        {
            if (m_container.Upsert(node, NetworkNodeUnreported))
            {
                m_dirty = true;
            }
        }
    }
    // Called without the lock, which the report path takes itself. The save is requested even when
    // no node changed; Save returns early if nothing is dirty.
    ReportPendingNodes();
    ScheduleSave();
}

void NetworkNodeStorage::DeleteAllNodes()
{
    if (m_shuttingDown)
    {
        return;
    }
    {
        qvstd::MutexLock lock(m_mutex);
        // State and nodes change under one lock, so no save sees the deletion pending beside the
        // old nodes. If the report below cannot go now, this state lets a later ReportPendingNodes
        // send it.
        m_deleteReportState = DeleteDiscoveryDataUnreported;
        m_container.Clear();
        m_dirty = true;
    }
    SendDeleteDiscoveryDataReport();
    ScheduleSave();
}

void NetworkNodeStorage::UpdateNodeStates(const std::vector<NetworkNodeOnlineState>& states)
{
    if (m_shuttingDown || states.empty())
    {
        return;
    }
    {
        qvstd::MutexLock lock(m_mutex);
        for (const auto& state : states)
        {
            if (m_container.SetOnline(state.IPAddress, state.IsOnline))
            {
                m_dirty = true;
            }
        }
    }
    ReportPendingNodes();
    ScheduleSave();
}

std::vector<boost::asio::ip::address> NetworkNodeStorage::GetReportedNodeAddresses() const
{
    qvstd::MutexLock lock(m_mutex);
    return m_container.GetReportedAddresses();
}

std::vector<boost::asio::ip::address> NetworkNodeStorage::GetNodeAddresses(NodeType type) const
{
    qvstd::MutexLock lock(m_mutex);
    return m_container.GetAddressesByType(type);
}

std::size_t NetworkNodeStorage::GetNumberOfNodes(NodeType type) const
{
    qvstd::MutexLock lock(m_mutex);
    return m_container.CountByType(type);
}

std::vector<StoredNetworkNode> NetworkNodeStorage::GetStoredNodes() const
{
    qvstd::MutexLock lock(m_mutex);
    return m_container.GetAll();
}

DeleteDiscoveryDataReportState NetworkNodeStorage::GetDeleteReportState() const
{
    qvstd::MutexLock lock(m_mutex);
    return m_deleteReportState;
}

void NetworkNodeStorage::ReportFinished(bool continueWithNext)
{
    // Cleared before the next report is tried, which would otherwise find one in flight and give
    // up. After a transport error the caller passes false, leaving the next attempt to the retry
    // timer instead of sending again at once.
    m_reportInFlight = false;
    if (continueWithNext)
    {
        ReportPendingNodes();
    }
}

void NetworkNodeStorage::ReportPendingNodes()
{
    if (m_shuttingDown || !m_registered || !m_initialized)
    {
        return;
    }
    std::vector<qvproviderapi::MonitoringData::NetworkNode> pending;
    DeleteDiscoveryDataReportState deleteState = DeleteDiscoveryDataNothingToReport;
    {
        qvstd::MutexLock lock(m_mutex);
        pending = m_container.GetPendingNodes(m_maximumPerReport);
        deleteState = m_deleteReportState;
    }
    // Nodes go first. Once their report is out, the deletion send below finds m_reportInFlight set
    // and returns; the deletion gets its turn when the answer calls ReportPendingNodes again.
    if (!pending.empty())
    {
        SendDiscoveryDataReport(pending);
    }
    if (deleteState == DeleteDiscoveryDataUnreported)
    {
        SendDeleteDiscoveryDataReport();
    }
}

void NetworkNodeStorage::SendDiscoveryDataReport(const std::vector<qvproviderapi::MonitoringData::NetworkNode>& nodes)
{
    // The exchange must stay last: it runs when the other tests have passed, so the flag is not
    // left set without a report that would clear it.
    if (m_shuttingDown || !m_registered || !m_initialized || m_reportInFlight.exchange(true))
    {
        return;
    }
    // What the batch says of each node: its answer settles only nodes that
    // have not changed since.
    BatchRevisions batch;
    {
        qvstd::MutexLock lock(m_mutex);
        for (const auto& node : nodes)
        {
            // A node that changed between the caller's copy and this lock is still sent, but gets
            // no entry here. Its answer is then skipped and the node goes out again with its new
            // data.
            if (const auto revision = m_container.GetRevisionOf(node))
            {
                batch.emplace(node.GetIPAddress(), *revision);
            }
        }
    }
    std::weak_ptr<NetworkNodeStorage> weak = weak_from_this();
    try
    {
        auto report =
            m_reportFactory->Create(nodes, [weak, batch = std::move(batch)](const ProcessedAddressMap& results,
                                                                            const boost::system::error_code& error) {
                if (auto self = weak.lock())
                {
                    self->OnNodeReportCompleted(results, error, batch);
                }
            });
        report->Start();
    }
    catch (const std::exception& e)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"%1%", e.what());
        // No answer is expected after a throw, so the flag is given back here; otherwise no
        // further report could start.
        m_reportInFlight = false;
        ArmRetry();
    }
}

void NetworkNodeStorage::OnNodeReportCompleted(const ProcessedAddressMap& results,
                                               const boost::system::error_code& error, const BatchRevisions& batch)
{
    // An answer after the shutdown changes nothing: its nodes stay unreported and go out again
    // after the next start.
    if (m_shuttingDown)
    {
        return;
    }
    // An error of the monitoring layer's own category counts as an answer and settles the nodes as
    // failed. Other errors count as transport trouble: the nodes stay unreported and are sent
    // again by the retry.
    const bool refused = error && error.category() == qvmonitoringlayer::GetErrorCategory();
    const bool transport = error && !refused;
    if (transport)
    {
        ArmRetry();
        ReportFinished(false);
        return;
    }
    bool dirty = false;
    {
        qvstd::MutexLock lock(m_mutex);
        for (const auto& [address, code] : results)
        {
            const auto sent = batch.find(address);
            if (sent == batch.end())
            {
                continue;
            }
            // A refusal fails the batch whatever the codes say. Otherwise code 1 makes a node
            // reported, while another, such as 4 for an address the answer left out, makes it
            // failed.
            const NetworkNodeReportState state =
                (!refused && code == qvproviderapi::RMMonitoringCommands::NetworkNodesDiscovery::PNA_Processed)
                    ? NetworkNodeReported
                    : NetworkNodeFailed;
            // A node changed while the report was out stays unreported: its
            // new data still has to go.
            if (m_container.UpdateReportState(address, state, sent->second))
            {
                m_dirty = true;
            }
        }
        // Takes in changes from elsewhere that are still unsaved, not just those made by this
        // answer.
        dirty = m_dirty;
    }
    if (dirty)
    {
        ScheduleSave();
    }
    // Settled nodes are no longer pending, so the next batch holds others: five nodes at two per
    // report go out as 2, 2 and 1.
    ReportFinished(true);
}

void NetworkNodeStorage::SendDeleteDiscoveryDataReport()
{
    if (m_shuttingDown || !m_registered || !m_initialized || m_reportInFlight.exchange(true))
    {
        return;
    }
    std::weak_ptr<NetworkNodeStorage> weak = weak_from_this();
    try
    {
        // The one request object may start again only after its last report completed;
        // m_reportInFlight ensures that.
        m_deleteRequest->Start([weak](const boost::system::error_code& error,
                                      qvproviderapi::RMMonitoringCommands::DeleteNetworkNodes::ResultCode resultCode) {
            if (auto self = weak.lock())
            {
                self->OnDeleteReportCompleted(error, resultCode);
            }
        });
    }
    catch (const std::exception& e)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"%1%", e.what());
        m_reportInFlight = false;
        ArmRetry();
    }
}

void NetworkNodeStorage::OnDeleteReportCompleted(
    const boost::system::error_code& error,
    qvproviderapi::RMMonitoringCommands::DeleteNetworkNodes::ResultCode resultCode)
{
    if (m_shuttingDown)
    {
        return;
    }
    const bool refused = error && error.category() == qvmonitoringlayer::GetErrorCategory();
    if (error && !refused)
    {
        ArmRetry();
        ReportFinished(false);
        return;
    }
    // A refused deletion is not repeated by itself, as ReportPendingNodes looks for the unreported
    // state. A new DeleteAllNodes sets that state again.
    const DeleteDiscoveryDataReportState state =
        (!refused && resultCode == qvproviderapi::RMMonitoringCommands::DeleteNetworkNodes::kDeleted)
            ? DeleteDiscoveryDataNothingToReport
            : DeleteDiscoveryDataRefused;
    {
        qvstd::MutexLock lock(m_mutex);
        m_deleteReportState = state;
        m_dirty = true;
    }
    ScheduleSave();
    ReportFinished(true);
}

void NetworkNodeStorage::Save()
{
    std::vector<StoredNetworkNode> nodes;
    DeleteDiscoveryDataReportState deleteState = DeleteDiscoveryDataNothingToReport;
    {
        qvstd::MutexLock lock(m_mutex);
        if (!m_dirty)
        {
            return;
        }
        nodes = m_container.GetAll();
        deleteState = m_deleteReportState;
        // Cleared together with the copy, before the write: a change made during the write sets it
        // again and is not lost. m_writing tells GetBacklog meanwhile that the file is behind.
        m_dirty = false;
        m_writing = true;
    }
    // The next start must be able to read what is written; a node left out
    // leaves the store too, so that nothing is reported that the file lacks.
    std::vector<StoredNetworkNode> removed;
    std::string text =
        FitNodes(m_filePath, StoreSaveBound(kNetworkNodeStoreMaxBytes, m_keptBytes), nodes, removed, FitWhen::Save);
    // What the start kept goes out of it as it goes out of the file.
    m_keptBytes = std::min<std::size_t>(m_keptBytes, text.size());
    if (!removed.empty())
    {
        qvstd::MutexLock lock(m_mutex);
        for (const auto& stored : removed)
        {
            // The lock was released while the text was built; a node that changed meanwhile has a
            // new revision and stays for the next save.
            m_container.Remove(stored.node.GetIPAddress(), stored.revision);
        }
    }
    // The text built from nodes carries no deletion state, so that state reaches the disk when
    // there are no nodes to write.
    if (nodes.empty())
    {
        text = DeleteReportStateToJson(deleteState);
    }
    if (m_fileInTheWay)
    {
        // Tried again at each save with something to write. While the old file cannot be moved,
        // the save counts as failed, the store stays dirty and the retry timer is armed.
        m_fileInTheWay = !StoreFile::MoveAside(m_filePath);
    }
    const bool written = !m_fileInTheWay && StoreFile::Write(m_filePath, text);
    {
        qvstd::MutexLock lock(m_mutex);
        // Keeps a change made during the write and brings back the mark when the write failed, so
        // the next save does not return early.
        m_dirty = m_dirty || !written;
        m_writeFailed = !written;
        m_writing = false;
    }
    if (!written)
    {
        ArmRetry();
    }
}

StoreBacklog NetworkNodeStorage::GetBacklog() const
{
    qvstd::MutexLock lock(m_mutex);
    StoreBacklog backlog;
    backlog.fileBehind = m_writeFailed || m_writing;
    if (backlog.fileBehind || m_dirty)
    {
        // Counts unreported nodes, not unsaved ones: with three unreported nodes and one unsaved
        // change the answer is 3, and with nothing unsaved it stays 0.
        backlog.pendingResults = m_container.GetPendingNodes(0).size();
    }
    return backlog;
}

void NetworkNodeStorage::Shutdown()
{
    // Set first, so that no new report or retry starts. Save does not test it and still runs; if
    // this last write fails, ArmRetry does nothing and GetBacklog shows the failure.
    m_shuttingDown = true;
    m_retry->Cancel();
    Save();
}

void NetworkNodeStorage::ScheduleSave()
{
    // Many changes in a row share one posted save, which copies the store when it runs and so
    // holds them all.
    if (m_saveScheduled.exchange(true))
    {
        return;
    }
    std::weak_ptr<NetworkNodeStorage> weak = weak_from_this();
    m_executor->Post([weak]() {
        if (auto self = weak.lock())
        {
            // Cleared before saving: a change that comes during the save can then post another
            // one.
            self->m_saveScheduled = false;
            self->Save();
        }
    });
}

void NetworkNodeStorage::ArmRetry()
{
    if (m_shuttingDown)
    {
        return;
    }
    std::weak_ptr<NetworkNodeStorage> weak = weak_from_this();
    m_retry->Arm([weak]() {
        auto store = weak.lock();
        // Tested again because the timer may fire after the shutdown began. The save comes first
        // and returns at once if nothing is dirty, so one timer serves failed writes and failed
        // reports.
        if (store && !store->m_shuttingDown)
        {
            store->Save();
            store->ReportPendingNodes();
        }
    });
}

}  // namespace qvpelmoramonitoring
