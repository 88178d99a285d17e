#pragma once

// Scripts that make the stand-in main daemon play the daemon's side of the
// second managed-device protocol (type 137, class 1; parameter 1 the
// function, parameter 2 the function type: 0 request, 1 response, 2
// notification; arguments and reply value from parameter 100 on):
//
//   client -> daemon: requests (functions 2 to 20), each answered by a
//                     response of the same function whose parameter 250
//                     names the request, the reply value in 100; or
//                     refused (control command 146 naming the request);
//                     or left unanswered
//   client -> daemon: 15 registration: 100 registration id, 101 class,
//                     102 type, 103 rights
//   daemon -> client: 15 manager command: 100 command id, 101 registration
//                     id, 102 command, 103 manager id, 104 device id,
//                     105 session
//   client -> daemon: 16 answer: 100 command id, 101 answer (the envelope
//                     type 50, class 84: 1 result, 2 answer command)
//
// The numbers are written out here on their own, not taken from the
// service's protocol header.
//
// Thread safety: as StandinMainDaemon; the scripts run on its I/O thread.

#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ipc/qvbcommand/BCommand.h"
#include "tests/support/StandinMainDaemon.h"

namespace qvstandin
{

struct MDv2Reply
{
    enum class Kind
    {
        Answer,
        Refuse,
        Ignore,
    };
    Kind kind = Kind::Answer;
    // Parameter 100 of the response; absent when not set.
    std::optional<std::string> replyValue;
};

// (the request's function, the request)
using MDv2Script = std::function<MDv2Reply(std::uint32_t function, const qvbcommand::BCommand& request)>;

// Answers MDv2 requests (function type 0) as the script says; registrations,
// subscriptions, answers and ends of subscriptions get no response.
void ScriptMDv2(StandinMainDaemon& daemon, MDv2Script script);

std::uint32_t MDv2FunctionOf(const qvbcommand::BCommand& command);
StandinMainDaemon::CommandPredicate IsMDv2Request(std::uint32_t function);

// The latest registration the service made for (class, type).
std::optional<boost::uuids::uuid> FindMDv2Registration(const StandinMainDaemon& daemon, std::uint8_t commandClass,
                                                       std::uint8_t commandType);

struct MDv2ManagerCommand
{
    boost::uuids::uuid commandId{};
    boost::uuids::uuid registrationId{};
    qvbcommand::BCommand command;
    boost::uuids::uuid managerId{};
    std::uint32_t deviceId = 1234567;
    std::uint32_t session = 0;
};
qvbcommand::BCommand MakeMDv2ManagerCommand(const MDv2ManagerCommand& managerCommand);

// The result and answer command of a function-16 answer's envelope; none
// when the answer has no data or does not parse.
struct MDv2Answer
{
    std::int32_t result = 0;
    std::optional<qvbcommand::BCommand> answer;
};
std::optional<MDv2Answer> ReadMDv2Answer(const qvbcommand::BCommand& function16);

}  // namespace qvstandin
