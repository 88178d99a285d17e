#pragma once

// RSAES-OAEP with SHA-1 and MGF1-SHA-1, empty label. The plaintext is cut
// into pieces of k - 42 bytes (k: the modulus length in bytes), each
// encrypted into one block of k bytes; decryption takes the ciphertext in
// pieces of k bytes.

#include <memory>

#include "foundation/qvencrypt/CipherBase.h"
#include "foundation/qvencrypt/CryptoKeyRSA.h"

namespace qvencrypt
{

class CipherRSA : public CipherBase
{
public:
    // Takes RSA keys (types 1 and 5, built as CryptoKeyRSA); others raise
    // CryptoException (code 6).
    explicit CipherRSA(std::shared_ptr<ICryptoKey> key);

    using CipherBase::Decrypt;
    using CipherBase::Encrypt;
    qvstd::ByteArray Encrypt(const qvstd::ByteArray& plaintext, IRandomSource& random) override;
    // Needs the private part (CryptoException code 3, even for empty input);
    // a piece that is no valid block raises code 2.
    qvstd::ByteArray Decrypt(const qvstd::ByteArray& ciphertext, IRandomSource& random) override;

private:
    const std::shared_ptr<ICryptoKey> m_key;
    const CryptoKeyRSA* m_rsaKey = nullptr;
};

}  // namespace qvencrypt
