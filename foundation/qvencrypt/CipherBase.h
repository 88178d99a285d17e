#pragma once

#include "foundation/qvencrypt/ICipher.h"

namespace qvencrypt
{

// The common base of the ciphers: the second forms of Encrypt and Decrypt,
// built on the first ones.
class CipherBase : public ICipher
{
public:
    using ICipher::Decrypt;
    using ICipher::Encrypt;

    qvstd::ByteArrayWrapper Encrypt(const qvstd::ByteArrayWrapper& plaintext, IRandomSource& random) final
    {
        return qvstd::ByteArrayWrapper(
            qvstd::ByteArray(Encrypt(qvstd::ByteArray::Share(plaintext.GetByteArray()), random)));
    }
    qvstd::ByteArrayWrapper Decrypt(const qvstd::ByteArrayWrapper& ciphertext, IRandomSource& random) final
    {
        return qvstd::ByteArrayWrapper(
            qvstd::ByteArray(Decrypt(qvstd::ByteArray::Share(ciphertext.GetByteArray()), random)));
    }
};

}  // namespace qvencrypt
