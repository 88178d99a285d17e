#pragma once

// File-system locations of the product, derived from the executable's
// directory and the product name. Nothing is cached: every call computes its
// result. Every directory text ends with "/" and joins are plain text
// concatenations.
//
// The forms that take `executableDirectory` (UTF-8, ending in "/") compute
// from it instead of the running executable's directory.
//
// Thread safety: stateless; may be called from any thread.

#include <string>
#include <string_view>

namespace qvpaths
{

// `path` as a folder's text: ending in exactly one "/" however many it
// ended in ("/" for the root, "" stays ""). Whatever a folder's text is
// joined with then names an entry of that folder with a single "/".
std::string AsFolder(std::string_view path);

// "quorvantis"
std::string GetLowerCaseProductName();
// "quorvantisd"
std::string GetDaemonName();
// "quorvantisd.pid"
std::string GetPidFileName();
// "quorvantisd.ipc"
std::string GetIpcFileName();

// The running executable's directory as UTF-8 (qv_bin rule applied).
std::string GetExecutableDirectoryUtf8();

// <executable directory>logfiles/
std::string GetInstallLogDirectory();
std::string GetInstallLogDirectory(std::string_view executableDirectory);
std::wstring GetInstallLogDirectoryW();

// <executable directory>config/
std::string GetConfigDirectory();
std::string GetConfigDirectory(std::string_view executableDirectory);
// <config directory>global.conf
std::string GetGlobalConfigPath();
std::string GetGlobalConfigPath(std::string_view executableDirectory);
// <config directory>client.conf
std::string GetClientConfigPath();
std::string GetClientConfigPath(std::string_view executableDirectory);

// In the run directory: "/var/run/" + the pid file name; otherwise the
// configuration directory + the pid file name.
std::string GetPidFilePath(bool inRunDirectory);
std::string GetPidFilePath(bool inRunDirectory, std::string_view executableDirectory);
std::string GetIpcFilePath(bool inRunDirectory);
std::string GetIpcFilePath(bool inRunDirectory, std::string_view executableDirectory);

// The installation's log directory, as GetInstallLogDirectory.
std::string GetLogDirectory();
std::wstring GetLogDirectoryW();

}  // namespace qvpaths
