#pragma once

#include <memory>

#include "foundation/qvencrypt/ICryptoStream.h"
#include "foundation/qvencrypt/IRandomSource.h"
#include "foundation/qvstd/ByteArray.h"

namespace qvencrypt
{

// The authenticated ciphers for piecewise processing.
class IPutableCipher
{
public:
    virtual ~IPutableCipher() = default;

    // Output: nonce length, random nonce, ciphertext and tag.
    virtual std::unique_ptr<ICryptoStream> BeginEncryption(IRandomSource& random) = 0;
    // Output: ciphertext and tag; the caller keeps the nonce.
    virtual std::unique_ptr<ICryptoStream> BeginEncryptionWithNonce(const qvstd::ByteArray& nonce) = 0;
    // Input: ciphertext and tag.
    virtual std::unique_ptr<ICryptoStream> BeginDecryption(const qvstd::ByteArray& nonce) = 0;
};

}  // namespace qvencrypt
