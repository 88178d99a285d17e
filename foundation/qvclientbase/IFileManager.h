/*
 * Lets callers reach the file system through a base reference, so that another implementation can
 * take its place. Paths go in as boost paths, while parent, file name and system directories come
 * back as wide text. Failure has no common form: it may be false, 0 or a status code, so each
 * result has to be read by its own method's rules.
 */
#pragma once

// File-system operations behind one interface. Every operation but
// IsDirectory reports failure by its result and never throws.
//
// Thread safety: implementations hold no state; any thread may call them.

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace qvclientbase
{

// FileManager implements this for the platform; a new operation must be added to both, or
// FileManager becomes abstract and cannot be created.
class IFileManager
{
public:
    using Path = boost::filesystem::path;

    // Virtual, so that deleting through an IFileManager pointer runs the destructor of the
    // implementation.
    virtual ~IFileManager() = default;

    virtual bool CreateRecursiveDirectory(const Path& path) = 0;
    virtual bool DeleteIfExists(const Path& path) = 0;
    // `paths` is changed: afterwards it holds what was removed, not what is left to do.
    virtual bool DeleteFiles(std::vector<Path>& paths) = 0;
    virtual std::wstring GetParentPath(const Path& path) = 0;
    virtual std::wstring GetFileName(const Path& path) = 0;
    virtual Path GetRelativePath(const Path& base, const Path& path) = 0;
    // A status code, not a bool: FileManager returns 2 for a missing path, which would convert to
    // true.
    virtual int CheckFileReadable(const Path& path) = 0;
    virtual int FolderExists(const Path& path) = 0;
    virtual bool IsPathAccessible(const Path& path) = 0;
    virtual std::uintmax_t GetFileSize(const Path& path) = 0;
    virtual std::time_t GetFileTime(const Path& path) = 0;
    virtual Path GetNativePath(const Path& path) = 0;
    virtual bool IsNetworkPath(const Path& path) = 0;
    virtual bool IsNetworkRoot(const Path& path) = 0;
    virtual std::size_t GetPathDepth(const Path& path) = 0;
    virtual bool ContainsSlash(const Path& path) = 0;
    virtual Path ToBackslashes(const Path& path) = 0;
    virtual Path ToSlashes(const Path& path) = 0;
    virtual bool IsTooLongPath(const Path& path) = 0;
    virtual std::uintmax_t GetSize(const Path& path) = 0;
    virtual bool HasReadWriteAccess(const Path& path) = 0;
    virtual bool HasWriteAccess(const Path& path) = 0;
    virtual void OpenWithDefaultApplication(const std::wstring& target) = 0;
    // Takes wide literals and plain pointers without a conversion to std::wstring at the call.
    virtual void OpenWithDefaultApplication(const wchar_t* target) = 0;
    virtual void NotifyFolderChanged(const Path& path) = 0;
    virtual std::wstring GetProgramsDirectory() = 0;
    virtual std::wstring GetSystemDirectory() = 0;
    virtual std::wstring GetSystemRootDirectory() = 0;
    // Changes the text in place, unlike the slash conversions above, which return a new path.
    virtual void MakePreferred(std::wstring& path) = 0;
    virtual void SetHidden(const Path& path) = 0;
    virtual bool CopyDirectoryWithFiles(const Path& source, const Path& target, bool recursive, bool overwrite) = 0;
    virtual bool CopyFile(const Path& source, const Path& target, bool overwrite) = 0;
    virtual bool MoveFile(const Path& source, const Path& target) = 0;
    virtual bool DeleteDirectoryWithFiles(const Path& path) = 0;
    virtual bool RenameFile(const Path& source, const Path& target) = 0;
    virtual bool RenameFolder(const Path& source, const Path& target) = 0;
    virtual bool GetDirectoryItems(const Path& path, std::vector<Path>& items) = 0;
    virtual bool IsDirectory(const Path& path) = 0;
};

}  // namespace qvclientbase
