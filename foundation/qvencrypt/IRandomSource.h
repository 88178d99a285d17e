#pragma once

// The source of random bytes handed to every encrypting operation.

#include <memory>

#include <cryptopp/cryptlib.h>

namespace qvencrypt
{

class IRandomSource
{
public:
    virtual ~IRandomSource() = default;

    // A new generator owned by the caller.
    virtual std::unique_ptr<CryptoPP::RandomNumberGenerator> CreateGenerator() = 0;
};

}  // namespace qvencrypt
