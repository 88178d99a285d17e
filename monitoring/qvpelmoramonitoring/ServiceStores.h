#pragma once

// Makes the stores the service runs with.
//
// Thread safety: as the store behind it.

#include <memory>
#include <string>

#include "foundation/qvasyncwrapper/IStrand.h"
#include "ipc/qvinterprocessbase/IIpcSettingsReader.h"
#include "monitoring/qvpelmoramonitoring/IAssetTracking.h"
#include "monitoringdata/qvpelmoramonitoring/IMonitoringStores.h"
#include "monitoringdata/qvpelmoramonitoring/MonitoringFunctionPelmora.h"
#include "settings/qvsettings/ISettings.h"

namespace qvsettings
{
class SettingsAccessAdapter;
}

namespace qvpelmoramonitoring
{

// How the service's report requests send: the IPC command sender, reading
// the link's settings from `settings`.
ReportRequestContext MakeReportRequestContext(const std::shared_ptr<qvasyncwrapper::IStrand>& strand,
                                              std::shared_ptr<qvinterprocessbase::IIpcSettingsReader> settings);

// The stores of the service in `directory` (the storage folder, see
// qvfileutils::GetStorageDirectory), on the controller's strand, reporting
// through the IPC command sender.
std::shared_ptr<ICheckResultStore> MakeServiceCheckResultStore(
    const std::shared_ptr<qvasyncwrapper::IStrand>& strand,
    const std::shared_ptr<qvsettings::SettingsAccessAdapter>& settings, const std::wstring& directory);
std::shared_ptr<INetworkNodeStore> MakeServiceNetworkNodeStore(
    const std::shared_ptr<qvasyncwrapper::IStrand>& strand,
    const std::shared_ptr<qvsettings::SettingsAccessAdapter>& settings, const std::wstring& directory);
// The inventory collection and its store on the controller's strand,
// reporting through the process-wide secure network.
std::shared_ptr<IAssetTracking> MakeServiceAssetTracking(const std::shared_ptr<qvasyncwrapper::IStrand>& strand,
                                                         std::shared_ptr<qvsettings::ISettings> settings,
                                                         const std::wstring& directory);

}  // namespace qvpelmoramonitoring
