#pragma once

// The controller's view of asset tracking (the periodic inventory
// collection and its store; AssetTrackingService is the service's) and of
// the monitoring start statistics (PelmoraMonitoringStartStatistics is the
// service's; the null version, for tests, sends nothing).

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "monitoringdata/qvpelmoramonitoring/StoreBacklog.h"

namespace qvpelmoramonitoring
{

class IAssetTracking
{
public:
    using Clock = std::function<boost::posix_time::ptime()>;

    virtual ~IAssetTracking() = default;
    // On the controller's strand: loads the inventory store with the
    // storage lifetimes and the clock of new entries, then starts the
    // collection.
    virtual void Start(const std::string& storageDirectory, const boost::posix_time::time_duration& reportedLifetime,
                       const boost::posix_time::time_duration& failedLifetime, Clock clock) = 0;
    // On the controller's strand: ends the collection (a run in progress
    // and its tools included, without waiting for them), then the store
    // (whose files are written once more).
    virtual void Shutdown() = 0;
    // After Shutdown, off the strand: waits until the collection has ended,
    // at most until `deadline`; true when it has.
    virtual bool WaitUntilStopped(std::chrono::steady_clock::time_point) { return true; }
    // Any thread, never waiting on the disk: what the store's files lack
    // now (entries not reported yet count as its results); after Shutdown,
    // what its final writes could not write.
    virtual StoreBacklog GetBacklog() const { return {}; }
};

class NullAssetTracking final : public IAssetTracking
{
public:
    void Start(const std::string&, const boost::posix_time::time_duration&, const boost::posix_time::time_duration&,
               Clock) override
    {
    }
    void Shutdown() override {}
};

class IStartStatistics
{
public:
    virtual ~IStartStatistics() = default;
    // On the controller's strand; neither waits for a collection.
    virtual void Start() = 0;
    virtual void Shutdown() = 0;
    // After Shutdown, off the strand: waits until a collection in progress
    // has ended, at most until `deadline`; true when it has.
    virtual bool WaitUntilStopped(std::chrono::steady_clock::time_point) { return true; }
};

class NullStartStatistics final : public IStartStatistics
{
public:
    void Start() override {}
    void Shutdown() override {}
};

}  // namespace qvpelmoramonitoring
