/*
 * Converts integers to and from little-endian bytes of width 4 or 8, independently of the host's
 * byte order.
 */
#include "ipc/qvbcommand/IntegerParam.h"

namespace qvbcommand
{

std::optional<std::int64_t> GetParamOptionalInteger(const qvstd::ByteArray& bytes)
{
    const std::size_t size = bytes.size();
    if (size != 4 && size != 8)
    {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i)
    {
        value |= static_cast<std::uint64_t>(bytes.Data()[i]) << (8 * i);
    }
    // Only the wide form has a sign: four 0xFF bytes read as 4294967295, eight would be -1 and are
    // refused.
    if (size == 8 && static_cast<std::int64_t>(value) < 0)
    {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
}

qvstd::ByteArray MakeIntegerParam(std::int64_t value)
{
    // 4294967295 still fits 4 bytes; 4294967296 and -1 take 8.
    const std::size_t width = (value >= 0 && value <= 0xFFFFFFFFLL) ? 4 : 8;
    std::uint8_t bytes[8];
    const auto raw = static_cast<std::uint64_t>(value);
    for (std::size_t i = 0; i < width; ++i)
    {
        bytes[i] = static_cast<std::uint8_t>(raw >> (8 * i));
    }
    return qvstd::ByteArray(bytes, width);
}

}  // namespace qvbcommand
