/*
 * Tries the folders in their order, so an earlier one wins; stat follows symbolic links, so a link
 * to an executable regular file counts as one too.
 */
#include "assettracking/qvassettracking/ToolSettings.h"

#include <sys/stat.h>
#include <unistd.h>

namespace qvassettracking
{

std::string ToolSettings::Find(const std::string& name) const
{
    for (const auto& folder : folders)
    {
        const std::string path = folder + "/" + name;
        struct stat status
        {
        };
        if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0)
        {
            return path;
        }
    }
    return {};
}

}  // namespace qvassettracking
