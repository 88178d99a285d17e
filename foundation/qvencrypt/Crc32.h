#pragma once

#include <cstdint>
#include <string_view>

namespace qvencrypt
{

// The standard CRC-32 (ISO 3309 / IEEE 802.3: reflected polynomial
// 0xEDB88320, initial value and final complement all ones), as zlib's crc32
// started from 0. No bytes give 0.
std::uint32_t ComputeCrc32(const void* data, std::uint64_t length);
std::uint32_t ComputeCrc32(std::string_view text);

}  // namespace qvencrypt
