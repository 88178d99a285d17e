/*
 * Turns each generator request into a new handle object that the caller owns.
 */
#include "foundation/qvencrypt/RandomSource.h"

#include "foundation/qvencrypt/ThreadLocalRandomNumberGenerator.h"

namespace qvencrypt
{

std::unique_ptr<CryptoPP::RandomNumberGenerator> RandomSource::CreateGenerator()
{
    return std::make_unique<ThreadLocalRandomNumberGenerator>();
}

}  // namespace qvencrypt
