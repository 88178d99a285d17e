#pragma once

// Commands a hostile or broken main daemon can send on a ready link, one of
// each kind that makes the service write a log line per command, in the form
// a main daemon puts on the wire (class and type as the protocol tables give
// them, written here by number, independently of the service's headers):
//
//   "unhandled"      class 3, type 200: no handler takes it
//   "accessdenied"   class 1, type 146 without parameter 1 (the refused
//                    command's number)
//   "acknowledge"    class 1, type 76 without parameter 2 (the callback id)
//   "controlcenter"  class 1, type 71, function 6 (a relayed packet) without
//                    parameter 2 (the record)
//   "settings"       class 1, type 82 whose parameter 1 is no container
//   "badrecord"      class 1, type 71, function 6 whose record is no command
//   "trailing"       class 3, type 200 followed, inside its frame, by bytes
//                    that are no parameter: a line end and a terminal escape
//   "badstring"      class 1, type 22 ("Control_DisconnectIPC") whose reason
//                    name (parameter 7, a control byte as a character) is
//                    UTF-16 text without its terminator
//   "reanswer"       class 1, type 2 ("Control_InitIPC_Response") of the
//                    service again, on a link that is ready already
//   "owntype"        class 1, type 1 ("Control_InitIPC") announcing 0x8000,
//                    the monitoring daemon's own process type
//   "forgedname"     class 1, type 22 ("Control_DisconnectIPC") whose reason
//                    name (parameter 7) ends the line and starts a forged one
//   "setproperty"    class 1, type 3 ("Control_SetProperty") whose key
//                    (parameter 1) does the same and whose value cannot be
//                    read (a list of texts, one of an odd number of bytes)
//
// and the "Control_InitIPC" (class 1, type 1) of a peer announcing a given
// process type (parameter 2) and pid (parameter 1).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipc/qvbcommand/BCommand.h"

namespace qvstandin
{

// The kinds above, in that order.
const std::vector<std::string>& HostileCommandKinds();
// The whole frame (header and payload) of one command of that kind; empty
// for a kind not listed.
std::vector<std::uint8_t> MakeHostileFrame(const std::string& kind);

qvbcommand::BCommand MakeInitIpcOfType(std::uint32_t processType, std::int32_t pid);

}  // namespace qvstandin
