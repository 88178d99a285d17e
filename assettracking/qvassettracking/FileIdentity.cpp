/*
 * Turns each path into a record of its stat values, in input order, so that two results for the
 * same paths can be compared element by element.
 */
#include "assettracking/qvassettracking/FileIdentity.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace qvassettracking
{

namespace
{

long long Nanoseconds(const timespec& time)
{
    // Widened before multiplying; 2 s and 5 ns become 2000000005.
    return static_cast<long long>(time.tv_sec) * 1000000000LL + time.tv_nsec;
}

}  // namespace

std::optional<std::vector<FileIdentity>> IdentifyFiles(const std::vector<std::string>& files)
{
    std::vector<FileIdentity> identity;
    identity.reserve(files.size());
    for (const auto& file : files)
    {
        struct stat status
        {
        };
        FileIdentity one;
        // A missing file keeps the default record, with exists false, so its later appearance
        // makes the results differ.
        if (::stat(file.c_str(), &status) == 0)
        {
            one = {true,
                   status.st_dev,
                   status.st_ino,
                   status.st_size,
                   Nanoseconds(status.st_mtim),
                   Nanoseconds(status.st_ctim)};
        }
        else if (errno != ENOENT && errno != ENOTDIR)
        {
            return std::nullopt;
        }
        identity.push_back(one);
    }
    // Also true for an empty list of files, which therefore gives nullopt.
    if (std::none_of(identity.begin(), identity.end(), [](const FileIdentity& one) { return one.exists; }))
    {
        return std::nullopt;
    }
    return identity;
}

}  // namespace qvassettracking
