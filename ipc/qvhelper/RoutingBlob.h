#pragma once

// The routing blob: a command's IPC parameter and nested command packed into
// parameter 247 as tagged records (numbers little-endian):
//
//   0  8 bytes  pair: second part (int32), first part (uint32, 0 when it does
//               not fit)                                 when either is not 0
//   1  4 bytes  value 1                                  when not 0
//   2  2 bytes  value 2                                  when not 0
//   3  4 bytes  value 3                                  when not 0
//   4  4 bytes  optional value 4                         when present
//   5  4 bytes  optional value 5                         when present
//   6  L (4 bytes), the nested command's binary form of L bytes, 4 zero bytes
//
// Thread safety: none; both work on one command owned by the caller.

#include "ipc/qvbcommand/BCommand.h"

namespace qvhelper
{

// Packs the command's routing fields and nested command into parameter 247,
// replacing an earlier value; writes nothing when no record is due. Throws
// qvstd::CException when the nested command cannot be serialised.
void WriteRoutingBlob(qvbcommand::BCommand& command);

// Unpacks parameter 247 into the command's routing fields and nested command
// and removes it. Peer data: short records are skipped, an unknown tag or a
// nested command longer than the blob ends the walk, and a nested command
// that does not parse exactly is logged and dropped. Never throws.
void ReadRoutingBlob(qvbcommand::BCommand& command);

}  // namespace qvhelper
