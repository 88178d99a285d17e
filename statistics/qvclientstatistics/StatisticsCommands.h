#pragma once

// The statistics commands (class 35) that carry usage-statistics events to
// the main daemon's statistics receiver (destination 28): one command per
// event, sent in bulk commands of serialised event commands. Header records
// and the bulk list are record lists (ByteArrayHelper).
//
// Thread safety: stateless.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/qvstd/ByteArray.h"
#include "ipc/qvbcommand/BCommand.h"

namespace qvclientstatistics::StatisticsCommands
{

inline constexpr std::uint8_t kCommandClass = 35;
// The statistics receiver, reached through the secure network.
inline constexpr std::int64_t kDestination = 28;

namespace CommandType
{
inline constexpr std::uint8_t Bulk = 1;
inline constexpr std::uint8_t Event = 2;
}  // namespace CommandType

// Parameters of one event (type 2).
namespace Event
{
inline constexpr std::uint8_t Header = 1;   // record list of pair records; absent for an empty header
inline constexpr std::uint8_t Message = 2;  // byte array: the protobuf message
}  // namespace Event

// Parameters of a bulk (type 1).
namespace Bulk
{
inline constexpr std::uint8_t Events = 0;  // record list of serialised event commands, oldest first
}  // namespace Bulk

// One record per entry in key order: key length (u32 LE), key bytes, value
// length (u32 LE), value bytes.
qvstd::ByteArray SerializeHeader(const std::map<std::string, std::string>& header);
// The inverse, for receivers; throws qvstd::CException on malformed input.
std::map<std::string, std::string> ParseHeader(const qvstd::ByteArray& bytes);

qvbcommand::BCommand MakeEventCommand(const std::map<std::string, std::string>& header,
                                      const qvstd::ByteArray& message);
qvbcommand::BCommand MakeBulkCommand(const std::vector<qvstd::ByteArray>& serialisedEvents);
// The event commands of a bulk; throws qvstd::CException on malformed
// input.
std::vector<qvbcommand::BCommand> ParseBulkCommand(const qvbcommand::BCommand& bulk);

}  // namespace qvclientstatistics::StatisticsCommands
