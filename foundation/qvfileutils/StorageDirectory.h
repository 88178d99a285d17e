#pragma once

// Where the monitoring stores keep their files.
//
// Thread safety: stateless; may be called from any thread.

#include <sys/types.h>

#include <boost/filesystem/path.hpp>
#include <string>

namespace qvfileutils
{

// "/var/opt/" when the process runs as root, otherwise the user's home
// directory followed by ".local/share/".
std::wstring GetSystemDataDirectory();
// The same for a given user id; `rootDataDirectory` stands for "/var/opt/".
std::wstring GetSystemDataDirectory(uid_t uid, const std::wstring& rootDataDirectory = L"/var/opt/");

// Mode of the store folder: the stores are the service's alone.
inline constexpr mode_t kStorageDirectoryMode = 0700;

// The system data directory followed by "quorvantis-rm/", made safe by
// EnsureOwnFolder with kStorageDirectoryMode; a folder that cannot be
// created or made safe raises boost::filesystem::filesystem_error.
std::wstring GetStorageDirectory();
std::wstring GetStorageDirectory(const std::wstring& systemDataDirectory);

// A folder the service owns, whatever the umask it was started with: a
// missing one is created with exactly `mode` (missing parents with 0755).
// An existing one that is not the effective user's, or that group or
// others may write (anyone could swap the files in it), is logged and
// taken back: owner the effective user, mode `mode`; of its entries only
// regular files of the effective user with one link stay, other files and
// folders are moved aside ("<name>.planted-<time>"), anything else is
// removed, each logged. A folder that is fine as it is stays untouched.
// Nothing is created in a folder another user could change. The path is
// walked a name at a time: a symbolic link is followed only when it is
// root's or this user's and every folder on the way to it is writable by
// them alone (a sticky one such as /tmp is not); a path another user could
// redirect that way, or whose folder lies in one others may write, is
// refused and logged without touching what it leads to. Raises
// boost::filesystem::filesystem_error when the path is refused, is no
// folder, or it cannot be created or taken back.
void EnsureOwnFolder(const boost::filesystem::path& folder, mode_t mode);

}  // namespace qvfileutils
