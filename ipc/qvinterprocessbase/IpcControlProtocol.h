#pragma once

// The IPC control family: command class 1 between this process and the main
// daemon (connection handshake, peer registration, stop). The values are the
// wire form; the comment after each parameter id gives its stored type.

#include <cstdint>

namespace qvinterprocessbase::ipc_control
{

// Command classes the client dispatches on.
enum class CommandClass : std::uint8_t
{
    kControl = 1,
    kClass2 = 2,
    kClass3 = 3,  // answers that carry the answered number in parameter 255
    kClass4 = 4,
    kClass6 = 6,
    kClass12 = 12,
    kClass13 = 13,
    kClass26 = 26,
    kClass119 = 119,
    kClass128 = 128,
};

inline constexpr std::uint8_t kCommandClass = 1;

// Command types of class 1.
enum class ControlType : std::uint8_t
{
    kInitIpc = 1,            // "Control_InitIPC"
    kInitIpcResponse = 2,    // "Control_InitIPC_Response"
    kTerminateProcess = 12,  // "Control_TerminateProcess"
    kDisconnectIpc = 22,     // "Control_DisconnectIPC"
    kIpcAuth = 45,           // "Control_IPCAuth"
    kUnknown53 = 53,         // meaning unknown; accepted without action
    kIpcConnected = 60,      // "Control_IPC_Connected"
    kControlCenter = 71,     // the control-center family
    kSecureNetworkSend = 75,
    kSecureNetworkAcknowledge = 76,
    kSecureNetworkRegister = 78,
    kSecureNetworkRelease = 79,
    kRouterTimeRequest = 106,
    kRouterTime = 107,
    kConfigurationHub = 110,  // the settings-delivery family
    kAccessDenied = 146,
};

constexpr std::uint8_t ToByte(ControlType type) noexcept
{
    return static_cast<std::uint8_t>(type);
}

constexpr std::uint8_t ToByte(CommandClass commandClass) noexcept
{
    return static_cast<std::uint8_t>(commandClass);
}

namespace init_ipc
{
inline constexpr std::uint8_t kPid = 1;            // int32
inline constexpr std::uint8_t kProcessType = 2;    // uint32
inline constexpr std::uint8_t kRunsAsRoot = 3;     // bool
inline constexpr std::uint8_t kVersionMajor = 9;   // wide text, decimal
inline constexpr std::uint8_t kVersionMinor = 10;  // wide text, decimal
inline constexpr std::uint8_t kVersionBuild = 11;  // wide text, decimal
inline constexpr std::uint8_t kUnknown13 = 13;     // bool; meaning unknown, kept as the peer's flag13
inline constexpr std::uint8_t kUnknown16 = 16;     // uint32, this service sends 1; meaning unknown
inline constexpr std::uint8_t kOsSessionId = 17;   // uint32; 0xFFFFFFFF without a session
}  // namespace init_ipc

namespace init_ipc_response
{
inline constexpr std::uint8_t kProcessType = 1;         // uint32
inline constexpr std::uint8_t kRunningProcesses = 3;    // uint32 mask, optional
inline constexpr std::uint8_t kPid = 4;                 // int32
inline constexpr std::uint8_t kRunsAsRoot = 5;          // bool
inline constexpr std::uint8_t kServiceInitialized = 7;  // bool
inline constexpr std::uint8_t kVersionMajor = 8;        // wide text, decimal
inline constexpr std::uint8_t kVersionMinor = 9;        // wide text, decimal
inline constexpr std::uint8_t kVersionBuild = 10;       // wide text, decimal
inline constexpr std::uint8_t kUnknown13 = 13;          // bool; meaning unknown, kept as the peer's flag13
}  // namespace init_ipc_response

namespace disconnect_ipc
{
inline constexpr std::uint8_t kReason = 1;       // int32 stop reason
inline constexpr std::uint8_t kProcessType = 2;  // uint32
inline constexpr std::uint8_t kReasonName = 7;   // wide text
}  // namespace disconnect_ipc

namespace ipc_auth
{
inline constexpr std::uint8_t kChallenge = 9;  // 16 bytes
inline constexpr std::uint8_t kAnswer = 10;    // 16 bytes
}  // namespace ipc_auth

namespace router_time
{
inline constexpr std::uint8_t kValue = 1;  // request: uint32 kind; answer: wide text, the main daemon's time
}  // namespace router_time

namespace access_denied
{
inline constexpr std::uint8_t kCommandNumber = 1;  // uint32, the refused command's number
}  // namespace access_denied

}  // namespace qvinterprocessbase::ipc_control
