/*
 * Narrows the symmetric base to AES keys; the base constructor has already refused null and
 * non-symmetric keys, so GetKey() can be used at once.
 */
#include "foundation/qvencrypt/CipherAESAuthenticatedBase.h"

#include "foundation/qvencrypt/CryptoException.h"

namespace qvencrypt
{

CipherAESAuthenticatedBase::CipherAESAuthenticatedBase(std::shared_ptr<ICryptoKey> key)
    : CipherSymmetricAuthenticatedBase(std::move(key))
{
    if (!KeyType::IsAES(GetKey().GetKeyType()))
    {
        throw CryptoException("CipherAESAuthenticatedBase: Non AES key in AES crypto", CryptoException::kCipherError);
    }
}

}  // namespace qvencrypt
