#pragma once

#include "foundation/qvencrypt/CipherSymmetricAuthenticatedBase.h"

namespace qvencrypt
{

// The authenticated ciphers over AES.
class CipherAESAuthenticatedBase : public CipherSymmetricAuthenticatedBase
{
protected:
    // Symmetric keys of the AES types (2, 6, 8); others raise
    // CryptoException (code 6), the symmetric test first.
    explicit CipherAESAuthenticatedBase(std::shared_ptr<ICryptoKey> key);
};

}  // namespace qvencrypt
