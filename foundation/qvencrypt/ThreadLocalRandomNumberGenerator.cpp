/*
 * Forwards random-byte and entropy requests to a generator that the calling thread builds on first
 * use, so entropy given here goes only to that thread's generator.
 */
#include "foundation/qvencrypt/ThreadLocalRandomNumberGenerator.h"

#include <memory>

namespace qvencrypt
{

ReseedingRandomNumberGenerator& ThreadLocalRandomNumberGenerator::ThisThreadGenerator()
{
    thread_local std::unique_ptr<ReseedingRandomNumberGenerator> generator;
    if (!generator)
    {
        generator = std::make_unique<ReseedingRandomNumberGenerator>();
    }
    // The object dies with its thread, so the reference must not outlive it.
    return *generator;
}

void ThreadLocalRandomNumberGenerator::GenerateBlock(CryptoPP::byte* output, std::size_t size)
{
    ThisThreadGenerator().GenerateBlock(output, size);
}

void ThreadLocalRandomNumberGenerator::IncorporateEntropy(const CryptoPP::byte* input, std::size_t length)
{
    ThisThreadGenerator().IncorporateEntropy(input, length);
}

}  // namespace qvencrypt
