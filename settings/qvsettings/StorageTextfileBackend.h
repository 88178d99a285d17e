#pragma once

// The in-memory image of one settings text file, shared by every storage
// that works on that file. It reads the file once, keeps each value as a
// text and type bits under its name, and writes the whole file again
// (atomically, mode 0600) whenever a value changes.
//
// The file may have other writers: the main daemon rewrites it in place or
// replaces it, without any lock; other backends and processes of the service
// replace it. What happened is judged by what the file system says, never
// by waiting and reading again:
// - A read lease held while the file is read tells whether any process has
//   it open for writing. Such a copy may lack its end: only its complete
//   lines count, and nothing it lacks counts as deleted.
// - The file is never replaced while another process has it open for
//   writing (what it writes later would go to a file nobody reads). The
//   change stays in memory and a thread of the backend saves it once the
//   writer closed the file (after kWriterWaitLimit at the latest, logged).
// - The new file is exchanged with the old one (renameat2 RENAME_EXCHANGE),
//   so the save sees exactly what it replaced: a file someone replaced or
//   changed after it was read is merged and the file written again. One that
//   a writer opened after our look is kept open, and what it holds once the
//   writer closed it is merged and saved (never put back: it is older than
//   the file at the path, and nothing it lacks counts as deleted).
// - Merging takes what another writer changed from the file as this
//   backend last read or wrote it; a name missing there was never seen by
//   that writer and is not deleted by it. A name this backend set or
//   deleted keeps its value while a copy of another writer shows what the
//   name held before (an absent name included): such a copy was made from a
//   file older than our change. Once a copy of another writer holds our
//   value, that writer has seen it. A save that keeps losing to writers that
//   replace the file is left to the same thread.
// - A file whose first line is not the header is kept aside (one
//   time-stamped ".corrupt" copy, the latest) once it is replaced; its
//   value lines are kept. The path names a whole file at every moment.
//
// Only a regular file no larger than kMaxFileSize is read, without
// following a link and without waiting for a writer (FIFO); a file that
// exists but cannot be read is never overwritten during the run.
//
// Thread safety: every operation may be called from any thread. The table
// lock is held only to read or change the table, never for file I/O, so no
// reader of a value waits for the file or for another program. File work
// (opening, saving) is serialised by a second lock, taken first; nothing
// waits for another program while holding either.

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/qvstd/ThreadAnnotations.h"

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
    // A program that keeps the file open for writing longer than this is
    // taken for one that holds it idle: the file is replaced all the same.
    static constexpr std::chrono::seconds kWriterWaitLimit{30};

    // An empty path is a programming error: the process ends at once.
    StorageTextfileBackend(std::string path, int kind);
    // Saves an unsaved change once more (without the open-failure line),
    // after a writer that has the file open, within kWriterWaitLimit.
    ~StorageTextfileBackend();
    StorageTextfileBackend(const StorageTextfileBackend&) = delete;
    StorageTextfileBackend& operator=(const StorageTextfileBackend&) = delete;

    // The first call reads the file and removes temporary files that
    // crashed earlier runs left next to it. Later calls read it again only
    // while no complete copy has been read (a writer was at work).
    void Open();
    // Writes the file when it is dirty and loaded; true when the file now
    // holds the table. False and still dirty while another program has the
    // file open for writing or keeps replacing it: a thread of the backend
    // saves once it is done.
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
    enum class SaveOutcome
    {
        Saved,
        // To be tried again: another program has the file open for writing,
        // or keeps replacing it.
        Later,
        Failed,
    };
    // The bytes of the file read at one moment.
    struct Copy
    {
        std::string content;
        // No process had the file open for writing while it was read, so
        // its end is the end its writer meant.
        bool whole = true;
    };

    // A name this backend set or deleted, with the texts it held before
    // (none: absent) that other writers may not have seen replaced yet.
    struct OwnChange
    {
        std::vector<std::optional<std::string>> earlier;
        bool unsaved = true;
    };

    // The first line's verdict and the entries of a copy of the file; the
    // last line counts only with `takeUnterminatedLine`.
    HeaderState ReadEntries(std::string_view content, bool takeUnterminatedLine, Table& entries) const;
    // Takes in what another writer's copy says, unless it is what this
    // backend last read or wrote. True when its first line is not the
    // header.
    bool TakeInCopy(const Copy& copy) QV_REQUIRES(m_fileMutex) QV_EXCLUDES(m_mutex);
    // Takes in what another writer changed from `base` (the file it started
    // from, as far as we know) to `copy`; with `whole`, what it dropped too.
    void Merge(const Table& base, const Table& copy, bool whole) QV_REQUIRES(m_mutex);
    void RememberChange(const std::wstring& name, const std::optional<std::string>& next) QV_REQUIRES(m_mutex);
    SaveOutcome TrySave(bool reportOpenFailure, bool despiteWriter) QV_REQUIRES(m_fileMutex) QV_EXCLUDES(m_mutex);
    // Puts the file at `source` aside (renamed, or linked) as the one kept
    // copy.
    void KeepAside(const std::string& source, const char* why, bool byLink = false) const;
    void ReportWriteFailure(int error, bool reportOpenFailure) const;
    // Saves once no other program has the file open for writing; gives up
    // when the waiter is stopped (`stoppable`).
    void SaveAfterWriter(bool stoppable) QV_EXCLUDES(m_fileMutex, m_mutex);
    void StartWaiter();

    const std::string m_path;
    const int m_kind;

    // File work of this backend, one at a time; taken before m_mutex.
    qvstd::Mutex m_fileMutex QV_ACQUIRED_BEFORE(m_mutex);
    // The bytes of the file as this backend last read or wrote it; none
    // when there was no file. Any other content on disk is merged.
    std::optional<std::string> m_knownContent QV_GUARDED_BY(m_fileMutex);
    Table m_knownTable QV_GUARDED_BY(m_fileMutex);
    // The file a save exchanged out while another program had it open for
    // writing, open until that program is done with it; -1 for none.
    int m_heldOld QV_GUARDED_BY(m_fileMutex) = -1;

    mutable qvstd::Mutex m_mutex;
    Table m_table QV_GUARDED_BY(m_mutex);
    std::map<std::wstring, OwnChange> m_ownChanges QV_GUARDED_BY(m_mutex);
    // Counts the changes, so that a save knows whether it wrote the latest.
    std::uint64_t m_changes QV_GUARDED_BY(m_mutex) = 0;
    bool m_loaded QV_GUARDED_BY(m_mutex) = false;
    // The last copy read was cut short by a writer: the next Open reads
    // again.
    bool m_readAgain QV_GUARDED_BY(m_mutex) = false;
    bool m_dirty QV_GUARDED_BY(m_mutex) = false;
    bool m_readOnlyForRun QV_GUARDED_BY(m_mutex) = false;
    bool m_readOnlyReported QV_GUARDED_BY(m_mutex) = false;
    // The first line was not the header at the first read: the file mode
    // alone is no reason to rewrite (and move aside) such a file.
    bool m_foreignAtOpen QV_GUARDED_BY(m_mutex) = false;

    // The thread that saves once a writer closed the file.
    std::mutex m_waiterMutex;
    std::condition_variable m_waiterWake;
    std::thread m_waiter;
    bool m_waiterRunning = false;
    // Another save met a writer while the waiter was at work.
    bool m_waiterAgain = false;
    bool m_stopWaiter = false;
};

}  // namespace qvsettings
