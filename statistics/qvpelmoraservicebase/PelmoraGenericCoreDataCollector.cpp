/*
 * Fills the core data message that describes the device, its system and the versions in use.
 * Collect first has ReadInventory copy the slow inventory values into members, then writes those
 * together with fresh values from the settings, the kernel release and the clocks, and logs the
 * result. Once a read completes, later collections reuse the members. Two mutexes divide the work:
 * m_collectMutex is held for a whole collection, while m_cancelMutex is held briefly, so that
 * Cancel can stop a running read from another thread.
 */
#include "statistics/qvpelmoraservicebase/PelmoraGenericCoreDataCollector.h"

#include <sys/utsname.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <ctime>
#include <stdexcept>
#include <utility>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/ProcessQueries.h"
#include "foundation/qvtimeutils/TickCount64.h"
#include "foundation/qvtimeutils/TimeText.h"
#include "monitoringdata/qvproviderapi/IsoTime.h"

namespace qvpelmoraservicebase
{

namespace pb = statisticsevents::pmr::common;

namespace
{

// A run of digits; an empty run (a number left out) and one too large for
// unsigned long give 0.
std::uint32_t ToNumber(const std::string& digits)
{
    if (digits.empty())
    {
        return 0;
    }
    try
    {
        // Callers pass digits only, so the one way stoul can fail here is a number out of range.
        return static_cast<std::uint32_t>(std::stoul(digits));
    }
    catch (const std::exception&)
    {
        return 0;
    }
}

std::optional<std::string> UnameRelease()
{
    struct utsname name
    {
    };
    if (::uname(&name) != 0)
    {
        return std::nullopt;
    }
    return std::string(name.release);
}

// Gives the number of the protobuf enumerator, kept as a plain integer in m_cpuArchitecture and
// cast back by Collect. Codes without a case of their own become unknown.
std::uint32_t ToCpuArchitecture(std::uint32_t inventoryArchitecture)
{
    switch (inventoryArchitecture)
    {
        case 5:
            return pb::PelmoraGenericCoreData::arm;
        case 7:
            return pb::PelmoraGenericCoreData::amd64;
        case 1:
            return pb::PelmoraGenericCoreData::x86;
        default:
            return pb::PelmoraGenericCoreData::unknown;
    }
}

void FillVersion(pb::QVVersionType& target, const qvversion::BuildVersion& version)
{
    target.set_major_version(static_cast<std::uint32_t>(version.GetMajor()));
    target.set_minor_version(static_cast<std::uint32_t>(version.GetMinor()));
    // Passing through 32 bits first stops a negative build number from being sign-extended into
    // the 64-bit field: -1 becomes 4294967295.
    target.set_release(static_cast<std::uint64_t>(static_cast<std::uint32_t>(version.GetBuild())));
}

}  // namespace

// All or nothing: the numbers are filled in only once a leading number and both dots are found.
// "6.1.0-13-amd64" gives the ends 1, 3 and 5 and so 6, 1, 0; "6..3" gives 6, 0, 3; "6.1" has no
// second dot and gives zeros.
KernelVersion ParseKernelRelease(const std::string& release)
{
    // What "^(\d+)\.(\d+)?\.(\d+)?" finds at the start, read in one pass:
    // std::regex recurses once per character. Distribution releases carry a
    // suffix ("6.1.0-13-amd64"): the numbers at the start are the kernel's
    // version.
    const auto digitsEnd = [&release](std::size_t at) {
        while (at < release.size() && release[at] >= '0' && release[at] <= '9')
        {
            ++at;
        }
        return at;
    };
    KernelVersion version;
    const std::size_t majorEnd = digitsEnd(0);
    if (majorEnd == 0 || majorEnd == release.size() || release[majorEnd] != '.')
    {
        return version;
    }
    const std::size_t minorEnd = digitsEnd(majorEnd + 1);
    if (minorEnd == release.size() || release[minorEnd] != '.')
    {
        return version;
    }
    const std::size_t buildEnd = digitsEnd(minorEnd + 1);
    version.major = ToNumber(release.substr(0, majorEnd));
    version.minor = ToNumber(release.substr(majorEnd + 1, minorEnd - majorEnd - 1));
    version.build = ToNumber(release.substr(minorEnd + 1, buildEnd - minorEnd - 1));
    return version;
}

std::int32_t GetUtcOffsetMinutes()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) == nullptr)
    {
        throw std::runtime_error("could not convert calendar time to local time");
    }
    // tm_gmtoff holds seconds east of UTC with daylight saving included: 19800 gives 330 and
    // -12600 gives -210.
    return static_cast<std::int32_t>(local.tm_gmtoff / 60);
}

