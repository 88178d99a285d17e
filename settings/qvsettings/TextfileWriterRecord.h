#pragma once

// What one writer of a shared settings file must know after its process
// ended, so that a restart is no event for the merge: its writer number,
// the count of its saves, the text of the file its last save wrote, and
// the changes its table holds that other writers may not have seen yet.
//
// Kept in a folder of its own beside the settings file,
// "<file>.writer.<16 hex digits>" (mode 0700), as the file "record". The
// process that uses a writer number holds a lock (flock) on that folder; a
// start takes over the number of a folder nobody holds, so the next run of
// the service goes on as the writer that stopped. Each save round replaces
// the record (synced, renamed, folder synced) before it looks at the path,
// so after a kill or a power cut the record knows every save number a file
// of ours at the path may carry and every change such a file holds; a save
// that completed replaces it once more with what it took in.
//
// Saves write their drafts in the folder, so the file a save exchanges out
// of the path lands there; it is kept ("replaced.<n>") until a file holding
// what it holds stands at the path. The start that takes the writer number
// over takes in what is left there.
//
// A change stays recorded until the name is changed again: a copy that
// never saw it can come back at any time (the main daemon writes back what
// it holds in memory), and only such a copy's stamps or lineage tell it
// apart from a decision made after seeing it. Removed names are the
// exception, as another writer can set and remove any number of them: one
// goes once a copy of the writer made from our file without it was seen at
// the path, and the rest are bounded, the oldest going first.
//
// Thread safety: an object belongs to one backend, which serialises its
// use (its file lock).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "settings/qvsettings/TextfileSaveMark.h"

namespace qvsettings
{

class TextfileWriterRecord
{
public:
    struct Change
    {
        std::wstring name;
        // Made by this writer (else taken in from another writer's copy).
        bool own = false;
        // The first of this writer's files that held it; 0: none yet.
        std::uint64_t file = 0;
        // Digests (Digest) of the texts the name held before (none: absent).
        std::vector<std::optional<std::string>> earlier;
        // The mark texts of copies known to hold it: a later copy with the
        // same mark comes from the same writer's table (the main daemon
        // keeps the mark line of the file it read, or strips it: "").
        std::vector<std::string> shownIn;
        // Taken in: the first stamp of the copy it came from.
        TextfileSaveMark::Stamp source;
        // Taken in from a copy our save with this number exchanged out of
        // the path; 0: none.
        std::uint64_t exchanged = 0;
    };
    struct Content
    {
        // The last save number taken; a file of ours never carries a higher one.
        std::uint64_t saves = 0;
        // The table as the save numbered `saves` started, as our file's text
        // with its mark (empty: no record).
        std::string table;
        // The file as last read or written: what the next copy is judged
        // against (none: there was no file).
        std::optional<std::string> known;
        std::vector<Change> changes;
        // Digests (Digest) of the last files of ours placed at the path: a
        // copy that is one of them is our own older table.
        std::vector<std::string> ownFiles;
        // Not in the record: the digest (Digest) of the last draft a save
        // wrote, while no save settled since (a file of ours that may stand
        // at the path).
        std::optional<std::string> placed;
    };

    ~TextfileWriterRecord();
    TextfileWriterRecord(const TextfileWriterRecord&) = delete;
    TextfileWriterRecord& operator=(const TextfileWriterRecord&) = delete;

    // Takes the number of a writer of `settingsPath` that no longer runs,
    // its record into `content`, or draws a new one (its folder is made at
    // the first Write). A folder whose record cannot be read is taken under
    // a new number: the count of saves it lost would otherwise start again
    // under the old one. `stale` gets what its killed saves left that the
    // file may have lost: kept copies, and files a save exchanged out of
    // the path under its draft's name. Drafts left behind are removed.
    static std::unique_ptr<TextfileWriterRecord> Claim(const std::string& settingsPath, Content& content,
                                                       std::vector<std::string>& stale);

    std::uint64_t Writer() const { return m_writer; }
    // Durably replaces the record; false with errno set.
    bool Write(const Content& content);
    // Replaces the record, its text synced but not the rename: the caller's
    // next SyncFolder makes it durable (until then a power cut leaves the
    // record before). False with errno set.
    bool WriteBeforeFolderSync(const Content& content);
    // The folder's name still names the folder held, or none was made yet.
    bool IsAtName() const;
    // Saves write their drafts in the folder, so that what an exchange
    // puts there belongs to this writer.
    std::string DraftPath() const;
    // The text, synced under a name of its own, then renamed to DraftPath:
    // what stands there is whole; a second name, which says its digest, keeps
    // it after the exchange (Content::placed). False with errno set.
    bool WriteDraft(const std::string& text);
    // Makes renames into and out of the folder durable.
    bool SyncFolder();
    // The last draft's text is known no longer (a save settled).
    void ForgetPlaced();
    // Moves `source` (a copy exchanged out of the path) into the folder;
    // its new name, empty when that failed (it then stays where it is).
    std::string Keep(const std::string& source);

    // What a text is known by in the record: its SHA-256, in hex; none
    // stays none.
    static std::optional<std::string> Digest(const std::optional<std::string>& text);

    static std::string Format(const Content& content);
    static std::optional<Content> Parse(const std::string& text);

private:
    TextfileWriterRecord(std::string folder, std::uint64_t writer, int lockFd);
    bool EnsureFolder();

    const std::string m_folder;
    const std::uint64_t m_writer;
    // The folder, open and locked; -1 until it exists.
    int m_lockFd = -1;
    std::uint64_t m_kept = 0;
};

}  // namespace qvsettings
