/*
 * Reads a Linux machine's inventory by running tools, reading release files and asking the system.
 * The factory picks a package-list reader by package manager and hands it the same tool runner
 * that the provider uses for its other queries. For system information, lsb_release is asked first
 * and the release files stand in when it gives no description. Failures along the way gather in
 * one flag that is raised but not lowered during a read: the Get variant ignores it, while the
 * Collect variant drops the whole record.
 */
#include "assettracking/qvassettracking/AssetDataProviderLin.h"

#include <ifaddrs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstring>
#include <set>

#include "assettracking/qvassettracking/CachedSoftwareDataProvider.h"
#include "assettracking/qvassettracking/DebianSoftwareDataProvider.h"
#include "assettracking/qvassettracking/LsHwReader.h"
#include "assettracking/qvassettracking/RpmSoftwareDataProvider.h"
#include "assettracking/qvassettracking/ToolRunner.h"
#include "foundation/qvapplog/Log.h"
#include "foundation/qvclientbase/PackageManagerHelper.h"
#include "foundation/qvfileutils/FileUtils.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsysinfo/LocalIPAddresses.h"

namespace qvassettracking
{

namespace
{

constexpr const char* kWhiteSpace = " \t\n\v\f\r";
// A release file is one line; none comes near this.
constexpr std::size_t kReleaseFileMaxBytes = 64 * 1024;

// Text of white space alone gives an empty string. For " \tabc\n" the first kept index is 2 and
// the last is 4, so 4 - 2 + 1 = 3 characters are taken.
std::string Trim(const std::string& text)
{
    const auto first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string::npos)
    {
        return {};
    }
    const auto last = text.find_last_not_of(kWhiteSpace);
    return text.substr(first, last - first + 1);
}

}  // namespace

std::unique_ptr<IAssetDataProvider> IAssetDataProvider::Factory()
{
    const int manager = qvclientbase::PackageManagerHelper().GetCurrentPackageManager();
    const auto runner = MakeToolRunner();
    const ToolSettings tools;
    std::shared_ptr<ILinuxSoftwareDataProvider> software;
    // Codes 3 and 4 take the RPM reader and 1 and 2 the Debian one. Another code is logged and
    // then also gets the Debian reader, so the result always has a software provider.
    if (manager == 3 || manager == 4)
    {
        software = std::make_shared<CachedSoftwareDataProvider>(
            std::make_shared<RpmSoftwareDataProvider>(runner, tools), RpmDatabaseFiles());
    }
    else
    {
        if (manager != 1 && manager != 2)
        {
            QV_LOG_FN(qvapplog::LogLevel::Error, L"Unknown package manager installed, choosing default one...");
        }
        software = std::make_shared<CachedSoftwareDataProvider>(
            std::make_shared<DebianSoftwareDataProvider>(runner, tools), DebianDatabaseFiles());
    }
    return std::make_unique<AssetDataProviderLin>(std::move(software), runner, tools);
}

AssetDataProviderLin::AssetDataProviderLin(std::shared_ptr<ILinuxSoftwareDataProvider> software,
                                           std::shared_ptr<IToolRunner> runner, ToolSettings tools, std::string root)
    : m_software(std::move(software)), m_runner(std::move(runner)), m_tools(std::move(tools)), m_root(std::move(root))
{
}

bool AssetDataProviderLin::PrepareEnumeration()
{
    return true;
}

std::optional<std::string> AssetDataProviderLin::QueryLsbRelease(const std::string& option, bool* failed) const
{
    const std::string program = m_tools.Find("lsb_release");
    if (program.empty() || !m_runner)
    {
        return std::nullopt;
    }
    const auto output = m_runner->Run({program, "-s", option}, m_tools.releaseTimeout);
    // A missing program returned above without touching the flag, so a machine without lsb_release
    // does not count as a failed read.
    if (!output && failed != nullptr)
    {
        *failed = true;
    }
    // Empty output is no answer, but it does not raise the flag either.
    if (!output || output->empty())
    {
        return std::nullopt;
    }
    // Without a line break find gives npos, and substr then takes the whole text.
    return Trim(output->substr(0, output->find('\n')));
}

