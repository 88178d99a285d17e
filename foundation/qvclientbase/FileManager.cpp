/*
 * Carries out the file operations with boost::filesystem, and with plain POSIX calls where a real
 * access test is needed. Errors arrive as an error_code or as an exception caught in the method,
 * and leave as false, 0 or a status code, often with a log line. FolderExists, CheckFileReadable
 * and IsPathAccessible are also the gates for the size, copy and rename methods, so a change to
 * their results changes those methods too. Nothing is kept between calls, so no order of calls is
 * needed.
 */
#include "foundation/qvclientbase/FileManager.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <iterator>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvhelper/XdgOpen.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvclientbase
{
namespace fs = boost::filesystem;

namespace
{

// Compared with the length of the wide text, not with the bytes of the UTF-8 path.
constexpr std::size_t kMaxPathLength = 4096;

std::wstring Wide(const fs::path& path)
{
    return qvstd::Utf8ToWide(path.string());
}

std::wstring ErrorText(const boost::system::error_code& error)
{
    return qvstd::Utf8ToWide(error.message());
}

bool EndsWith(const std::string& text, const std::string& suffix)
{
    // The size test must come first, because the subtraction would wrap around for a text shorter
    // than the suffix.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The text after the last '/', or when there is none the last '\'.
std::size_t LastSeparator(const std::wstring& text)
{
    // A '/' wins even when a '\' follows it: for "a/b\c" the result is 1, not 3.
    const auto slash = text.rfind(L'/');
    return slash != std::wstring::npos ? slash : text.rfind(L'\\');
}

}  // namespace

FileManager::~FileManager() = default;

bool FileManager::CreateRecursiveDirectory(const Path& path)
{
    try
    {
        // The return value is false when the directory was already there, so it is not used; only
        // an exception counts as failure.
        fs::create_directories(path);
        return true;
    }
    catch (const std::exception& e)
    {
        QV_LOG_EXCEPTION(L"FileManager::CreateRecursiveDirectory: caught exception", e);
        return false;
    }
}

bool FileManager::DeleteIfExists(const Path& path)
{
    boost::system::error_code error;
    if (!fs::exists(path, error) || error)
    {
        return false;
    }
    // remove_all does not follow symbolic links: a link to a directory is removed itself and the
    // target keeps its content.
    const auto removed = fs::remove_all(path, error);
    return !error && removed > 0;
}

// The list is input and output. With {a, missing, b} the caller gets {a, b} back and the result is
// false, since a missing path counts as not removed. An empty list gives true.
bool FileManager::DeleteFiles(std::vector<Path>& paths)
{
    std::vector<Path> removed;
    removed.reserve(paths.size());
    for (const Path& path : paths)
    {
        if (DeleteIfExists(path))
        {
            removed.push_back(path);
        }
    }
    // Must be worked out before the move below, which replaces one list and empties the other.
    const bool all = removed.size() == paths.size();
    paths = std::move(removed);
    return all;
}

// "/opt/app/x.txt" gives "/opt/app/". That result passed in again comes back unchanged, because
// its last separator is its last character, so repeated calls do not climb further.
std::wstring FileManager::GetParentPath(const Path& path)
{
    const std::wstring text = Wide(path);
    const auto separator = LastSeparator(text);
    return separator == std::wstring::npos ? text : text.substr(0, separator + 1);
}

// Complements GetParentPath: where there is a separator the two results joined give the whole
// text. "/opt/app/" has an empty file name.
std::wstring FileManager::GetFileName(const Path& path)
{
    const std::wstring text = Wide(path);
    const auto separator = LastSeparator(text);
    return separator == std::wstring::npos ? text : text.substr(separator + 1);
}

// Walks both paths element by element and keeps what follows the shared beginning. With base
// "/a/b", the path "/a/b/c/./d" gives "c/d". Equal paths give an empty result, the same as no
// match.
FileManager::Path FileManager::GetRelativePath(const Path& base, const Path& path)
{
    // A substring test on the text, only a first filter. "/a/bc/d" passes it for base "/a/b", but
    // the loop compares whole elements, so "bc" differs from "b" and the result is "bc/d".
    if (path.string().find(base.string()) == std::string::npos)
    {
        return {};
    }
    Path result;
    auto baseIt = base.begin();
    bool differing = false;
    for (const Path& element : path)
    {
        if (!differing)
        {
            if (baseIt != base.end() && element == *baseIt)
            {
                ++baseIt;
                continue;
            }
            // From here on elements are no longer compared with the base, so a later one that
            // happens to match it is kept.
            differing = true;
            result /= element;
            continue;
        }
        if (element != ".")
        {
            result /= element;
        }
    }
    return result;
}

// Tests by really opening the path, so the answer follows the rights of the process. A directory
// that can be read opens as well and gives 1. O_NOCTTY keeps a terminal device from becoming the
// controlling terminal, and O_CLOEXEC keeps the descriptor out of programs started meanwhile.
int FileManager::CheckFileReadable(const Path& path)
{
    boost::system::error_code error;
    if (!fs::exists(path, error))
    {
        return 2;
    }
    // O_NONBLOCK: a FIFO must not block the test.
    const int fd = ::open(path.string().c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
    {
        return 0;
    }
    ::close(fd);
    return 1;
}

// Compare the result with 1 and do not use it as a bool, since 2 also converts to true. A link to
// a directory counts as a directory.
int FileManager::FolderExists(const Path& path)
{
    try
    {
        // This overload does not throw for a missing path, which therefore gives 2; other failures
        // throw and end as 0.
        return fs::is_directory(path) ? 1 : 2;
    }
    catch (const std::exception& e)
    {
        QV_LOG_EXCEPTION(L"FileManager::FolderExists: caught exception", e);
        return 0;
    }
}

bool FileManager::IsPathAccessible(const Path& path)
{
    // Network paths are reported accessible without being examined.
    if (IsNetworkPath(path))
    {
        return true;
    }
    boost::system::error_code error;
    // Called only for its error: to answer, it has to look into a directory, which fails without
    // the right to read it. Whether the path is empty does not matter.
    fs::is_empty(path, error);
    return !error;
}

// An empty file gives 0 too, so 0 alone does not prove a failure. A directory has no file size and
// ends in the catch; GetSize handles directories.
std::uintmax_t FileManager::GetFileSize(const Path& path)
{
    try
    {
        return fs::file_size(path);
    }
    catch (const std::exception& e)
    {
        QV_LOG_EXCEPTION(L"FileManager::GetFileSize", e);
        return 0;
    }
}

std::time_t FileManager::GetFileTime(const Path& path)
{
    try
    {
        return fs::last_write_time(path);
    }
    catch (const std::exception& e)
    {
        QV_LOG_EXCEPTION(L"FileManager::GetFileTime", e);
        // Looks to the caller like a file written just now.
        return std::time(nullptr);
    }
}

FileManager::Path FileManager::GetNativePath(const Path& path)
{
    return path;
}

bool FileManager::IsNetworkPath(const Path& path)
{
    const std::string& text = path.string();
    // rfind starting at position 0 can match only there, which makes it a prefix test:
    // "//host/share" matches, "/a//b" does not.
    return text.rfind("//", 0) == 0 || text.rfind("\\\\", 0) == 0;
}

// True only for the bare prefix; "//host" is a network path but not a root.
bool FileManager::IsNetworkRoot(const Path& path)
{
    const std::string& text = path.string();
    return text == "//" || text == "\\\\";
}

// The root directory counts as an element: "/a/b" has depth 3, "a/b" depth 2 and an empty path 0.
std::size_t FileManager::GetPathDepth(const Path& path)
{
    return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

bool FileManager::ContainsSlash(const Path& path)
{
    return path.string().find('/') != std::string::npos;
}

// Here boost separates elements only at '/', so the result "a\b" is a single element and its
// GetPathDepth is 1.
FileManager::Path FileManager::ToBackslashes(const Path& path)
{
    std::string text = path.string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return Path(text);
}

FileManager::Path FileManager::ToSlashes(const Path& path)
{
    std::string text = path.string();
    std::replace(text.begin(), text.end(), '\\', '/');
    return Path(text);
}

bool FileManager::IsTooLongPath(const Path& path)
{
    return Wide(path).size() >= kMaxPathLength;
}

// Adds up a tree by calling itself for each real subdirectory. A folder with a 10-byte file, a
// subfolder holding 5 bytes and a link to another directory gives 15. A link passed in by the
// caller is followed, unlike links to directories met inside.
std::uintmax_t FileManager::GetSize(const Path& path)
{
    std::string text = path.string();
    // The empty test also protects text.back() below, which is undefined for an empty string.
    if (text.empty() || EndsWith(text, "/./") || EndsWith(text, "/../"))
    {
        return 0;
    }
    boost::system::error_code error;
    if (fs::is_directory(path, error) && text.back() != '/')
    {
        // Added before the length test, so the slash counts: a directory path of 4095 characters
        // becomes 4096 and gives 0.
        text += '/';
    }
    if (Wide(Path(text)).size() >= kMaxPathLength)
    {
        return 0;
    }
    const Path directory(text);
    // Files take this branch, and so do directories that cannot be listed; for those file_size
    // fails and the result is 0.
    if (FolderExists(directory) != 1 || !IsPathAccessible(directory))
    {
        const auto size = fs::file_size(directory, error);
        return error ? 0 : size;
    }
    std::uintmax_t total = 0;
    // An error ends the walk, and the total reached by then is returned.
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error))
    {
        const fs::file_status linkStatus = it->symlink_status(error);
        if (error)
        {
            break;
        }
        // The status is that of the entry itself, so a link to a directory is not taken for one
        // here and the recursion enters real directories only.
        if (fs::is_directory(linkStatus))
        {
            total += GetSize(it->path());
            continue;
        }
        if (fs::is_symlink(linkStatus) && fs::is_directory(it->path(), error))
        {
            // Not followed: a link to an ancestor would never end.
            continue;
        }
        // Follows links, so a link to a file adds the size of its target.
        const auto size = fs::file_size(it->path(), error);
        if (error)
        {
            break;
        }
        total += size;
    }
    return total;
}

// Both rights are needed; a missing path gives false, as nothing is created to find out.
bool FileManager::HasReadWriteAccess(const Path& path)
{
    return ::access(path.string().c_str(), R_OK | W_OK) == 0;
}

bool FileManager::HasWriteAccess(const Path& path)
{
    const std::string text = path.string();
    boost::system::error_code error;
    // Looks at the link itself, so a link whose target is gone counts as existing and is never
    // used for the trial file below.
    const fs::file_status status = fs::symlink_status(path, error);
    if (fs::exists(status))
    {
        return ::access(text.c_str(), W_OK) == 0;
    }
    // O_EXCL: a file that appears meanwhile is someone else's and is left
    // alone.
    const int fd = ::open(text.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        return false;
    }
    // A short write, as on a full disk, counts as no write access.
    const bool written = ::write(fd, "test", 4) == 4;
    ::close(fd);
    // Kept in its own statement so that the trial file is removed even when the write failed;
    // inside the && below it would be skipped.
    const bool removed = ::unlink(text.c_str()) == 0;
    return written && removed;
}

void FileManager::OpenWithDefaultApplication(const std::wstring& target)
{
    qvhelper::LaunchWithXdgOpen(qvstd::WideToUtf8(target), true);
}

void FileManager::OpenWithDefaultApplication(const wchar_t* target)
{
    // Building a std::wstring from null is undefined, hence the replacement by empty text. The
    // explicit std::wstring selects the other overload, so this one does not call itself.
    OpenWithDefaultApplication(std::wstring(target != nullptr ? target : L""));
}

void FileManager::NotifyFolderChanged(const Path&) {}

std::wstring FileManager::GetProgramsDirectory()
{
    return {};
}

std::wstring FileManager::GetSystemDirectory()
{
    return {};
}

std::wstring FileManager::GetSystemRootDirectory()
{
    return {};
}

// The preferred separator here is '/', and make_preferred leaves backslashes as they are;
// ToSlashes is the method that converts them.
void FileManager::MakePreferred(std::wstring& path)
{
    Path preferred(qvstd::WideToUtf8(path));
    preferred.make_preferred();
    path = qvstd::Utf8ToWide(preferred.string());
}

void FileManager::SetHidden(const Path&) {}

// Walks one level and calls itself for subdirectories, so each level creates its own target
// folder, even for an empty one. A failed file does not stop the rest. Without `recursive`,
// subdirectories are passed over and do not affect the result.
bool FileManager::CopyDirectoryWithFiles(const Path& source, const Path& target, bool recursive, bool overwrite)
{
    if (FolderExists(source) != 1)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"Source folder to copy does not exist.");
        return false;
    }
    if (FolderExists(target) != 1)
    {
        // copy_file does not create missing directories, so the target has to exist before the
        // loop.
        CreateRecursiveDirectory(target);
    }
    bool success = true;
    boost::system::error_code error;
    for (fs::directory_iterator it(source, error), end; !error && it != end; it.increment(error))
    {
        // Each entry has its own error codes; sharing `error` would end the loop at the first
        // entry that fails.
        boost::system::error_code statusError;
        const fs::file_status linkStatus = it->symlink_status(statusError);
        if (statusError)
        {
            continue;
        }
        if (fs::is_directory(linkStatus))
        {
            if (recursive && !CopyDirectoryWithFiles(it->path(), target / it->path().filename(), true, overwrite))
            {
                success = false;
            }
            continue;
        }
        // Follows links this time: a link to a regular file is copied as a file with the target's
        // content, while FIFOs, sockets and devices are skipped without counting as failures.
        const fs::file_status status = it->status(statusError);
        if (statusError || !fs::is_regular_file(status))
        {
            continue;
        }
        boost::system::error_code copyError;
        // Without `overwrite` an existing target file is an error, so copying the same folder
        // twice returns false the second time.
        fs::copy_file(it->path(), target / it->path().filename(),
                      overwrite ? fs::copy_options::overwrite_existing : fs::copy_options::none, copyError);
        if (copyError)
        {
            QV_LOG_FN(qvapplog::LogLevel::Error, L"copy of file %1% failed: %2%", Wide(it->path()),
                      ErrorText(copyError));
            success = false;
        }
    }
    // A listing that broke off leaves entries uncopied, so it counts as a failure as well.
    if (error)
    {
        success = false;
    }
    return success;
}

