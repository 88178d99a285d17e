/*
 * Fills a byte array of the requested size from a generator made for this one call.
 */
#include "foundation/qvencrypt/RandomBytes.h"

#include "foundation/qvencrypt/RandomSource.h"

namespace qvencrypt
{

qvstd::ByteArray GenerateRandomBytes(std::uint64_t count)
{
    if (count == 0)
    {
        return {};
    }
    RandomSource source;
    auto generator = source.CreateGenerator();
    qvstd::ByteArray bytes(static_cast<std::size_t>(count), qvstd::ByteArray::Uninitialized);
    // The array was allocated uninitialized, so this has to fill its whole length.
    generator->GenerateBlock(bytes.Data(), static_cast<std::size_t>(count));
    return bytes;
}

}  // namespace qvencrypt
