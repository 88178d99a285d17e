#pragma once

// The frame of the IPC link, numbers little-endian:
//   header size (2, always 8) | second field (2, 1 when sent, ignored on
//   receipt) | payload length N (4) | N bytes: one command in binary form

#include <cstddef>
#include <cstdint>

#include "foundation/qvstd/ByteArray.h"
#include "ipc/qvbcommand/BCommand.h"

namespace qvprocessconnector
{

inline constexpr std::size_t kFrameHeaderSize = 8;
inline constexpr std::uint16_t kFrameSecondField = 1;
// Frames announcing a longer payload close the link; a setting.
inline constexpr std::uint32_t kDefaultMaxPayloadLength = 64u * 1024u * 1024u;
// Before the peer has authenticated it may send its "Control_IPCAuth" and,
// as the link turns authorised, its registration messages. With every
// field the IPC layer adds, the answer takes 129 bytes and a registration
// answer with its version texts at their longest 213; this leaves room for
// fields we do not read, and nothing for a peer that would make us hold
// its payload.
inline constexpr std::uint32_t kMaxUnauthenticatedPayloadLength = 4096;

// Header and payload in one block. Throws qvstd::CException when the
// command's binary form is longer than maxPayloadLength or cannot be built.
qvstd::ByteArray BuildFrame(const qvbcommand::BCommand& command,
                            std::uint32_t maxPayloadLength = kDefaultMaxPayloadLength);

// Peer bytes for a log line: a hex dump of at most kMaxDumpedBytes bytes,
// followed by the total when there were more. Never the raw characters.
inline constexpr std::size_t kMaxDumpedBytes = 256;
std::wstring CappedHexDump(const std::uint8_t* bytes, std::size_t length);

}  // namespace qvprocessconnector
