/*
 * Wires up the stores and the asset tracking service from a strand alone, taking the settings from
 * process-wide globals and the directory from the storage folder lookup. Each store maker first
 * ensures that the folder exists, then builds the concrete storage on the strand, and wraps it in
 * an object that offers the interface callers use. The two report-sending stores share the way
 * their request context is made, but each call builds a new one.
 */
#include "monitoring/qvpelmoramonitoring/StoreAdapters.h"

#include <boost/filesystem/operations.hpp>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvasyncwrapper/AsioDeadlineTimerFactory.h"
#include "foundation/qvfileutils/StorageDirectory.h"
#include "foundation/qvstd/StringConversion.h"
#include "ipc/qvpelmoracommon/IPCCommandSender.h"
#include "monitoring/qvpelmoramonitoring/AssetTrackingService.h"
#include "monitoring/qvpelmoramonitoring/MonitoringGlobals.h"
#include "monitoringdata/qvpelmoramonitoring/CheckResultStorage.h"
#include "monitoringdata/qvpelmoramonitoring/NetworkNodeStorage.h"
#include "monitoringdata/qvpelmoramonitoring/ReportCheckResultFactory.h"
#include "monitoringdata/qvpelmoramonitoring/ReportDeleteDiscoveryData.h"
#include "monitoringdata/qvpelmoramonitoring/ReportNetworkNodesFactory.h"
#include "settings/qvsettings/SettingsAccessAdapter.h"

namespace qvpelmoramonitoring
{

namespace
{

// Returns the path even when the folder could not be created, so the stores are still built and
// the failure appears only in the log.
std::wstring EnsureStorageDirectory()
{
    const std::wstring directory = qvfileutils::GetStorageDirectory();
    boost::system::error_code error;
    // The error_code overload reports a failure through `error` instead of throwing. A folder that
    // already exists is no error, so calling this once for each store is harmless.
    boost::filesystem::create_directories(boost::filesystem::path(directory), error);
    if (error)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"StoreAdapters: cannot create the storage folder %1%: %2%", directory,
               qvstd::Utf8ToWide(error.message()));
    }
    return directory;
}

}  // namespace

ReportRequestContext MakeReportRequestContext(const std::shared_ptr<qvasyncwrapper::IStrand>& strand)
{
    ReportRequestContext context;
    // The global is read at the time of this call, so it has to be set up before a store is made.
    context.sender = std::make_shared<qvpelmoracommon::InterProcess::IPCCommandSender>(g_SettingsAccess);
    context.timers = std::make_shared<qvasyncwrapper::AsioDeadlineTimerFactory>(strand->GetIOContext());
    return context;
}

std::shared_ptr<ICheckResultStore> MakeServiceCheckResultStore(const std::shared_ptr<qvasyncwrapper::IStrand>& strand)
{
    const std::wstring directory = EnsureStorageDirectory();
    // The result reports and the store itself get separate timer factories, both on the strand's
    // I/O context; the strand is dereferenced unchecked and must not be null.
    auto store = std::make_shared<CheckResultStorage>(
        strand, std::make_shared<ReportCheckResultFactory>(MakeReportRequestContext(strand)), g_Settings, directory,
        std::make_shared<qvasyncwrapper::AsioDeadlineTimerFactory>(strand->GetIOContext()));
    // The adapter is a template over the concrete storage and supplies the ICheckResultStore
    // interface; the local reference is moved into the call, not shared.
    return std::make_shared<CheckResultStoreAdapter<CheckResultStorage>>(std::move(store));
}

std::shared_ptr<INetworkNodeStore> MakeServiceNetworkNodeStore(const std::shared_ptr<qvasyncwrapper::IStrand>& strand)
{
    const std::wstring directory = EnsureStorageDirectory();
    const ReportRequestContext context = MakeReportRequestContext(strand);
    // Both report objects are built from the same context, so node reports and deletions use one
    // IPC sender.
    auto store = std::make_shared<NetworkNodeStorage>(
        strand, std::make_shared<ReportNetworkNodesFactory>(context), std::make_shared<ReportDeleteDiscoveryData>(context),
        g_Settings, directory, std::make_shared<qvasyncwrapper::AsioDeadlineTimerFactory>(strand->GetIOContext()));
    return std::make_shared<NetworkNodeStoreAdapter<NetworkNodeStorage>>(std::move(store));
}

std::shared_ptr<IAssetTracking> MakeServiceAssetTracking(const std::shared_ptr<qvasyncwrapper::IStrand>& strand)
{
    const std::wstring directory = EnsureStorageDirectory();
    // No request context is made here, since this storage takes no report factory; it gets the
    // settings, the folder, its registration key and timers.
    auto storage = std::make_shared<qvassettracking::AssetTrackingStorage>(
        strand, g_Settings, directory, kMonitoringServiceRegisteredKey,
        std::make_shared<qvasyncwrapper::AsioDeadlineTimerFactory>(strand->GetIOContext()));
    return std::make_shared<AssetTrackingService>(std::make_shared<qvassettracking::AssetTracking>(),
                                                  std::move(storage));
}

}  // namespace qvpelmoramonitoring
