/*
 * Supplies Crypto++'s SHA256 to CryptoHash, which does the rest.
 */
#include "foundation/qvencrypt/CryptoHashSHA2_256.h"

#include <cryptopp/sha.h>

namespace qvencrypt
{

CryptoHashSHA2_256::CryptoHashSHA2_256() : CryptoHash(std::make_unique<CryptoPP::SHA256>()) {}

}  // namespace qvencrypt
