/*
 * Plays the daemon's side of the control-center link and builds the packets a test relays to the
 * client. ScriptControlCenter installs the answering path: it finds the send-callback id, unwraps
 * the carried command, asks the script for a reply and turns that into a function 5 outcome. The
 * building path nests instead: a manager command goes into a PacketRecord, MakePacketRecord
 * serialises that into a record, and MakeControlCenterPacket wraps the record in function 6.
 * Nothing is shared between calls except the script copied into the installed answer.
 */
#include "tests/support/StandinControlCenter.h"

#include <vector>

#include "tests/support/StandinIpcScripts.h"

namespace qvstandin
{

using qvbcommand::BCommand;

namespace
{

constexpr std::uint8_t kControlCenterType = 71;
constexpr std::uint8_t kControlCenterClass = 1;

// The parameter that holds the send-callback id of a packet function.
std::optional<std::uint8_t> SendCallbackParam(std::int32_t function)
{
    // A function without an entry here gets no outcome: the client's own function 5, for instance,
    // yields nullopt and is left unanswered.
    switch (function)
    {
        case 3:
            return 4;
        case 11:
            return 7;
        default:
            return std::nullopt;
    }
}

BCommand MakeOutcome(std::uint32_t id, const ControlCenterReply& reply)
{
    BCommand outcome(kControlCenterType, kControlCenterClass, nullptr);
    outcome.SetParamInt32(1, 5);
    outcome.SetParamUInt32(2, id);
    outcome.SetParamInt32(3, reply.errorValue);
    if (reply.errorValue != 0)
    {
        outcome.SetParamUtf8String(4, reply.category);
    }
    // With neither form of answer set, parameter 5 stays absent. The raw form lets a test send
    // bytes that are no serialised command.
    if (reply.answerBytes)
    {
        outcome.SetParamData(5, reply.answerBytes->data(), reply.answerBytes->size());
    }
    else if (reply.answerCommand)
    {
        outcome.SetParamByteArray(5, reply.answerCommand->Serialize());
    }
    return outcome;
}

}  // namespace

std::int32_t ControlCenterFunctionOf(const BCommand& command)
{
    return command.GetParamInt32(1).second;
}

StandinMainDaemon::CommandPredicate IsControlCenterFunction(std::int32_t function)
{
    // The number is captured by value, so the predicate stays valid after this call has returned.
    return [function](const BCommand& command) {
        return command.GetCommandClass() == kControlCenterClass && command.GetCommandType() == kControlCenterType &&
               ControlCenterFunctionOf(command) == function;
    };
}

BCommand CarriedCommandOf(const BCommand& packet)
{
    // Function 11 has its command in parameter 2, where function 3 has the destination; any number
    // other than 11 is read like function 3.
    const std::uint8_t id = ControlCenterFunctionOf(packet) == 11 ? 2 : 3;
    BCommand carried;
    if (!carried.TryDeserialize(packet.GetParamByteArray(id)))
    {
        return BCommand();
    }
    return carried;
}

ControlCenterReply AcknowledgeCarriedCommand(const BCommand&, const BCommand& carried)
{
    ControlCenterReply reply;
    reply.answerCommand = MakeProviderAck(0, &carried);
    return reply;
}

void ScriptControlCenter(StandinMainDaemon& daemon, ControlCenterScript script)
{
    // Calling an empty std::function throws, so the default must be in place before the lambda
    // copies the script.
    if (!script)
    {
        script = AcknowledgeCarriedCommand;
    }
    // SetAnswer takes the class before the type, while the BCommand constructor takes the type
    // first.
    daemon.SetAnswer(kControlCenterClass, kControlCenterType,
                     [script](const BCommand& received) -> std::vector<BCommand> {
                         const std::optional<std::uint8_t> param = SendCallbackParam(ControlCenterFunctionOf(received));
                         if (!param)
                         {
                             return {};
                         }
                         // The script runs before the callback id is checked, so it also sees
                         // packets that get no outcome.
                         const ControlCenterReply reply = script(received, CarriedCommandOf(received));
                         // Absence is judged by the size, not the value: an id of 0 that is
                         // present is still answered.
                         const auto [size, id] = received.GetParamUInt32(*param);
                         if (!reply.answer || size == 0)
                         {
                             return {};
                         }
                         return {MakeOutcome(id, reply)};
                     });
}

BCommand MakePacketRecord(const PacketRecord& record)
{
    BCommand command(1, 17, nullptr);
    command.SetParamUInt64(1, record.sender);
    // The two optional commands leave their parameter out when unset; the other fields are written
    // even at their defaults, so a zero uuid is sent as such.
    if (record.command)
    {
        command.SetParamByteArray(2, record.command->Serialize());
    }
    command.SetParamInt32(3, record.senderBrumletId);
    if (record.innerCommand)
    {
        command.SetParamByteArray(4, record.innerCommand->Serialize());
    }
    command.SetParamUuid(5, record.replyUuid);
    command.SetParamInt32(7, record.accountId);
    command.SetParamInt32(8, record.accountValue);
    command.SetParamUInt32(11, record.replyValue);
    return command;
}

PacketRecord MakeManagerCommandRecord(const BCommand& managerCommand, std::uint64_t managerDevice)
{
    // The envelope's content is opaque to the service: the daemon has
    // decrypted it already. Recognisable filler stands in for the cipher
    // text and the wrapped key.
    BCommand envelope(31, 14, nullptr);
    const std::string cipherText(48, '\xC7');
    const std::string wrappedKey(256, '\x5A');
    envelope.SetParamData(1, cipherText.data(), cipherText.size());
    envelope.SetParamData(5, wrappedKey.data(), wrappedKey.size());

    PacketRecord record;
    record.sender = managerDevice;
    // The envelope ends up in parameter 2 of the record and the readable command in parameter 4.
    // The caller may still change fields of the returned struct before passing it to
    // MakePacketRecord.
    record.command = envelope;
    record.innerCommand = managerCommand;
    record.senderBrumletId = 4711;
    record.replyValue = 2;
    record.accountId = 815;
    record.accountValue = 3;
    return record;
}

BCommand MakeControlCenterPacket(const BCommand& record, std::uint32_t ackId, const boost::uuids::uuid& callbackId)
{
    BCommand packet(kControlCenterType, kControlCenterClass, nullptr);
    packet.SetParamInt32(1, 6);
    packet.SetParamByteArray(2, record.Serialize());
    packet.SetParamUInt32(3, ackId);
    packet.SetParamUuid(4, callbackId);
    return packet;
}

}  // namespace qvstandin
