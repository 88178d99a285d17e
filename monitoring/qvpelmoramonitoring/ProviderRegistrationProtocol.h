#pragma once

// The monitoring commands this process sends to the main daemon besides its
// reports: the provider registration (class 1, type 72, answered by 73) that
// carries the machine-online registrations and the online state, and the
// restart command the main daemon sends (class 1, type 99). The comment after
// each parameter id gives its stored type.

#include <cstdint>

namespace qvpelmoramonitoring::provider_registration
{

inline constexpr std::uint8_t kCommandClass = 1;
inline constexpr std::uint8_t kCommandType = 72;
inline constexpr std::uint8_t kAnswerType = 73;
inline constexpr std::uint8_t kMonitoringClass = 18;

// Type 72.
inline constexpr std::uint8_t kFunction = 1;  // int32: 0 registration, 1 deregistration
inline constexpr std::uint8_t kProvider = 2;  // int32 or uint32: the provider (below)
inline constexpr std::uint8_t kPayload = 4;   // serialised BCommand, optional

// Values of kFunction.
inline constexpr std::int32_t kRegister = 0;
inline constexpr std::int32_t kDeregister = 1;

// Values of kProvider.
inline constexpr std::uint32_t kMachineOnlineProvider = 43;
inline constexpr std::int32_t kUnknownProvider11 = 11;  // meaning unknown; carries the online state

// Type 73.
namespace answer
{
inline constexpr std::uint8_t kResult = 1;  // int32, 1: success
}  // namespace answer

// Class 18, type 117: the machine-online registration list in kPayload.
namespace registration_list
{
inline constexpr std::uint8_t kType = 117;
inline constexpr std::uint8_t kEntries = 1;           // record list of entries, absent when empty
inline constexpr std::uint8_t kInstallationKind = 2;  // 4 bytes, little-endian
}  // namespace registration_list

// Class 18, type 118: one entry of that list.
namespace registration_entry
{
inline constexpr std::uint8_t kType = 118;
inline constexpr std::uint8_t kPolicyCheckId = 1;    // uuid
inline constexpr std::uint8_t kPolicyVersionId = 2;  // uuid
inline constexpr std::uint8_t kGracePeriod = 3;      // UTF-8 duration text, optional
}  // namespace registration_entry

// Class 18, type 59: the online state in kPayload.
namespace online_state_container
{
inline constexpr std::uint8_t kType = 59;
inline constexpr std::uint8_t kState = 1;     // serialised online state (type 57)
inline constexpr std::uint8_t kUnknown2 = 2;  // uint32, always 16383; meaning unknown
inline constexpr std::uint8_t kUnknown3 = 3;  // uint32, always 16383; meaning unknown
inline constexpr std::uint32_t kUnknownValue = 16383;
}  // namespace online_state_container

// Class 1, type 99: a manager command from the main daemon.
namespace manager_command
{
inline constexpr std::uint8_t kCommandType = 99;
inline constexpr std::uint8_t kFunction = 1;  // int32
inline constexpr std::int32_t kRestartMonitoring = 9;
}  // namespace manager_command

}  // namespace qvpelmoramonitoring::provider_registration
