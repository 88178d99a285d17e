#pragma once

// The Linux inventory reader. System information: host name, the
// distribution ("lsb_release -s -i/-r/-c", asked again only when the tool
// or a release file it reads changed; else the first release file of
// "/etc/system-release", "/etc/redhat-release", "/etc/centos-release",
// "/etc/fedora-release"), kernel release and machine (uname) and the local
// addresses; hardware from lshw (and proc/cpuinfo for the counts of a
// processor lshw has none for, sys/class/block for the size of a disk it
// has none for); software from the package-list provider. A tool or file
// that gives nothing leaves its field absent. Texts are made valid UTF-8
// where they are read (each other byte U+FFFD).
//
// Thread safety: see IAssetDataProvider.

#include <memory>
#include <optional>
#include <string>

#include "assettracking/qvassettracking/FileIdentity.h"
#include "assettracking/qvassettracking/IAssetDataProvider.h"
#include "assettracking/qvassettracking/ILinuxSoftwareDataProvider.h"
#include "assettracking/qvassettracking/IToolRunner.h"
#include "assettracking/qvassettracking/LsHwReader.h"
#include "assettracking/qvassettracking/ToolSettings.h"

namespace qvassettracking
{

class AssetDataProviderLin final : public IAssetDataProvider
{
public:
    // `root` is where the release files, proc/cpuinfo and sys/class/block
    // are looked for.
    AssetDataProviderLin(std::shared_ptr<ILinuxSoftwareDataProvider> software, std::shared_ptr<IToolRunner> runner,
                         ToolSettings tools = {}, std::string root = "/");

    bool PrepareEnumeration() override;
    // Whatever could be read.
    qvmonitoringlayer::SSystemInformation GetSystemInformation() override;
    qvmonitoringlayer::SHardwareInformation GetHardwareInformation() override;
    // nullopt when lsb_release is there and fails, a release file is there
    // and cannot be read, or the interfaces cannot be listed; when lshw
    // fails or proc/cpuinfo or a disk size cannot be read.
    std::optional<qvmonitoringlayer::SSystemInformation> CollectSystemInformation() override;
    std::optional<qvmonitoringlayer::SHardwareInformation> CollectHardwareInformation() override;
    void EnumerateSoftwareProducts(const SoftwareCallback& callback, const boost::filesystem::path& directory) override;
    void Cancel() override;

    // One line of "lsb_release -s <option>", trimmed; nullopt when the tool
    // is missing, fails or prints nothing. `failed` is set when it is there
    // and its run failed (could not start, was killed, exited non-zero).
    std::optional<std::string> QueryLsbRelease(const std::string& option, bool* failed = nullptr) const;
    // `failed` is set when a release file is there and cannot be read; a
    // FIFO, a device or a file of more than 64 KiB there is passed over.
    std::optional<std::string> GetDistributionDescriptionFromEtcRelease(bool* failed = nullptr) const;
    // "<distributor> <release> (<codename>)" from lsb_release; the last
    // answer while the tool and the release files it reads are unchanged.
    std::optional<std::string> GetDistributionDescriptionFromLsbRelease(bool* failed = nullptr);
    // `failed` is set when the interfaces cannot be listed.
    static std::optional<std::vector<std::string>> GetInternalIpAddresses(bool* failed = nullptr);

private:
    qvmonitoringlayer::SSystemInformation ReadSystemInformation(bool& failed);
    LsHwReader Hardware() const;

    const std::shared_ptr<ILinuxSoftwareDataProvider> m_software;
    const std::shared_ptr<IToolRunner> m_runner;
    const ToolSettings m_tools;
    const std::string m_root;
    std::optional<std::vector<FileIdentity>> m_lsbIdentity;  // when m_lsbDescription was taken
    std::string m_lsbDescription;
};

}  // namespace qvassettracking
