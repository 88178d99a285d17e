#pragma once

// Binds a store class to the controller's store interfaces by forwarding
// to the operations of the same names, and makes the stores the service
// runs with.
//
// Thread safety: as the store behind it.

#include <memory>

#include "foundation/qvasyncwrapper/IStrand.h"
#include "monitoring/qvpelmoramonitoring/IAssetTracking.h"
#include "monitoring/qvpelmoramonitoring/IMonitoringStores.h"
#include "monitoringdata/qvpelmoramonitoring/MonitoringFunctionPelmora.h"

namespace qvpelmoramonitoring
{

template <typename Store>
class CheckResultStoreAdapter final : public ICheckResultStore
{
public:
    explicit CheckResultStoreAdapter(std::shared_ptr<Store> store) : m_store(std::move(store)) {}

    void Initialize(const boost::posix_time::time_duration& reportedLifetime,
                    const boost::posix_time::time_duration& failedLifetime) override
    {
        m_store->Initialize(reportedLifetime, failedLifetime);
    }
    void HandleCheckResult(const qvproviderapi::MonitoringData::CheckResult& result, bool force,
                           qvproviderapi::MonitoringData::CheckResultReportOptions options) override
    {
        m_store->HandleCheckResult(result, force, options);
    }
    void SetLastPolicyData(const BasicPolicyData& data) override { m_store->SetLastPolicyData(data); }
    BasicPolicyData GetLastPolicyData() override { return m_store->GetLastPolicyData(); }
    void ReportNextPendingResult() override { m_store->ReportNextPendingResult(); }
    void Shutdown() override { m_store->Shutdown(); }

    const std::shared_ptr<Store>& Get() const { return m_store; }

private:
    const std::shared_ptr<Store> m_store;
};

template <typename Store>
class NetworkNodeStoreAdapter final : public INetworkNodeStore
{
public:
    explicit NetworkNodeStoreAdapter(std::shared_ptr<Store> store) : m_store(std::move(store)) {}

    void Initialize(std::uint32_t maxNodesPerReport) override { m_store->Initialize(maxNodesPerReport); }
    void ReportPendingNodes() override { m_store->ReportPendingNodes(); }
    std::size_t GetNumberOfNodes(std::int32_t nodeType) override
    {
        return static_cast<std::size_t>(m_store->GetNumberOfNodes(static_cast<typename Store::NodeType>(nodeType)));
    }
    void Shutdown() override { m_store->Shutdown(); }

private:
    const std::shared_ptr<Store> m_store;
};

// How the service's report requests send: the IPC command sender.
ReportRequestContext MakeReportRequestContext(const std::shared_ptr<qvasyncwrapper::IStrand>& strand);

// The stores of the service, on the controller's strand, reporting through
// the IPC command sender; the storage folder is created when missing.
std::shared_ptr<ICheckResultStore> MakeServiceCheckResultStore(const std::shared_ptr<qvasyncwrapper::IStrand>& strand);
std::shared_ptr<INetworkNodeStore> MakeServiceNetworkNodeStore(const std::shared_ptr<qvasyncwrapper::IStrand>& strand);
// The inventory collection and its store on the controller's strand,
// reporting through the process-wide secure network.
std::shared_ptr<IAssetTracking> MakeServiceAssetTracking(const std::shared_ptr<qvasyncwrapper::IStrand>& strand);

}  // namespace qvpelmoramonitoring
