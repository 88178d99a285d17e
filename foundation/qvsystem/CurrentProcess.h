#pragma once

// Thin wrappers for the identity of the running process and thread, and the
// path of its executable.
//
// Thread safety: all functions may be called from any thread.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace qvsystem
{

// The real user id is 0.
bool IsRootUser();
pid_t GetCurrentProcessId();
// The kernel's id of the calling thread.
std::int64_t GetCurrentThreadId();

// The executable's path read from the link (UTF-8); empty on failure, after
// the line "GetExecutablePath: cannot get app dir".
std::string GetExecutablePath(const std::string& selfExeLink = "/proc/self/exe");
std::wstring GetExecutablePathW(const std::string& selfExeLink = "/proc/self/exe");

// The executable's directory ending in "/"; when that directory is named
// "qv_bin", its parent. Empty when the executable's path is unknown.
std::wstring GetExecutableDirectory(const std::string& selfExeLink = "/proc/self/exe");
// The same rule applied to a given executable path (UTF-8 in, wide out).
std::wstring ExecutableDirectoryOf(std::string_view executablePath);

}  // namespace qvsystem
