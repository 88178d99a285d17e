/*
 * Wires up the concrete stores and the asset tracking service from a strand, settings and a
 * directory that the caller supplies. Both stores get report factories built on a
 * ReportRequestContext, which pairs an IPC sender with timers on the strand's I/O context; asset
 * tracking needs no such context. The results are returned as interfaces, so callers do not depend
 * on the concrete classes. The directory is passed on as given, neither checked nor created here.
 */
#include "monitoring/qvpelmoramonitoring/ServiceStores.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "foundation/qvasyncwrapper/AsioDeadlineTimerFactory.h"
#include "foundation/qvasyncwrapper/IOService.h"
#include "ipc/qvpelmoracommon/IPCCommandSender.h"
#include "monitoring/qvpelmoramonitoring/AssetTrackingService.h"
#include "monitoringdata/qvpelmoramonitoring/CheckResultStorage.h"
#include "monitoringdata/qvpelmoramonitoring/NetworkNodeStorage.h"
#include "monitoringdata/qvpelmoramonitoring/ReportCheckResultFactory.h"
#include "monitoringdata/qvpelmoramonitoring/ReportDeleteDiscoveryData.h"
#include "monitoringdata/qvpelmoramonitoring/ReportNetworkNodesFactory.h"
#include "settings/qvsettings/SettingsAccessAdapter.h"

namespace qvpelmoramonitoring
{

// The strand must not be null: it is dereferenced without a check, here and in the functions
// below. Its I/O context drives the timers, so they fire only while that context is being run.
ReportRequestContext MakeReportRequestContext(const std::shared_ptr<qvasyncwrapper::IStrand>& strand,
                                              std::shared_ptr<qvinterprocessbase::IIpcSettingsReader> settings)
{
    ReportRequestContext context;
    context.sender = std::make_shared<qvpelmoracommon::InterProcess::IPCCommandSender>(std::move(settings));
    context.timers = std::make_shared<qvasyncwrapper::AsioDeadlineTimerFactory>(strand->GetIOContext());
    return context;
}

// The settings adapter serves two purposes: it is the reader for the IPC sender, and its
// GetSettings() result goes to the store. Null is let through for both, the conditional only
// avoiding a call on a null pointer.
std::shared_ptr<ICheckResultStore> MakeServiceCheckResultStore(
    const std::shared_ptr<qvasyncwrapper::IStrand>& strand,
    const std::shared_ptr<qvsettings::SettingsAccessAdapter>& settings, const std::wstring& directory)
{
    // The file is read on the I/O pool, off the strand: after weeks without
    // the main daemon it holds tens of thousands of results.
    return std::make_shared<CheckResultStorage>(
        strand, std::make_shared<ReportCheckResultFactory>(MakeReportRequestContext(strand, settings)),
        settings ? settings->GetSettings() : nullptr, directory,
        std::make_shared<qvasyncwrapper::AsioDeadlineTimerFactory>(strand->GetIOContext()), kDefaultStoreRetryInterval,
        kDefaultBackgroundSaveFrom, OutcomeSaveBounds{}, qvasyncwrapper::MakeDispatcher());
}

std::shared_ptr<INetworkNodeStore> MakeServiceNetworkNodeStore(
    const std::shared_ptr<qvasyncwrapper::IStrand>& strand,
    const std::shared_ptr<qvsettings::SettingsAccessAdapter>& settings, const std::wstring& directory)
{
    // One context serves both report kinds, so the node reports and the discovery-data deletions
    // are built from the same sender and timer factory. The store's own timers come from a
    // separate factory on the same I/O context.
    const ReportRequestContext context = MakeReportRequestContext(strand, settings);
    return std::make_shared<NetworkNodeStorage>(
        strand, std::make_shared<ReportNetworkNodesFactory>(context),
        std::make_shared<ReportDeleteDiscoveryData>(context), settings ? settings->GetSettings() : nullptr, directory,
        std::make_shared<qvasyncwrapper::AsioDeadlineTimerFactory>(strand->GetIOContext()));
}

// Takes ISettings directly, not the adapter, because nothing here needs the IPC settings reader.
std::shared_ptr<IAssetTracking> MakeServiceAssetTracking(const std::shared_ptr<qvasyncwrapper::IStrand>& strand,
                                                         std::shared_ptr<qvsettings::ISettings> settings,
                                                         const std::wstring& directory)
{
    // The files are read on the I/O pool, off the strand that saves results.
    auto storage = std::make_shared<qvassettracking::AssetTrackingStorage>(
        strand, std::move(settings), directory, kMonitoringServiceRegisteredKey,
        std::make_shared<qvasyncwrapper::AsioDeadlineTimerFactory>(strand->GetIOContext()),
        boost::posix_time::minutes(5), qvasyncwrapper::MakeDispatcher());
    // The service receives the collector and the storage as separate objects; the storage
    // reference is moved, so this function keeps no share in it.
    return std::make_shared<AssetTrackingService>(std::make_shared<qvassettracking::AssetTracking>(),
                                                  std::move(storage));
}

}  // namespace qvpelmoramonitoring
