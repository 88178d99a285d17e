#pragma once

// The road by which monitoring requests reach a remote provider. Per command
// it decides whether the service may send at all ("Is_Logged_In") and which
// channel carries it: the secure-network relay when
// "MonitoringInstallationType" is 2, the control-center channel otherwise.
// Every answer passes through the acknowledgement unwrapping before it
// reaches the callback; a failure of the channel is logged and handed on.
//
// The sender keeps no state besides the settings, never blocks and never
// waits for the link: queueing until the link is ready is the IPC client's
// business.
//
// Thread safety: may be called from any thread. When not logged in, the
// callback runs later on an I/O worker, never inside the call; otherwise on
// the thread on which the channel completes.

#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/qvasyncwrapper/IDispatcher.h"
#include "ipc/qvinterprocessbase/ControlCenterIPC.h"
#include "ipc/qvinterprocessbase/IIpcSettingsReader.h"
#include "ipc/qvinterprocessbase/IpcProperties.h"
#include "ipc/qvpelmoracommon/IIPCCommandSender.h"
#include "ipc/qvsecurenetwork/ISecureNetwork.h"

namespace qvpelmoracommon::InterProcess
{

inline constexpr const wchar_t* kIsLoggedInKey = qvinterprocessbase::IpcSettingKeys::kIsLoggedIn;
inline constexpr const wchar_t* kInstallationTypeKey = L"MonitoringInstallationType";
inline constexpr std::int32_t kSecureNetworkInstallationType = 2;

// Where the sender's commands go; the defaults are the product's channels.
struct IPCCommandSenderChannels
{
    // Null: the process-wide relay.
    std::function<std::shared_ptr<qvsecurenetwork::ISecureNetwork>()> secureNetwork;
    // Null: a fresh control-center handle per command.
    std::function<void(std::uint32_t destination, const qvbcommand::BCommand& command,
                       qvinterprocessbase::DeviceManagement::PacketCallback callback)>
        controlCenter;
    // Null: the process-wide I/O service.
    std::shared_ptr<qvasyncwrapper::IDispatcher> dispatcher;
};

class IPCCommandSender final : public IIPCCommandSender, public std::enable_shared_from_this<IPCCommandSender>
{
public:
    explicit IPCCommandSender(std::shared_ptr<qvinterprocessbase::IIpcSettingsReader> settings,
                              IPCCommandSenderChannels channels = {});

    void SendBCommandToProvider(const qvbrumletid::MagicBrumletID& destination, const qvbcommand::BCommand& command,
                                const AnswerCallback& callback) override;

private:
    const std::shared_ptr<qvinterprocessbase::IIpcSettingsReader> m_settings;
    const IPCCommandSenderChannels m_channels;
};

}  // namespace qvpelmoracommon::InterProcess
