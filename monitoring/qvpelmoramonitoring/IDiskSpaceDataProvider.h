#pragma once

// Free space and capacity of a mount point. Implementations may be called
// from several threads at once.

#include <cstdint>
#include <string>

namespace qvpelmoramonitoring
{

struct DiskSpaceProperties
{
    enum Status : std::uint32_t
    {
        Measured = 0,
        NoMountPoints = 1,
        NotAMountPoint = 2,
        StatvfsFailed = 3,
    };

    bool Present = false;
    std::uint64_t FreeSpace = 0;
    std::uint64_t Capacity = 0;
    std::uint32_t Status = NoMountPoints;
};

class IDiskSpaceDataProvider
{
public:
    virtual ~IDiskSpaceDataProvider() = default;
    // `drive` is UTF-8.
    virtual DiskSpaceProperties GetDiskSpaceProperties(const std::string& drive) = 0;
};

}  // namespace qvpelmoramonitoring
