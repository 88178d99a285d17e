#pragma once

// Integer parameters that a peer may send 4 or 8 bytes wide.

#include <cstdint>
#include <optional>

#include "foundation/qvstd/ByteArray.h"

namespace qvbcommand
{

// 4 bytes: unsigned, zero-extended. 8 bytes: signed, accepted only when not
// negative. Any other size or a negative value: absent. Never throws.
std::optional<std::int64_t> GetParamOptionalInteger(const qvstd::ByteArray& bytes);

// 4 bytes (unsigned little-endian) up to 0xFFFFFFFF, else 8 bytes (signed
// little-endian); negative values therefore take 8 bytes and read back as
// absent. Inverse of GetParamOptionalInteger for 0 to 2^63 - 1.
qvstd::ByteArray MakeIntegerParam(std::int64_t value);

}  // namespace qvbcommand
