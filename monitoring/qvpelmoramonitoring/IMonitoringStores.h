#pragma once

// The controller's view of the check-result store and the network-node
// store: the operations it calls, nothing more. StoreAdapters.h binds the
// real stores to it; the null versions stand in where a store is missing
// (results are then dropped with a log line, never reported as stored).
//
// Thread safety: as the store behind it.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <memory>

#include "monitoringdata/qvpelmoramonitoring/BasicPolicyData.h"
#include "monitoringdata/qvproviderapi/CheckResult.h"

namespace qvpelmoramonitoring
{

class ICheckResultStore
{
public:
    virtual ~ICheckResultStore() = default;
    virtual void Initialize(const boost::posix_time::time_duration& reportedLifetime,
                            const boost::posix_time::time_duration& failedLifetime) = 0;
    virtual void HandleCheckResult(const qvproviderapi::MonitoringData::CheckResult& result, bool force,
                                   qvproviderapi::MonitoringData::CheckResultReportOptions options) = 0;
    virtual void SetLastPolicyData(const BasicPolicyData& data) = 0;
    virtual BasicPolicyData GetLastPolicyData() = 0;
    virtual void ReportNextPendingResult() = 0;
    virtual void Shutdown() = 0;
};

class INetworkNodeStore
{
public:
    virtual ~INetworkNodeStore() = default;
    virtual void Initialize(std::uint32_t maxNodesPerReport) = 0;
    virtual void ReportPendingNodes() = 0;
    virtual std::size_t GetNumberOfNodes(std::int32_t nodeType) = 0;
    virtual void Shutdown() = 0;
};

}  // namespace qvpelmoramonitoring
