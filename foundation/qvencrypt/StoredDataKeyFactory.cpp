/*
 * Picks the key class from the type field of a packed key and passes the whole array to that
 * class's constructor.
 */
#include "foundation/qvencrypt/StoredDataKeyFactory.h"

#include "foundation/qvencrypt/CryptoException.h"
#include "foundation/qvencrypt/CryptoKeyAES.h"
#include "foundation/qvencrypt/CryptoKeyRSA.h"
#include "foundation/qvencrypt/RandomSource.h"
#include "foundation/qvencrypt/StoredDataKey.h"

namespace qvencrypt
{

std::shared_ptr<ICryptoKey> StoredDataKeyFactory::ImportKey(const qvstd::ByteArray& packed)
{
    switch (StoredDataKey::GetKeyType(packed))
    {
        case KeyType::kRSA:
        {
            RandomSource random;
            return std::make_shared<CryptoKeyRSA>(packed, random);
        }
        case KeyType::kAES:
            return std::make_shared<CryptoKeyAES>(packed);
        // Also refuses types that KeyType does name, such as kPassword, kMAC and kRSAOther: they
        // cannot be imported this way.
        default:
            throw CryptoException("StoredDataKeyFactory::ImportKey: invalid keytype", CryptoException::kInvalidKey);
    }
}

}  // namespace qvencrypt
