/*
 * Turns the stored IPC settings into fixed values and decides, on each request, which port leads
 * to the main daemon. Create reads the settings once and the constructor keeps them; GetPort then
 * prefers the port published at run time and falls back to the kept one. Both ports must pass the
 * same range test before they are narrowed to 16 bits.
 */
#include "ipc/qvinterprocessbase/IpcSettings.h"

#include "foundation/qvapplog/Log.h"
#include "ipc/qvhelper/DaemonRuntimeInfo.h"
#include "ipc/qvinterprocessbase/IpcProperties.h"

namespace qvinterprocessbase
{

IpcSettings::IpcSettings(std::uint16_t configuredPort, bool sharedMemoryIpc, bool sharedMemoryIpcFallback,
                         IpcAuthSettings authSettings)
    : m_configuredPort(configuredPort),
      m_sharedMemoryIpc(sharedMemoryIpc),
      m_sharedMemoryIpcFallback(sharedMemoryIpcFallback),
      m_authSettings(std::move(authSettings))
{
}

std::shared_ptr<IpcSettings> IpcSettings::Create(const std::shared_ptr<IIpcSettingsReader>& settings)
{
    // Without a reader the object still gets a full set of values: the default port, shared memory
    // off and its fallback on.
    if (!settings)
    {
        return std::make_shared<IpcSettings>(kDefaultIpcPort, false, true, IpcAuthSettings::Defaults());
    }
    const bool fallback = settings->GetBool(IpcSettingKeys::kSharedMemoryIpcFallback);
    const bool sharedMemory = settings->GetBool(IpcSettingKeys::kSharedMemoryIpc);
    const std::uint16_t port = PortFromSetting(settings->GetInt(IpcSettingKeys::kPort));
    return std::make_shared<IpcSettings>(port, sharedMemory, fallback, ReadIpcAuthSettings(*settings));
}

std::uint16_t IpcSettings::PortFromSetting(std::int64_t configured)
{
    // Tested at full width, before the cast: 65616 would otherwise be cut to 80 (65616 - 65536),
    // while here it gives the default port.
    if (configured >= 1 && configured <= 65535)
    {
        return static_cast<std::uint16_t>(configured);
    }
    QV_LOG_FN(qvapplog::LogLevel::Error, L"IPC_Port_Service %1% is no TCP port, using the default port %2%", configured,
              kDefaultIpcPort);
    return kDefaultIpcPort;
}

std::uint16_t IpcSettings::GetPort() const
{
    const std::shared_ptr<qvhelper::DaemonRuntimeInfo::Provider> provider = qvhelper::DaemonRuntimeInfo::GetProvider();
    if (!provider)
    {
        return m_configuredPort;
    }
    // The override reader, where there is one, wins over the primary; with neither, the configured
    // port is returned without a log line.
    const std::shared_ptr<qvhelper::DaemonRuntimeInfo::IReader> reader =
        provider->GetOverrideReader() ? provider->GetOverrideReader() : provider->GetPrimaryReader();
    if (!reader)
    {
        return m_configuredPort;
    }
    const std::uint32_t value = reader->GetIpcValue();
    if (value >= 1 && value <= 65535)
    {
        return static_cast<std::uint16_t>(value);
    }
    // 0 means the main daemon does not hold its runtime file (or it is not
    // trusted); larger values are no port.
    QV_LOG_FN(qvapplog::LogLevel::Warning,
              L"no usable port in the main daemon's runtime information (%1%), using the "
              L"configured port %2%",
              value, m_configuredPort);
    return m_configuredPort;
}

}  // namespace qvinterprocessbase
