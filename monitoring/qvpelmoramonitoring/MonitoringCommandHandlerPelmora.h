#pragma once

// Registers the service for the monitoring commands of remote managers
// (class 18) on the managed-device channels, answers each on the channel it
// came from, and starts check-now runs on the monitoring controller. It
// also registers the controller's restart handler with the IPC object.
//
// A channel is reached through IManagerCommandChannel: the control-center
// channel when managed-device management is present, the second-generation
// channel where it is built; a channel that is missing registers nothing.
//
// Thread safety: Initialize and Unregister are serialised by a mutex;
// commands arrive on the I/O pool and take no lock.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/qvversion/BuildVersion.h"
#include "ipc/qvbcommand/BCommand.h"
#include "ipc/qvinterprocessbase/IInterProcessBase.h"
#include "monitoring/qvpelmoramonitoring/IMonitoringController.h"
#include "monitoring/qvpelmoramonitoring/MonitoringIPCCommandHandler.h"

namespace qvpelmoramonitoring
{

class MonitoringController;

class IManagerCommandChannel
{
public:
    using AnswerCallback = std::function<void(const qvbcommand::BCommand& answer)>;
    // A received manager command, who sent it (for log lines) and the way
    // to answer it.
    using CommandFunction =
        std::function<void(const qvbcommand::BCommand& command, std::uint64_t sender, AnswerCallback answer)>;
    // Releasing the handle ends the registration.
    using Registration = std::shared_ptr<void>;

    virtual ~IManagerCommandChannel() = default;
    virtual Registration Register(std::uint8_t commandClass, std::uint8_t commandType, CommandFunction function) = 0;
};

class MonitoringCommandHandlerPelmora : public std::enable_shared_from_this<MonitoringCommandHandlerPelmora>
{
public:
    using AnswerCallback = IManagerCommandChannel::AnswerCallback;

    static constexpr std::uint8_t kCommandClass = 18;
    static constexpr std::uint8_t kCheckNow = 5;
    static constexpr std::int32_t kPlatformNotSupported = 39;
    // Registration order.
    static const std::vector<std::uint8_t>& CommandTypes();

    // `checkNow` runs every check at once. `ipc`: the IPC object on which
    // the handler also takes the main daemon's monitoring commands; empty:
    // the channels only.
    MonitoringCommandHandlerPelmora(std::weak_ptr<IMonitoringController> controller,
                                    std::vector<std::shared_ptr<IManagerCommandChannel>> channels,
                                    const qvversion::BuildVersion& version, std::function<void()> checkNow,
                                    std::weak_ptr<qvinterprocessbase::IInterProcessBase> ipc = {});

    void Initialize();
    void Unregister();
    void Reregister();

    // A command from a channel: wrong classes are logged and not answered.
    void HandleChannelCommand(const qvbcommand::BCommand& command, std::uint64_t sender, const AnswerCallback& answer);
    void HandleManagerCommand(const qvbcommand::BCommand& command, const AnswerCallback& answer);
    void HandleCheckNow(const AnswerCallback& answer) const;

    std::size_t GetRegistrationCount() const;

private:
    const std::vector<std::shared_ptr<IManagerCommandChannel>> m_Channels;
    const std::function<void()> m_CheckNow;
    const std::weak_ptr<qvinterprocessbase::IInterProcessBase> m_Ipc;
    mutable std::mutex m_Mutex;
    std::vector<IManagerCommandChannel::Registration> m_Registrations;
    bool m_IpcHandlerRegistered = false;
    std::shared_ptr<MonitoringIPCCommandHandler> m_IpcCommandHandler;
};

}  // namespace qvpelmoramonitoring
