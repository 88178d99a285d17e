#pragma once

// Replaces a data file so that it always holds either the old or the new
// content, never a part of one: the bytes go to a temporary file in the same
// folder (created exclusively, never through a symbolic link, mode 0600),
// which is synced and renamed over the file; then the folder is synced. The
// new file is the writer's, whoever's file it replaces: a file another user
// left at a store's name lends that user nothing (the shared settings file,
// which must stay the main daemon's, keeps its owner in its own backend).
// On any failure the temporary file is removed and the old file stays as it
// was.
//
// Thread safety: may be called from any thread. The temporary name belongs
// to the calling thread, so writers of one file on different threads do not
// collide; the last rename wins.

#include <boost/filesystem/path.hpp>
#include <string_view>
#include <vector>

namespace qvfileutils
{

class AtomicFileWriter
{
public:
    // True when the file now holds `data` durably. `errorNumber`, when
    // given, gets the errno of the failed step (0 on success). Only a failed
    // sync of the folder after the rename leaves the new content in place
    // and still answers false.
    static bool Write(const boost::filesystem::path& path, std::string_view data, int* errorNumber = nullptr);

    // The first half of Write: `data` synced in the calling thread's
    // temporary file for `path`, left there for a caller that puts it in
    // place its own way (and then calls SyncFolder). On failure nothing is
    // left behind.
    static bool WriteTemporary(const boost::filesystem::path& path, std::string_view data, int* errorNumber = nullptr);
    // Makes renames and links in the folder of `path` durable.
    static bool SyncFolder(const boost::filesystem::path& path, int* errorNumber = nullptr);

    // "<path>.tmp.<process id>.<thread id>": the calling thread's temporary
    // file for `path`.
    static boost::filesystem::path TemporaryPath(const boost::filesystem::path& path);

    // Removes the temporary files of `path` whose writer no longer runs (a
    // write killed mid-way leaves its file for ever): "<path>.tmp.<pid>.<tid>"
    // of a process that does not exist, or of this process and a thread of
    // it that does not. Only regular files of the effective user are
    // removed; a name of a process still running is left alone, as it may
    // be writing. Returns the paths removed.
    static std::vector<boost::filesystem::path> RemoveStaleTemporaryFiles(const boost::filesystem::path& path);
    // The files RemoveStaleTemporaryFiles would remove, left in place: for a
    // writer that must read what a killed save left before it goes.
    static std::vector<boost::filesystem::path> StaleTemporaryFiles(const boost::filesystem::path& path);
};

}  // namespace qvfileutils
