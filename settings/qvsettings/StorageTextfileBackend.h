#pragma once

// The in-memory image of one settings text file, shared by every storage
// that works on that file. It reads the file once, keeps each value as a
// text and type bits under its name, and writes the whole file again
// (atomically, mode 0600) whenever a value changes.
//
// The file may have other writers: the main daemon rewrites it in place
// without any lock, other backends and processes of the service replace it.
// A save therefore reads the file again and takes in what others wrote. A
// copy is whole when two reads agree, the file's size and times did not
// change meanwhile, it ends in a line end and nobody has the file open for
// writing; a writer at work is waited for a little. A whole copy is the
// other writer's table: what it changed or dropped is taken over, except
// for the names this backend changed since its last write. A copy that is
// not whole may lack its end or have its last line cut: only its complete
// lines are taken, and the names it lacks stay. After the rename the
// replaced file is read once more, and what a writer put into it meanwhile
// is merged and written again.
//
// The service's writers serialise their saves with an flock on
// "<file>.lock", a regular file of mode 0600 only the effective user can
// open, there only during a save; a lock file that is not exactly that
// (planted by someone else, a link) is replaced, so nobody else can hold a
// save up.
//
// Only a regular file no larger than kMaxFileSize is read, without
// following a link and without waiting for a writer (FIFO); a file that
// exists but cannot be read is never overwritten during the run. A file whose
// first line is not the header is moved aside (time-stamped ".corrupt" name)
// when a save finds it so; the value lines it holds are kept.
//
// Thread safety: every operation may be called from any thread; one
// recursive mutex serialises them (a change saves while it holds it).

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvsettings
{

class StorageTextfileBackend
{
public:
    struct Entry
    {
        std::string text;
        std::uint64_t type = 0;
    };
    using Table = std::map<std::wstring, Entry>;

    enum class ParseOutcome
    {
        Parsed,
        // No first line (an empty file).
        Unreadable,
        UnknownHeader,
    };
    struct ParseResult
    {
        ParseOutcome outcome = ParseOutcome::Parsed;
        Table table;
    };

    static constexpr const char* kCommentLine = "# It is not recommended to edit this file manually";
    // Settings files are a few kilobytes; anything beyond this is not one.
    static constexpr std::size_t kMaxFileSize = 16 * 1024 * 1024;

    // An empty path is a programming error: the process ends at once.
    StorageTextfileBackend(std::string path, int kind);
    // Saves an unsaved change once more (without the open-failure line).
    ~StorageTextfileBackend();
    StorageTextfileBackend(const StorageTextfileBackend&) = delete;
    StorageTextfileBackend& operator=(const StorageTextfileBackend&) = delete;

    // The first call reads the file and removes temporary files that
    // crashed earlier runs left next to it; later calls do nothing.
    void Open();
    // Writes the file when it is dirty and loaded; true when the file now
    // holds the table.
    bool Save(bool reportOpenFailure);

    // Empty text and type 0 when absent or not opened yet.
    std::pair<std::string, std::uint64_t> GetValue(const std::wstring& name) const;
    // Nothing before the first open; an equal text changes nothing. A name
    // with white space or a text with a line end is refused (logged).
    void SetValue(const std::wstring& name, const std::string& text, std::uint64_t type);
    bool DeleteValue(const std::wstring& name);
    bool HasValue(const std::wstring& name) const;
    std::vector<std::wstring> GetValueNames() const;
    // Rewrites the file when its permission bits are not exactly 0600.
    void EnsureFileMode();

    int GetStorageKind() const { return m_kind; }
    const std::string& GetPath() const { return m_path; }
    bool IsLoaded() const;
    bool IsDirty() const;
    // Set when the file exists but could not be read: nothing is written
    // during this run.
    bool IsReadOnlyForRun() const;

    static std::string GetTextfileHeader(int kind);
    // The tag of the type bits ("[int32]" ... "[_____]").
    static const char* GetTypeTag(std::uint64_t type);
    // Parses a whole file; logs bad lines with their numbers.
    static ParseResult ParseTextfile(std::string_view text, int kind, const std::string& pathForMessages);
    static std::string FormatTextfile(int kind, const Table& table);

private:
    enum class HeaderState
    {
        Ours,
        // A complete first line that is not the header.
        Foreign,
        // The first line has no line end yet (a writer may be at it).
        Incomplete,
    };

    void RemoveStaleTemporaryFiles() const;
    // The first line's verdict and the entries of a copy of the file; lines
    // without a line end are left out unless `takeUnterminatedLine`.
    HeaderState ReadEntries(std::string_view content, bool takeUnterminatedLine, Table& entries) const;
    // Under the lock: takes in what a copy of the file changed since the
    // known content, except the names this backend changed itself. Sets
    // `foreign` when the copy's first line is complete and not the header.
    // The copy becomes the known content.
    void TakeInCopy(const std::string& content, bool whole, bool& foreign);
    // Takes in what another writer changed from `before` to `now`; drops
    // names only when `now` is whole.
    void TakeInChanges(const Table& before, Table now, bool whole);
    bool MoveCorruptFileAside();
    // Writes the table; on success the written bytes become the known
    // content.
    bool WriteTable(bool reportOpenFailure);
    // "<file>.lock", opened, checked and locked; -1 when there is none to
    // be had (the save goes on without it).
    int LockSettings() const;

    const std::string m_path;
    const int m_kind;

    mutable std::recursive_mutex m_mutex;
    Table m_table;
    bool m_loaded = false;
    // The file was being written in place when it was first read: the next
    // Open reads it again.
    bool m_openedTorn = false;
    bool m_dirty = false;
    bool m_readOnlyForRun = false;
    bool m_readOnlyReported = false;
    // The first line was not the header at the first read: the file mode
    // alone is no reason to rewrite (and move aside) such a file.
    bool m_foreignAtOpen = false;
    // The bytes of the file as this backend last read or wrote it; none
    // when there was no file. Any other content on disk is merged.
    std::optional<std::string> m_knownContent;
    // The file as it was when a program that kept it open for writing was
    // last waited out.
    std::optional<struct stat> m_writerWaitedOut;
    // Names set or deleted since the last write.
    std::set<std::wstring> m_changedNames;
};

}  // namespace qvsettings
