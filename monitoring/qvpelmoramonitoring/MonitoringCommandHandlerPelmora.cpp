/*
 * Registers one callback for each command type on every present manager channel and answers what
 * arrives there. A callback carries the generation it was made for; if that is still the current
 * one, the command passes a class check and then a switch on its type, which answers with an
 * acknowledgement. The list of registration handles is guarded by the mutex, while a callback
 * reads only the atomic generation. The object must be owned by a shared_ptr before registering,
 * because callbacks reach it through weak_from_this. Replacing registrations relies on publishing
 * the new generation before the old handles are released.
 */
#include "monitoring/qvpelmoramonitoring/MonitoringCommandHandlerPelmora.h"

#include "foundation/qvapplog/Log.h"
#include "ipc/qvhelper/BCommandToString.h"
#include "monitoringdata/RemoteManagementHelper/AckWrapper.h"

namespace qvpelmoramonitoring
{

namespace
{
constexpr const wchar_t* kHandleCommandSignature =
    L"void qvpelmoramonitoring::MonitoringCommandHandlerPelmora::HandleManagerCommand(const qvbcommand::BCommand&, "
    L"const Callback&, const std::shared_ptr<qvpelmoramonitoring::ISendNotificationToSession>&)";
constexpr const wchar_t* kChannelSignature =
    L"void qvpelmoramonitoring::MonitoringCommandHandlerPelmora::HandleChannelCommand(const qvbcommand::BCommand&, "
    L"std::uint64_t, const Callback&, const NotificationSenderMaker&)";
constexpr const wchar_t* kCheckNowSignature =
    L"void qvpelmoramonitoring::MonitoringCommandHandlerPelmora::HandleCheckNow(const Callback&) const";
}  // namespace

const std::vector<std::uint8_t>& MonitoringCommandHandlerPelmora::CommandTypes()
{
    // Each type here needs a case in HandleManagerCommand: one without a case would be registered
    // but end in the default branch, with a warning and no answer.
    static const std::vector<std::uint8_t> types{5, 124, 127, 135, 136, 185};
    return types;
}

// Only stores the parts. Nothing can be registered here, since weak_from_this yields nothing until
// a shared_ptr owns the object. The controller goes to the IPC handler alone; this class keeps no
// pointer to it.
MonitoringCommandHandlerPelmora::MonitoringCommandHandlerPelmora(
    std::weak_ptr<IMonitoringController> controller, std::vector<std::shared_ptr<IManagerCommandChannel>> channels,
    const qvversion::BuildVersion& version, std::function<void()> checkNow,
    std::weak_ptr<qvinterprocessbase::IInterProcessBase> ipc,
    std::shared_ptr<ISendNotificationToSessionFactory> notificationFactory)
    : m_Channels(std::move(channels)),
      m_CheckNow(std::move(checkNow)),
      m_Ipc(std::move(ipc)),
      m_NotificationFactory(std::move(notificationFactory)),
      m_IpcCommandHandler(std::make_shared<MonitoringIPCCommandHandler>(version, std::move(controller)))
{
}

std::vector<IManagerCommandChannel::Registration> MonitoringCommandHandlerPelmora::RegisterChannels(
    std::uint64_t generation)
{
    // Types on the outside, channels on the inside: with two channels present, type 5 is
    // registered on both before type 124, and up to 6 x 2 = 12 handles come back.
    std::vector<IManagerCommandChannel::Registration> registrations;
    // Weak, so that a callback still held by a channel does not keep the handler alive.
    const std::weak_ptr<MonitoringCommandHandlerPelmora> weakSelf = weak_from_this();
    for (const std::uint8_t type : CommandTypes())
    {
        for (const auto& channel : m_Channels)
        {
            if (!channel)
            {
                continue;
            }
            auto registration = channel->Register(
                kCommandClass, type,
                [weakSelf, generation](const qvbcommand::BCommand& command, std::uint64_t sender, AnswerCallback answer,
                                       IManagerCommandChannel::NotificationSenderMaker makeSender) {
                    // The strong pointer lasts to the end of the callback, so the handler cannot
                    // be destroyed while it works on the command.
                    const auto self = weakSelf.lock();
                    // While registrations are replaced, old and new ones
                    // both hear a command; only the current ones take it.
                    if (self && self->m_Generation.load() == generation)
                    {
                        self->HandleChannelCommand(command, sender, answer, makeSender);
                    }
                });
            // A channel may return an empty handle. Leaving it out keeps GetRegistrationCount
            // equal to the registrations that really exist.
            if (registration)
            {
                registrations.push_back(std::move(registration));
            }
        }
    }
    return registrations;
}

void MonitoringCommandHandlerPelmora::Initialize()
{
    const std::lock_guard<std::mutex> lock(m_Mutex);
    // Appends under the current generation instead of replacing. A repeated call belongs after
    // Unregister, since two sets of the same generation would both take a command; Reregister is
    // the way to swap a live set.
    for (auto& registration : RegisterChannels(m_Generation.load()))
    {
        m_Registrations.push_back(std::move(registration));
    }
    // Registered once per handler object: the registration is weak and ends
    // with the handler.
    const auto ipc = m_Ipc.lock();
    if (ipc && !m_IpcHandlerRegistered)
    {
        ipc->RegisterHandlerForCommand(MonitoringIPCCommandHandler::kCommandClass,
                                       {MonitoringIPCCommandHandler::kCommandType},
                                       {m_IpcCommandHandler, MonitoringIPCCommandHandler::kPriority});
        // Set only after registering, so an Initialize that found no IPC object leaves the next
        // one free to try. Unregister does not clear it.
        m_IpcHandlerRegistered = true;
    }
}

void MonitoringCommandHandlerPelmora::Unregister()
{
    // The handles are moved out under the mutex and released after it. Releasing one runs the
    // channel's own cleanup, which must not happen while m_Mutex is held.
    std::vector<IManagerCommandChannel::Registration> released;
    {
        const std::lock_guard<std::mutex> lock(m_Mutex);
        released.swap(m_Registrations);
    }
    released.clear();
}

void MonitoringCommandHandlerPelmora::Reregister()
{
    // The new handlers are in place before the old ones go, so a command
    // that arrives meanwhile still finds one (and a channel whose peer
    // keeps a registration while it has handlers keeps it throughout).
    std::vector<IManagerCommandChannel::Registration> released;
    {
        const std::lock_guard<std::mutex> lock(m_Mutex);
        // Going from generation 0 to 1, the callbacks made for 1 ignore commands until the store
        // below; from then on those made for 0 do. At no moment do both sets match.
        const std::uint64_t next = m_Generation.load() + 1;
        std::vector<IManagerCommandChannel::Registration> fresh = RegisterChannels(next);
        m_Generation.store(next);
        released.swap(m_Registrations);
        m_Registrations = std::move(fresh);
    }
    released.clear();
}

std::size_t MonitoringCommandHandlerPelmora::GetRegistrationCount() const
{
    const std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Registrations.size();
}

// Managers' commands arrive as often as the main daemon relays them: their
// lines are held to their sites' budgets like every line.
void MonitoringCommandHandlerPelmora::HandleChannelCommand(
    const qvbcommand::BCommand& command, std::uint64_t sender, const AnswerCallback& answer,
    const IManagerCommandChannel::NotificationSenderMaker& makeSender)
{
    // The type numbers are only meaningful within class 18, so the class is checked before the
    // type is looked at, whoever the caller is.
    if (command.GetCommandClass() != kCommandClass)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"%1%: Invalid BCmd: %2%, Sender %3%", kChannelSignature,
               qvhelper::BCommandToString(command), sender);
        return;
    }
    // Stays null unless both the factory and the channel's maker exist; the command is handled
    // either way.
    std::shared_ptr<ISendNotificationToSession> notifications;
    if (m_NotificationFactory && makeSender)
    {
        notifications = makeSender(*m_NotificationFactory);
    }
    HandleManagerCommand(command, answer, notifications);
}

