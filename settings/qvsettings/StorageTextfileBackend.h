#pragma once

// The in-memory image of one settings text file, shared by every storage
// that works on that file. It reads the file once, keeps each value as a
// text and type bits under its name, and writes the whole file again
// (atomically, mode 0600) whenever a value changes.
//
// The file may have other writers (the main daemon's global configuration
// is also the service's settings file; other backends and processes of the
// service). A save locks the file's folder (flock), which a rename inside
// it does not replace and which exists before the file does, and the file
// itself for writers that lock only the file. Under those locks it reads the
// file again, and when the bytes differ from what this backend last read or
// wrote it keeps the on-disk entries of every name this backend did not
// change since then; the names it changed keep its own values (or stay
// deleted). The main daemon takes no lock at all: comparing the content is
// what keeps its changes. Anyone who may open the folder may lock it too: a
// lock still held after about two seconds is given up on and the save goes
// on without it.
//
// A file that exists but cannot be read is never overwritten during the
// run; a file with an unknown header is moved aside (time-stamped
// ".corrupt" name) before the first save replaces it.
//
// Thread safety: every operation may be called from any thread; one
// recursive mutex serialises them (a change saves while it holds it).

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
    void RemoveStaleTemporaryFiles() const;
    bool MoveCorruptFileAside();
    // Under the locks: takes in what another writer changed since the last
    // read or write. `fd` is -1 when there is no file. False when the file
    // cannot be read now.
    bool MergeChangesOnDisk(int fd);
    bool WriteLocked(bool reportOpenFailure);

    const std::string m_path;
    const int m_kind;

    mutable std::recursive_mutex m_mutex;
    Table m_table;
    bool m_loaded = false;
    bool m_dirty = false;
    bool m_readOnlyForRun = false;
    bool m_readOnlyReported = false;
    // The file had an unknown header: it is moved aside before the first
    // save.
    bool m_corruptFilePending = false;
    // The bytes of the file as this backend last read or wrote it; none
    // when there was no file. Any other content on disk is merged.
    std::optional<std::string> m_knownContent;
    // Names set or deleted since the last write.
    std::set<std::wstring> m_changedNames;
};

}  // namespace qvsettings
