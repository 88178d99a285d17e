#pragma once

#include "foundation/qvencrypt/CryptoHash.h"

namespace qvencrypt
{

// SHA-256 (FIPS 180-4), 32-byte digest.
class CryptoHashSHA2_256 : public CryptoHash
{
public:
    CryptoHashSHA2_256();
};

}  // namespace qvencrypt
