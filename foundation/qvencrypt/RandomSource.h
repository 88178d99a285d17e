#pragma once

#include "foundation/qvencrypt/IRandomSource.h"

namespace qvencrypt
{

// Hands out ThreadLocalRandomNumberGenerator handles: stateless, so they may
// pass between threads; the bytes always come from the asking thread's own
// reseeding generator. Cheap to make where needed.
class RandomSource : public IRandomSource
{
public:
    std::unique_ptr<CryptoPP::RandomNumberGenerator> CreateGenerator() override;
};

}  // namespace qvencrypt
