/*
 * Answers the requests of command type 137, class 1, and plays the manager's side of its command
 * exchange. Parameter 1 holds the function and parameter 2 tells request, response and
 * notification apart. ScriptMDv2 filters what arrives, asks the script and builds the response.
 * For a manager command, FindMDv2Registration first looks up the id the client registered,
 * MakeMDv2ManagerCommand addresses a notification to it, and ReadMDv2Answer unpacks the reply.
 */
#include "tests/support/StandinMDv2.h"

#include <vector>

namespace qvstandin
{

using qvbcommand::BCommand;

namespace
{
constexpr std::uint8_t kMDv2Type = 137;
constexpr std::uint8_t kMDv2Class = 1;
constexpr std::uint32_t kRequest = 0;
constexpr std::uint32_t kResponse = 1;
constexpr std::uint32_t kNotification = 2;

bool IsMDv2(const BCommand& command)
{
    return command.GetCommandClass() == kMDv2Class && command.GetCommandType() == kMDv2Type;
}

std::uint32_t FunctionTypeOf(const BCommand& command)
{
    return command.GetParamUInt32(2).second;
}

// Functions whose request awaits no response.
bool AwaitsNoResponse(std::uint32_t function)
{
    return function == 1 || function == 13 || function == 15 || function == 16 || function == 21;
}
}  // namespace

std::uint32_t MDv2FunctionOf(const BCommand& command)
{
    return command.GetParamUInt32(1).second;
}

StandinMainDaemon::CommandPredicate IsMDv2Request(std::uint32_t function)
{
    return [function](const BCommand& command) {
        // The kind has to match as well: a function 15 notification, such as
        // MakeMDv2ManagerCommand builds, is not taken for a registration request.
        return IsMDv2(command) && MDv2FunctionOf(command) == function && FunctionTypeOf(command) == kRequest;
    };
}

void ScriptMDv2(StandinMainDaemon& daemon, MDv2Script script)
{
    daemon.SetAnswer(kMDv2Class, kMDv2Type, [script](const BCommand& received) -> std::vector<BCommand> {
        const std::uint32_t function = MDv2FunctionOf(received);
        // These commands return before the script is called, so a script does not see
        // registrations (function 15); they have to be looked up among the received commands.
        if (FunctionTypeOf(received) != kRequest || AwaitsNoResponse(function))
        {
            return {};
        }
        // The function counts only when parameter 1 is exactly four bytes long. Otherwise the
        // script gets 0, while the response below still repeats the number as read.
        const MDv2Reply reply = script(received.GetParamUInt32(1).first == 4 ? function : 0, received);
        switch (reply.kind)
        {
            case MDv2Reply::Kind::Ignore:
                return {};
            case MDv2Reply::Kind::Refuse:
            {
                BCommand refusal(146, 1, nullptr);
                // Parameter 255 of the request is handed back as the number of the refused
                // command: a request with 12 there is refused with 12 in parameter 1.
                refusal.SetParamUInt32(1, received.GetParamUInt32(255).second);
                return {refusal};
            }
            case MDv2Reply::Kind::Answer:
                break;
        }
        BCommand response = StandinMainDaemon::MakeAnswer(received);
        response.SetParamUInt32(1, function);
        response.SetParamUInt32(2, kResponse);
        // Three cases stay distinct on the wire: no value leaves parameter 100 out, an empty value
        // sends it without content, and anything else sends the bytes.
        if (reply.replyValue)
        {
            if (reply.replyValue->empty())
            {
                response.SetParamEmpty(100);
            }
            else
            {
                response.SetParamData(100, reply.replyValue->data(), reply.replyValue->size());
            }
        }
        return {response};
    });
}

std::optional<boost::uuids::uuid> FindMDv2Registration(const StandinMainDaemon& daemon, std::uint8_t commandClass,
                                                       std::uint8_t commandType)
{
    std::optional<boost::uuids::uuid> found;
    for (const BCommand& command : daemon.GetReceivedCommands())
    {
        if (IsMDv2Request(15)(command) && command.GetParamUInt8(101).second == commandClass &&
            command.GetParamUInt8(102).second == commandType)
        {
            // The loop goes on after a match, so with several registrations for the same class and
            // type the last one in the list wins.
            found = command.GetParamUuid(100).second;
        }
    }
    return found;
}

BCommand MakeMDv2ManagerCommand(const MDv2ManagerCommand& managerCommand)
{
    BCommand command(kMDv2Type, kMDv2Class, nullptr);
    command.SetParamUInt32(1, 15);
    command.SetParamUInt32(2, kNotification);
    // The numbering differs from the registration request: there parameter 100 is the registration
    // id, here it is the id of this command and the registration id follows in 101.
    command.SetParamUuid(100, managerCommand.commandId);
    command.SetParamUuid(101, managerCommand.registrationId);
    command.SetParamByteArray(102, managerCommand.command.Serialize());
    command.SetParamUuid(103, managerCommand.managerId);
    command.SetParamUInt32(104, managerCommand.deviceId);
    command.SetParamUInt32(105, managerCommand.session);
    return command;
}

std::optional<MDv2Answer> ReadMDv2Answer(const BCommand& function16)
{
    BCommand envelope;
    // The checks run from left to right, so the type and class are compared only once the envelope
    // has been parsed.
    if (!function16.HasParam(101) || !envelope.TryDeserialize(function16.GetParamByteArray(101)) ||
        envelope.GetCommandType() != 50 || envelope.GetCommandClass() != 84)
    {
        return std::nullopt;
    }
    MDv2Answer answer;
    answer.result = envelope.GetParamInt32(1).second;
    if (envelope.HasParam(2))
    {
        BCommand inner;
        // An inner command that does not parse is treated like an absent one: the result is still
        // returned, without an answer.
        if (inner.TryDeserialize(envelope.GetParamByteArray(2)))
        {
            answer.answer = inner;
        }
    }
    return answer;
}

}  // namespace qvstandin
