#pragma once

// The operating-system name of the start-up information, built from the
// distribution's release files: "Lx " and the name, shortened to at most 20
// characters. Stateless; thread-safe.

#include <string>

namespace qvsystem
{

// Reads "/etc/issue", "/etc/os-release" (PRETTY_NAME), "/etc/debian_version",
// "/etc/system-release" and "/etc/SuSE-release" below `rootDirectory`
// (empty: the real root).
std::wstring GetOSName(const std::string& rootDirectory = {});

// With an empty prefix the file's first line, otherwise the rest of the
// first line that begins with the prefix; backslashes, line feeds, double
// quotes and parentheses dropped. Empty when the file cannot be read or no
// line matches.
std::string ReadOSNameValue(const std::string& path, const std::string& prefix);

// "Lx " + name, with well-known long words abbreviated and filler words
// removed while it is longer than 20 characters, then cut to 20 (never
// inside a UTF-8 sequence).
std::wstring ShortenOSName(const std::string& name);

}  // namespace qvsystem