PelmoraGenericCoreDataCollector::PelmoraGenericCoreDataCollector(
    const qvversion::BuildVersion& version, std::unique_ptr<qvlanguageutils::IUserLanguage> language, Sources sources)
    : m_version(version), m_language(std::move(language)), m_sources(std::move(sources))
{
    // settings and mainDaemonVersion get no default here; Collect checks them at each use and
    // leaves their fields unset when they are missing.
    if (!m_sources.assetDataProvider)
    {
        m_sources.assetDataProvider = [] { return qvassettracking::IAssetDataProvider::Factory(); };
    }
    if (!m_sources.kernelRelease)
    {
        m_sources.kernelRelease = UnameRelease;
    }
    if (!m_sources.processorModelName)
    {
        m_sources.processorModelName = [] { return qvsystem::GetProcessorModelName(); };
    }
    if (!m_sources.tickCountMs)
    {
        m_sources.tickCountMs = [] { return qvtimeutils::GetTickCountMs(); };
    }
    // The run time counts on the tick, so a set wall clock does not change it.
    m_startTickMs = m_sources.tickCountMs();
}

void PelmoraGenericCoreDataCollector::Cancel()
{
    const std::lock_guard<std::mutex> lock(m_cancelMutex);
    // Nothing clears the flag again. It is set under the same mutex as the provider is registered,
    // so either ReadInventory sees the flag or this call sees the provider; a cancel cannot fall
    // between the two.
    m_cancelled = true;
    if (m_activeProvider != nullptr)
    {
        m_activeProvider->Cancel();
    }
}

bool PelmoraGenericCoreDataCollector::ReadInventory()
{
    const std::unique_ptr<qvassettracking::IAssetDataProvider> provider = m_sources.assetDataProvider();
    if (!provider)
    {
        // Counts as a finished read: the inventory fields stay empty and no later collection tries
        // again. The same holds when PrepareEnumeration fails below.
        return true;
    }
    {
        const std::lock_guard<std::mutex> lock(m_cancelMutex);
        if (m_cancelled)
        {
            return false;
        }
        m_activeProvider = provider.get();
    }
    // Cancel reaches the provider only while it is there.
    struct Release
    {
        // The object release is declared after provider and so destroyed before it. On every way
        // out, an exception included, the pointer is cleared while the provider still exists.
        PelmoraGenericCoreDataCollector& owner;
        ~Release()
        {
            const std::lock_guard<std::mutex> lock(owner.m_cancelMutex);
            owner.m_activeProvider = nullptr;
        }
    } release{*this};
    if (!provider->PrepareEnumeration())
    {
        return true;
    }
    const qvmonitoringlayer::SHardwareInformation hardware = provider->GetHardwareInformation();
    if (hardware.Cpus)
    {
        // Sums the logical processors over the CPU entries: two entries with 8 each give 16. The
        // architecture comes from the last entry.
        std::uint32_t cores = 0;
        for (const auto& cpu : *hardware.Cpus)
        {
            cores += cpu.NumLogicalProcessors;
        }
        m_cpuCores = cores;
        if (!hardware.Cpus->empty())
        {
            m_cpuArchitecture = ToCpuArchitecture(hardware.Cpus->back().Architecture);
        }
    }
    if (hardware.PhysicalMemory)
    {
        m_ramSize = *hardware.PhysicalMemory;
    }
    // Joins manufacturer and product with the unit separator 0x1f: "A" and "B" give A, 0x1f, B.
    // With just one of them known there is no separator.
    m_deviceModel = hardware.SystemManufacturer.value_or(std::string());
    if (hardware.SystemProduct)
    {
        if (hardware.SystemManufacturer)
        {
            m_deviceModel += '\x1f';
        }
        m_deviceModel += *hardware.SystemProduct;
    }

    const qvmonitoringlayer::SSystemInformation system = provider->GetSystemInformation();
    if (system.OSInstallDate)
    {
        m_osInstallDate = qvproviderapi::MonitoringData::ToIsoBasicString(*system.OSInstallDate);
    }
    if (system.OperatingSystem)
    {
        m_osDescription = *system.OperatingSystem;
    }
    if (system.Country)
    {
        m_country = *system.Country;
    }
    // A cancel during the read gives false even though the members may be partly filled. The guard
    // is destroyed before release, whose destructor locks the same mutex; the other order would
    // deadlock.
    const std::lock_guard<std::mutex> lock(m_cancelMutex);
    return !m_cancelled;
}