std::optional<std::string> AssetDataProviderLin::GetDistributionDescriptionFromLsbRelease(bool* failed)
{
    const std::string program = m_tools.Find("lsb_release");
    if (program.empty())
    {
        return std::nullopt;
    }
    // Three runs of a script for an answer that changes with a release
    // upgrade: what it reads is os-release (or lsb-release and
    // debian_version where it is the older Python tool), and an upgrade of
    // the tool itself may answer differently.
    const boost::filesystem::path root(m_root);
    // Taken before the tool runs: if one of these files changes during the queries, the stored
    // identity is the older one and the next call asks again.
    auto identity = IdentifyFiles({program, (root / "etc/os-release").string(), (root / "usr/lib/os-release").string(),
                                   (root / "etc/lsb-release").string(), (root / "etc/debian_version").string()});
    // An absent identity never matches, so the tool is then run on each call.
    if (identity && identity == m_lsbIdentity)
    {
        return m_lsbDescription;
    }
    // Forgotten before asking, so that a query that fails below cannot leave the old description
    // marked as current.
    m_lsbIdentity.reset();
    const auto distributor = QueryLsbRelease("-i", failed);
    const auto release = QueryLsbRelease("-r", failed);
    const auto codename = QueryLsbRelease("-c", failed);
    // One missing part voids the description, and the caller turns to the release files.
    if (!distributor || !release || !codename)
    {
        return std::nullopt;
    }
    // The answers "X", "1.2" and "abc" become "X 1.2 (abc)".
    m_lsbDescription = *distributor + " " + *release + " (" + *codename + ")";
    m_lsbIdentity = std::move(identity);
    return m_lsbDescription;
}

std::optional<std::string> AssetDataProviderLin::GetDistributionDescriptionFromEtcRelease(bool* failed) const
{
    // The order is the precedence: the first file that can be read gives the name. A flag raised
    // for an earlier file stays up even when a later one answers.
    for (const char* name : {"etc/system-release", "etc/redhat-release", "etc/centos-release", "etc/fedora-release"})
    {
        const boost::filesystem::path path = boost::filesystem::path(m_root) / name;
        QV_LOG(qvapplog::LogLevel::Verbose,
               L"GetDistributionDescriptionFromEtcRelease: Checking file %1% for distro name.", path.wstring());
        boost::system::error_code error;
        // Follows symbolic links, so a link is judged by its target and a dangling one counts as
        // not there. The error_code form reports a failure instead of throwing.
        const auto status = boost::filesystem::status(path, error);
        // A file that is there and cannot be read (no descriptor left, say)
        // may be the one that names the distribution. (The query reports
        // "not there" as an error too.)
        if (error && error != boost::system::errc::no_such_file_or_directory &&
            error != boost::system::errc::not_a_directory && failed != nullptr)
        {
            *failed = true;
        }
        if (error || !boost::filesystem::exists(status) || boost::filesystem::is_directory(status))
        {
            continue;
        }
        std::string text;
        int readError = 0;
        if (qvfileutils::ReadFileToString(path, text, kReleaseFileMaxBytes, &readError))
        {
            // Only the ends are trimmed; line breaks inside the text stay, unlike in
            // QueryLsbRelease, which keeps the first line.
            return Trim(qvstd::ToValidUtf8(text));
        }
        // A FIFO, a device or a file far larger than a line is no release
        // file: it names no distribution, now or at the next run.
        if (failed != nullptr && readError != EINVAL && readError != EFBIG)
        {
            *failed = true;
        }
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> AssetDataProviderLin::GetInternalIpAddresses(bool* failed)
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
    {
        // Saved at once, since the logging calls may overwrite errno.
        const int error = errno;
        QV_LOG_FN(qvapplog::LogLevel::Error, L"the interfaces cannot be listed: %1%",
                  qvstd::Utf8ToWide(std::strerror(error)));
        if (failed != nullptr)
        {
            *failed = true;
        }
        return std::nullopt;
    }
    // Both families come from one snapshot of the interfaces, and must be taken before the list is
    // freed.
    const auto v4 = qvsysinfo::LocalIPAddressesFrom(list, qvsysinfo::IPv4Only);
    const auto v6 = qvsysinfo::LocalIPAddressesFrom(list, qvsysinfo::IPv6Only);
    ::freeifaddrs(list);
    // Having no address is a valid state of the machine: the field stays absent and the flag is
    // not raised.
    if (v4.empty() && v6.empty())
    {
        return std::nullopt;
    }
    // The sets drop duplicates and sort by value, so the order in which the interfaces are listed
    // does not show in the result. A last byte of 9 comes before 10, which sorting the texts would
    // reverse.
    std::set<boost::asio::ip::address_v4> ordered4;
    for (const auto& address : v4)
    {
        if (address.is_v4())
        {
            ordered4.insert(address.to_v4());
        }
    }
    std::set<boost::asio::ip::address_v6> ordered6;
    for (const auto& address : v6)
    {
        if (address.is_v6())
        {
            ordered6.insert(address.to_v6());
        }
    }
    std::vector<std::string> texts;
    for (const auto& address : ordered4)
    {
        texts.push_back(address.to_string());
    }
    // IPv6 follows IPv4. Link-local IPv6 addresses are left out, so if there is nothing else the
    // result is an empty list, not nullopt.
    for (const auto& address : ordered6)
    {
        if (!address.is_link_local())
        {
            texts.push_back(address.to_string());
        }
    }
    return texts;
}

qvmonitoringlayer::SSystemInformation AssetDataProviderLin::ReadSystemInformation(bool& failed)
{
    qvmonitoringlayer::SSystemInformation info;
    char host[256] = {};
    if (::gethostname(host, sizeof(host)) == 0)
    {
        // A name that does not fit may be cut without a terminator, so the last byte is forced to
        // zero.
        host[sizeof(host) - 1] = '\0';
        info.SystemName = qvstd::ToValidUtf8(host);
    }
    info.InternalIpAddresses = GetInternalIpAddresses(&failed);

    info.OperatingSystem = GetDistributionDescriptionFromLsbRelease(&failed);
    // A release file can still fill the field after lsb_release failed, but the flag stays raised,
    // so CollectSystemInformation drops the record all the same.
    if (!info.OperatingSystem)
    {
        info.OperatingSystem = GetDistributionDescriptionFromEtcRelease(&failed);
    }

    struct utsname names
    {
    };
    // When uname fails both fields keep their defaults, and as with gethostname the flag is not
    // raised.
    if (::uname(&names) == 0)
    {
        info.OSVersion = "GNU/Linux " + qvstd::ToValidUtf8(names.release);
        info.OSArchitecture = qvstd::ToValidUtf8(names.machine);
    }
    return info;
}

qvmonitoringlayer::SSystemInformation AssetDataProviderLin::GetSystemInformation()
{
    bool failed = false;
    return ReadSystemInformation(failed);
}

std::optional<qvmonitoringlayer::SSystemInformation> AssetDataProviderLin::CollectSystemInformation()
{
    bool failed = false;
    auto info = ReadSystemInformation(failed);
    if (failed)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"a step failed; no system information this run");
        return std::nullopt;
    }
    return info;
}

