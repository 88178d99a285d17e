#include "foundation/qvencrypt/QVAutoSeededRandomPool.h"

#include <cryptopp/osrng.h>
#include <cryptopp/secblock.h>

namespace qvencrypt
{

QVAutoSeededRandomPool::QVAutoSeededRandomPool(bool blocking, unsigned int seedSize)
{
    // SecByteBlock wipes the seed when it goes.
    CryptoPP::SecByteBlock seed(seedSize);
    CryptoPP::OS_GenerateRandomBlock(blocking, seed, seed.size());
    IncorporateEntropy(seed, seed.size());
}

}  // namespace qvencrypt
