/*
 * Picks the concrete cipher class from the key's type and, for AES keys, from the block mode, then
 * hands its reference to the key over to that cipher.
 */
#include "foundation/qvencrypt/CreateCipher.h"

#include "foundation/qvencrypt/CipherAESCBC.h"
#include "foundation/qvencrypt/CipherAESCCM.h"
#include "foundation/qvencrypt/CipherAESEAX.h"
#include "foundation/qvencrypt/CipherAESGCM.h"
#include "foundation/qvencrypt/CipherPassword.h"
#include "foundation/qvencrypt/CipherRSA.h"
#include "foundation/qvencrypt/CryptoException.h"

namespace qvencrypt
{

std::shared_ptr<ICipher> CreateCipher(std::shared_ptr<ICryptoKey> key, BlockCipherMode mode)
{
    // A null key counts as type 0, which ends in the default branch's exception. The type is read
    // here, before a std::move(key) empties the pointer.
    const std::int32_t type = key ? key->GetKeyType() : 0;
    switch (type)
    {
        case KeyType::kRSA:
        case KeyType::kRSAOther:
            return std::make_shared<CipherRSA>(std::move(key));
        case KeyType::kAES:
        case KeyType::kAESOther:
            switch (mode)
            {
                case BlockCipherMode::CBC:
                    return std::make_shared<CipherAESCBC>(std::move(key));
                case BlockCipherMode::CCM:
                    return std::make_shared<CipherAESCCM>(std::move(key));
                case BlockCipherMode::EAX:
                    return std::make_shared<CipherAESEAX>(std::move(key));
                case BlockCipherMode::GCM:
                    return std::make_shared<CipherAESGCM>(std::move(key));
            }
            // Reached when mode holds a value outside the four cases. Without this throw, control
            // would fall through into the password case.
            throw CryptoException("CreateCipher: Unknown BlockCipherMode", CryptoException::kInvalidKey);
        case KeyType::kPassword:
            return std::make_shared<CipherPassword>(std::move(key));
        default:
            throw CryptoException("CreateCipher: Unknown KeyType", CryptoException::kInvalidKey);
    }
}

}  // namespace qvencrypt
