#pragma once

// Kinds and states of login sessions, and the numbers of the session
// information providers (a lower number has a higher priority).

#include <cstdint>
#include <string>

namespace qvossession
{

using SysSessionType = int;
inline constexpr SysSessionType kSessionTypeNone = -1;
inline constexpr SysSessionType kSessionTypeX11 = 1;
inline constexpr SysSessionType kSessionTypeFramebuffer = 2;
inline constexpr SysSessionType kSessionTypeWayland = 3;
inline constexpr SysSessionType kSessionTypeTerminal = 4;

using SysSessionState = int;
inline constexpr SysSessionState kSessionStateUndef = -1;
inline constexpr SysSessionState kSessionStateUnknown = 0;
inline constexpr SysSessionState kSessionStateUser = 1;
inline constexpr SysSessionState kSessionStateGreeter = 2;
inline constexpr SysSessionState kSessionStateLock = 3;
inline constexpr SysSessionState kSessionStateBackground = 4;

using SessionInfoProviderType = int;
inline constexpr SessionInfoProviderType kProviderNone = -1;
inline constexpr SessionInfoProviderType kProviderLogind = 0;
inline constexpr SessionInfoProviderType kProviderConsoleKit = 1;
inline constexpr SessionInfoProviderType kProviderVT = 2;

// All ones: no session id, no virtual terminal.
inline constexpr std::uint32_t kUndefinedId = 0xFFFFFFFFu;
inline constexpr std::uint32_t kNoVT = 0xFFFFFFFFu;

// "X", "F", "W", "T"; "U" for anything else.
std::string SessionTypeToLetter(SysSessionType type);
// The inverse; -1 for every other letter, "U" included.
SysSessionType SessionTypeFromLetter(const std::string& letter);
// "undef" ... "background"; empty outside -1 to 4.
std::string SessionStateToString(SysSessionState state);
// "logind", "ConsoleKit", "VT", "None"; empty for any other number.
std::string ProviderTypeToString(SessionInfoProviderType type);

}  // namespace qvossession
