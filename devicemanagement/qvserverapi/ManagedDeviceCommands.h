#pragma once

#include <cstdint>

namespace qvserverapi::ManagedDeviceCommands
{

// A result of a managed-device request, numbered as the "ManagedDevice"
// error category numbers its values.
using ErrorCode = std::uint32_t;

inline constexpr ErrorCode InternalServerError = 7;
inline constexpr ErrorCode InvalidResponse = 8;
inline constexpr ErrorCode IpcNotAvailable = 16;
inline constexpr ErrorCode AdminVerificationRequired = 21;

}  // namespace qvserverapi::ManagedDeviceCommands
