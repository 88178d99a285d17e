#pragma once

// Makes the stores the service runs with.
//
// Thread safety: as the store behind it.

#include <memory>

#include "foundation/qvasyncwrapper/IStrand.h"
#include "monitoring/qvpelmoramonitoring/IAssetTracking.h"
#include "monitoringdata/qvpelmoramonitoring/IMonitoringStores.h"
#include "monitoringdata/qvpelmoramonitoring/MonitoringFunctionPelmora.h"

namespace qvpelmoramonitoring
{

// How the service's report requests send: the IPC command sender.
ReportRequestContext MakeReportRequestContext(const std::shared_ptr<qvasyncwrapper::IStrand>& strand);

// The stores of the service, on the controller's strand, reporting through
// the IPC command sender; the storage folder is created when missing.
std::shared_ptr<ICheckResultStore> MakeServiceCheckResultStore(const std::shared_ptr<qvasyncwrapper::IStrand>& strand);
std::shared_ptr<INetworkNodeStore> MakeServiceNetworkNodeStore(const std::shared_ptr<qvasyncwrapper::IStrand>& strand);
// The inventory collection and its store on the controller's strand,
// reporting through the process-wide secure network.
std::shared_ptr<IAssetTracking> MakeServiceAssetTracking(const std::shared_ptr<qvasyncwrapper::IStrand>& strand);

}  // namespace qvpelmoramonitoring
