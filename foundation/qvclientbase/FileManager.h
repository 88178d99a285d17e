#pragma once

// The file manager of this platform. Paths are narrow (UTF-8) text; wide
// results are converted from UTF-8, so they do not depend on the process
// locale.
//
// Thread safety: no state; any thread may call it.

#include "foundation/qvclientbase/IFileManager.h"

namespace qvclientbase
{

class FileManager : public IFileManager
{
public:
    ~FileManager() override;

    // True also when the directory existed.
    bool CreateRecursiveDirectory(const Path& path) override;
    // Removes the path with everything below it; true when something was
    // removed.
    bool DeleteIfExists(const Path& path) override;
    // Paths that were not removed are taken out of the list; true when all
    // were removed.
    bool DeleteFiles(std::vector<Path>& paths) override;
    // Up to and including the last '/' (else the last '\'); unchanged
    // without either.
    std::wstring GetParentPath(const Path& path) override;
    // After the last '/' (else the last '\'); unchanged without either.
    std::wstring GetFileName(const Path& path) override;
    // The elements of `path` after those it shares with `base`; empty when
    // the text of `path` does not contain that of `base`.
    Path GetRelativePath(const Path& base, const Path& path) override;
    // 2 missing, 1 opens for reading, 0 does not.
    int CheckFileReadable(const Path& path) override;
    // 1 directory, 2 not (or missing), 0 when the test failed.
    int FolderExists(const Path& path) override;
    bool IsPathAccessible(const Path& path) override;
    // 0 on failure.
    std::uintmax_t GetFileSize(const Path& path) override;
    // Seconds since 1970; the current time on failure.
    std::time_t GetFileTime(const Path& path) override;
    Path GetNativePath(const Path& path) override;
    // Begins with "//" or "\\".
    bool IsNetworkPath(const Path& path) override;
    bool IsNetworkRoot(const Path& path) override;
    std::size_t GetPathDepth(const Path& path) override;
    bool ContainsSlash(const Path& path) override;
    Path ToBackslashes(const Path& path) override;
    Path ToSlashes(const Path& path) override;
    // 4096 characters or more.
    bool IsTooLongPath(const Path& path) override;
    // A file's size or a directory tree's total. Symbolic links to
    // directories are not followed, so a link to an ancestor cannot make it
    // recurse without end.
    std::uintmax_t GetSize(const Path& path) override;
    bool HasReadWriteAccess(const Path& path) override;
    // An existing path is asked with access(W_OK) and never opened; a
    // missing one is created exclusively, written and removed again.
    bool HasWriteAccess(const Path& path) override;
    // Starts xdg-open on the target in the background.
    void OpenWithDefaultApplication(const std::wstring& target) override;
    void OpenWithDefaultApplication(const wchar_t* target) override;
    // No effect or empty on this platform.
    void NotifyFolderChanged(const Path& path) override;
    std::wstring GetProgramsDirectory() override;
    std::wstring GetSystemDirectory() override;
    std::wstring GetSystemRootDirectory() override;
    void MakePreferred(std::wstring& path) override;
    void SetHidden(const Path& path) override;
    // Files are copied; subdirectories too when `recursive` (links to
    // directories are skipped). All entries are tried; true when none
    // failed.
    bool CopyDirectoryWithFiles(const Path& source, const Path& target, bool recursive, bool overwrite) override;
    bool CopyFile(const Path& source, const Path& target, bool overwrite) override;
    bool MoveFile(const Path& source, const Path& target) override;
    bool DeleteDirectoryWithFiles(const Path& path) override;
    bool RenameFile(const Path& source, const Path& target) override;
    bool RenameFolder(const Path& source, const Path& target) override;
    // Appends the entries of a directory (not recursive).
    bool GetDirectoryItems(const Path& path, std::vector<Path>& items) override;
    // Throws boost::filesystem::filesystem_error when the path cannot be
    // examined (not for a missing one).
    bool IsDirectory(const Path& path) override;
};

}  // namespace qvclientbase
