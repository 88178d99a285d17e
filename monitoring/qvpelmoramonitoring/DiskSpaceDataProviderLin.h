#pragma once

// Measures a drive that "/etc/fstab" lists as a mount point, with statvfs.
// Only listed mount points can be checked, compared byte for byte. Reading
// the mount table is serialised process-wide; statvfs is not.

#include <sys/statvfs.h>

#include <functional>
#include <string>
#include <vector>

#include "monitoring/qvpelmoramonitoring/IDiskSpaceDataProvider.h"

namespace qvpelmoramonitoring
{

class DiskSpaceDataProviderLin final : public IDiskSpaceDataProvider
{
public:
    using StatvfsFunction = std::function<int(const char* path, struct statvfs* out)>;

    explicit DiskSpaceDataProviderLin(std::string fstabPath = "/etc/fstab", StatvfsFunction statvfs = nullptr);

    DiskSpaceProperties GetDiskSpaceProperties(const std::string& drive) override;

    // Mount directories of the table, in file order; empty when it cannot be
    // opened.
    std::vector<std::string> ReadMountPoints() const;
    // Sizes count fragments (f_frsize), as POSIX defines f_blocks and
    // f_bavail; f_bsize only when a file system reports no fragment size.
    static void SizesFromStatvfs(const struct statvfs& st, std::uint64_t& freeSpace, std::uint64_t& capacity);

private:
    const std::string m_fstabPath;
    const StatvfsFunction m_statvfs;
};

}  // namespace qvpelmoramonitoring
