#pragma once

#include <cstdint>

#include "foundation/qvstd/ByteArray.h"

namespace qvencrypt
{

// `count` random bytes from the calling thread's generator; 0 gives an
// empty array.
qvstd::ByteArray GenerateRandomBytes(std::uint64_t count);

}  // namespace qvencrypt
