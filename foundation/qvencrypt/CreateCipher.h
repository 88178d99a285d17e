#pragma once

#include <memory>

#include "foundation/qvencrypt/ICipher.h"
#include "foundation/qvencrypt/ICryptoKey.h"

namespace qvencrypt
{

// The cipher for a key: RSA keys (types 1, 5) the RSA cipher, AES keys
// (types 2, 6) the cipher of `mode`, password keys (type 3) the password
// cipher; the mode counts only for AES keys. Raises CryptoException (code 3)
// for an unknown mode of an AES key or any other key type.
std::shared_ptr<ICipher> CreateCipher(std::shared_ptr<ICryptoKey> key, BlockCipherMode mode);

}  // namespace qvencrypt
