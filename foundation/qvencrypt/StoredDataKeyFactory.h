#pragma once

#include <memory>

#include "foundation/qvencrypt/ICryptoKey.h"

namespace qvencrypt
{

class StoredDataKeyFactory
{
public:
    // An RSA (type 1, validated) or AES (type 2) key from a packed key;
    // every other type is refused with CryptoException (code 3).
    static std::shared_ptr<ICryptoKey> ImportKey(const qvstd::ByteArray& packed);
};

}  // namespace qvencrypt
