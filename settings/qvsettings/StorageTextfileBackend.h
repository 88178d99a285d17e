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
//   lines count, and nothing it lacks counts as deleted; its lines were in
//   the file while that writer had it open, so they count as part of what
//   the writer started from. A file whose lease another process is giving
//   back (EAGAIN) is read, or saved, again later.
// - Every file this backend writes carries a mark (TextfileSaveMark): a
//   value line that numbers our saves. Other writers keep it as they keep
//   every value line, so a copy of another writer says which of our files
//   it started from. What our files up to that one changed was known to its
//   writer, and what the copy says of those names is its writer's decision
//   (a deletion or reset stands); a change of ours in a later file, or in
//   none of the files it started from, stays. A copy without our mark saw
//   none of our changes. Who else opened a file proves nothing: a backup
//   tool, `cat` or `tail -F` read it as well as its writer.
// - A change taken in from another writer's copy is held like one of ours
//   once a file of ours carried it, so a copy of a third writer that never
//   saw it does not undo it; a later copy with the mark of the copy it came
//   from (the same writer's table) may.
// - The writer number, the count of saves, our last file and the changes
//   held outlive the process (TextfileWriterRecord): the record is synced
//   before a draft may reach the path, replaced once more when the save
//   completes (with what its look and exchange took in; the folder sync
//   the save pays anyway makes it durable), and the next start goes on
//   from it. A writer folder removed while we run is made again, with the
//   record, by the next save, the stop or the look every kWriterFolderCheck,
//   whichever comes first.
//   Drafts are written in the record's folder, so the file an exchange puts
//   out of the path lands there, and stays until a file holding it is at
//   the path.
// - The file is not replaced while another program has it open for writing
//   (what it writes later would go to a file nobody reads). The change stays
//   in memory and a thread of the backend saves it once the writer closed
//   the file, or after kWriterWaitLimit all the same (the replaced file is
//   then held as below).
// - The new file is exchanged with the old one (renameat2 RENAME_EXCHANGE),
//   so the save sees exactly what it replaced: a file someone replaced or
//   changed (or opened to write) after it was read is exchanged back at
//   once, so that our older draft stands in place of that writer's change
//   only between the two exchanges, not while the next round merges it and
//   writes again (a reader, the main daemon writing back what it read,
//   would take the change for undone). Where that writer replaced or wrote
//   the path again between the two exchanges, its newest file stays at the
//   path (an older one never takes its place) and the one put out is
//   merged as below. A kill between the two exchanges leaves what a kill
//   after an exchange always left (our draft at the path, the file put out
//   under the draft's name), one after them what a kill before the
//   exchange left (the draft never placed). One that a writer still has
//   open is kept open, and once the writer closed it, what it holds is
//   merged whole against the file as read before the exchange (the file
//   that writer started from) and saved.
// - Merging takes what another writer changed from the file it started
//   from, as far as we know; a name missing there was never seen by that
//   writer and is not deleted by it. A name this backend set or deleted
//   keeps its value while a copy made without sight of that change shows
//   what the name held before (an absent name included).
// - A stop waits for a writer at most kStopWriterWait: then a change of a
//   value is saved all the same, a repair of the file mode alone is left to
//   the next start; the log says which.
// - Only a whole settings file decides: its header line, no NUL byte, every
//   line ended. Any other copy (NUL bytes a power cut left of a rewrite, a
//   rewrite cut short, no header line) deletes nothing, its last line
//   without an end is no value, and once no writer has it open it is kept
//   aside (one time-stamped ".corrupt" copy, the latest) when replaced; its
//   complete value lines are kept. The path names a whole file at every
//   moment.
//
// Only a regular file no larger than kMaxFileSize is read, without
// following a link and without waiting for a writer (FIFO); a file that
// exists but cannot be read is never overwritten during the run.
//
// A save (TrySave, under the file lock) goes through these steps; a round
// that finds the path changed under it starts again at the look, at most 8
// rounds, then Later:
//
//   step             what it knows                 next
//   CheckSaveWanted  nothing of the file           Saved (clean), Failed (not
//                                                  loaded, unreadable at
//                                                  start), WriteRecord
//   WriteRecord      the table is to be written    Failed, LookBeforeSave
//   LookBeforeSave   the record knows the round    Later (a lease given back,
//                                                  a writer at work), Failed
//                                                  (unreadable), WriteDraft
//   WriteDraft       the table holds all read      Failed, PlaceAtFreePath
//                    so far                        (absent), ExchangeWithPath
//   PlaceAtFreePath  the path was free at the look Settle; the look again
//                                                  (made meanwhile)
//   ExchangeWithPath what the path held at the     Failed, TakeInExchanged,
//                    look                          Settle (renamed over where
//                                                  the exchange is missing)
//   TakeInExchanged  our draft is at the path, the Settle; the record again
//                    old file at the draft's name  (it had changed since the
//                                                  look: put back at the path,
//                                                  or, where its writer
//                                                  replaced ours meanwhile,
//                                                  kept until a file of ours
//                                                  holds it)
//   Settle           our file holds all we know    Saved; Failed (folder
//                                                  sync, the record); the
//                                                  record again (changed
//                                                  meanwhile)
//
// What the steps change: the look and the exchange take copies in
// (m_table, m_ownChanges; m_knownContent/m_knownTable, m_cutLines,
// m_otherStamps); the record numbers a round (m_savesWritten); the exchange
// may hold the old file for its writer (m_held) and keep it (m_kept);
// Settle gives our changes the number of their first file, records that,
// lets the kept files go and clears m_dirty and m_valuesUnsaved.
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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/qvstd/ThreadAnnotations.h"
#include "foundation/qvsystem/UniqueFd.h"
#include "settings/qvsettings/TextfileSaveMark.h"
#include "settings/qvsettings/TextfileWriterRecord.h"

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
    // What a stop waits for such a program: well inside the ten seconds the
    // whole stop has.
    static constexpr std::chrono::seconds kStopWriterWait{2};
    // Removed names the record keeps at most, and the bytes of those names
    // (UTF-8), beyond those that every copy at the path has since seen.
    static constexpr std::size_t kRemovedNamesKept = 256;
    static constexpr std::size_t kRemovedNameBytesKept = 128 * 1024;

    // A save that failed (a full disk, a folder not writable) is tried again
    // this often until it succeeds or the backend ends.
    static constexpr std::chrono::milliseconds kFailedSaveRetry{5000};

    // How often a backend that writes looks whether its writer folder still
    // stands at its name (a clean-up may remove it while nothing changes).
    static constexpr std::chrono::milliseconds kWriterFolderCheck{2000};

    // An empty path is a programming error: the process ends at once.
    StorageTextfileBackend(std::string path, int kind, std::chrono::milliseconds failedSaveRetry = kFailedSaveRetry,
                           std::chrono::milliseconds writerFolderCheck = kWriterFolderCheck);
    // Stops, as Stop does, where no one did.
    ~StorageTextfileBackend();
    StorageTextfileBackend(const StorageTextfileBackend&) = delete;
    StorageTextfileBackend& operator=(const StorageTextfileBackend&) = delete;

    // The first call reads the file; the first with `forWriting` takes over
    // the record of a writer that no longer runs (or draws a new number),
    // removes temporary files that crashed earlier runs left next to it, and
    // saves at once where the file lacks what that writer's table holds.
    // Later calls read it again only while no complete copy has been read
    // (a writer was at work). Nothing is saved without an open for writing.
    void Open(bool forWriting = true);
    // Writes the file when it is dirty and loaded; true when the file now
    // holds the table. False and still dirty while another program has the
    // file open for writing or keeps replacing it: a thread of the backend
    // saves once it is done.
    bool Save(bool reportOpenFailure);

    // The last save of a stop: saves an unsaved change once more (without
    // the open-failure line), after a writer that has the file open, within
    // kStopWriterWait; nothing is tried again later. False when a change of
    // a value could not be saved (logged): it is lost, and the stop says so.
    bool Stop();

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
        // keeps replacing it, or is giving back its lease on it.
        Later,
        // Tried again after m_failedSaveRetry.
        Failed,
        // Nothing may be saved in this run (not loaded, unreadable at
        // start, opened for reading only).
        Refused,
    };
    // What a look at the path found.
    enum class PathState
    {
        Absent,
        Read,
        // Another program's lease on it is being broken (EAGAIN).
        Busy,
        // errno says why.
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

    // The last change of a name that the table holds, set or deleted by this
    // writer or taken in from another writer's copy, with the texts the name
    // held before (none: absent), which other writers may not have seen
    // replaced yet. Kept until the name changes again (TextfileWriterRecord
    // says why); a removal, until every copy at the path saw it, within a
    // bound (ForgetRemovedNames).
    struct OwnChange
    {
        // By digest (TextfileWriterRecord::Digest): a large value rewritten
        // often costs a few bytes per text.
        std::vector<std::optional<std::string>> earlier;
        // Made by this writer and in none of our files yet: no copy has it.
        bool unsaved = true;
        // Made by this writer (else taken in).
        bool own = true;
        // m_changes once this change was made.
        std::uint64_t change = 0;
        // The first file of ours that held it (its save number); 0: none.
        std::uint64_t file = 0;
        // Mark texts of copies that showed it (TextfileWriterRecord).
        std::vector<std::string> shownIn;
        // Taken in: the first stamp of the copy it came from (writer 0:
        // none). A marked copy holding an older stamp of that writer, or
        // none, never saw it.
        TextfileSaveMark::Stamp source;
        // Taken in from a copy that the look of our save with this number
        // read, or its exchange put out of the path (0: none): our file of
        // that save or an earlier one, at the path after a kill or a power
        // cut, holds it or was made before it, and never undoes it.
        std::uint64_t exchangedBy = 0;
        // A removal (the name is in no table of ours since) that a whole copy
        // of another writer, made from one of our files that lacked the
        // name, was seen at the path with: that writer has read it, so no
        // copy made before the removal comes any more, and it is forgotten
        // (ForgetRemovedNames). Memory only: a start judges by copies it
        // sees itself.
        bool seenAtPath = false;
    };
    // What a copy's mark says.
    struct CopyMark
    {
        // Our newest save its writer started from (0: none of ours).
        std::uint64_t seen = 0;
        // The other writers' stamps.
        std::vector<TextfileSaveMark::Stamp> others;
        // Every stamp, ours included, in the mark's order.
        std::vector<TextfileSaveMark::Stamp> all;
        // The mark's text, as its writers keep it ("" without a mark).
        std::string text;
        // The copy is, byte for byte, a file of ours: the last draft, or one
        // of the last files placed at the path.
        bool ownDraft = false;
    };
    // A file exchanged out while another program still had it open for
    // writing, with the table of the file that program started from.
    struct Held
    {
        int fd = -1;
        Table base;
    };
    // What a save found at the path before it wrote.
    struct Look
    {
        PathState state = PathState::Absent;
        // What was read (state Read).
        Copy copy;
        // Its first line is not the header: kept aside once replaced.
        bool foreign = false;
        // A writer has it open, and it is replaced all the same.
        bool forced = false;
        // Its permission bits, owner and group (state Read).
        std::uint32_t mode = 0;
        std::optional<std::pair<uid_t, gid_t>> owner;
    };
    // What a save writes: the table as it was, in a temporary file beside
    // the path, with our mark numbered `save`.
    struct Draft
    {
        Table table;
        std::string text;
        std::uint64_t save = 0;
        // m_changes when the table was taken.
        std::uint64_t changes = 0;
    };
    // One of our files a save put at the path.
    struct PlacedFile
    {
        std::uint64_t save = 0;
        std::uint64_t changes = 0;
    };
    enum class Placement
    {
        // Our file is at the path, and the file it replaced held nothing
        // ours lacks.
        Placed,
        // Our file is at the path, but the one it replaced was changed after
        // our look: ours lacks that, and is written again.
        PlacedButChanged,
        // Nothing placed: the path was taken meanwhile; look again.
        Again,
        // Nothing placed: the file the exchange put out had changed since
        // the look, and stands at the path again; look again.
        PutBack,
        // Logged; the old file stays.
        Failed,
    };

    // The first line's verdict and the entries of a copy of the file; the
    // last line counts only with `takeUnterminatedLine`.
    HeaderState ReadEntries(std::string_view content, bool takeUnterminatedLine, Table& entries) const;
    // Takes in what another writer's copy says, unless it is what this
    // backend last read or wrote. True when its first line is not the
    // header.
    bool TakeInCopy(const Copy& copy) QV_REQUIRES(m_fileMutex) QV_EXCLUDES(m_mutex);
    // Reads what the path names now.
    PathState LookAtPath(qvsystem::UniqueFd& fd, Copy& copy) QV_REQUIRES(m_fileMutex);
    // Takes the mark out of the entries of a copy.
    CopyMark TakeMark(Table& entries) const QV_REQUIRES(m_fileMutex);
    // What a merge did to the table.
    struct Merged
    {
        bool took = false;
        // Every name the table now shows otherwise than the copy is a change
        // of this writer's that the copy's writer never saw.
        bool reflected = true;
    };
    // What our next file says of other writers once a copy was taken in:
    // only what the table provably reflects. A copy that changed the table
    // brought values of the writers as its stamps say (an older file of a
    // writer included), so its stamps are carried where the table shows the
    // copy; where it kept a text taken in earlier against the copy's, a
    // writer's stamp stays only as far as both the copy and the table before
    // claimed it. One that changed nothing leaves them as they were.
    void TakeStamps(const CopyMark& mark, const Merged& merged) QV_REQUIRES(m_fileMutex);
    // The state a start finds: the record of the writer number it took
    // over and the files its killed saves left; false when nothing of it
    // was recorded.
    bool Resume(const TextfileWriterRecord::Content& record, const std::vector<std::string>& stale)
        QV_REQUIRES(m_fileMutex) QV_EXCLUDES(m_mutex);
    // What a writer at work started from, as far as we know: the file as we
    // last read or wrote it, with the lines seen since while it wrote.
    Table BaseOfWriters() const QV_REQUIRES(m_fileMutex);
    // Reads the file again after a first read that a writer cut short or a
    // lease made impossible.
    void ReadAgain() QV_REQUIRES(m_fileMutex) QV_EXCLUDES(m_mutex);
    // Takes in each held file whose writer closed it (with `atStop`, the
    // complete lines of the others too) and closes it.
    void TakeInHeld(bool atStop) QV_REQUIRES(m_fileMutex) QV_EXCLUDES(m_mutex);
    // Takes in what another writer changed from `base` (the file it started
    // from, as far as we know) to `copy`; with `whole`, what it dropped too.
    // A change the table holds is judged by every stamp of the copy's mark:
    // one its writer saw (a file of ours that held it, or a copy of the same
    // lineage that showed it) yields to what the copy says; one it never
    // saw stays where the copy shows a text the name held before it. Says
    // whether the table changed and whether it shows the copy.
    Merged Merge(const Table& base, const Table& copy, bool whole, const CopyMark& mark)
        QV_REQUIRES(m_fileMutex, m_mutex);
    // Marks the removals that `copy` (another writer's whole copy, not one of
    // our files, that changed the table) shows its writer saw: each name
    // missing from it and from the table whose removal was in a file of ours
    // up to the newest its mark holds.
    void MarkRemovalsSeen(const Table& copy, const CopyMark& mark) QV_REQUIRES(m_fileMutex, m_mutex);
    // What the record keeps of removed names, before each record is written:
    // those seen at the path go, unless a copy only our memory holds (kept,
    // or held for its writer) may still be taken in again; of the rest the
    // newest kRemovedNamesKept, within kRemovedNameBytesKept of names, stay.
    // A removal the bound drops can be undone by an older copy that still
    // shows the name; returns how many it dropped.
    std::size_t ForgetRemovedNames() QV_REQUIRES(m_fileMutex, m_mutex);
    void RememberChange(const std::wstring& name, const std::optional<std::string>& next) QV_REQUIRES(m_mutex);
    // A copy's text for a name replaces ours.
    void RememberTaken(const std::wstring& name, const std::optional<std::string>& next, const std::string& markText,
                       const TextfileSaveMark::Stamp& source) QV_REQUIRES(m_fileMutex, m_mutex);
    // The text of our file numbered `save` holding `table`.
    std::string MarkedText(const Table& table, std::uint64_t save) const QV_REQUIRES(m_fileMutex);
    // What the record says of this writer now; `reserving` a save number:
    // as once its draft is at the path.
    TextfileWriterRecord::Content RecordNow(bool reserving) const QV_REQUIRES(m_fileMutex) QV_EXCLUDES(m_mutex);
    // Takes the next save number and records it with the table, the file as
    // last known and our changes, before a round looks at the path; false
    // (logged) when that failed.
    bool WriteRecord(bool reportOpenFailure) QV_REQUIRES(m_fileMutex) QV_EXCLUDES(m_mutex);
    // One save: the steps of the table above, in rounds.
    SaveOutcome TrySave(bool reportOpenFailure, bool despiteWriter) QV_REQUIRES(m_fileMutex) QV_EXCLUDES(m_mutex);
    // Knows nothing of the file yet. An outcome when there is nothing to
    // save or nothing may be saved; none when the table is to be written.
    std::optional<SaveOutcome> CheckSaveWanted() QV_EXCLUDES(m_mutex);
    // Knows the table is to be written. Reads the path and takes in what
    // another writer put there; an outcome when the save cannot go on now
    // (a lease, a writer at work without `despiteWriter`, an unreadable
    // path). None: `look` says what is there (Absent or Read).
    std::optional<SaveOutcome> LookBeforeSave(bool despiteWriter, Look& look) QV_REQUIRES(m_fileMutex)
        QV_EXCLUDES(m_mutex);
    // Knows the table holds everything read so far. Writes it, marked with
    // the number the record took, as the draft; false (logged) when that
    // failed.
    bool WriteDraft(bool reportOpenFailure, Draft& draft) QV_REQUIRES(m_fileMutex) QV_EXCLUDES(m_mutex);
    // Knows the path was free at the look. Links the draft there unless
    // someone made a file meanwhile (Again).
    Placement PlaceAtFreePath(const Draft& draft, bool reportOpenFailure) QV_REQUIRES(m_fileMutex);
    // Knows what the path held at the look. Exchanges the draft with it (or
    // renames over it where the file system cannot exchange) and takes in
    // what it replaced.
    Placement ExchangeWithPath(const Look& look, const Draft& draft, bool reportOpenFailure) QV_REQUIRES(m_fileMutex)
        QV_EXCLUDES(m_mutex);
    // The device and inode of a file.
    using FileIdentity = std::pair<dev_t, ino_t>;
    // Knows the draft (`ours`, where known) is at the path and the file it
    // replaced is at the temporary name. Where that file changed after the
    // look, puts it back (PutBack); else, or where its writer replaced the
    // path again meanwhile, takes in what it holds beyond what the look read
    // (PlacedButChanged), keeps it aside when it is no settings file, holds
    // it while a writer still has it open.
    Placement TakeInExchanged(const Look& look, const Draft& draft, const std::optional<FileIdentity>& ours)
        QV_REQUIRES(m_fileMutex) QV_EXCLUDES(m_mutex);
    enum class PutBack
    {
        // The file the exchange put out is at the path, our draft (untouched)
        // at the temporary name.
        Done,
        // The other writer's newest file known is at the path; at the
        // temporary name, the file the exchange put out (or, where that
        // writer kept replacing the path, a later one).
        Newer,
        // Nothing done: our draft stays at the path.
        Failed,
    };
    // Exchanges the file at the temporary name (open as `exchanged`) with
    // our draft at the path again, so that the other writer's file stands
    // there; never puts an older file of that writer in place of a newer.
    PutBack PutBackAtPath(int exchanged, const FileIdentity& ours, const Draft& draft) QV_REQUIRES(m_fileMutex);
    // Keeps a replaced file that a writer still has open, until it closed
    // it; `base` is the file that writer started from.
    void HoldForWriter(int fd, Table base) QV_REQUIRES(m_fileMutex) QV_EXCLUDES(m_mutex);
    // Knows the draft is at the path and held everything known. Syncs the
    // folders, then lets go of the copies kept for the next start; our
    // changes now count as in the first of `placed` that held them. Saved,
    // or none when the table changed meanwhile: the round goes on.
    std::optional<SaveOutcome> Settle(Draft draft, const std::vector<PlacedFile>& placed, bool reportOpenFailure)
        QV_REQUIRES(m_fileMutex) QV_EXCLUDES(m_mutex);
    // Puts the file at `source` aside (renamed, or linked) as the one kept
    // copy.
    void KeepAside(const std::string& source, const char* why, bool byLink = false) const;
    // A writer folder removed during the save is a failure like a full
    // disk, whatever errno it gave.
    void ReportWriteFailure(int error, bool reportOpenFailure) const QV_REQUIRES(m_fileMutex);
    // Saves once no other program has the file open for writing, reads a
    // file a lease kept us from, takes in held files, tries a failed save
    // again every m_failedSaveRetry; returns when nothing is left or the
    // waiter is stopped.
    void SaveAfterWriter() QV_EXCLUDES(m_fileMutex, m_mutex);
    // The last save of a stop: waits for a writer at most kStopWriterWait.
    // False when a change of a value is lost.
    bool SaveAtStop() QV_EXCLUDES(m_fileMutex, m_mutex);
    // `afterFailure`: a save failed (the waiter says so itself).
    void StartWaiter(bool afterFailure = false);
    // Every m_writerFolderCheck until the backend ends: puts the writer
    // folder back where it is gone.
    void KeepWriterFolder() QV_EXCLUDES(m_fileMutex, m_mutex);
    // Where the writer folder's name no longer names the folder held (a
    // clean-up removed it), makes it again with the record as it is now:
    // the next start must find it even when nothing is saved before then.
    void RestoreWriterFolder() QV_REQUIRES(m_fileMutex) QV_EXCLUDES(m_mutex);

    const std::string m_path;
    const int m_kind;
    const std::chrono::milliseconds m_failedSaveRetry;
    const std::chrono::milliseconds m_writerFolderCheck;

    // Ours in the mark of every file we write; taken over at the first Open.
    std::uint64_t m_writer QV_GUARDED_BY(m_fileMutex) = 0;
    std::unique_ptr<TextfileWriterRecord> m_record QV_GUARDED_BY(m_fileMutex);
    // Files holding another writer's copy that only our memory has taken in:
    // removed once a file of ours holding them stands at the path.
    std::vector<std::string> m_kept QV_GUARDED_BY(m_fileMutex);

    // File work of this backend, one at a time; taken before m_mutex.
    qvstd::Mutex m_fileMutex QV_ACQUIRED_BEFORE(m_mutex);
    // The bytes of the file as this backend last read or wrote it; none
    // when there was no file. Any other content on disk is merged.
    std::optional<std::string> m_knownContent QV_GUARDED_BY(m_fileMutex);
    Table m_knownTable QV_GUARDED_BY(m_fileMutex);
    // Files a save exchanged out while another program had them open for
    // writing, open until that program is done with them.
    std::vector<Held> m_held QV_GUARDED_BY(m_fileMutex);
    // Numbers our saves in the mark.
    std::uint64_t m_savesWritten QV_GUARDED_BY(m_fileMutex) = 0;
    // The last save this run saw reach the disk (its folder synced): none of
    // our files older than it can be back at the path but by another writer.
    std::uint64_t m_durableSave QV_GUARDED_BY(m_fileMutex) = 0;
    // The newest stamps of other writers in what we took in: what our next
    // file is based on.
    std::vector<TextfileSaveMark::Stamp> m_otherStamps QV_GUARDED_BY(m_fileMutex);
    // The first read found the file under another program's lease: nothing
    // of it is known yet.
    bool m_unread QV_GUARDED_BY(m_fileMutex) = false;
    // The complete lines of copies cut short by a writer since the last
    // whole copy or our last save.
    Table m_cutLines QV_GUARDED_BY(m_fileMutex);
    // The last copy cut short by a writer that was taken in.
    std::string m_lastCutCopy QV_GUARDED_BY(m_fileMutex);
    // Digests of our last files placed at the path (TextfileWriterRecord).
    std::vector<std::string> m_ownFiles QV_GUARDED_BY(m_fileMutex);
    // The digest of the last draft written since a save settled.
    std::optional<std::string> m_ownDraft QV_GUARDED_BY(m_fileMutex);
    // The save whose look read, or whose exchange put out, the copy being
    // taken in (0: none).
    std::uint64_t m_exchangingSave QV_GUARDED_BY(m_fileMutex) = 0;
    // The last save of a stop: nothing is held for later.
    bool m_stopping QV_GUARDED_BY(m_fileMutex) = false;
    // The writer folder could not be made again (said once until it is).
    bool m_folderRestoreFailed QV_GUARDED_BY(m_fileMutex) = false;
    // The bound on removed names dropped one this run (logged once).
    bool m_removalsDropped QV_GUARDED_BY(m_fileMutex) = false;

    mutable qvstd::Mutex m_mutex;
    Table m_table QV_GUARDED_BY(m_mutex);
    std::map<std::wstring, OwnChange> m_ownChanges QV_GUARDED_BY(m_mutex);
    // Counts the changes, so that a save knows whether it wrote the latest.
    std::uint64_t m_changes QV_GUARDED_BY(m_mutex) = 0;
    bool m_loaded QV_GUARDED_BY(m_mutex) = false;
    // An open for writing took a writer's number (m_record) over.
    bool m_claimed QV_GUARDED_BY(m_mutex) = false;
    // The last copy read was cut short by a writer: the next Open reads
    // again.
    bool m_readAgain QV_GUARDED_BY(m_mutex) = false;
    bool m_dirty QV_GUARDED_BY(m_mutex) = false;
    bool m_readOnlyForRun QV_GUARDED_BY(m_mutex) = false;
    bool m_readOnlyReported QV_GUARDED_BY(m_mutex) = false;
    // The first line was not the header at the first read: the file mode
    // alone is no reason to rewrite (and move aside) such a file.
    bool m_foreignAtOpen QV_GUARDED_BY(m_mutex) = false;
    // A value differs from the file (not only its mode).
    bool m_valuesUnsaved QV_GUARDED_BY(m_mutex) = false;

    // The thread that saves once a writer closed the file.
    std::mutex m_waiterMutex;
    std::condition_variable m_waiterWake;
    std::thread m_waiter;
    bool m_waiterRunning = false;
    // Another save met a writer while the waiter was at work.
    bool m_waiterAgain = false;
    bool m_stopWaiter = false;
    // Keeps the writer folder at its name while the backend writes.
    std::thread m_keeper;
};

}  // namespace qvsettings