// Without `overwrite` an existing target stays as it is and the result is false.
bool FileManager::CopyFile(const Path& source, const Path& target, bool overwrite)
{
    boost::system::error_code error;
    fs::copy_file(source, target, overwrite ? fs::copy_options::overwrite_existing : fs::copy_options::none, error);
    if (error)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"copy of file %1% failed: %2%", Wide(source), ErrorText(error));
        return false;
    }
    return true;
}

// A plain rename: it replaces an existing target file, and it fails between different file
// systems, because there is no fallback to copy and delete.
bool FileManager::MoveFile(const Path& source, const Path& target)
{
    boost::system::error_code error;
    fs::rename(source, target, error);
    if (error)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"move of file %1% to %2% failed: %3%", Wide(source), Wide(target),
                  ErrorText(error));
        return false;
    }
    return true;
}

// A path that does not exist is no error for remove_all, so this gives true where DeleteIfExists
// gives false.
bool FileManager::DeleteDirectoryWithFiles(const Path& path)
{
    boost::system::error_code error;
    const auto removed = fs::remove_all(path, error);
    if (error)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"removing directory failed: %1%", ErrorText(error));
        return false;
    }
    QV_LOG_FN(qvapplog::LogLevel::Info, L"directory successfully removed (%1% files)", removed);
    return true;
}

