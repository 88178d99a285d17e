#pragma once

#include <cstddef>

#include <cryptopp/cryptlib.h>

#include "foundation/qvencrypt/ReseedingRandomNumberGenerator.h"

namespace qvencrypt
{

// A stateless handle: every request goes to the calling thread's own
// reseeding generator, created at the thread's first request and destroyed
// when the thread ends. Random bytes are drawn without any lock.
class ThreadLocalRandomNumberGenerator : public CryptoPP::RandomNumberGenerator
{
public:
    void GenerateBlock(CryptoPP::byte* output, std::size_t size) override;
    bool CanIncorporateEntropy() const override { return true; }
    void IncorporateEntropy(const CryptoPP::byte* input, std::size_t length) override;

    // The calling thread's generator, created when needed.
    static ReseedingRandomNumberGenerator& ThisThreadGenerator();
};

}  // namespace qvencrypt
