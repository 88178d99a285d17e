#pragma once

// Scripts that make the stand-in main daemon play the daemon's side of the
// control-center link (type 71, class 1, function number in parameter 1):
//
//   client -> daemon: 3 packet:     2 destination, 3 command, 4 send-callback
//                                   id (optional), 5 account (optional)
//   client -> daemon: 11 encrypted: 2 command, 3 destination, 4 value1,
//                                   5 value2, 6 target id, 7 send-callback id
//   daemon -> client: 5 outcome:    2 send-callback id, 3 error value,
//                                   4 category name (when the value is not
//                                   0), 5 answer command (optional)
//   client -> daemon: 1 / 14 register / release a packet callback: 2 class,
//                                   3 type, 4 callback id
//   daemon -> client: 6 packet:     2 record, 3 acknowledgement id (0: none
//                                   wanted), 4 callback id
//   client -> daemon: 5 the packet's acknowledgement (same layout)
//
// The records are built here from their parameters, independently of the
// service's own codec.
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

// What the daemon answers to one packet (function 3 or 11).
struct ControlCenterReply
{
    // False: no function 5 at all.
    bool answer = true;
    std::int32_t errorValue = 0;
    // Sent only when errorValue is not 0.
    std::string category = "ManagedDevice";
    // Parameter 5; absent when not set. Raw bytes win over the command.
    std::optional<qvbcommand::BCommand> answerCommand;
    std::optional<std::string> answerBytes;
};

// (the control-center command, the command it carries)
using ControlCenterScript =
    std::function<ControlCenterReply(const qvbcommand::BCommand& packet, const qvbcommand::BCommand& carried)>;

// The provider's usual acknowledgement: result 0 with the carried command
// echoed as payload.
ControlCenterReply AcknowledgeCarriedCommand(const qvbcommand::BCommand& packet, const qvbcommand::BCommand& carried);

// Answers functions 3 and 11 with a function 5 for their send-callback id
// (none when the packet has no id). Null script: AcknowledgeCarriedCommand.
void ScriptControlCenter(StandinMainDaemon& daemon, ControlCenterScript script = {});

// The function number of a control-center command (0 when absent).
std::int32_t ControlCenterFunctionOf(const qvbcommand::BCommand& command);
StandinMainDaemon::CommandPredicate IsControlCenterFunction(std::int32_t function);
// The command a function 3 or 11 carries (type 0 when it does not parse).
qvbcommand::BCommand CarriedCommandOf(const qvbcommand::BCommand& packet);

// The record of a relayed packet.
struct PacketRecord
{
    std::uint64_t sender = 11;
    std::optional<qvbcommand::BCommand> command;
    std::optional<qvbcommand::BCommand> innerCommand;
    std::int32_t senderBrumletId = 0;
    std::uint32_t replyValue = 0;
    boost::uuids::uuid replyUuid{};
    std::int32_t accountId = 0;
    std::int32_t accountValue = 0;
};
qvbcommand::BCommand MakePacketRecord(const PacketRecord& record);

// The record of a remote manager's command as the main daemon relays it:
// the packet's own command is the managed-device envelope (class 14, type
// 31: the manager's encrypted command in parameter 1, its wrapped key in
// parameter 5), and the daemon puts the decrypted manager command beside
// it as the record's inner command.
PacketRecord MakeManagerCommandRecord(const qvbcommand::BCommand& managerCommand,
                                      std::uint64_t managerDevice = 1234567);

// Function 6 carrying the record.
qvbcommand::BCommand MakeControlCenterPacket(const qvbcommand::BCommand& record, std::uint32_t ackId,
                                             const boost::uuids::uuid& callbackId);

}  // namespace qvstandin
