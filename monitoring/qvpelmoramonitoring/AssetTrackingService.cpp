/*
 * Connects the collector of asset records to the store that keeps and reports them. Start prepares
 * the store, gives the collector one handler per record type and then sets it going; Shutdown
 * takes the two down in the same direction, collector first. Both calls need non-null tracking and
 * storage pointers.
 */
#include "monitoring/qvpelmoramonitoring/AssetTrackingService.h"

namespace qvpelmoramonitoring
{

namespace
{

// Binds a store method to a weak pointer. The lock taken in the callback also keeps the store
// alive until the method returns.
template <typename Record, typename Handler>
std::function<void(Record)> Forward(const std::weak_ptr<qvassettracking::AssetTrackingStorage>& weak, Handler handler)
{
    return [weak, handler](Record record) {
        if (const auto storage = weak.lock())
        {
            ((*storage).*handler)(record);
        }
    };
}

}  // namespace

AssetTrackingService::AssetTrackingService(std::shared_ptr<qvassettracking::AssetTracking> tracking,
                                           std::shared_ptr<qvassettracking::AssetTrackingStorage> storage,
                                           qvassettracking::SecureNetworkSource network)
    : m_tracking(std::move(tracking)), m_storage(std::move(storage)), m_network(std::move(network))
{
}

void AssetTrackingService::Start(const std::string& storageDirectory,
                                 const boost::posix_time::time_duration& reportedLifetime,
                                 const boost::posix_time::time_duration& failedLifetime, Clock clock)
{
    using namespace qvassettracking;
    // The store is initialized before collection starts, so that the first record finds its report
    // factories and lifetimes in place.
    m_storage->Initialize(
        std::make_shared<ReportAssetTrackingFactoryPM<qvmonitoringlayer::SSystemInformation>>(m_network),
        std::make_shared<ReportAssetTrackingFactoryPM<qvmonitoringlayer::SHardwareInformation>>(m_network),
        std::make_shared<ReportAssetTrackingFactoryPM<SSoftwareProducts>>(m_network), reportedLifetime, failedLifetime,
        std::move(clock));
    const std::weak_ptr<AssetTrackingStorage> weak = m_storage;
    m_tracking->Initialize(
        Forward<qvmonitoringlayer::SSystemInformation>(weak, &AssetTrackingStorage::HandleSystemInfo),
        Forward<qvmonitoringlayer::SHardwareInformation>(weak, &AssetTrackingStorage::HandleHardwareInfo),
        Forward<SSoftwareProducts>(weak, &AssetTrackingStorage::HandleSoftwareProducts), storageDirectory);
    m_tracking->Start();
}

void AssetTrackingService::Shutdown()
{
    // The source of records is told to stop before their receiver.
    m_tracking->Shutdown();
    m_storage->Shutdown();
}

}  // namespace qvpelmoramonitoring
