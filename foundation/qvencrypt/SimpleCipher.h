#pragma once

#include "foundation/qvstd/ByteArray.h"

namespace qvencrypt
{

// The authenticated ciphers for callers that keep the nonce themselves: the
// output is the ciphertext followed by the 16-byte tag, without the nonce.
class SimpleCipher
{
public:
    virtual ~SimpleCipher() = default;

    virtual qvstd::ByteArray EncryptWithNonce(const qvstd::ByteArray& plaintext, const qvstd::ByteArray& nonce) = 0;
    virtual qvstd::ByteArray DecryptWithNonce(const qvstd::ByteArray& ciphertextAndTag,
                                              const qvstd::ByteArray& nonce) = 0;
};

}  // namespace qvencrypt
