#pragma once

#include <cstddef>
#include <string>

namespace qvstd
{

// Raw bytes as log text: rows of 16 with the offset in hex, the bytes in hex
// and the printable bytes (others as "."), each row ending in a line feed.
// An empty input gives an empty text.
std::wstring HexDump(const void* bytes, std::size_t length);

}  // namespace qvstd
