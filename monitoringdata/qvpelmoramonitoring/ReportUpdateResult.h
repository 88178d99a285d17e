#pragma once

// Reports the outcome of a monitoring-service update (53/18), kept in the
// service's settings storage as "UpdateResult" (plus optional
// "AdditionalUpdateInformation"); a report the main daemon took removes the
// stored value. At most one update-result report is in flight per process;
// a start during a flight is remembered and repeated once the answer came.
//
// Thread safety: the two process-wide flags are atomics; starts may come
// from any thread, answers arrive on an I/O worker.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "monitoringdata/qvpelmoramonitoring/MonitoringFunctionPelmora.h"
#include "settings/qvsettings/IStorage.h"

namespace qvproviderapi::RMMonitoringCommands::EnumTypes
{
// Outcome of an installation; 0 means there is nothing to report.
using InstallResult = std::int32_t;
}  // namespace qvproviderapi::RMMonitoringCommands::EnumTypes

namespace qvpelmoramonitoring
{

// The service's settings storage; null when there is none.
using MonitoringStorageProvider = std::function<std::shared_ptr<qvsettings::IStorage>(bool readOnly)>;

// Stops a running updater of the monitoring service.
class MonitoringUpdater
{
public:
    void Stop();

private:
    std::atomic<bool> m_stop{false};
};

class ReportUpdateResult : public MonitoringFunctionPelmora
{
public:
    // `storage` null: qvclientbase::GetMonitoringStorage.
    ReportUpdateResult(ReportRequestContext context, std::wstring buildVersion,
                       MonitoringStorageProvider storage = nullptr);
    ~ReportUpdateResult() override;

    // Reports the stored result, if there is one.
    virtual void Start();
    // Reports an explicit result with the stored additional information.
    void Start(qvproviderapi::RMMonitoringCommands::EnumTypes::InstallResult result, const std::wstring& errorMessage);
    void StartInternal(qvproviderapi::RMMonitoringCommands::EnumTypes::InstallResult result,
                       const std::wstring& additionalInformation, const std::wstring& errorMessage);
    void HandleResponse(const boost::system::error_code& error);

    // The updater of the monitoring service; there is none on this platform.
    static std::shared_ptr<MonitoringUpdater> CheckForUpdates();

private:
    // Clears the flight; when a start came during it, starts again.
    void FinishFlight();

    const std::wstring m_buildVersion;
    const MonitoringStorageProvider m_storage;
};

}  // namespace qvpelmoramonitoring
