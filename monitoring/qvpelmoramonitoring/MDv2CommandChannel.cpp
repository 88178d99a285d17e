/*
 * Adapts the managed-device interface to the channel interface through which manager commands
 * reach their handlers. Register wraps the given function in a handler for one command class and
 * type. When a command arrives, that handler checks its class, logs it and calls the function with
 * the command, the sender's device id and two closures: one sends an answer, the other creates a
 * sender for notifications to the same manager. The subscription lives inside the returned
 * registration, so the caller must hold it for as long as it wants commands.
 */
#include "monitoring/qvpelmoramonitoring/MDv2CommandChannel.h"

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"
#include "ipc/qvhelper/BCommandToString.h"

namespace qvpelmoramonitoring
{

namespace
{
constexpr const wchar_t* kSignature =
    L"void qvpelmoramonitoring::MonitoringCommandHandlerPelmora::HandleMDv2ManagerCommand(const "
    L"std::shared_ptr<MDv2::CommandHandling::IManagerCommand>&)";
}  // namespace

MDv2CommandChannel::MDv2CommandChannel(std::shared_ptr<MDv2::IManagedDeviceInterface> managedDevice)
    : m_ManagedDevice(std::move(managedDevice))
{
}

IManagerCommandChannel::Registration MDv2CommandChannel::Register(std::uint8_t commandClass, std::uint8_t commandType,
                                                                  CommandFunction function)
{
    // Without an interface the caller gets a null registration and the function is never called.
    if (!m_ManagedDevice)
    {
        return nullptr;
    }
    auto connection = m_ManagedDevice->RegisterCommandHandler(
        commandClass, commandType, {},
        [commandClass, function](const std::shared_ptr<MDv2::CommandHandling::IManagerCommand>& managerCommand) {
            const qvbcommand::BCommand& command = managerCommand->GetCommand();
            const std::wstring manager = qvstd::UuidToWString(managerCommand->GetManagerId(), 0);
            // A command of another class is logged and dropped here: the function does not see it
            // and no answer goes out.
            if (command.GetCommandClass() != commandClass)
            {
                QV_LOG(qvapplog::LogLevel::Error, L"%1%: Wrong command class received %2% from manager %3%", kSignature,
                       qvhelper::BCommandToString(command), manager);
                return;
            }
            QV_LOG(qvapplog::LogLevel::Verbose, L"%1%: Received BCmd %2% from manager %3%", kSignature,
                   qvhelper::BCommandToString(command), manager);
            // Both closures share ownership of the command, so the function may keep them and
            // answer, or create a sender, after this handler has returned.
            function(
                command, managerCommand->GetSenderDeviceId(),
                [managerCommand](const qvbcommand::BCommand& answer) { managerCommand->Reply(answer); },
                [managerCommand](ISendNotificationToSessionFactory& factory) {
                    // Back to the manager, on the device it sent from, with
                    // its session value (0 when it had none).
                    return factory.CreateMDv2Sender(managerCommand->GetManagerId(),
                                                    static_cast<std::int64_t>(managerCommand->GetSenderDeviceId()),
                                                    managerCommand->GetSenderSessionId().value_or(0));
                });
        });
    // The registration lasts while the connection is held.
    return std::make_shared<qvstd::SignalConnection>(std::move(connection));
}

}  // namespace qvpelmoramonitoring
