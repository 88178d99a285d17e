#pragma once

// The IPC settings as read from the settings object when the object is
// made. The port comes from the main daemon's runtime information while a
// provider of it is published (qvhelper::DaemonRuntimeInfo); only values 1
// to 65535 count, anything else falls back to the configured port.
//
// Thread safety: immutable; the port is read afresh on every call and may be
// asked for from any thread.

#include <cstdint>
#include <memory>

#include "ipc/qvinterprocessbase/IIpcSettings.h"
#include "ipc/qvinterprocessbase/IIpcSettingsReader.h"

namespace qvinterprocessbase
{

class IpcSettings final : public IIpcSettings
{
public:
    IpcSettings(std::uint16_t configuredPort, bool sharedMemoryIpc, bool sharedMemoryIpcFallback,
                IpcAuthSettings authSettings);

    // Reads "SharedMemoryIPCFallback", "SharedMemoryIPC", "IPC_Port_Service"
    // (through PortFromSetting) and the two authentication constants.
    static std::shared_ptr<IpcSettings> Create(const std::shared_ptr<IIpcSettingsReader>& settings);

    // A configured "IPC_Port_Service" as a port: 1 to 65535 as it is; any
    // other value is refused with a logged line and gives the default 5939,
    // since its low 16 bits would name some unrelated port.
    static std::uint16_t PortFromSetting(std::int64_t configured);

    std::uint16_t GetPort() const override;
    // Shared-memory IPC is not used on this platform, whatever the flags say.
    bool UseSharedMemoryIpc() const override { return false; }
    bool UseSharedMemoryIpcFallback() const override { return false; }
    IpcAuthSettings GetAuthSettings() const override { return m_authSettings; }

    std::uint16_t GetConfiguredPort() const { return m_configuredPort; }
    bool GetSharedMemoryIpcFlag() const { return m_sharedMemoryIpc; }
    bool GetSharedMemoryIpcFallbackFlag() const { return m_sharedMemoryIpcFallback; }

private:
    const std::uint16_t m_configuredPort;
    const bool m_sharedMemoryIpc;
    const bool m_sharedMemoryIpcFallback;
    const IpcAuthSettings m_authSettings;
};

}  // namespace qvinterprocessbase
