#pragma once

// What the stand-in main daemon sends to deliver settings and policies:
// the settings container (a serialised command: 1 id, 2 priority, 3 name,
// 4 entries, 5 version id; each entry a serialised command with 1 key as
// UTF-16LE text with a 2-byte terminator, 2 value, 3 type flags, 4 enforced
// flag), the policy commands of class 1 (82 add, 83 update, 84 remove, 96
// synchronise) and "Control_SetProperty" (1/3: 1 key, 2 value, 5 type
// flags). Built byte by byte, independent of the service's reader.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipc/qvbcommand/BCommand.h"

namespace qvstandin
{

using Bytes = std::vector<std::uint8_t>;
using Uuid = std::array<std::uint8_t, 16>;

// Type flag words of single values.
inline constexpr std::uint64_t kFlagInt32 = 1ull << 33;
inline constexpr std::uint64_t kFlagString = 1ull << 35;
inline constexpr std::uint64_t kFlagBool = 1ull << 36;

struct ContainerEntry
{
    std::u16string key;
    Bytes value;
    std::uint64_t typeFlags = 0;
    std::optional<bool> enforced;
};

struct SettingsContainer
{
    std::optional<Uuid> id;
    std::optional<std::uint32_t> priority;
    std::string name;
    std::vector<ContainerEntry> entries;
    std::optional<Uuid> versionId;
};

// Little-endian helpers for values.
Bytes Int32Bytes(std::int32_t value);
Bytes BoolBytes(bool value);
Bytes Utf16Bytes(const std::u16string& text);

// The serialised form of a command from its type and (id, bytes) pairs,
// written by hand: type, count, then id, 32-bit length, bytes in id order.
Bytes SerializeByHand(std::uint8_t type, std::vector<std::pair<std::uint8_t, Bytes>> params);
Bytes SerializeContainer(const SettingsContainer& container);

// Class-1 commands; parameter 1 carries `payload`.
qvbcommand::BCommand MakeSettingsCommand(std::uint8_t type, const Bytes& payload);
qvbcommand::BCommand MakeSetProperty(const std::u16string& key, const Bytes& value, std::uint64_t typeFlags);

}  // namespace qvstandin