// A source that cannot be opened for reading is refused without a log line; only a failed rename
// is logged. An existing target file is replaced.
bool FileManager::RenameFile(const Path& source, const Path& target)
{
    if (CheckFileReadable(source) != 1)
    {
        return false;
    }
    boost::system::error_code error;
    fs::rename(source, target, error);
    if (error)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"Renaming file failed with error: %1%", ErrorText(error));
        return false;
    }
    return true;
}

// The rename can replace an existing target directory only when that is empty.
bool FileManager::RenameFolder(const Path& source, const Path& target)
{
    if (FolderExists(source) != 1)
    {
        return false;
    }
    boost::system::error_code error;
    fs::rename(source, target, error);
    if (error)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"Renaming folder failed with error: %1%", ErrorText(error));
        return false;
    }
    return true;
}

// Entries already in `items` stay. When the result is false nothing was added.
bool FileManager::GetDirectoryItems(const Path& path, std::vector<Path>& items)
{
    boost::system::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (error)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"Error reading file %1% failed with error %2%", Wide(path),
                  ErrorText(error));
        return false;
    }
    if (!fs::is_directory(status))
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"path %1% is not a directory", Wide(path));
        return false;
    }
    try
    {
        for (fs::directory_iterator it(path), end; it != end; ++it)
        {
            items.push_back(it->path());
        }
    }
    catch (const fs::filesystem_error& e)
    {
        QV_LOG_EXCEPTION(L"FileManager::GetDirectoryItems(): Error getting directory items", e);
    }
    return true;
}

bool FileManager::IsDirectory(const Path& path)
{
    // Uses the throwing overload without a catch; FolderExists makes the same test and turns the
    // exception into 0.
    return fs::is_directory(path);
}

}  // namespace qvclientbase