void PelmoraGenericCoreDataCollector::Collect(pb::PelmoraGenericCoreData& data)
{
    const std::lock_guard<std::mutex> lock(m_collectMutex);
    // After a cancelled read this stays false, but the next ReadInventory stops at the cancel flag
    // before it prepares an enumeration, so no tool is started.
    if (!m_inventoryRead)
    {
        // A read the owner's stop cut short is no reading of the machine.
        m_inventoryRead = ReadInventory();
    }

    const auto settings = m_sources.settings.lock();
    if (settings)
    {
        data.set_brumlet_id(static_cast<std::uint32_t>(settings->GetInt(L"ClientIdOfSession")));
        data.set_release_type(static_cast<pb::PelmoraGenericCoreData::ReleaseType>(settings->GetInt(L"ReleaseType")));
    }
    if (m_sources.mainDaemonVersion)
    {
        if (const auto mainVersion = m_sources.mainDaemonVersion())
        {
            FillVersion(*data.mutable_quorvantis_version(), *mainVersion);
        }
    }
    FillVersion(*data.mutable_pelmora_version(), qvversion::VersionString(m_version.ToDottedString()));
    if (m_language)
    {
        data.set_os_language(qvstd::WideToUtf8(m_language->ResolveLanguage()));
    }
    data.set_os_country(m_country);
    data.set_os(pb::PelmoraGenericCoreData::LIN);

    pb::PelmoraWinOsInfoType& osInfo = *data.mutable_os_info();
    osInfo.set_os_bits(pb::PelmoraWinOsInfoType::_64Bit);
    osInfo.set_os_readable_version(m_osDescription);
    osInfo.set_os_install_date(m_osInstallDate);
    // Without a release the three version fields stay untouched, whereas a release that cannot be
    // parsed sets them to 0.
    if (const auto release = m_sources.kernelRelease())
    {
        const KernelVersion kernel = ParseKernelRelease(*release);
        osInfo.set_os_version_major(kernel.major);
        osInfo.set_os_version_minor(kernel.minor);
        osInfo.set_os_version_build_number(kernel.build);
    }

    data.set_cpu_architecture(static_cast<pb::PelmoraGenericCoreData::CPUArchitecture>(m_cpuArchitecture));
    data.set_cpu_identifier(qvstd::WideToUtf8(m_sources.processorModelName()));
    data.set_cpu_num_cores(m_cpuCores);
    data.set_ram_size(m_ramSize);
    data.set_device_model(m_deviceModel);
    data.set_time_zone(qvstd::WideToUtf8(qvtimeutils::GetTimeZoneText(true)));
    // A failed conversion costs only this one field: it is logged and the rest of the message is
    // still filled.
    try
    {
        data.set_time_difference(GetUtcOffsetMinutes());
    }
    catch (const std::runtime_error& e)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"%1%", qvstd::Utf8ToWide(e.what()));
    }
    // One tick serves both run times. With a start tick of 5000 and a tick of 12500 the service
    // has run 7 seconds and the system 12. The comparison keeps the unsigned difference from
    // wrapping to a huge value.
    const std::uint64_t tickMs = m_sources.tickCountMs();
    data.set_service_run_time(tickMs < m_startTickMs ? 0 : (tickMs - m_startTickMs) / 1000);
    data.set_system_run_time(tickMs / 1000);

    Log(data);
}