void MonitoringCommandHandlerPelmora::HandleManagerCommand(
    const qvbcommand::BCommand& command, const AnswerCallback& answer,
    const std::shared_ptr<ISendNotificationToSession>& /*notifications*/)
{
    switch (command.GetCommandType())
    {
        case kCheckNow:
            HandleCheckNow(answer);
            return;
        // These types are registered but not carried out here. The acknowledgement with code 39
        // and an empty payload gives the manager a definite reply instead of silence.
        case 124:
        case 127:
        case 135:
        case 136:
        case 185:
            if (answer)
            {
                answer(RemoteManagementHelper::CreateAck(kPlatformNotSupported, qvstd::ByteArray()));
            }
            return;
        default:
            QV_LOG(qvapplog::LogLevel::Warning, L"%1%: Received unexpected command %2%", kHandleCommandSignature,
                   qvhelper::BCommandToString(command));
            return;
    }
}

void MonitoringCommandHandlerPelmora::HandleCheckNow(const AnswerCallback& answer) const
{
    QV_LOG(qvapplog::LogLevel::Info, L"%1%: Starting Check Now", kCheckNowSignature);
    if (m_CheckNow)
    {
        m_CheckNow();
    }
    // Sent after m_CheckNow has returned. Code 0 with an empty payload acknowledges the request;
    // it carries no check results.
    if (answer)
    {
        answer(RemoteManagementHelper::CreateAck(0, qvstd::ByteArray()));
    }
}

}  // namespace qvpelmoramonitoring
