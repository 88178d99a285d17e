#pragma once

// The secure-network relay family: class-1 commands 75, 76, 78 and 79 (see
// IpcControlProtocol.h for the types) that carry packets to remote devices
// through the main daemon. The comment after each parameter id gives its type.

#include <cstdint>

#include "ipc/qvinterprocessbase/IpcControlProtocol.h"

namespace qvinterprocessbase::secure_network
{

// Type 75: a packet for a device.
namespace send
{
inline constexpr std::uint8_t kPayload = 1;      // bytes
inline constexpr std::uint8_t kDestination = 2;  // uint32 below 2^32, else int64
inline constexpr std::uint8_t kCallbackId = 3;   // uint32
inline constexpr std::uint8_t kKind = 4;         // int32
inline constexpr std::uint8_t kTimeout = 5;      // int64 milliseconds, optional
}  // namespace send

// Type 76: the main daemon's acknowledgement of a type-75 packet.
namespace acknowledge
{
inline constexpr std::uint8_t kAnswer = 1;      // bytes
inline constexpr std::uint8_t kCallbackId = 2;  // uint32
inline constexpr std::uint8_t kErrorValue = 3;  // int32
inline constexpr std::uint8_t kCategory = 4;    // UTF-8 error category name
}  // namespace acknowledge

// Type 78: register a callback for a command class.
namespace register_callback
{
inline constexpr std::uint8_t kRegistrationId = 1;  // uuid
inline constexpr std::uint8_t kCommandClass = 2;    // uint32
}  // namespace register_callback

// Type 79: release such a registration.
namespace release_callback
{
inline constexpr std::uint8_t kRegistrationId = 1;  // uuid
}  // namespace release_callback

}  // namespace qvinterprocessbase::secure_network
