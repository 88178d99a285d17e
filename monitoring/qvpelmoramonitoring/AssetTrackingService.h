#pragma once

// The service's asset tracking as the controller sees it: the collection
// scheduler and the inventory store, wired so that each collected record
// goes to the store (bound weakly: nothing happens once the store is gone)
// and the store's reports go through the secure network.
//
// Thread safety: Start and Shutdown on the controller's strand, which is
// also the store's executor; WaitUntilStopped off it.

#include <chrono>
#include <memory>

#include "assettracking/qvassettracking/AssetTracking.h"
#include "assettracking/qvassettracking/AssetTrackingStorage.h"
#include "foundation/qvasyncwrapper/IStrand.h"
#include "monitoring/qvpelmoramonitoring/IAssetTracking.h"

namespace qvpelmoramonitoring
{

class AssetTrackingService final : public IAssetTracking
{
public:
    AssetTrackingService(std::shared_ptr<qvassettracking::AssetTracking> tracking,
                         std::shared_ptr<qvassettracking::AssetTrackingStorage> storage,
                         qvassettracking::SecureNetworkSource network = {});

    void Start(const std::string& storageDirectory, const boost::posix_time::time_duration& reportedLifetime,
               const boost::posix_time::time_duration& failedLifetime, Clock clock) override;
    void Shutdown() override;
    bool WaitUntilStopped(std::chrono::steady_clock::time_point deadline) override
    {
        return m_tracking->WaitUntilStopped(deadline);
    }
    StoreBacklog GetBacklog() const override { return m_storage ? m_storage->GetBacklog() : StoreBacklog{}; }

    const std::shared_ptr<qvassettracking::AssetTrackingStorage>& GetStorage() const { return m_storage; }

private:
    const std::shared_ptr<qvassettracking::AssetTracking> m_tracking;
    const std::shared_ptr<qvassettracking::AssetTrackingStorage> m_storage;
    const qvassettracking::SecureNetworkSource m_network;
};

}  // namespace qvpelmoramonitoring
