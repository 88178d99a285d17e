#pragma once

// Where the monitoring stores keep their files.
//
// Thread safety: stateless; may be called from any thread.

#include <sys/types.h>

#include <string>

namespace qvfileutils
{

// "/var/opt/" when the process runs as root, otherwise the user's home
// directory followed by ".local/share/".
std::wstring GetSystemDataDirectory();
// The same for a given user id; `rootDataDirectory` stands for "/var/opt/".
std::wstring GetSystemDataDirectory(uid_t uid, const std::wstring& rootDataDirectory = L"/var/opt/");

// The system data directory followed by "quorvantis-rm/", created with its
// parents when missing; a folder that cannot be created raises
// boost::filesystem::filesystem_error.
std::wstring GetStorageDirectory();
std::wstring GetStorageDirectory(const std::wstring& systemDataDirectory);

}  // namespace qvfileutils
