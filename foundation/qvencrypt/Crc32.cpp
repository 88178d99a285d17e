/*
 * Runs zlib's CRC-32 over a buffer or a text, in pieces, carrying the running value from one piece
 * into the next.
 */
#include "foundation/qvencrypt/Crc32.h"

#include <algorithm>

#include <zlib.h>

namespace qvencrypt
{

std::uint32_t ComputeCrc32(const void* data, std::uint64_t length)
{
    // A null pointer gives 0 whatever the length, the same value as no bytes.
    if (data == nullptr)
    {
        return 0;
    }
    // zlib takes 32-bit lengths; larger inputs go in pieces.
    constexpr std::uint64_t kPiece = 1u << 30;
    const auto* bytes = static_cast<const Bytef*>(data);
    uLong crc = crc32(0L, Z_NULL, 0);
    while (length > 0)
    {
        const auto piece = static_cast<uInt>(std::min(length, kPiece));
        crc = crc32(crc, bytes, piece);
        bytes += piece;
        length -= piece;
    }
    return static_cast<std::uint32_t>(crc);
}

std::uint32_t ComputeCrc32(std::string_view text)
{
    return ComputeCrc32(text.data(), text.size());
}

}  // namespace qvencrypt
