/*
 * Connects managers' packets on the control-center link to a command handler. Register installs a
 * callback for one command class and type; for each packet that carries an inner command, it
 * passes the handler that command, the sender, a function to answer with and a function that
 * builds a notification sender.
 */
#include "monitoring/qvpelmoramonitoring/ControlCenterCommandChannel.h"

#include "devicemanagement/qvinterprocessbase/DeviceManagement/ControlCenterInstallation.h"
#include "ipc/qvrcmd/RCmdAck.h"

namespace qvpelmoramonitoring
{

IManagerCommandChannel::Registration ControlCenterCommandChannel::Register(std::uint8_t commandClass,
                                                                           std::uint8_t commandType,
                                                                           CommandFunction function)
{
    const auto link = qvinterprocessbase::DeviceManagement::GetControlCenterImplementation();
    // Without a link nothing is registered and the caller gets a null Registration.
    if (!link)
    {
        return nullptr;
    }
    using CallbackData = qvclientbase::DeviceManagement::ControlCenterImplementationInterface::CallbackData;
    return link->RegisterPacketCallback(commandClass, commandType, [function](const CallbackData& data) {
        // A manager's command travels inside the packet: the record's own
        // command is the managed-device envelope around it (class 14,
        // type 31); the link dispatched on the inner command.
        if (!data.innerCommand)
        {
            return;
        }
        // The answer function shares ownership of the acknowledgement, so it stays usable after
        // this callback has returned.
        const std::shared_ptr<qvrcmd::RCmdAck> ack = data.ack;
        function(
            *data.innerCommand, data.sender,
            [ack](const qvbcommand::BCommand& answer) {
                // An answer to a packet without an acknowledgement is dropped.
                if (ack)
                {
                    ack->Acknowledge(answer.Serialize(), 1);
                }
            },
            [sender = data.sender, brumletId = data.senderBrumletId, replyValue = data.replyValue,
             replyUuid = data.replyUuid](ISendNotificationToSessionFactory& factory) {
                // The reply details were captured by value, because `data` is only a reference to
                // the packet.
                return factory.CreateMDv1Sender(static_cast<std::int64_t>(sender), brumletId,
                                                static_cast<std::int32_t>(replyValue), replyUuid);
            });
    });
}

}  // namespace qvpelmoramonitoring