// Built anew for each call, but with the shared runner, so that Cancel reaches the runner its
// tools are started with.
LsHwReader AssetDataProviderLin::Hardware() const
{
    const boost::filesystem::path root(m_root);
    return LsHwReader(m_runner, m_tools, (root / "proc/cpuinfo").string(), (root / "sys/class/block").string());
}

qvmonitoringlayer::SHardwareInformation AssetDataProviderLin::GetHardwareInformation()
{
    return Hardware().Read();
}

std::optional<qvmonitoringlayer::SHardwareInformation> AssetDataProviderLin::CollectHardwareInformation()
{
    return Hardware().Collect();
}

// Called from another thread than the one collecting. Both pointers are const members set in the
// constructor, so they can be read here without a lock.
void AssetDataProviderLin::Cancel()
{
    // The software provider may run its tools through a runner of its own.
    if (m_runner)
    {
        m_runner->Cancel();
    }
    if (m_software)
    {
        m_software->Cancel();
    }
}

void AssetDataProviderLin::EnumerateSoftwareProducts(const SoftwareCallback& callback, const boost::filesystem::path&)
{
    const auto products = m_software ? m_software->GetSoftwareProducts() : std::nullopt;
    // Without a list the callback is not called at all, which leaves the receiver's stored list
    // alone. A list that is present but empty is handed on.
    if (!products)
    {
        QV_LOG_FN(qvapplog::LogLevel::Warning, L"software inventory unavailable this run");
        return;
    }
    callback(*products);
}

}  // namespace qvassettracking
