#pragma once

// Fills the device's core data block of statistics events from the
// settings, the inventory (read once, on the first collection) and the
// system.
//
// Thread safety: Collect may be called from any thread that may wait for
// the inventory's tools (never a strand: the first collection runs lshw and
// lsb_release); collections run one at a time (the inventory tools must not
// run twice at once). Cancel may be called from any thread and never waits.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "StatisticsEvents/PMR/Common/PelmoraGenericCoreData.pb.h"
#include "assettracking/qvassettracking/IAssetDataProvider.h"
#include "foundation/qvlanguageutils/IUserLanguage.h"
#include "foundation/qvversion/BuildVersion.h"
#include "foundation/qvversion/VersionString.h"
#include "settings/qvsettings/ISettings.h"

namespace qvpelmoraservicebase
{

struct KernelVersion
{
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
};

// The three numbers at the start of a kernel release ("6.18.44-fc-v1607"
// gives 6, 18, 44); zeros when it does not start with them.
KernelVersion ParseKernelRelease(const std::string& release);

// Local time minus UTC in whole minutes (truncated toward zero). Throws
// std::runtime_error when the local time cannot be formed.
std::int32_t GetUtcOffsetMinutes();

class PelmoraGenericCoreDataCollector : public std::enable_shared_from_this<PelmoraGenericCoreDataCollector>
{
public:
    // Where the values come from; empty members mean the real system.
    struct Sources
    {
        std::weak_ptr<qvsettings::ISettings> settings;
        // The main daemon's version as received at registration.
        std::function<std::optional<qvversion::VersionString>()> mainDaemonVersion;
        std::function<std::unique_ptr<qvassettracking::IAssetDataProvider>()> assetDataProvider;
        std::function<std::optional<std::string>()> kernelRelease;
        std::function<std::wstring()> processorModelName;
        // Milliseconds since boot, counting suspend.
        std::function<std::uint64_t()> tickCountMs;
    };

    PelmoraGenericCoreDataCollector(const qvversion::BuildVersion& version,
                                    std::unique_ptr<qvlanguageutils::IUserLanguage> language, Sources sources);

    void Collect(statisticsevents::pmr::common::PelmoraGenericCoreData& data);
    // For good: kills the inventory's tools of a collection in progress and
    // keeps later collections from running them; what is not read stays
    // empty. For an owner that stops.
    void Cancel();

private:
    // False when the read was cancelled.
    bool ReadInventory();
    void Log(const statisticsevents::pmr::common::PelmoraGenericCoreData& data) const;

    std::mutex m_collectMutex;
    // Guards the two below; never held while a tool runs.
    std::mutex m_cancelMutex;
    bool m_cancelled = false;
    // The provider of the inventory read in progress.
    qvassettracking::IAssetDataProvider* m_activeProvider = nullptr;
    const qvversion::BuildVersion m_version;
    bool m_inventoryRead = false;
    std::uint32_t m_cpuCores = 0;
    std::uint64_t m_ramSize = 0;
    std::uint32_t m_cpuArchitecture = 0;
    std::string m_deviceModel;
    std::string m_osInstallDate;
    std::string m_osDescription;
    std::string m_country;
    const std::unique_ptr<qvlanguageutils::IUserLanguage> m_language;
    Sources m_sources;
    // The tick when the collector was made.
    std::uint64_t m_startTickMs = 0;
};

}  // namespace qvpelmoraservicebase
