#pragma once

// What tells whether a file may have changed without reading it: device,
// inode, size, modification and change time. A file that is missing has an
// identity too (it may appear). Used to skip a tool whose answer comes from
// files that are as they were when it last ran.
//
// Thread safety: free functions over the file system.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace qvassettracking
{

struct FileIdentity
{
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modified = 0;  // nanoseconds
    long long changed = 0;   // nanoseconds
    bool operator==(const FileIdentity&) const = default;
};

// The identities of `files` in their order (symbolic links followed);
// nullopt when a file cannot be examined (other than missing) or none of
// them exists, since then the answer is read from somewhere they do not
// name.
std::optional<std::vector<FileIdentity>> IdentifyFiles(const std::vector<std::string>& files);

}  // namespace qvassettracking
