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

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/qvversion/BuildVersion.h"
#include "ipc/qvbcommand/BCommand.h"
#include "ipc/qvinterprocessbase/IInterProcessBase.h"
#include "monitoring/qvpelmoramonitoring/IMonitoringController.h"
#include "monitoring/qvpelmoramonitoring/ISendNotificationToSession.h"
#include "monitoring/qvpelmoramonitoring/MonitoringIPCCommandHandler.h"

namespace qvpelmoramonitoring
{

class MonitoringController;

class IManagerCommandChannel
{
public:
    using AnswerCallback = std::function<void(const qvbcommand::BCommand& answer)>;
    // Makes, through the handler's factory, the sender of notifications
    // back to the command's manager over the channel that carried it.
    using NotificationSenderMaker =
        std::function<std::shared_ptr<ISendNotificationToSession>(ISendNotificationToSessionFactory& factory)>;
    // A received manager command, who sent it (for log lines), the way to
    // answer it and the way to notify its manager later.
    using CommandFunction = std::function<void(const qvbcommand::BCommand& command, std::uint64_t sender,
                                               AnswerCallback answer, NotificationSenderMaker makeSender)>;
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
    // the channels only. `notificationFactory` makes a notification sender
    // for every manager command handled (null: none is made).
    MonitoringCommandHandlerPelmora(std::weak_ptr<IMonitoringController> controller,
                                    std::vector<std::shared_ptr<IManagerCommandChannel>> channels,
                                    const qvversion::BuildVersion& version, std::function<void()> checkNow,
                                    std::weak_ptr<qvinterprocessbase::IInterProcessBase> ipc = {},
                                    std::shared_ptr<ISendNotificationToSessionFactory> notificationFactory = nullptr);

    void Initialize();
    void Unregister();
    void Reregister();

    // A command from a channel: wrong classes are logged and not answered.
    void HandleChannelCommand(const qvbcommand::BCommand& command, std::uint64_t sender, const AnswerCallback& answer,
                              const IManagerCommandChannel::NotificationSenderMaker& makeSender = {});
    // None of the handled commands notifies its manager yet; the sender is
    // there for those that will.
    void HandleManagerCommand(const qvbcommand::BCommand& command, const AnswerCallback& answer,
                              const std::shared_ptr<ISendNotificationToSession>& notifications = nullptr);
    void HandleCheckNow(const AnswerCallback& answer) const;

    std::size_t GetRegistrationCount() const;
    const std::shared_ptr<ISendNotificationToSessionFactory>& GetNotificationFactory() const
    {
        return m_NotificationFactory;
    }

private:
    // Under m_Mutex.
    std::vector<IManagerCommandChannel::Registration> RegisterChannels(std::uint64_t generation);

    const std::vector<std::shared_ptr<IManagerCommandChannel>> m_Channels;
    const std::function<void()> m_CheckNow;
    const std::weak_ptr<qvinterprocessbase::IInterProcessBase> m_Ipc;
    const std::shared_ptr<ISendNotificationToSessionFactory> m_NotificationFactory;
    mutable std::mutex m_Mutex;
    std::vector<IManagerCommandChannel::Registration> m_Registrations;
    bool m_IpcHandlerRegistered = false;
    // Registrations made for this generation take commands.
    std::atomic<std::uint64_t> m_Generation{0};
    std::shared_ptr<MonitoringIPCCommandHandler> m_IpcCommandHandler;
};

}  // namespace qvpelmoramonitoring
