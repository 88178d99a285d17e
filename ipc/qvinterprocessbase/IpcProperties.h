#pragma once

// The settings keys of the IPC layer, their declaration, and small readers
// other components share.
//
// Thread safety: stateless; the settings object serialises itself.

#include <cstdint>
#include <memory>

#include "ipc/qvinterprocessbase/IIpcPropertyDeclarer.h"
#include "ipc/qvinterprocessbase/IIpcSettingsReader.h"
#include "ipc/qvinterprocessbase/IpcAuthSettings.h"

namespace qvinterprocessbase
{

namespace IpcSettingKeys
{
inline constexpr const wchar_t* kPort = L"IPC_Port_Service";
inline constexpr const wchar_t* kSharedMemoryIpc = L"SharedMemoryIPC";
inline constexpr const wchar_t* kSharedMemoryIpcFallback = L"SharedMemoryIPCFallback";
// The two 16-byte constants of the mutual authentication. Secrets: never
// logged, not settable from remote.
inline constexpr const wchar_t* kAuthServiceAnswerConstant = L"IPC_AuthServiceConstant";
inline constexpr const wchar_t* kAuthClientAnswerConstant = L"IPC_AuthClientConstant";
inline constexpr const wchar_t* kIsLoggedIn = L"Is_Logged_In";
inline constexpr const wchar_t* kClientIdOfSession = L"ClientIdOfSession";
inline constexpr const wchar_t* kClientId = L"ClientID";
}  // namespace IpcSettingKeys

inline constexpr std::uint16_t kDefaultIpcPort = 5939;
inline constexpr std::uint64_t kPortFlags = 0x24000400DULL;
inline constexpr std::uint64_t kSharedMemoryFlags = 0x1010005109ULL;
// Byte array, machine scope, read back from the service's settings file
// (0x4000) so an installation whose main daemon uses other constants can
// set them there; never written by this process (0x20), the file's owner
// keeps them; not remote-settable (bit 29 clear).
inline constexpr std::uint64_t kAuthConstantFlags = 0x2000004021ULL;

// Declares the port, the two shared-memory switches and the two
// authentication constants with their defaults.
void RegisterIpcProperties(IIpcPropertyDeclarer& declarer);

// The authentication constants from the settings; a value that is not
// exactly 16 bytes long falls back to the built-in default (logged without
// its content).
IpcAuthSettings ReadIpcAuthSettings(IIpcSettingsReader& settings);

// 0 without settings; else "ClientIdOfSession", or "ClientID" when that is 0.
std::uint32_t GetClientIdFromSettings(const std::shared_ptr<IIpcSettingsReader>& settings);

}  // namespace qvinterprocessbase
