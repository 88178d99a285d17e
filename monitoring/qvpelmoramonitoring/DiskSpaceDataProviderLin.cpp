/*
 * Reports how many bytes a drive holds and how many are available. GetDiskSpaceProperties first
 * looks the drive up in the mount table, then calls statvfs and converts its counts to bytes;
 * failures come back as a Status, not as an exception. The table is read anew for each query, so
 * changes to it take effect without a restart.
 */
#include "monitoring/qvpelmoramonitoring/DiskSpaceDataProviderLin.h"

#include <mntent.h>

#include <algorithm>
#include <mutex>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvpelmoramonitoring
{

namespace
{

// getmntent keeps its state in static storage.
std::mutex& MountTableMutex()
{
    // One mutex serves all provider instances, since they share getmntent's static storage too.
    static std::mutex mutex;
    return mutex;
}

}  // namespace

DiskSpaceDataProviderLin::DiskSpaceDataProviderLin(std::string fstabPath, StatvfsFunction statvfs)
    : m_fstabPath(std::move(fstabPath)),
      m_statvfs(statvfs ? std::move(statvfs)
                        : StatvfsFunction([](const char* path, struct statvfs* out) { return ::statvfs(path, out); }))
{
}

std::vector<std::string> DiskSpaceDataProviderLin::ReadMountPoints() const
{
    std::vector<std::string> mountPoints;
    const std::lock_guard<std::mutex> lock(MountTableMutex());
    FILE* table = ::setmntent(m_fstabPath.c_str(), "r");
    if (!table)
    {
        // The caller cannot tell this from a table without entries; both become NoMountPoints.
        return mountPoints;
    }
    while (const struct mntent* entry = ::getmntent(table))
    {
        if (entry->mnt_dir)
        {
            // Copied at once, because the next getmntent call may overwrite the entry.
            mountPoints.emplace_back(entry->mnt_dir);
        }
    }
    ::endmntent(table);
    return mountPoints;
}

void DiskSpaceDataProviderLin::SizesFromStatvfs(const struct statvfs& st, std::uint64_t& freeSpace,
                                                std::uint64_t& capacity)
{
    const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    // f_bavail leaves out blocks reserved for privileged users, while f_blocks includes them. With
    // 4096-byte fragments, 262144 available ones give 1073741824 bytes.
    freeSpace = unit * static_cast<std::uint64_t>(st.f_bavail);
    capacity = unit * static_cast<std::uint64_t>(st.f_blocks);
}

DiskSpaceProperties DiskSpaceDataProviderLin::GetDiskSpaceProperties(const std::string& drive)
{
    DiskSpaceProperties properties;
    const auto mountPoints = ReadMountPoints();
    if (mountPoints.empty())
    {
        properties.Status = DiskSpaceProperties::NoMountPoints;
        return properties;
    }
    // Needed because statvfs also succeeds for an ordinary directory and would measure the file
    // system around it. "/data/" does not match an entry "/data".
    if (std::find(mountPoints.begin(), mountPoints.end(), drive) == mountPoints.end())
    {
        QV_LOG_FN_BARE(qvapplog::LogLevel::Error, L"Could not find mount point \"%1%\"", qvstd::Utf8ToWide(drive));
        properties.Status = DiskSpaceProperties::NotAMountPoint;
        return properties;
    }
    struct statvfs st
    {
    };
    if (m_statvfs(drive.c_str(), &st) != 0)
    {
        QV_LOG_FN_BARE(qvapplog::LogLevel::Error, L"Failed to execute statvfs for \"%1%\"", qvstd::Utf8ToWide(drive));
        properties.Status = DiskSpaceProperties::StatvfsFailed;
        return properties;
    }
    SizesFromStatvfs(st, properties.FreeSpace, properties.Capacity);
    properties.Present = true;
    properties.Status = DiskSpaceProperties::Measured;
    return properties;
}

}  // namespace qvpelmoramonitoring
