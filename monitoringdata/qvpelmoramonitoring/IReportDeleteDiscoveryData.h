#pragma once

// The report that all discovery data of the device were deleted; one object
// serves every such report of the network-node store.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>

namespace qvproviderapi::RMMonitoringCommands::DeleteNetworkNodes
{
// The main daemon's answer to a deletion; 1 means done.
using ResultCode = std::uint32_t;
inline constexpr ResultCode kDeleted = 1;
}  // namespace qvproviderapi::RMMonitoringCommands::DeleteNetworkNodes

namespace qvpelmoramonitoring
{

using DeleteDiscoveryDataCompletion =
    std::function<void(const boost::system::error_code& error,
                       qvproviderapi::RMMonitoringCommands::DeleteNetworkNodes::ResultCode resultCode)>;

class IReportDeleteDiscoveryData
{
public:
    virtual ~IReportDeleteDiscoveryData() = default;
    // Replaces the completion callback, then sends; again only after the
    // previous report completed.
    virtual void Start(DeleteDiscoveryDataCompletion completion) = 0;
};

}  // namespace qvpelmoramonitoring
