#pragma once

// One stored inventory entry of a kind (system information, hardware
// information or the software list) with its report state. A value; not
// synchronised.

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/uuid/uuid.hpp>
#include <cstdint>

namespace qvassettracking
{

// Numbers of the store files and the report manager; a file may hold other
// numbers, which are kept as read.
enum AssetTrackingReportState : std::uint32_t
{
    NotReported = 0,
    Reported = 1,
    ReportFailed = 2,
};

template <typename T>
struct AssetTrackingStorageEntry
{
    boost::uuids::uuid ID{};
    T Data{};
    boost::posix_time::ptime CreatedAt;
    AssetTrackingReportState ReportState = NotReported;
};

}  // namespace qvassettracking
