#pragma once

// The packed key format in which keys travel between components and to
// peers. All integers little-endian:
//   0  16 bits  header length h (written as 8, never below 8 when read)
//   2  16 bits  data length L
//   4  16 bits  flags: bit 1 private or secret material, bit 0 wrapping key
//   6  16 bits  key type
//   h  L bytes  key data
// The total length must be exactly h + L.

#include <cstddef>
#include <cstdint>

#include "foundation/qvstd/ByteArray.h"

namespace qvencrypt
{

class StoredDataKey
{
public:
    static constexpr std::size_t kHeaderLength = 8;
    static constexpr std::uint16_t kFlagWrapping = 1;
    static constexpr std::uint16_t kFlagPrivate = 2;

    struct Header
    {
        std::uint16_t headerLength = 0;
        std::uint16_t dataLength = 0;
        std::uint16_t flags = 0;
        std::uint16_t keyType = 0;

        bool IsPrivate() const { return (flags & kFlagPrivate) != 0; }
        bool IsWrapping() const { return (flags & kFlagWrapping) != 0; }
    };

    // The key type of a packed key, read without building a key; raises
    // "StoredDataKey::GetKeyType: invalid key (no header)" for 7 bytes or
    // fewer.
    static std::int32_t GetKeyType(const qvstd::ByteArray& packed);

    // The whole header check done before a key of `expectedType` is built
    // from `packed`; the key data are the header's dataLength bytes at
    // headerLength.
    static Header ReadHeader(const qvstd::ByteArray& packed, std::int32_t expectedType);

    // The header followed by `length` bytes of `data`; raises "Key too
    // large" (code 8) for 65,536 bytes or more.
    static qvstd::ByteArray Pack(std::int32_t keyType, bool isPrivate, bool isWrapping, const std::uint8_t* data,
                                 std::size_t length);
};

// Little-endian 16-bit and 32-bit fields of the byte formats.
inline std::uint16_t ReadUInt16LE(const std::uint8_t* bytes)
{
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}
inline void WriteUInt16LE(std::uint8_t* bytes, std::uint16_t value)
{
    bytes[0] = static_cast<std::uint8_t>(value & 0xff);
    bytes[1] = static_cast<std::uint8_t>(value >> 8);
}
inline std::uint32_t ReadUInt32LE(const std::uint8_t* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}
inline void WriteUInt32LE(std::uint8_t* bytes, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
    {
        bytes[i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xff);
    }
}

}  // namespace qvencrypt
