/*
 * Picks the folder for log files from the executable's folder and the user, converting to UTF-8
 * for the file system and back to wide text. The disk is checked on each call and nothing is
 * cached, so a folder created or removed later changes the next answer.
 */
#include "foundation/qvapplog/ApplicationLogPathsUnix.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <utility>

#include "foundation/qvpaths/RuntimePaths.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/CurrentProcess.h"

namespace qvapplog
{

ApplicationLogPathsUnix::ApplicationLogPathsUnix()
    : ApplicationLogPathsUnix(qvsystem::GetExecutableDirectory(), qvsystem::IsRootUser())
{
}

ApplicationLogPathsUnix::ApplicationLogPathsUnix(std::wstring executableDirectory, bool isRoot,
                                                 std::wstring tempDirectory)
    : executableDirectory_(std::move(executableDirectory)), isRoot_(isRoot), tempDirectory_(std::move(tempDirectory))
{
}

std::wstring ApplicationLogPathsUnix::GetLogDirectory()
{
    const std::string executableDirectory = qvstd::WideToUtf8(executableDirectory_);
    std::string directory;
    if (isRoot_)
    {
        directory = (boost::filesystem::path(executableDirectory) / "logfiles").string();
    }
    else
    {
        directory = qvpaths::GetInstallLogDirectory(executableDirectory);
    }
    boost::system::error_code ec;
    // An empty executable folder is tested first, since root's path would then be the relative
    // "logfiles", looked up in the working directory. With ec passed, a failed lookup does not
    // throw and counts as missing.
    if (executableDirectory.empty() || !boost::filesystem::exists(directory, ec))
    {
        return qvstd::Utf8ToWide(qvpaths::AsFolder(qvstd::WideToUtf8(tempDirectory_)));
    }
    return qvstd::Utf8ToWide(qvpaths::AsFolder(directory));
}

std::wstring ApplicationLogPathsUnix::GetFallbackLogDirectory()
{
    // May already be the temp folder. Adding a file to a directory takes both write and search
    // permission, hence both bits in the test.
    const std::wstring directory = GetLogDirectory();
    // The effective ids decide, as they do for the open.
    if (::faccessat(AT_FDCWD, qvstd::WideToUtf8(directory).c_str(), W_OK | X_OK, AT_EACCESS) == 0)
    {
        return directory;
    }
    return qvstd::Utf8ToWide(qvpaths::AsFolder(qvstd::WideToUtf8(tempDirectory_)));
}

}  // namespace qvapplog