void PelmoraGenericCoreDataCollector::Log(const pb::PelmoraGenericCoreData& data) const
{
    // Leaves before the many string conversions below when Info messages are not wanted.
    if (qvlogging::GetLogLevel() > qvapplog::LogLevel::Info)
    {
        return;
    }
    constexpr int kLevel = qvapplog::LogLevel::Info;
    const auto& os = data.os_info();
    const auto text = [](const std::string& value) { return qvstd::Utf8ToWide(value); };
    QV_LOG(kLevel, L"PelmoraGenericCoreDataCollector::Collect():");
    QV_LOG(kLevel, L" - BrumletID: %1%", data.brumlet_id());
    QV_LOG(kLevel, L" - QV Version: %1%.%2%.%3%", data.quorvantis_version().major_version(),
           data.quorvantis_version().minor_version(), data.quorvantis_version().release());
    QV_LOG(kLevel, L" - Pelmora Version: %1%.%2%.%3%", data.pelmora_version().major_version(),
           data.pelmora_version().minor_version(), data.pelmora_version().release());
    QV_LOG(kLevel, L" - OS Language: %1%", text(data.os_language()));
    QV_LOG(kLevel, L" - OS Country: %1%", text(data.os_country()));
    QV_LOG(kLevel, L" - OS: %1%", static_cast<int>(data.os()));
    QV_LOG(kLevel, L" - OS Version Major: %1%", os.os_version_major());
    QV_LOG(kLevel, L" - OS Version Minor: %1%", os.os_version_minor());
    QV_LOG(kLevel, L" - OS Version Build: %1%", os.os_version_build_number());
    QV_LOG(kLevel, L" - OS Bits: %1%", static_cast<int>(os.os_bits()));
    QV_LOG(kLevel, L" - OS VersionString: %1%", text(os.os_readable_version()));
    QV_LOG(kLevel, L" - OS InstallDate: %1%", text(os.os_install_date()));
    // Collect sets none of the four values from here to the product type, so these lines show what
    // the message held when it was passed in.
    QV_LOG(kLevel, L" - OS ServicePack Major: %1%", os.os_service_pack_major());
    QV_LOG(kLevel, L" - OS ServicePack Minor: %1%", os.os_service_pack_minor());
    QV_LOG(kLevel, L" - OS SuiteMask: %1%", os.os_suite_mask());
    QV_LOG(kLevel, L" - OS ProductType: %1%", os.os_product_type());
    QV_LOG(kLevel, L" - CPU Architecture: %1%", static_cast<int>(data.cpu_architecture()));
    QV_LOG(kLevel, L" - CPU Identifier: %1%", text(data.cpu_identifier()));
    QV_LOG(kLevel, L" - CPU Cores: %1%", data.cpu_num_cores());
    QV_LOG(kLevel, L" - RAM Size: %1%", data.ram_size());
    QV_LOG(kLevel, L" - Device Model: %1%", text(data.device_model()));
    QV_LOG(kLevel, L" - Time zone: %1%", text(data.time_zone()));
    QV_LOG(kLevel, L" - Time zone difference: %1%", data.time_difference());
    QV_LOG(kLevel, L" - Time since the service started (seconds): %1%", data.service_run_time());
    QV_LOG(kLevel, L" - Time since the last reboot (seconds): %1%", data.system_run_time());
}

}  // namespace qvpelmoraservicebase
