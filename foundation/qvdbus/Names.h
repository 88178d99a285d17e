#pragma once

// Checks of the texts libdbus refuses by ending the process: bus names,
// object paths, interface and member names, signatures and UTF-8 strings.
// Everything that reaches libdbus from outside passes one of these first.
//
// Stateless; thread-safe.

#include <string_view>

namespace qvdbus::names
{

bool IsValidBusName(std::string_view name);
bool IsValidObjectPath(std::string_view path);
bool IsValidInterfaceName(std::string_view name);
bool IsValidMemberName(std::string_view name);
// One or more complete types, at most 255 characters, nesting within
// libdbus's limits.
bool IsValidSignature(std::string_view signature);
// Well-formed UTF-8 without NUL, surrogates or values above U+10FFFF.
bool IsValidUtf8(std::string_view text);

}  // namespace qvdbus::names
