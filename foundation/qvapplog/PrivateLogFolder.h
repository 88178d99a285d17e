#pragma once

// The log in a folder others may write to (the "/tmp/" fallback): anyone
// there can take the log's fixed names first with a file or link of their
// own, which the log refuses to use. A folder of this user's own inside it,
// which no one else may write, cannot be taken that way.
//
// Thread safety: no state.

#include <string>

namespace qvapplog
{

// True when anyone but this user may add or replace entries in `folder`
// (or it is not this user's, or its status cannot be read).
bool IsFolderOpenToOthers(const std::string& folder);

// The folder at `path` is this user's, no link, and closed to all others.
bool IsOwnClosedFolder(const std::string& path);

// A folder of this user's below `folder` that only it may write:
// "<folder>/<stem>.uid<euid>" when that is (or can be made) a folder of this
// user's, not a link, that neither group nor others may use; otherwise
// "<folder>/<stem>.uid<euid>.XXXXXX" with a random part nobody can take
// first: the one an earlier call made (the first by name of those still this
// user's and closed to others), or a new one. One folder per user, however
// often it is asked for, start after start. Empty when none can be had
// (errno then says why).
std::string MakePrivateLogFolder(const std::string& folder, const std::string& stem);

// Renames `from` to `to`, replacing at `to` only what this user may lose:
// in a folder others may write to, nothing or a regular file of this user's
// with one link, and only where the sticky bit keeps others from swapping
// that entry (a folder of root's or this user's); anything else there
// (another user's file, a link, a FIFO, a folder) stays, and the rename
// fails (errno EEXIST, or EPERM for a folder without that protection).
// Elsewhere a plain rename.
bool RenameOverOwnFile(const std::string& from, const std::string& to);

// Renames `from` to `name` in `folder` only while `folder` is this user's,
// no link, closed to all others: the folder is opened and checked first and
// the rename goes through that descriptor, so a folder swapped for a link
// or another user's folder (in a folder others may write) is never entered.
// False with errno set otherwise (EPERM for a folder that is not such).
bool RenameIntoOwnClosedFolder(const std::string& from, const std::string& folder, const std::string& name);

// Where a log's companions (its rotated file, crash files) go: `folder`
// itself when only this user may write it, else the private folder of the
// log named `logFile` (its stem; the service log's without one)
// below it; `folder` when none can be had. `previous`, an earlier answer
// for the same folder, is kept while it is still such a folder: a name
// taken by someone else must not make a new folder at every call.
std::string CrashFolderFor(const std::string& folder, const std::string& logFile, const std::string& previous = {});

}  // namespace qvapplog
