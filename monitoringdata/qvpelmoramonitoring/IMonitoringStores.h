#pragma once

// The controller's view of the check-result store and the network-node
// store: the operations it calls, nothing more. The stores implement it
// themselves; the controller's tests put fakes in their place.
//
// Thread safety: as the store behind it.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "monitoringdata/qvpelmoramonitoring/BasicPolicyData.h"
#include "monitoringdata/qvpelmoramonitoring/NetworkNodeContainer.h"
#include "monitoringdata/qvpelmoramonitoring/StoreBacklog.h"
#include "monitoringdata/qvproviderapi/CheckResult.h"

namespace qvpelmoramonitoring
{

class ICheckResultStore
{
public:
    virtual ~ICheckResultStore() = default;
    virtual void Initialize(const boost::posix_time::time_duration& reportedLifetime,
                            const boost::posix_time::time_duration& failedLifetime) = 0;
    // `loaded` runs on the store's executor once what the store holds is
    // loaded (the last policy data among it); a store loaded in Initialize
    // runs it at once.
    virtual void WhenLoaded(std::function<void()> loaded) { loaded(); }
    virtual void HandleCheckResult(qvproviderapi::MonitoringData::CheckResult result, bool force,
                                   qvproviderapi::MonitoringData::CheckResultReportOptions options) = 0;
    virtual void SetLastPolicyData(const BasicPolicyData& data) = 0;
    virtual BasicPolicyData GetLastPolicyData() const = 0;
    virtual void ReportNextPendingResult() = 0;
    virtual void Shutdown() = 0;
    // Any thread, never waiting on the disk: what the file lacks now; after
    // Shutdown, what the final save could not write.
    virtual StoreBacklog GetBacklog() const { return {}; }
};

class INetworkNodeStore
{
public:
    using NodeType = NetworkNodeContainer::NodeType;

    virtual ~INetworkNodeStore() = default;
    virtual void Initialize(std::uint32_t maximumPerReport) = 0;
    virtual void ReportPendingNodes() = 0;
    virtual std::size_t GetNumberOfNodes(NodeType type) const = 0;
    virtual void Shutdown() = 0;
    // As ICheckResultStore::GetBacklog; the nodes not reported yet count
    // as its results.
    virtual StoreBacklog GetBacklog() const { return {}; }
};

}  // namespace qvpelmoramonitoring
