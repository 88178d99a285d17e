/*
 * Counts the bytes drawn from a pool and reseeds it before a request would pass the limit.
 */
#include "foundation/qvencrypt/ReseedingRandomNumberGenerator.h"

namespace qvencrypt
{

ReseedingRandomNumberGenerator::ReseedingRandomNumberGenerator() : m_pool(false, kSeedSize) {}

void ReseedingRandomNumberGenerator::GenerateBlock(CryptoPP::byte* output, std::size_t size)
{
    // A total of exactly 104857600 passes without reseeding; one byte more reseeds first.
    if (m_bytesSinceSeeding + size > kReseedLimit)
    {
        m_pool.Reseed(false, kSeedSize);
        // Reset only after Reseed returns, so if it throws, the same request made again retries
        // the reseed.
        m_bytesSinceSeeding = 0;
    }
    m_bytesSinceSeeding += size;
    m_pool.GenerateBlock(output, size);
}

void ReseedingRandomNumberGenerator::IncorporateEntropy(const CryptoPP::byte* input, std::size_t length)
{
    m_pool.IncorporateEntropy(input, length);
}

}  // namespace qvencrypt
